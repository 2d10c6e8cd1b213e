#include "pipeline/router.h"

#include <algorithm>
#include <utility>

#include "pipeline/clean_path.h"
#include "pipeline/redirect.h"

void Router::use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::setNotFoundHandler(Handler handler) { notFound_ = std::move(handler); }

void Router::setMethodNotAllowedHandler(Handler handler) { notAllowed_ = std::move(handler); }

void Router::handle(std::vector<std::string> methods, std::string pathTemplate, Handler handler) {
  routes_.push_back({std::move(methods), PathTemplate(pathTemplate), std::move(handler)});
}

void Router::serve(ResponseWriter& writer, Request& request) const {
  const std::string& path = request.url.path;
  std::string canonical = cleanPath(path);
  if (canonical != path) {
    writeCleanPathRedirect(writer, request.url.withPath(canonical));
    return;
  }

  bool methodMismatch = false;
  for (const Route& route : routes_) {
    bool methodMatches = std::find(route.methods.begin(), route.methods.end(), request.method) !=
                         route.methods.end();
    PathTemplate::Match match = route.path.match(path);
    if (!match.matched) continue;
    if (!methodMatches) {
      methodMismatch = true;
      continue;
    }
    request.vars = std::move(match.vars);

    Handler handler = route.handler;
    if (match.slashDiffers) {
      std::string redirectPath = path;
      if (route.path.endsWithSlash()) {
        redirectPath += '/';
      } else {
        redirectPath.pop_back();
      }
      handler = [target = request.url.withPath(redirectPath)](ResponseWriter& inner,
                                                              Request& innerRequest) {
        writeTrailingSlashRedirect(inner, innerRequest, target);
      };
    }
    // The last registered layer wraps the handler first, so the first
    // registered ends up outermost.
    for (auto layer = middleware_.rbegin(); layer != middleware_.rend(); ++layer) {
      handler = (*layer)(std::move(handler));
    }
    handler(writer, request);
    return;
  }

  // Neither answer passes through the middleware: no request-log line, no
  // fault recovery.
  const Handler& fallback = methodMismatch ? notAllowed_ : notFound_;
  if (fallback) {
    fallback(writer, request);
  } else {
    writer.writeHeader(methodMismatch ? 405 : 404);
  }
}
