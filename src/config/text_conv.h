// Text and number conversions of the configuration decoder. They read and write numbers the
// way the platform's other services (written in Go) do, so that a configuration file means the
// same to every component and errors read alike:
//   - integers in the integer-literal syntax of that language: optional sign, "0x", "0o", "0b"
//     or a leading "0" (octal) prefix, "_" between digits;
//   - booleans as "1", "t", "T", "TRUE", "true", "True" and their false counterparts;
//   - errors such as `strconv.ParseInt: parsing "abc": invalid syntax`.
// All functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vandrel::config {

// Reads a signed integer that must fit in `bits` bits (8..64).
// Errors: `strconv.ParseInt: parsing "<text>": invalid syntax` or `...: value out of range`.
Result<int64_t> ParseInteger(std::string_view text, int bits);

// Reads an unsigned integer that must fit in `bits` bits (8..64). No sign is allowed.
// Errors: `strconv.ParseUint: parsing "<text>": invalid syntax` or `...: value out of range`.
Result<uint64_t> ParseUnsigned(std::string_view text, int bits);

// Reads a boolean. Error: `strconv.ParseBool: parsing "<text>": invalid syntax`.
Result<bool> ParseBoolean(std::string_view text);

// Quotes a text with double quotes, escaping quotes, backslashes, control characters and
// invalid UTF-8 (e.g. "a\"b", "\x00", "\u0085").
std::string QuoteText(std::string_view text);

// Writes a double in plain decimal notation with the fewest digits that read back to the same
// value ("1.5", "1000000000000000000000", "-0", "NaN", "+Inf").
std::string FormatDecimal(double number);

}  // namespace vandrel::config
