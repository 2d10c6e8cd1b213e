/*
 * Answers a request through the first route that fits both its path and its method. Adding a route
 * or a layer builds the wrapped handler chains from the stored bare handler, so serving only picks
 * a chain and awaits it. A path that cleaning would change is redirected before the routes are
 * searched. When no route fits, a fallback handler answers, or a bare status if none is set.
 */
#include "pipeline/router.h"

#include <algorithm>
#include <utility>

#include "pipeline/clean_path.h"
#include "pipeline/redirect.h"

namespace naj {

void Router::use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  // Each chain is rebuilt from the route's bare handler, so layers already applied are not applied
  // twice.
  for (Route& route : routes_) buildChains(route);
}

void Router::setNotFoundHandler(Handler handler) { notFound_ = std::move(handler); }

void Router::setMethodNotAllowedHandler(Handler handler) { notAllowed_ = std::move(handler); }

void Router::handle(std::vector<std::string> methods, std::string pathTemplate, Handler handler) {
  routes_.push_back({std::move(methods), PathTemplate(pathTemplate), std::move(handler), {}, {}});
  buildChains(routes_.back());
}

Handler Router::wrap(Handler handler) const {
  // The last registered layer wraps the handler first, so the first
  // registered ends up outermost.
  for (auto layer = middleware_.rbegin(); layer != middleware_.rend(); ++layer) {
    handler = (*layer)(std::move(handler));
  }
  return handler;
}

void Router::buildChains(Route& route) const {
  route.chain = wrap(route.handler);
  // The request's path has the slash that the template lacks, or lacks the
  // one it has.
  route.slashRedirectChain =
      wrap([addSlash = route.path.endsWithSlash()](AnswerWriter& writer, Request& request) {
        // With the template "/files/" and the path "/files", addSlash is true and the redirect
        // goes to "/files/".
        std::string redirectPath = request.url.path;
        if (addSlash) {
          redirectPath += '/';
        } else {
          redirectPath.pop_back();
        }
        writeTrailingSlashRedirect(writer, request, request.url.withPath(redirectPath));
      });
}

Task<> Router::serve(AnswerWriter& writer, Request& request) const {
  const std::string& path = request.url.path;
  std::string canonical = cleanPath(path);
  if (canonical != path) {
    writeCleanPathRedirect(writer, request.url.withPath(canonical));
    co_return;
  }

  bool methodMismatch = false;
  for (const Route& route : routes_) {
    bool methodMatches = std::find(route.methods.begin(), route.methods.end(), request.method) !=
                         route.methods.end();
    PathTemplate::Match match = route.path.match(path);
    if (!match.matched) continue;
    if (!methodMatches) {
      // The search goes on because a later route may take the method: with GET then POST on one
      // path, a POST is noted here and served by the second.
      methodMismatch = true;
      continue;
    }
    request.vars = std::move(match.vars);

    const Handler& chain = match.slashDiffers ? route.slashRedirectChain : route.chain;
    co_await chain(writer, request);
    co_return;
  }

  // Neither answer passes through the middleware: no request-log line, no
  // fault recovery.
  const Handler& fallback = methodMismatch ? notAllowed_ : notFound_;
  if (fallback) {
    co_await fallback(writer, request);
  } else {
    writer.setStatus(methodMismatch ? 405 : 404);
  }
}

}  // namespace naj
