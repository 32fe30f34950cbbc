/*
 * Checks how a log record becomes one line, either as key=value text or as JSON. FormatText and
 * FormatJSON take the same Record, so each case in the main test lists both expected lines for one
 * set of fields. The helpers fix the moment and the time zone, because times are printed in local
 * time. Quoting of text values, time formatting and level names are also tested separately.
 */
#include "log/line_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

namespace vandrel::log {
namespace {

// 2021-12-01 00:05:09 UTC.
std::chrono::system_clock::time_point TestTime() {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 121 and 11 mean December 2021. timegm reads the
  // fields as UTC, which keeps the moment independent of the zone set by SetZone.
  tm.tm_year = 121, tm.tm_mon = 11, tm.tm_mday = 1, tm.tm_hour = 0, tm.tm_min = 5, tm.tm_sec = 9;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// tzset makes the C library take up the new TZ value. The zone belongs to the whole process and
// outlasts the test, so each test that prints times sets its own.
void SetZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// POSIX zone strings count westward, opposite to the printed offset: "XYZ-8" is eight hours ahead
// of UTC and prints +08:00. With "ABC+05:30", 00:05:09 less 5:30 falls on the previous day at
// 18:35:09.
TEST(LineFormatTest, TimeIsLocalWithZoneOffset) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {
      {"XYZ-8", "2021-12-01T08:05:09+08:00"},
      {"UTC0", "2021-12-01T00:05:09Z"},
      {"ABC+05:30", "2021-11-30T18:35:09-05:30"},
  };
  for (const Case& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(FormatTime(TestTime()), c.want) << c.tz;
  }
}

// A value stays bare if it is empty or made up of ASCII letters, digits and the characters - . _ /
// @ ^ +. Anything else puts it in quotes, where printable characters such as Chinese text stay
// readable and invisible ones are escaped. Bytes that are not valid UTF-8 are escaped one by one.
TEST(LineFormatTest, TextValueQuoting) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"abcXYZ019-./@^_+", "abcXYZ019-./@^_+"},
      {"__main__", "__main__"},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"a:b", "\"a:b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"c:\\dir", "\"c:\\\\dir\""},
      {"l1\nl2\tx\r", "\"l1\\nl2\\tx\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"服务退出", "\"服务退出\""},
      {"运行模式：debug，", "\"运行模式：debug，\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"a\u00a0b", "\"a\\u00a0b\""},      // no-break space
      {"x\u200by", "\"x\\u200by\""},      // zero-width space
      {"\u3000", "\"\\u3000\""},          // ideographic space
      {"\U000E0041", "\"\\U000e0041\""},  // tag character
      {"bad\xff", "\"bad\\xff\""},
      {"\xe6\x9c", "\"\\xe6\\x9c\""},  // cut-off sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},  // overlong "/"
  };
  for (const Case& c : cases) {
    // AppendTextValue adds to what the string already holds, so each case starts with a new one.
    std::string out;
    AppendTextValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(LineFormatTest, Lines) {
  SetZone("XYZ-8");
  using Fields = std::map<std::string, FieldValue>;
  const double inf = std::numeric_limits<double>::infinity();
  // Text lines begin with time, level and msg, followed by the sorted fields, while JSON sorts all
  // members together. An empty message is dropped from text but kept in JSON. Fields named like
  // the line's own members get the prefix "fields.", and infinity becomes a JSON string because
  // JSON has no number for it. The int64_t 9007199254740993 keeps its last digit, which a double
  // would lose.
  struct Case {
    const char* name;
    int level;
    std::string msg;
    Fields fields;
    std::string text;
    std::string json;
  } cases[] = {
      {"stop line", kInfo, "服务退出",
       Fields{{"version", std::string("v3.0.11")}, {"tag", std::string("__main__")}},
       "time=\"2021-12-01T08:05:09+08:00\" level=info msg=\"服务退出\" tag=__main__ "
       "version=v3.0.11\n",
       "{\"level\":\"info\",\"msg\":\"服务退出\",\"tag\":\"__main__\",\"time\":\"2021-12-01T08:05:"
       "09+08:00\",\"version\":\"v3.0.11\"}\n"},
      {"empty message, fields sorted", kWarning, "",
       Fields{{"zeta", std::string("")}, {"Alpha", int64_t{-3}}, {"beta", true}},
       "time=\"2021-12-01T08:05:09+08:00\" level=warning Alpha=-3 beta=true zeta=\n",
       "{\"Alpha\":-3,\"beta\":true,\"level\":\"warning\",\"msg\":\"\",\"time\":\"2021-12-01T08:"
       "05:09+08:00\",\"zeta\":\"\"}\n"},
      {"html characters", kError, "<a & b>", Fields{{"q", std::string("x<y")}},
       "time=\"2021-12-01T08:05:09+08:00\" level=error msg=\"<a & b>\" q=\"x<y\"\n",
       "{\"level\":\"error\",\"msg\":\"\\u003ca \\u0026 b\\u003e\",\"q\":\"x\\u003cy\",\"time\":"
       "\"2021-12-01T08:05:09+08:00\"}\n"},
      {"numbers", kDebug, "n",
       Fields{{"f", 1.5}, {"big", 1e21}, {"inf", inf}, {"i", int64_t{9007199254740993}}},
       "time=\"2021-12-01T08:05:09+08:00\" level=debug msg=n big=1e+21 f=1.5 i=9007199254740993 "
       "inf=+Inf\n",
       "{\"big\":1e+21,\"f\":1.5,\"i\":9007199254740993,\"inf\":\"+Inf\",\"level\":\"debug\","
       "\"msg\":\"n\",\"time\":\"2021-12-01T08:05:09+08:00\"}\n"},
      {"fields named like the line's own members", kTrace, "m",
       Fields{{"msg", std::string("x")}, {"level", std::string("y")}, {"a", std::string("z")}},
       "time=\"2021-12-01T08:05:09+08:00\" level=trace msg=m a=z fields.level=y fields.msg=x\n",
       "{\"a\":\"z\",\"fields.level\":\"y\",\"fields.msg\":\"x\",\"level\":\"trace\",\"msg\":\"m\","
       "\"time\":\"2021-12-01T08:05:09+08:00\"}\n"},
  };
  for (const Case& c : cases) {
    // The record only points to the fields, so they must live until both lines are formatted.
    const Record r{TestTime(), c.level, c.msg, &c.fields};
    EXPECT_EQ(FormatText(r), c.text) << c.name;
    EXPECT_EQ(FormatJSON(r), c.json) << c.name;
  }
}

TEST(LineFormatTest, LevelNames) {
  const char* want[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  // Levels count up from 0 for panic to 6 for trace and index the array directly. The values 7 and
  // -1 lie just outside that range.
  for (int level = kPanic; level <= kTrace; ++level) EXPECT_EQ(LevelName(level), want[level]);
  EXPECT_EQ(LevelName(7), "unknown");
  EXPECT_EQ(LevelName(-1), "unknown");
}

}  // namespace
}  // namespace vandrel::log
