// Double-quoted text for messages and log lines, shared by the logger and the configuration
// loader (which quotes file names and values in its errors).
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace vandrel {

// Appends `s` in double quotes the way Go's strconv.Quote writes it: backslash escapes for
// quotes, backslashes and non-printable characters, \x escapes for bytes that are not UTF-8;
// printable non-ASCII characters stay as they are.
void AppendQuotedText(std::string& out, std::string_view s);

}  // namespace vandrel
