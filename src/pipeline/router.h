#pragma once

#include <string>
#include <vector>

#include "http/handler.h"
#include "pipeline/middleware.h"
#include "pipeline/path_template.h"

namespace naj {

// The request router: clean-path redirect, routes with methods and a path
// template ("/download/driver/{driverFilename}"), the trailing-slash redirect,
// middleware around matched routes, and the 404 and 405 handlers outside it.
// Built on one thread before serving starts; serve() is then safe on any
// number of threads at once.
class Router {
 public:
  // Middleware in registration order: the first registered is the outermost.
  // Applies to the routes added before as well as after.
  void use(Middleware middleware);
  void setNotFoundHandler(Handler handler);
  void setMethodNotAllowedHandler(Handler handler);
  // Adds a route; routes are tried in the order added. Methods are compared
  // exactly (case-sensitive). Throws std::invalid_argument for a malformed
  // template.
  void handle(std::vector<std::string> methods, std::string pathTemplate, Handler handler);

  // Dispatches one request: the clean-path redirect (any method, outside the
  // middleware), then the first route whose method and path both match, run
  // inside the middleware (with the trailing-slash redirect in place of its
  // handler when the slash differs); else 405 when some route matched the
  // path but not the method, else 404, both outside the middleware. Sets
  // request.vars for a matched route.
  Task<> serve(AnswerWriter& writer, Request& request) const;

 private:
  struct Route {
    std::vector<std::string> methods;
    PathTemplate path;
    Handler handler;
    // The handler, and the trailing-slash redirect in its place, each inside
    // the middleware: built when the route or a layer is added, so that a
    // request only runs them.
    Handler chain;
    Handler slashRedirectChain;
  };
  // Wraps `handler` in the middleware, the first registered outermost.
  Handler wrap(Handler handler) const;
  void buildChains(Route& route) const;

  std::vector<Middleware> middleware_;
  std::vector<Route> routes_;
  Handler notFound_;
  Handler notAllowed_;
};

}  // namespace naj
