// libFuzzer entry for content sniffing: any bytes give a content type, decided
// by the first 512 bytes alone.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/sniff.h"
#include "support/fuzz_check.h"

namespace {
using namespace naj;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view type = detectContentType(bytes);
  const size_t slash = type.find('/');
  check(slash != std::string_view::npos && slash > 0 && slash + 1 < type.size());
  for (char c : type) check(c >= 0x20 && c < 0x7F);
  check(detectContentType(bytes.substr(0, 512)) == type);
  return 0;
}
