#pragma once

#include <string>
#include <string_view>

// Makes `bytes` valid UTF-8: every byte that is not part of a valid UTF-8
// sequence (stray continuation bytes, truncated or overlong sequences,
// encoded surrogates, codes above U+10FFFF) is replaced by U+FFFD in its
// place, one U+FFFD per byte. Everything else, a byte-order mark included,
// stays as it is. Returns `bytes` itself when it is already valid, otherwise
// a view of `*storage`, which then holds the repaired text.
std::string_view decodeUtf8(std::string_view bytes, std::string* storage);
