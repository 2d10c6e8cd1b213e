#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace naj {

// The one UTF-8 decoder of the service: configuration file, catalog files and
// log escaping all judge bytes by it.

// Decodes the UTF-8 sequence at the front of `bytes`. Returns its length (1
// to 4) and sets `*codePoint`, or returns 0 and leaves `*codePoint` alone when
// the bytes do not start a valid sequence: empty input, a stray continuation
// byte, a lead byte that no sequence starts with, a sequence cut short, an
// overlong form, an encoded surrogate or a value above U+10FFFF.
std::size_t decodeUtf8Sequence(std::string_view bytes, char32_t* codePoint);

// Makes `bytes` valid UTF-8: every byte that does not belong to a valid
// sequence (by decodeUtf8Sequence) is replaced by U+FFFD in its place, one
// U+FFFD per byte. Everything else, a byte-order mark included, stays as it
// is. Returns `bytes` itself when it is already valid, otherwise a view of
// `*storage`, which then holds the repaired text.
std::string_view toValidUtf8(std::string_view bytes, std::string* storage);

// Appends the UTF-8 form of `codePoint` (at most U+10FFFF) to `*out`.
void appendUtf8(char32_t codePoint, std::string* out);

}  // namespace naj
