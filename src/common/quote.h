// Double-quoted text for messages and log lines, shared by the logger and the configuration
// loader (which quotes file names and values in its errors), and the backslash escapes of one
// character that it and the script console's quoted strings write.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vandrel {

// Appends `s` in double quotes the way Go's strconv.Quote writes it: backslash escapes for
// quotes, backslashes and non-printable characters, \x escapes for bytes that are not UTF-8;
// printable non-ASCII characters stay as they are.
void AppendQuotedText(std::string& out, std::string_view s);

// Appends the backslash escape of `c` in text that `quote` delimits and returns true when `c`
// takes one: the quote itself, the backslash, and the control characters whose escape letters
// `controls` lists (out of "abfnrtv": \a \b \f \n \r \t \v). Otherwise appends nothing and
// returns false.
bool AppendBackslashEscape(std::string& out, char c, char quote, std::string_view controls);

}  // namespace vandrel
