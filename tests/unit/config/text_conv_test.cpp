// Integer-literal reading and text quoting used by the configuration decoder.
#include "config/text_conv.h"

#include <gtest/gtest.h>

namespace vandrel::config {
namespace {

// A row with a null `error` must parse to `want`. In the other rows `want` is ignored and the
// whole error message is compared. `bits` sets the range, so 2147483648 is refused at 32 bits
// while -2147483648, the lowest 32-bit value, passes.
TEST(TextConv, ParseInteger) {
  const struct {
    const char* in;
    int bits;
    int64_t want;
    const char* error;  // expected reason, or nullptr
  } cases[] = {
      {"+5", 64, 5, nullptr},
      {"0x1F", 64, 31, nullptr},
      {"-0b101", 64, -5, nullptr},
      {"0o17", 64, 15, nullptr},
      {"017", 64, 15, nullptr},
      {"0", 64, 0, nullptr},
      {"1_000", 64, 1000, nullptr},
      {"0x_1F", 64, 31, nullptr},
      {"-2147483648", 32, -2147483648, nullptr},
      {"-9223372036854775808", 64, INT64_MIN, nullptr},
      {"2147483648", 32, 0, "value out of range"},
      {"9223372036854775808", 64, 0, "value out of range"},
      {"_1", 64, 0, "invalid syntax"},
      {"1__0", 64, 0, "invalid syntax"},
      {"1_", 64, 0, "invalid syntax"},
      {"08", 64, 0, "invalid syntax"},
      {"0x", 64, 0, "invalid syntax"},
      {"", 64, 0, "invalid syntax"},
      {" 1", 64, 0, "invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<int64_t> got = ParseInteger(c.in, c.bits);
    if (c.error == nullptr) {
      // Stops the test on an unexpected error, since the next line dereferences the result.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // The input is embedded through QuoteText, so a change to quoting also changes these
      // messages: "08" gives `parsing "08": invalid syntax`.
      EXPECT_EQ(got.error().message(),
                "strconv.ParseInt: parsing " + QuoteText(c.in) + ": " + c.error);
    }
  }
}

TEST(TextConv, QuoteAndFormat) {
  EXPECT_EQ(QuoteText("a\"b\\c\n\t"), R"("a\"b\\c\n\t")");
  EXPECT_EQ(QuoteText("温度\x01\x7f"), "\"温度\\x01\\x7f\"");
  // The literal is split because `b` is a hex digit and would otherwise extend the `\xff` escape.
  EXPECT_EQ(QuoteText("a\xff"
                      "b"),
            R"("a\xffb")");
  // These two bytes are valid UTF-8 for the control character U+0085, so it is escaped as a code
  // point, unlike the lone 0xff byte above.
  EXPECT_EQ(QuoteText("\xc2\x85"), R"("\u0085")");
  EXPECT_EQ(FormatDecimal(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatDecimal(0.1), "0.1");
  EXPECT_EQ(FormatDecimal(-0.0), "-0");
  EXPECT_EQ(FormatDecimal(1e-7), "0.0000001");
}

}  // namespace
}  // namespace vandrel::config
