// UTF-8 helpers shared by the JSON codec and the path reader. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel::json {

// Appends the UTF-8 form of the code point `cp`.
// REQUIRES: cp <= 0x10FFFF
void AppendUtf8(std::string& out, uint32_t cp);

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when the bytes there are not one
// (overlong forms, surrogates and code points above U+10FFFF are not valid).
// REQUIRES: i < s.size()
size_t Utf8Length(std::string_view s, size_t i);

}  // namespace vandrel::json
