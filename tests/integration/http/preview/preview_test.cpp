// POST /vandrel/preview against the built binary and the shared MariaDB and PostgreSQL: the
// preview shows the row and the statement a job writes (the very statement the job's statement
// log then shows), writes nothing, names the columns the table lacks, fails with the text the
// job fails with, answers with a warning when the data source cannot be read, and leaves
// platform-backed references as written.
#include <gtest/gtest.h>

#include "integration/bad_input/service.h"
#include "support/http_client.h"
#include "support/silent_listener.h"

namespace vandrel::testing::bad_input {
namespace {

using json::Value;

// The source may be any JSON value, a plain number as well as a template such as "${id}", so it is
// taken as a Value and moved into the tag.
Value Tag(Value src, const std::string& dest, bool key = false) {
  return {{"srcField", std::move(src)}, {"destField", dest}, {"isPrimaryKey", key}};
}

// The service is started once and shared by the tests, which is why the helpers are static.
// Resetting the gateway before each test keeps one test's jobs out of the next.
class PreviewTest : public ServiceSuite<PreviewTest> {
 protected:
  static void SetUpTestSuite() { StartService(); }
  void SetUp() override {
    ServiceSuite::SetUp();
    if (Ready()) service_->gateway().Post("/reset", Value::object());
  }

  // The config is passed on as given, so a test can send it as an object or as a string holding
  // JSON. The call goes over HTTP to the running service, not into its code.
  static HttpResponse Preview(const Value& config, const Value& variables) {
    return HttpSend(service_->http_port(), "POST", "/vandrel/preview",
                    {{"Content-Type", "application/json"}},
                    json::Marshal(Value{{"config", config}, {"variables", variables}}).value());
  }
  // Returns the client's printed output, so a count comes back as text with a newline, such as
  // "0\n".
  static std::string Sql(const std::string& kind, const std::string& sql) {
    return kind == "postgres" ? Psql(sql) : Mariadb(sql);
  }
};

TEST_F(PreviewTest, ShowsTheStatementAJobRunsAndWritesNothing) {
  const Value vars = Value::parse(
      R"({"#project":"p","id":9007199254740993,"name":"北京 'x'","t":21.5,"o":{"b":[1],"a":"<"}})");
  for (const std::string kind : {"postgres", "mysql"}) {
    SCOPED_TRACE(kind);
    const bool pg = kind == "postgres";
    const std::string table = "preview_rows";
    // The table name is fixed, so a leftover of an earlier run has to go first, and two runs
    // against the same servers would disturb each other.
    Sql(kind, "DROP TABLE IF EXISTS " + table + "; CREATE TABLE " + table +
                  " (id BIGINT PRIMARY KEY, n " + (pg ? "TEXT" : "VARCHAR(100)") + ", t " +
                  (pg ? "DOUBLE PRECISION" : "DOUBLE") + ", doc " + (pg ? "jsonb" : "JSON") + ")" +
                  (pg ? "" : " DEFAULT CHARSET=utf8mb4"));
    const Value tags = Value::array({Tag("${id}", "id", true), Tag("${name}", "n"),
                                     Tag("{#${t} * 2#}", "t"), Tag("${o}", "doc")});
    const Value config = SharedServerSettings(kind, table, tags, "update");
    const std::string q = pg ? "\"" : "`";
    const auto name = [&q](const std::string& n) { return q + n + q; };
    // Columns stand in alphabetical order (doc, id, n, t), not in the order of the tags. The key
    // column "id" decides the conflict and is therefore missing from the update list.
    const std::string sql =
        "INSERT INTO " + name(table) + " (" + name("doc") + "," + name("id") + "," + name("n") +
        "," + name("t") +
        ") VALUES ('{\"a\":\"\\u003c\",\"b\":[1]}',9007199254740992,'北京 "
        "''x''',43) " +
        (pg ? "ON CONFLICT (\"id\") DO UPDATE SET \"doc\"=\"excluded\".\"doc\",\"n\"=\"excluded\"."
              "\"n\",\"t\"=\"excluded\".\"t\""
            : "ON DUPLICATE KEY UPDATE `doc`=VALUES(`doc`),`n`=VALUES(`n`),`t`=VALUES(`t`)");

    // Given as an object, and as the text of the job's "config" header.
    for (const Value& given : {config, Value(json::Marshal(config).value())}) {
      const HttpResponse res = Preview(given, vars);
      ASSERT_EQ(res.status, 200) << res.body;
      EXPECT_TRUE(res.Header("X-Trace-Id").has_value());
      // The data shows values as they are bound for the columns: the object is already JSON text,
      // while the numbers are still numbers and the quotes are not yet doubled.
      EXPECT_EQ(Value::parse(res.body), Value({{"data",
                                                {{"doc", R"({"a":"\u003c","b":[1]})"},
                                                 {"id", 9007199254740992},
                                                 {"n", "北京 'x'"},
                                                 {"t", 43}}},
                                               {"sql", sql},
                                               {"unknownColumns", Value::array()},
                                               {"warnings", Value::array()}}));
    }
    // Two previews have run by now and the table must still be empty; this has to be checked
    // before the job adds its row.
    EXPECT_EQ(Sql(kind, "SELECT count(*) FROM " + table), "0\n");

    // The job writes what the preview showed, with the statement it showed.
    const auto outcomes =
        RunJobs(service_->gateway(), {Job(ConfigHeader(config), json::Marshal(vars).value(), 1)});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].completed_variables) << ::testing::PrintToString(outcomes[0].messages);
    // The log is written by another process, so the test waits up to five seconds for the exact
    // statement to appear.
    EXPECT_TRUE(service_->process().WaitForStdout(sql, std::chrono::seconds(5)));
    EXPECT_EQ(Sql(kind, "SELECT count(*) FROM " + table), "1\n");

    // Columns the table lacks are named (MySQL matches names in any letter case, PostgreSQL
    // exactly); platform-backed references stay as written.
    const Value more = SharedServerSettings(
        kind, table,
        Value::array({Tag(1, "id", true), Tag("by ${#$creator.name} at ${#$time}", "n"),
                      Tag("x", "nope"), Tag("y", "ID2"), Tag("z", "T")}),
        "update");
    const HttpResponse res = Preview(more, vars);
    ASSERT_EQ(res.status, 200) << res.body;
    const Value answer = Value::parse(res.body);
    // The other references of the template language are filled in, but these two depend on the
    // platform and must survive character for character.
    EXPECT_EQ(answer["data"]["n"], "by ${#$creator.name} at ${#$time}");
    // The table has a column "t", so "T" is unknown to PostgreSQL but matches on MySQL. The names
    // are sorted by byte value, which puts capitals before "nope".
    EXPECT_EQ(answer["unknownColumns"],
              pg ? Value::array({"ID2", "T", "nope"}) : Value::array({"ID2", "nope"}));
    EXPECT_EQ(answer["warnings"],
              Value::array({"platform-backed reference \"#$creator.name\" is left as written: a "
                            "preview does not resolve it",
                            "platform-backed reference \"#$time\" is left as written: a preview "
                            "does not resolve it"}));
    // Still the job's single row: this second preview, which names unknown columns, wrote nothing
    // either.
    EXPECT_EQ(Sql(kind, "SELECT count(*) FROM " + table), "1\n");
    Sql(kind, "DROP TABLE " + table);
  }
  EXPECT_NE(service_->process().Stderr().find("[http] /vandrel/preview-POST-127.0.0.1-200"),
            std::string::npos);
}

// Each failure a preview answers is the failure text of the same job.
TEST_F(PreviewTest, FailsWithTheTextTheJobFailsWith) {
  Psql("DROP TABLE IF EXISTS preview_fail; CREATE TABLE preview_fail (n text)");
  // Builds a config that differs from a working one in its tags or mode only, so each case below
  // has a single reason to fail.
  const auto node = [](Value tags, const std::string& mode = "insert") {
    return SharedServerSettings("postgres", "preview_fail", std::move(tags), mode);
  };
  Value bad_port = node(Value::array({Tag("x", "n")}));
  bad_port["port"] = "5432";
  Value no_table = node(Value::array({Tag("x", "n")}));
  no_table["tableName"] = "";
  // The cases cover an absent variable, a broken expression, an expression that throws, a port
  // given as text, an empty table name, an empty column name, a variable that is null, and an
  // unknown mode. A null variable and an absent one are separate cases.
  const std::vector<Value> configs = {
      node(Value::array({Tag("${missing}", "n")})),
      node(Value::array({Tag("{#${n} +#}", "n")})),
      node(Value::array({Tag("{#(() => { throw 'no ' + ${n} })()#}", "n")})),
      bad_port,
      no_table,
      node(Value::array({Tag("x", "")})),
      node(Value::array({Tag("${nothing}", "n")})),
      node(Value::array({Tag("x", "n")}), "upsert"),
  };
  const Value vars = Value::parse(R"({"#project":"p","n":5,"nothing":null})");
  std::vector<Value> jobs;
  for (const Value& c : configs)
    jobs.push_back(Job(ConfigHeader(c), json::Marshal(vars).value(), 1));
  const std::vector<Outcome> outcomes = RunJobs(service_->gateway(), jobs);
  // The loop pairs configs and outcomes by index, so the counts must agree before anything is
  // read.
  ASSERT_EQ(outcomes.size(), configs.size());
  for (size_t i = 0; i < configs.size(); ++i) {
    SCOPED_TRACE(configs[i]["tags"].dump());
    ASSERT_EQ(outcomes[i].messages.size(), 1u);
    const HttpResponse res = Preview(configs[i], vars);
    EXPECT_EQ(res.status, 400);
    // The expected text is what the job itself reported, not a literal, so the test checks that
    // the two agree and leaves the wording open. Parsed values are compared, so key order does not
    // matter.
    EXPECT_EQ(Value::parse(res.body), Value({{"code", 400}, {"message", outcomes[i].messages[0]}}));
  }
  // Neither the failed jobs nor the previews may have left a row.
  EXPECT_EQ(Psql("SELECT count(*) FROM preview_fail"), "0\n");
  Psql("DROP TABLE preview_fail");
}

TEST_F(PreviewTest, UnreachableDataSourceStillAnswers) {
  // Lives for the whole test, so its port keeps accepting connections while both kinds are tried.
  SilentListener silent;
  struct Case {
    int port;
    std::string warning;  // how it begins
  } cases[] = {
      {FreePort(), "columns not checked: ping数据库失败:"},
      // A host that accepts and then says nothing costs the short connect limit only.
      {silent.port(), "columns not checked: ping数据库失败:connect timed out after 3s"},
  };
  for (const Case& c : cases) {
    for (const std::string kind : {"postgres", "mysql"}) {
      SCOPED_TRACE(kind + " " + std::to_string(c.port));
      // Table "t" need not exist, since the port set on the next line leads to no database.
      Value config = SharedServerSettings(kind, "t", Value::array({Tag("${n}", "n")}));
      config["port"] = c.port;
      const HttpResponse res = Preview(config, Value{{"#project", "p"}, {"n", 1}});
      ASSERT_EQ(res.status, 200) << res.body;
      const Value answer = Value::parse(res.body);
      // The row and the statement come from the config and the variables alone, so they are
      // complete without a connection.
      EXPECT_EQ(answer["data"], Value({{"n", 1}}));
      EXPECT_FALSE(answer["sql"].get<std::string>().empty());
      // An empty list here does not mean that the columns exist; the single warning tells the
      // client that they were not checked.
      EXPECT_EQ(answer["unknownColumns"], Value::array());
      ASSERT_EQ(answer["warnings"].size(), 1u) << res.body;
      EXPECT_TRUE(answer["warnings"][0].get<std::string>().starts_with(c.warning)) << res.body;
    }
  }
}

}  // namespace
}  // namespace vandrel::testing::bad_input
