// The backslash escapes of one character, as the quoted log text and the console's strings use
// them.
#include "common/quote.h"

#include <gtest/gtest.h>

namespace vandrel {
namespace {

TEST(BackslashEscapeTest, EscapesTheQuoteTheBackslashAndTheListedControls) {
  struct Case {
    char c;
    char quote;
    std::string_view controls;
    std::string want;  // empty: no escape, nothing appended
  } cases[] = {
      {'"', '"', "abfnrtv", "\\\""}, {'\'', '"', "abfnrtv", ""},    {'\'', '\'', "nrt", "\\'"},
      {'"', '\'', "nrt", ""},        {'\\', '\'', "", "\\\\"},      {'\n', '"', "abfnrtv", "\\n"},
      {'\v', '"', "abfnrtv", "\\v"}, {'\a', '"', "abfnrtv", "\\a"}, {'\a', '\'', "nrt", ""},
      {'\t', '\'', "nrt", "\\t"},    {'\x01', '"', "abfnrtv", ""},  {'a', '"', "abfnrtv", ""},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    EXPECT_EQ(AppendBackslashEscape(out, c.c, c.quote, c.controls), !c.want.empty())
        << static_cast<int>(c.c) << " in " << c.quote;
    EXPECT_EQ(out, "x" + c.want) << static_cast<int>(c.c) << " in " << c.quote;
  }
}

}  // namespace
}  // namespace vandrel
