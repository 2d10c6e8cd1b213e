#include "catalog/driver_download.h"

#include <string_view>

#include "base/file_extension.h"
#include "catalog/static_file.h"

namespace naj {

namespace {

constexpr std::string_view kSignatureExtension = ".sig";

// The catalog name behind a requested name: NAME for NAME.sig (only the
// last extension, byte for byte), else the requested name itself.
std::string_view catalogNameOf(std::string_view requested) {
  if (fileExtension(requested) == kSignatureExtension) {
    return requested.substr(0, requested.size() - kSignatureExtension.size());
  }
  return requested;
}

}  // namespace

Task<> answerDriverFile(AnswerWriter& writer, Request& request,
                        const Published<DriverSet>& driverMap, const std::string& driverDir) {
  const std::string* requested = request.var("driverFilename");
  if (requested == nullptr || requested->empty()) {
    writer.setStatus(400);
    co_return;
  }
  bool listed = false;
  {
    Published<DriverSet>::Pointer drivers = driverMap.load();
    listed = drivers != nullptr && drivers->contains(catalogNameOf(*requested));
  }
  if (!listed) {
    writer.setStatus(404);
    co_return;
  }
  // The router delivers one path segment without "/", so the name stays a
  // file directly in the driver directory.
  std::string path = driverDir + *requested;
  co_await serveFile(writer, request, path);
}

}  // namespace naj
