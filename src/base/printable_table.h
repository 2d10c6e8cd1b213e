#pragma once

namespace naj {

// Whether a Unicode code point is a letter, mark, number, punctuation
// character or symbol (general categories L, M, N, P and S). Space
// separators, controls, format characters, surrogates, private-use and
// unassigned code points are not. Thread-safe (a constant table).
bool isGraphicCodePoint(char32_t codePoint);

}  // namespace naj
