// The preview without a database: what it shows for each kind of node, the job's failure texts,
// platform-backed references left as written, and the endpoint's answers and refusals.
#include "http/preview/preview.h"

#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include "unit/http/harness.h"

namespace vandrel::http::testing {
namespace {

using json::Value;
using vandrel::testing::HttpSend;

// Node settings of a kind with no server behind it (port 1 refuses at once).
Value Node(const std::string& driver, const std::string& mode, Value tags) {
  // The brace list becomes a JSON object in which `port` is the number 1. One failure case swaps
  // in the string "3306" for it, so the type matters and not just the text.
  return {{"driverName", driver}, {"host", "127.0.0.1"}, {"port", 1},
          {"username", "u"},      {"password", "pw"},    {"dbName", "d"},
          {"tableName", "t"},     {"sendType", mode},    {"tags", std::move(tags)}};
}

// `src` is a Value and not a string because the tests map literals (7, true, 5) as well as
// templates such as "${n}".
Value Tag(Value src, const std::string& dest, bool key = false) {
  return {{"srcField", std::move(src)}, {"destField", dest}, {"isPrimaryKey", key}};
}

// Variables as a request body carries them: numbers read as the codec reads them.
Value Vars(std::string_view text) { return json::Unmarshal(text).value(); }

// Each call gets its own Context and ScriptRunner, so one case cannot leave state behind for the
// next.
Result<PreviewDraft> Build(const Value& config, const Value& variables) {
  return BuildPreview(Context(), flow::ScriptRunner(), config, variables);
}

// Runs each case twice, with the settings as an object and as their JSON text, and compares data,
// SQL and warnings in full.
TEST(BuildPreviewTest, ShowsTheRowAndStatementOfEachKind) {
  const Value vars =
      Vars(R"({"#project":"p","n":9007199254740993,"t":21.5,"o":{"b":[1],"a":"<&>"},"s":"it's"})");
  // An empty `sql` stands for "nothing to write"; the loop then expects `writes` to be false.
  struct Case {
    std::string name;
    Value config;
    // Parsed before it is compared, so key order and spacing do not matter here.
    std::string data;  // JSON
    // Compared byte for byte, so it pins quoting and column order too: the first case lists its
    // tags as big, twice, doc, s, at, and the statement has them sorted by name.
    std::string sql;
    // Compared as a list, so the order of the warnings counts as well as their text.
    std::vector<std::string> warnings;
  };
  // Points to trace: "{#${t} * 2#}" runs as 21.5 * 2 and gives 43; two tags for "id" in the SQL
  // Server case end up as one column, which leaves no column to update; and the mode "Insert"
  // passes in the last case only because no column is left to write, while the same mode with a
  // column is an error in the failure test below.
  const std::vector<Case> cases = {
      {"insert with every kind of value",
       Node("postgres", "insert",
            Value::array({Tag("${n}", "big"), Tag("{#${t} * 2#}", "twice"), Tag("${o}", "doc"),
                          Tag("v=${s}", "s"), Tag("${#$time}", "at"), Tag(true, "flag"),
                          Tag(7, "id", true)})),
       R"({"at":"${#$time}","big":9007199254740992,"doc":"{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":[1]}","s":"v=it's","twice":43})",
       R"(INSERT INTO "t" ("at","big","doc","s","twice") VALUES ('${#$time}',9007199254740992,'{"a":"\u003c\u0026\u003e","b":[1]}','v=it''s',43))",
       {"platform-backed reference \"#$time\" is left as written: a preview does not resolve it",
        "column \"flag\": true is not written (未知的数据类型); the mapping is left out",
        "an insert does not write the key mapping's column \"id\""}},
      {"update on MySQL",
       Node("mysql", "update", Value::array({Tag("${t}", "t"), Tag("k-${n}", "id", true)})),
       R"({"id":"k-9007199254740992","t":21.5})",
       "INSERT INTO `t` (`id`,`t`) VALUES ('k-9007199254740992',21.5) ON DUPLICATE KEY UPDATE "
       "`t`=VALUES(`t`)",
       {}},
      {"update whose every column is the key",
       Node("sqlserver", "update", Value::array({Tag(5, "id"), Tag(5, "id", true)})),
       R"({"id":5})",
       R"(MERGE INTO "t" WITH (UPDLOCK, HOLDLOCK) AS "target" USING (VALUES (5)) AS "excluded" ("id") ON "target"."id"="excluded"."id" WHEN NOT MATCHED THEN INSERT ("id") VALUES ("excluded"."id");)",
       {"every column is the key \"id\": a row with that key is left as it is"}},
      {"update without a key mapping",
       Node("postgres", "update", Value::array({Tag(1, "a")})),
       R"({"a":1})",
       R"(INSERT INTO "t" ("","a") VALUES (NULL,1) ON CONFLICT ("") DO UPDATE SET "a"="excluded"."a")",
       {"\"update\" without a key mapping: the database rejects the statement (no key column)"}},
      {"nothing to write",
       Node("mysql", "Insert", Value::array({Tag(1, "id", true), Tag(false, "f")})),
       "{}",
       "",
       {"column \"f\": false is not written (未知的数据类型); the mapping is left out",
        "nothing to write (insertData为空): a job completes without writing a row"}},
  };
  // The same variables serve all cases, so a change to `vars` can shift the expected text of
  // several of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto draft = Build(c.config, vars);
    // Has to be fatal: the lines after it dereference the draft.
    ASSERT_TRUE(draft.ok()) << draft.error().message();
    EXPECT_EQ(draft->result.Data, Value::parse(c.data));
    EXPECT_EQ(draft->result.SQL, c.sql);
    EXPECT_EQ(draft->result.Warnings, c.warnings);
    EXPECT_EQ(draft->writes, !c.sql.empty());
    EXPECT_TRUE(draft->result.UnknownColumns.empty());  // the catalog is not asked here

    // The settings as the text of a job's "config" header give the same preview.
    auto from_text = Build(Value(json::Marshal(c.config).value()), vars);
    // A settings text that fails to decode stops here, before `from_text` is dereferenced.
    ASSERT_TRUE(from_text.ok()) << from_text.error().message();
    EXPECT_EQ(from_text->result.SQL, draft->result.SQL);
    EXPECT_EQ(from_text->result.Data, draft->result.Data);
  }
}

// Compares whole messages, prefix included, because the prefix names the step that failed: reading
// the settings, reading the variables, replacing templates, or processing the result.
TEST(BuildPreviewTest, FailsWithTheJobsText) {
  // The failure cases start from this working node and spoil one thing each, so the error can be
  // traced to that one change.
  const Value good = Node("postgres", "insert", Value::array({Tag("${a}", "a")}));
  // Works on a copy, so `good` stays intact for the cases that use it unchanged.
  const auto with = [&good](const char* member, Value v) {
    Value out = good;
    out[member] = std::move(v);
    return out;
  };
  // The cases carry no name; the expected error text identifies them when one fails.
  struct Case {
    Value config;
    Value variables;
    std::string error;
  } cases[] = {
      {Value(), Vars(R"({"a":1})"), "未找到配置字段"},
      {Value("{oops"), Vars(R"({"a":1})"),
       "转换配置信息错误,invalid character 'o' looking for beginning of object key string"},
      {good, Value(R"({"a":1)"), "获取变量错误,unexpected end of JSON input"},
      {good, Vars("[1]"),
       "获取变量错误,json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {good, Vars("{}"), "变量替换错误,替换模版[${a}]数据错误,变量值[a]不存在或格式不正确"},
      {with("tags", Value::array({Tag("{#(() => { throw 'no ' + ${a} })()#}", "a")})),
       Vars(R"({"a":1})"),
       "变量替换错误,替换模版[{#(() => { throw 'no ' + ${a} })()#}]数据错误,脚本函数执行错误,no 1"},
      {with("port", "3306"), Vars(R"({"a":1})"),
       "处理结果错误,转换格式错误: unable to unmarshal into dst: json: cannot unmarshal string "
       "into "
       "Go struct field DBClientSettings.port of type int"},
      {with("tableName", ""), Vars(R"({"a":1})"), "处理结果错误,表名为空"},
      {with("driverName", "sqlite3"), Vars(R"({"a":1})"),
       "处理结果错误,未支持的数据库类型:sqlite3"},
      {with("tags", Value::array({Tag(1, "")})), Vars("{}"), "处理结果错误,目标字段为空"},
      {with("tags", Value::array({Tag("${a}", "a")})), Vars(R"({"a":null})"),
       "处理结果错误,数据字段为空"},
      {with("sendType", "Insert"), Vars(R"({"a":1})"), "处理结果错误,未支持的数据发送模式:Insert"},
  };
  // A draft that succeeds would have no error to read, hence the fatal check before the message is
  // compared.
  for (const Case& c : cases) {
    auto draft = Build(c.config, c.variables);
    ASSERT_FALSE(draft.ok()) << c.error;
    EXPECT_EQ(draft.error().message(), c.error);
  }
}

TEST(BuildPreviewTest, NoPlatformIsAsked) {
  // Every platform-backed form stays as written, in text and scripts alike; nothing answers
  // them here, so a lookup would have failed the preview. Within one text the ${...} forms are
  // met before the {{...}} forms.
  const Value config = Node("postgres", "insert",
                            Value::array({Tag("${#$systemVariable.limit}", "a"),
                                          Tag("by {{#$creator.name}} at ${#$time,date}", "b"),
                                          Tag("<js>${#$dev.name}.toUpperCase()</js>", "c")}));
  // "#$creator" is present but holds only an id and a table name, so "#$creator.name" has no value
  // in the variables themselves. "#project" is left out on purpose, which produces the first
  // warning below.
  auto draft = Build(config, Vars(R"({"#$creator":{"id":"u7","_tableName":"user"}})"));
  ASSERT_TRUE(draft.ok()) << draft.error().message();
  // The third value keeps its <js> wrapper and its `toUpperCase()` call, which shows that the
  // script was not run on an unresolved reference.
  EXPECT_EQ(draft->result.Data, Value({{"a", "${#$systemVariable.limit}"},
                                       {"b", "by {{#$creator.name}} at ${#$time,date}"},
                                       {"c", "<js>${#$dev.name}.toUpperCase()</js>"}}));
  // The order is part of the check: the project warning first, then the tags in their listed
  // order. In the second tag "#$time,date" comes before "#$creator.name", although the text has
  // them the other way round.
  const std::vector<std::string> want = {
      "the variables hold no \"#project\": a job without it fails with 未找到项目ID",
      "platform-backed reference \"#$systemVariable.limit\" is left as written: a preview does "
      "not resolve it",
      "platform-backed reference \"#$time,date\" is left as written: a preview does not resolve "
      "it",
      "platform-backed reference \"#$creator.name\" is left as written: a preview does not "
      "resolve it",
      "platform-backed reference \"#$dev.name\" is left as written: a preview does not resolve "
      "it"};
  EXPECT_EQ(draft->result.Warnings, want);
}

// The endpoint through the engine and its middleware.
class PreviewRoutes : public IRouter {
 public:
  // The settings are moved into a const PreviewBll here, so they cannot be changed once the router
  // exists.
  explicit PreviewRoutes(PreviewSettings settings)
      : bll_(std::make_shared<const PreviewBll>(std::move(settings))) {}
  std::vector<std::string> Prefixes() const override { return {"/vandrel/"}; }
  // Hands over the shared pointer and not a reference to this router, which is gone by the time
  // requests arrive.
  Error Register(Engine& engine) override {
    RegisterPreview(engine, bll_);
    return {};
  }

 private:
  std::shared_ptr<const PreviewBll> bll_;
};

// `routes` lives only until this function returns, while the engine goes on to serve requests.
// Whatever a handler needs must therefore be owned by the engine or shared with it.
std::shared_ptr<Engine> PreviewEngine(PreviewSettings settings = {}) {
  PreviewRoutes routes(std::move(settings));
  return InitHTTPEngine(EngineSettings{}, routes).value();
}

TEST(PreviewEndpointTest, AnswersAndErrors) {
  // Declared before the server so that it is destroyed after it and is still there while the
  // server stops.
  LogCapture log;
  RunningServer srv(PreviewEngine());
  // Opens a fresh exchange per call, so an error answer to one case cannot affect the next.
  const auto post = [&](const std::string& body) {
    return HttpSend(srv.port(), "POST", "/vandrel/preview", {{"Content-Type", "application/json"}},
                    body);
  };
  // The single tag needs the variable `n`: the first case supplies it, and the second sends the
  // same settings without variables to get the replacement error.
  const Value config = Node("postgres", "insert", Value::array({Tag("${n}", "n")}));
  struct Case {
    std::string body;
    int status;
    std::string answer;  // JSON; for 200 without the warnings
  } cases[] = {
      {json::Marshal(Value{{"config", config}, {"variables", {{"#project", "p"}, {"n", 2}}}})
           .value(),
       200,
       R"j({"data":{"n":2},"sql":"INSERT INTO \"t\" (\"n\") VALUES (2)","unknownColumns":[]})j"},
      {R"({"config":)" + json::Marshal(config).value() + "}", 400,
       R"({"code":400,"message":"变量替换错误,替换模版[${n}]数据错误,变量值[n]不存在或格式不正确"})"},
      {"null", 400, R"({"code":400,"message":"未找到配置字段"})"},
      {R"({"config": 1)", 400,
       R"({"code":400,"message":"解析请求参数发生错误 - unexpected end of JSON input"})"},
  };
  // Refused requests must carry a trace ID just like the successful one, so that check stands
  // outside the branch for status 200.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = post(c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_TRUE(res.Header("X-Trace-Id").has_value());
    Value answer = Value::parse(res.body);
    // Only a successful answer has warnings. Nothing listens on port 1, so exactly one is
    // expected, about the columns.
    if (c.status == 200) {
      // The data source cannot be reached: the answer says so and still shows the rest.
      ASSERT_EQ(answer["warnings"].size(), 1u) << res.body;
      // `rfind(prefix, 0) == 0` means "starts with". The rest of the warning is not pinned here.
      EXPECT_EQ(answer["warnings"][0].get<std::string>().rfind("columns not checked: ", 0), 0u)
          << res.body;
      // Removed so that what remains can be compared as a whole with the expected answer; an
      // unexpected extra member would then fail the case.
      answer.erase("warnings");
    }
    EXPECT_EQ(answer, Value::parse(c.answer));
  }
  // One access line per request, the refused ones included.
  EXPECT_EQ(log.Access().size(), std::size(cases));
}

// With no waiting place even the first request is refused, although the one thread has nothing to
// do. That makes the 429 certain without having to keep a thread busy.
TEST(PreviewEndpointTest, RefusesWhenItsQueueIsFull) {
  LogCapture log;
  RunningServer srv(PreviewEngine(PreviewSettings{.threads = 1, .max_waiting = 0}));
  auto res = HttpSend(srv.port(), "POST", "/vandrel/preview", {}, R"({"config":{}})");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, R"({"code":429,"message":"请求过于频繁"})");
}

// The catalog check keeps the preview's short time limits and everything else configured: a
// preview never opens a connection with less TLS than the jobs' writes.
TEST(PreviewLimitsTest, ShorterTimesSameTls) {
  // The two times lie on either side of the preview's own limits: 60 s to connect is longer and
  // gets cut to the preview's limit, while 500 ms per statement is already shorter and must be
  // kept.
  PreviewSettings settings;
  settings.threads = 1;
  settings.database.connect_timeout = std::chrono::seconds(60);
  settings.database.statement_timeout = std::chrono::milliseconds(500);
  settings.database.tls = {db::TlsMode::kVerifyFull, "/ca.pem", "/c.pem", "/k.pem"};
  // No engine or server is needed, since the limits can be read from the object as soon as it is
  // built.
  const PreviewBll bll(settings);
  const db::ConnectLimits& limits = bll.catalog_limits();
  EXPECT_EQ(limits.connect_timeout, kPreviewConnectLimit);
  EXPECT_EQ(limits.statement_timeout, std::chrono::milliseconds(500));
  EXPECT_EQ(limits.tls.mode, db::TlsMode::kVerifyFull);
  // Compares the three paths as one tuple of references, which copies no strings and would catch
  // two paths being swapped.
  EXPECT_EQ(std::tie(limits.tls.ca_file, limits.tls.cert_file, limits.tls.key_file),
            std::tie(settings.database.tls.ca_file, settings.database.tls.cert_file,
                     settings.database.tls.key_file));
}

}  // namespace
}  // namespace vandrel::http::testing
