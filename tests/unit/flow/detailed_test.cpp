/*
 * Compares exact output, key order and spacing included, for JSON values, numbers, header maps and
 * project ids turned into text, with passwords masked on the way. JSON cases are decoded by Parse
 * first, so a mistyped case shows up there and not as a puzzling mismatch.
 */
#include "flow/detailed.h"

#include <gtest/gtest.h>

#include "flow/envelope.h"

namespace vandrel::flow {
namespace {

// Text that does not decode is recorded as a failure and gives null, so the loop over the cases
// goes on instead of reading a failed result.
json::Value Parse(std::string_view text) {
  auto v = json::Unmarshal(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(FormatDetailed, GenericValues) {
  struct Case {
    const char* json;
    const char* text;
  };
  // Keys come out sorted, whatever their order in the input. The password key matches in any
  // letter case and at any depth, and a number such as 7 is masked like a string.
  const Case cases[] = {
      {R"({"b":2,"a":"x","c":{"z":null,"y":[1,true,"s"]}})",
       "map[a:x b:2 c:map[y:[1 true s] z:<nil>]]"},
      {R"({})", "map[]"},
      {R"([])", "[]"},
      {R"([{"k":1.5}])", "[map[k:1.5]]"},
      {R"({"Password":"p","db":{"password":"q","user":"u"},"list":[{"PASSWORD":7}]})",
       "map[Password:****** db:map[password:****** user:u] list:[map[PASSWORD:******]]]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDetailed(Parse(c.json)), c.text) << c.json;
  }
}

TEST(FormatDetailed, NumbersPrintLikeTheOtherFlowNodes) {
  struct Case {
    double number;
    const char* text;
  };
  // The exponent form starts at 1e6 and below 0.0001. 9007199254740993 has no double of its own
  // and is rounded to the even neighbour ending in 992.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDetailedNumber(c.number), c.text) << c.text;
  }
}

TEST(FormatDetailed, HeadersMaskThePasswordInsideConfig) {
  // Only the config header is masked as JSON text. Its spacing survives, the escaped quote does
  // not end the value early, and the brace inside a string does not end the nested object.
  const std::map<std::string, std::string> headers = {
      {"config",
       R"({"host":"db","password" : "s3cr\"et","nested":{"Password":{"a":[1,"}"]}},"n":1})"},
      {"password", "top"},
      {"other", R"({"password":"kept: not the config header"})"},
  };
  EXPECT_EQ(
      FormatDetailed(headers),
      R"(map[config:{"host":"db","password" : "******","nested":{"Password":"******"},"n":1} )"
      R"(other:{"password":"kept: not the config header"} password:******])");
}

TEST(MaskPasswordsInJsonText, LeavesOtherTextAlone) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only a key is masked: the same word as a value or an array element stays.
  const Case cases[] = {
      {R"({"password":123,"a":"password"})", R"({"password":"******","a":"password"})"},
      {R"(["password", {"x":"y"}])", R"(["password", {"x":"y"}])"},
      {R"({"password":)", R"({"password":"******")"},  // cut short: still nothing leaks
      {R"({"password":"abc)", R"({"password":"******")"},
      {"not json password", "not json password"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskPasswordsInJsonText(c.in), c.out) << c.in;
}

TEST(ProjectIdText, EveryKindOfValue) {
  struct Case {
    const char* json;
    const char* text;
  };
  // Numbers are written out in full here: 1e21 gives 22 digits, where FormatDetailedNumber gives
  // 1e+21.
  const Case cases[] = {
      {R"("p-1")", "p-1"},
      {"null", ""},
      {"12", "12"},
      {"1.5", "1.5"},
      {"1e21", "1000000000000000000000"},
      {"1e-7", "0.0000001"},
      {"true", "true"},
      {"false", "false"},
      {R"({"b":1,"a":"<"})", R"({"a":"\u003c","b":1})"},
      {"[1,2]", "[1,2]"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProjectIdText(Parse(c.json)), c.text) << c.json;
}

}  // namespace
}  // namespace vandrel::flow
