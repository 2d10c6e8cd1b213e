// libFuzzer entry for what happens to a request target before a handler sees
// it: parsing, the canonical path and the service's routes. The input is the
// target; its first byte picks the method (CONNECT reads an authority form).
// A canonical path is canonical again, and the redirect target built from it
// parses back to the same path and query, so no redirect can loop. A route
// variable is one non-empty segment that rebuilds the path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request_target.h"
#include "http/url.h"
#include "pipeline/clean_path.h"
#include "pipeline/path_template.h"
#include "support/fuzz_check.h"

namespace {

using namespace naj;

bool isCanonical(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.find("//") != std::string_view::npos) return false;
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

// The redirect target of `url` with `path` parses back to that path and the
// same query (and the same authority, for an absolute target).
void checkRedirect(std::string_view method, const Url& url, const std::string& path) {
  const std::string target = url.withPath(path);
  Url back;
  check(parseRequestTarget(method, target, &back));
  check(back.path == path);
  check(back.rawQuery == url.rawQuery && back.forceQuery == url.forceQuery);
  check(back.scheme == url.scheme);
  if (!url.scheme.empty()) check(back.host == url.host && back.user == url.user);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string_view kMethods[] = {"GET", "HEAD", "CONNECT", "OPTIONS"};
  const std::string_view method = kMethods[data[0] % 4];
  const std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  Url url;
  if (!parseRequestTarget(method, target, &url)) return 0;
  check(url.path.size() <= target.size());

  const std::string canonical = cleanPath(url.path);
  check(isCanonical(canonical));
  check(cleanPath(canonical) == canonical);
  checkRedirect(method, url, canonical);
  if (canonical != url.path) return 0;  // the router answers with that redirect

  static const PathTemplate kDriver("/download/driver/{driverFilename}");
  static const PathTemplate kCertificate("/download/mgrcert");
  const PathTemplate::Match driver = kDriver.match(canonical);
  if (driver.matched) {
    check(driver.vars.size() == 1 && driver.vars[0].first == "driverFilename");
    const std::string& name = driver.vars[0].second;
    check(!name.empty() && name.find('/') == std::string::npos);
    const std::string rebuilt = "/download/driver/" + name;
    check(canonical == rebuilt || canonical == rebuilt + "/");
    check(driver.slashDiffers == (canonical.back() == '/'));
    if (driver.slashDiffers) {
      const std::string redirectPath = canonical.substr(0, canonical.size() - 1);
      check(cleanPath(redirectPath) == redirectPath);
      checkRedirect(method, url, redirectPath);
    }
  }
  const PathTemplate::Match certificate = kCertificate.match(canonical);
  if (certificate.matched) {
    check(certificate.vars.empty());
    check(canonical == "/download/mgrcert" || canonical == "/download/mgrcert/");
  }
  return 0;
}
