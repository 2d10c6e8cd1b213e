#pragma once

#include <cstddef>
#include <string_view>

namespace naj {

// How many bytes of a body content sniffing looks at.
inline constexpr std::size_t kSniffLength = 512;

// The content type of a body, classified from its first kSniffLength bytes (more are
// ignored) by the signature rules of the service's content sniffing: HTML,
// XML, PDF, PostScript, byte-order marks, images, audio and video, fonts,
// archives, text, else "application/octet-stream". An empty body is text.
std::string_view detectContentType(std::string_view data);

}  // namespace naj
