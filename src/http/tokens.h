#pragma once

#include <string_view>

// Whether the text is a non-empty token: the characters that header names and
// methods are made of (letters, digits and "!#$%&'*+-.^_`|~").
bool isToken(std::string_view text);

// The text without leading and trailing spaces and tabs.
std::string_view trimOptionalWhitespace(std::string_view text);

// Whether a comma-separated header value holds `token`, compared without
// regard to ASCII case ("Keep-Alive, Upgrade" holds "keep-alive").
bool headerHasToken(std::string_view value, std::string_view token);
