// Platform-backed variables through the template walk (ConvertVariable), answered by the fake
// platform server, with the tokens in an in-memory store.
#include "flow/extra.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <regex>
#include <string>

#include "flow/script.h"
#include "flow/template.h"
#include "platform/client.h"
#include "support/fake-platform/fake_platform.h"

namespace vandrel::flow {
namespace {

using json::Value;

// The "authToken" hash in memory: one token for the project "p1".
class Tokens : public kv::Client {
 public:
  // Only the number of arguments and the third one, the project, are looked at. For another
  // project the reply stays as constructed, which the client reports as "redis: nil"; the "p2"
  // case below depends on that.
  Result<kv::Reply> Do(const Context&, const kv::Args& args) override {
    kv::Reply reply;
    if (args.size() == 3 && args[2] == "p1") {
      reply.type = kv::Reply::Type::kString;
      reply.str = R"({"tokenType":"Bearer","accessToken":"t-p1","expiresAt":4102444800})";
    }
    return reply;
  }

 protected:
  // Returns one error per command, so the result has the size a caller expects, and a token lookup
  // that went through a pipeline would show up as a failure.
  std::vector<Result<kv::Reply>> ExecPipeline(const std::vector<kv::Args>& commands,
                                              bool) override {
    return std::vector<Result<kv::Reply>>(commands.size(), Error("no pipelines here"));
  }
};

// The query the system-variable form sends for `uid`, as it appears in the request target.
std::string SystemVariableURL(const std::string& uid) {
  // Serves both as the route and as the expected request, so the query must match to the byte.
  // Only the JSON is escaped, and the uid is put into it as it stands, so it must need no JSON
  // escapes.
  return "/core/systemVariable?query=" +
         platform::QueryEscape(R"({"filter":{"uid":")" + uid +
                               R"("},"project":{"type":1,"uid":1,"value":1}})");
}

// Several entries are incomplete on purpose: one lacks the id, one the table name, one names a
// table that has no lookup, and "#$ghost" points to a record without a route. "b" is held twice,
// nested under "a" and under the flat key "a#$b", for the two ways of writing a prefix.
constexpr std::string_view kVars = R"({
  "#project": "p1",
  "#$creator": {"id": "u7", "_tableName": "user"},
  "#$ghost": {"id": "u404", "_tableName": "user"},
  "#$dev": {"id": "n9", "_tableName": "node"},
  "#$mdl": {"id": 3, "_tableName": "model"},
  "#$dep": {"id": "d1", "_tableName": "department"},
  "#$x": {"id": "s1", "_tableName": "site"},
  "#$noid": {"_tableName": "user"},
  "#$notable": {"id": "u7"},
  "a": {"#$b": {"id": "u7", "_tableName": "user"}},
  "a#$b": {"id": "u7", "_tableName": "user"}
})";

class PlatformVariablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // fake platform.
    ASSERT_TRUE(fake_.ok()) << fake_.error();
    platform::Config cfg;
    cfg.host = fake_.address();
    api_ = std::move(platform::NewClient(tokens_, cfg).value().object);
    // The braces decide the JSON kind: {"a", "b"} is a list of two texts, while the doubled braces
    // of dept make an object with the member n. The "<x>" in it shows the codec's escapes.
    const Value user = {
        {"name", "Ann"}, {"age", 30}, {"tags", {"a", "b"}}, {"dept", {{"n", "<x>"}}}};
    // The three known system variables are matched by their full target. Any other uid gets the
    // empty list of the plain path route, which is how "nope" comes to be reported as not found.
    ASSERT_TRUE(fake_.SetRoutes(Value::array({
        {{"path", "/core/user/u7"}, {"json", user}},
        {{"path", "/core/node/_id/n9"}, {"json", {{"name", "Pump 1"}}}},
        {{"path", "/core/model/3"}, {"json", {{"name", "M3"}}}},
        {{"path", "/core/department/d1"}, {"json", {{"name", "Ops"}}}},
        {{"url", SystemVariableURL("limit")},
         {"json", Value::array({{{"uid", "limit"}, {"type", "number"}, {"value", 30}}})}},
        {{"url", SystemVariableURL("title")},
         {"json", Value::array({{{"uid", "title"}, {"type", "text"}, {"value", "Boss"}}})}},
        {{"url", SystemVariableURL("unset")},
         {"json", Value::array({{{"uid", "unset"}, {"type", "text"}, {"value", nullptr}}})}},
        {{"path", "/core/systemVariable"}, {"json", Value::array()}},
    })));
  }

  // The variables are read and marshalled again, so the walk gets them in the codec's own form and
  // not with the spacing and line breaks of the literals here.
  Result<Value> Convert(std::string_view vars, const Value& settings) {
    const std::string text = json::Marshal(json::Unmarshal(vars).value()).value();
    return ConvertVariable(Context(), api_.get(), ScriptRunner(), text, settings);
  }

  testing::FakePlatform fake_;
  Tokens tokens_;
  // Declared last and so destroyed first, while the token store and the fake server it was made
  // with still exist.
  std::unique_ptr<platform::Client> api_;
};

TEST_F(PlatformVariablesTest, RecordAndSystemVariableForms) {
  struct Case {
    std::string text;
    std::string want;                   // JSON of the value, or the error after the walk's wrapping
    std::vector<std::string> requests;  // request targets, in order
    bool fails = false;
  };
  const Case cases[] = {
      // Records of the four kinds, each read by its id.
      {"${#$creator.name}", R"("Ann")", {"/core/user/u7"}},
      {"${#$creator.age}", "30", {"/core/user/u7"}},
      {"age ${#$creator.age}", R"("age 30")", {"/core/user/u7"}},
      {"${#$creator.tags}", R"(["a","b"])", {"/core/user/u7"}},
      {"d=${#$creator.dept}", R"("d={\"n\":\"\\u003cx\\u003e\"}")", {"/core/user/u7"}},
      {"${#$dev.name}", R"("Pump 1")", {"/core/node/_id/n9"}},
      {"${#$mdl.name}", R"("M3")", {"/core/model/3"}},
      {"${#$dep.name}", R"("Ops")", {"/core/department/d1"}},
      // A prefix before the reference, or no component beginning with "#$".
      {"${a.#$b.name}", R"("Ann")", {"/core/user/u7"}},
      {"${a#$b.name}", R"("Ann")", {"/core/user/u7"}},
      // Answered without a request: the reference object's own members, an asset's uid.
      {"${#$creator.id}", R"("u7")", {}},
      {"${#$dev.uid}", R"("n9")", {}},
      {"${#$mdl.id}", "3", {}},
      // A distinct path is looked up once per text.
      {"${#$creator.name} and ${#$creator.name}", R"("Ann and Ann")", {"/core/user/u7"}},
      // System variables: the whole value, of its own kind.
      {"${#$systemVariable.limit}", "30", {SystemVariableURL("limit")}},
      {"max ${#$systemVariable.limit}", R"("max 30")", {SystemVariableURL("limit")}},
      {"${#$systemVariable.limit.x}", "30", {SystemVariableURL("limit")}},
      {"x.${#$systemVariable.title}", R"("x.Boss")", {SystemVariableURL("title")}},
      {"${#$systemVariable.unset}", "null", {SystemVariableURL("unset")}},
      {"{#${#$systemVariable.limit} + 1#}", "31", {SystemVariableURL("limit")}},
      // Failures.
      {"${#$systemVariable}",
       "替换模版[${#$systemVariable}]数据错误,变量[#$systemVariable]配置格式不正确",
       {},
       true},
      {"${#$nobody}", "替换模版[${#$nobody}]数据错误,变量[#$nobody]配置格式不正确", {}, true},
      {"${#$systemVariable.nope}",
       "替换模版[${#$systemVariable.nope}]数据错误,项目[p1]系统变量[nope]未找到",
       {SystemVariableURL("nope")},
       true},
      {"${#$x.name}", "替换模版[${#$x.name}]数据错误,项目[p1]变量[#$x.name]变量不存在", {}, true},
      {"${#$creator.nothing}",
       "替换模版[${#$creator.nothing}]数据错误,项目[p1]变量[#$creator.nothing]变量不存在",
       {"/core/user/u7"},
       true},
      {"${#$noid.name}",
       "替换模版[${#$noid.name}]数据错误,项目[p1]变量[#$noid.name]ID变量为空",
       {},
       true},
      {"${#$notable.name}",
       "替换模版[${#$notable.name}]数据错误,项目[p1]变量[#$notable.name]表名变量为空",
       {},
       true},
      {"${#$nobody.name}",
       "替换模版[${#$nobody.name}]数据错误,项目[p1]变量[#$nobody.name]ID变量为空",
       {},
       true},
      {"${#$ghost.name}",
       "替换模版[${#$ghost.name}]数据错误,项目[p1]变量[#$ghost.name]查询用户错误,no route for GET "
       "/core/user/u404",
       {"/core/user/u404"},
       true},
      {"${#$times}", "替换模版[${#$times}]数据错误,系统时间变量格式不正确", {}, true},
      {"${#$time.date}", "替换模版[${#$time.date}]数据错误,系统时间变量格式不正确", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Value> got = Convert(kVars, Value(c.text));
    if (c.fails) {
      // The dump is evaluated only when the assertion fails, which is just when a value is there
      // to show.
      ASSERT_FALSE(got.ok()) << got->dump();
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // Comparing marshalled text keeps the kinds apart: the number 30 and the text "30" would
      // differ here.
      EXPECT_EQ(json::Marshal(*got).value(), c.want);
    }
    std::vector<std::string> sent;
    // Taking the requests also empties the fake's list, so each case sees its own only; requests
    // left over would be counted against the next case.
    for (const Value& r : fake_.TakeRequests()) {
      sent.push_back(r["url"].get<std::string>());
      EXPECT_EQ(r["headers"]["x-request-project"], "p1");
      EXPECT_EQ(r["headers"]["authorization"], "Bearer t-p1");
    }
    // Order and number both count: a path used twice in one text must appear here once.
    EXPECT_EQ(sent, c.requests);
  }
}

// The lookup is shared within one text only. Here the same path stands in two texts of one
// settings object, and so two requests are expected where "${...} and ${...}" in a single text
// made one.
TEST_F(PlatformVariablesTest, NothingIsCachedBetweenTexts) {
  Result<Value> got = Convert(kVars, Value{{"a", "${#$creator.name}"}, {"b", "${#$creator.name}"}});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (Value{{"a", "Ann"}, {"b", "Ann"}}));
  EXPECT_EQ(fake_.TakeRequests().size(), 2u);
}

TEST_F(PlatformVariablesTest, ProjectIdIsNeededExceptForTheTime) {
  // Without a project: every platform form fails before asking, the time form still works.
  for (std::string_view vars : {R"({"#project": "", "#$c": {"id": "u7", "_tableName": "user"}})",
                                R"({"#$c": {"id": "u7", "_tableName": "user"}})"}) {
    // An empty project and an absent one must give the same error, for the record form as well as
    // for the system variable form.
    for (std::string text : {"${#$c.name}", "${#$systemVariable.limit}"}) {
      Result<Value> got = Convert(vars, Value(text));
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "替换模版[" + text + "]数据错误,项目ID变量为空");
    }
    // The time needs neither the platform nor a token, so a missing project does not matter to it.
    EXPECT_TRUE(Convert(vars, Value("${#$time}")).ok());
  }
  // A project without a stored token: the store's absent-value error, wrapped.
  Result<Value> got = Convert(R"({"#project": "p2"})", Value("${#$systemVariable.limit}"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(
      got.error().message(),
      "替换模版[${#$systemVariable.limit}]数据错误,项目[p2]查询系统变量[#$systemVariable.limit]"
      "错误,redis: nil");
  // Covers the whole test: none of the failures above may have reached the platform.
  EXPECT_TRUE(fake_.TakeRequests().empty());
}

TEST_F(PlatformVariablesTest, TimeFormsGiveTheLocalDateAndTime) {
  const std::regex datetime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  const std::regex date(R"(\d{4}-\d{2}-\d{2})");
  struct Case {
    std::string text;
    bool date_only;
  };
  // Only the part between the first comma and the next one decides, and it must be exactly "date".
  // So ",date,more" gives the date alone, while an empty part, an unknown word or "DATE" gives
  // date and time.
  const Case cases[] = {{"${#$time}", false},     {"${#$time,date}", true},
                        {"${#$time,xyz}", false}, {"${#$time,date,more}", true},
                        {"${#$time,}", false},    {"${#$time,DATE}", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The clock may move on during the call. With a reading on each side, a text made just after a
    // change from 08:05:09 to 08:05:10 still equals one of the two.
    const auto before = std::chrono::system_clock::now();
    Result<Value> got = Convert(R"({"#project": ""})", Value(c.text));
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(got.ok()) << got.error().message();
    const std::string text = got->get<std::string>();
    // The pattern checks the shape on its own; the comparison below uses the formatter under test
    // and would not notice a wrong format.
    EXPECT_TRUE(std::regex_match(text, c.date_only ? date : datetime)) << text;
    EXPECT_TRUE(text == TimeVariableText(before, c.date_only) ||
                text == TimeVariableText(after, c.date_only))
        << text;
  }
  // In longer text the time is text too.
  Result<Value> got = Convert(R"({"#project": ""})", Value("day ${#$time,date}"));
  ASSERT_TRUE(got.ok());
  // regex_match has to cover the whole text, so nothing may follow the date.
  EXPECT_TRUE(std::regex_match(got->get<std::string>(), std::regex(R"(day \d{4}-\d{2}-\d{2})")));
  EXPECT_TRUE(fake_.TakeRequests().empty());
}

TEST(TimeVariableTextTest, FormatsTheLocalTimeWithLeadingZeros) {
  // A zone east of UTC, where the local day is not the UTC day.
  setenv("TZ", "Asia/Shanghai", 1);
  // Makes the C library read the changed TZ now. The zone belongs to the whole process, so tests
  // that run after this one see it too.
  tzset();
  using std::chrono::sys_days;
  using namespace std::chrono;
  const auto morning = sys_days{2021y / December / 1} + 0h + 5min + 9s;    // 08:05:09 local
  // 16:00:07 UTC plus 8 hours is 24:00:07, that is 00:00:07 on December 1. A formatter that took
  // the day from UTC would give 2021-11-30.
  const auto evening = sys_days{2021y / November / 30} + 16h + 0min + 7s;  // next day, 00:00:07
  EXPECT_EQ(TimeVariableText(morning, false), "2021-12-01 08:05:09");
  EXPECT_EQ(TimeVariableText(morning, true), "2021-12-01");
  // Hour and minute are both zero here, so a missing leading zero would show at once.
  EXPECT_EQ(TimeVariableText(evening, false), "2021-12-01 00:00:07");
  EXPECT_EQ(TimeVariableText(evening, true), "2021-12-01");
}

}  // namespace
}  // namespace vandrel::flow
