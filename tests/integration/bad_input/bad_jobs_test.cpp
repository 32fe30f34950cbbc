// Malformed and hostile jobs, through the gateway emulator to the built binary: each is failed
// with its own message and retries lowered by one, or written exactly as given, and never turns
// into a row it should not or into SQL it should not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "service.h"

namespace vandrel::testing::bad_input {
namespace {

using json::Value;

// "[[[...]]]" nested `depth` levels.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class BadJobs : public ServiceSuite<BadJobs> {
 protected:
  static void SetUpTestSuite() {
    // Short script limits, so the runaway scripts end quickly.
    StartService(std::map<std::string, std::string>{{"VANDREL_SCRIPT_TIMEOUT_MS", "2000"},
                                                    {"VANDREL_SCRIPT_MEMORY_MB", "64"}});
  }
  void SetUp() override {
    ServiceSuite::SetUp();
    if (Ready()) gateway().Post("/reset", Value::object());
  }
  static GatewayEmulator& gateway() { return service_->gateway(); }
};

TEST_F(BadJobs, MalformedEnvelopeFailsWithItsMessageAndWritesNothing) {
  Psql("DROP TABLE IF EXISTS bad_input_rows; CREATE TABLE bad_input_rows (case_name text)");
  // Settings that would write one row naming the case, were the job not rejected first.
  const auto config = [](const std::string& name) {
    return json::Marshal(SharedServerSettings(
                             "postgres", "bad_input_rows",
                             Value::array({{{"srcField", name}, {"destField", "case_name"}}})))
        .value();
  };
  const auto header = [&](const std::string& name) {
    return ConfigHeader(
        SharedServerSettings("postgres", "bad_input_rows",
                             Value::array({{{"srcField", name}, {"destField", "case_name"}}})));
  };
  const std::string vars = R"({"#project":"p"})";
  const std::string deep = Nested(100000);
  struct Case {
    std::string name;
    std::string headers;
    std::string variables;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"headers not JSON", "{not json", vars,
       "获取header错误,invalid character 'n' looking for beginning of object key string"},
      {"headers an array", "[]", vars,
       "获取header错误,json: cannot unmarshal array into Go value of type map[string]string"},
      {"config an object",
       json::Marshal(Value{{"config", json::Unmarshal(config("config an object")).value()}})
           .value(),
       vars, "获取header错误,json: cannot unmarshal object into Go value of type string"},
      {"another header not a text",
       R"({"config":)" + json::Marshal(Value(config("another header not a text"))).value() +
           R"(,"urgent":true})",
       vars, "获取header错误,json: cannot unmarshal bool into Go value of type string"},
      {"headers nested 100k deep", R"({"deep":)" + deep + "}", vars,
       "获取header错误,exceeded max depth"},
      {"config not JSON", json::Marshal(Value{{"config", "{oops"}}).value(), vars,
       "转换配置信息错误,invalid character 'o' looking for beginning of object key string"},
      {"config nested 100k deep", json::Marshal(Value{{"config", deep}}).value(), vars,
       "转换配置信息错误,exceeded max depth"},
      {"variables an array", header("variables an array"), R"([{"#project":"p"}])",
       "获取变量错误,json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"variables a number", header("variables a number"), "5",
       "获取变量错误,json: cannot unmarshal number 5 into Go value of type map[string]interface "
       "{}"},
      {"variables not JSON", header("variables not JSON"), R"({"#project":"p")",
       "获取变量错误,unexpected end of JSON input"},
      {"variables nested 100k deep", header("variables nested 100k deep"),
       R"({"#project":"p","deep":)" + deep + "}", "获取变量错误,exceeded max depth"},
  };
  std::vector<Value> jobs;
  for (const auto& c : cases) jobs.push_back(Job(c.headers, c.variables, 2));
  const std::vector<Outcome> outcomes = RunJobs(gateway(), jobs);
  ASSERT_EQ(outcomes.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Failed once per delivery, each time with the retries it had minus one.
    EXPECT_EQ(outcomes[i].retries, (std::vector<int>{1, 0}));
    EXPECT_EQ(outcomes[i].messages, (std::vector<std::string>{cases[i].message, cases[i].message}));
    EXPECT_FALSE(outcomes[i].completed_variables);
  }
  EXPECT_EQ(Psql("SELECT count(*) FROM bad_input_rows"), "0\n");
}

TEST_F(BadJobs, UnterminatedTemplatesAreWrittenAsText) {
  Psql("DROP TABLE IF EXISTS bad_input_text; CREATE TABLE bad_input_text (t text, v text)");
  // A form without its closer is no template: it stays as written, and only complete forms
  // around it are resolved.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"${a", "${a"},       {"{{a", "{{a"},        {"{#1+", "{#1+"},
      {"<js>1", "<js>1"},   {"{{a}", "{{a}"},      {"${a}${a", "A${a"},
      {"{#${n}+", "{#5+"},  {"<js>${n}", "<js>5"}, {"{#${n}*2#} ${a", "10 ${a"},
      {"${a\n}", "${a\n}"},
  };
  std::vector<Value> jobs;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Value tags =
        Value::array({{{"srcField", "case " + std::to_string(i)}, {"destField", "t"}},
                      {{"srcField", cases[i].first}, {"destField", "v"}}});
    jobs.push_back(Job(ConfigHeader(SharedServerSettings("postgres", "bad_input_text", tags)),
                       R"({"#project":"p","a":"A","n":5})", 1));
  }
  const std::vector<Outcome> outcomes = RunJobs(gateway(), jobs);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_TRUE(outcomes[i].completed_variables) << ::testing::PrintToString(outcomes[i].messages);
    EXPECT_EQ(Psql("SELECT v FROM bad_input_text WHERE t = 'case " + std::to_string(i) + "'"),
              cases[i].second + "\n");
  }
}

TEST_F(BadJobs, RunawayScriptsAreStoppedAndTheWorkerGoesOn) {
  Psql("DROP TABLE IF EXISTS bad_input_scripts; CREATE TABLE bad_input_scripts (v text)");
  const auto job = [](const std::string& text, int retries) {
    return Job(ConfigHeader(
                   SharedServerSettings("postgres", "bad_input_scripts",
                                        Value::array({{{"srcField", text}, {"destField", "v"}}}))),
               R"({"#project":"p","n":5})", retries);
  };
  constexpr char kTooLong[] = "script ran longer than 2000 ms and was stopped";
  struct Case {
    std::string text;
    std::vector<std::string> reasons;  // any of these
  };
  const std::vector<Case> cases = {
      {"{#(function(){for(;;){}})()+${n}#}", {kTooLong}},
      // On a slow (sanitizer) build the time limit may come first.
      {"{#(function(){var a=[];for(;;){a.push(new Array(4e6).fill(${n}))}})()#}",
       {"script used more than 64 MiB of memory and was stopped", kTooLong}},
      {"{#(function f(){return f()})()+${n}#}", {"InternalError: too much recursion"}},
  };
  // One at a time: the memory limit is watched on the whole process, so a script running
  // beside the allocating one could be stopped for its memory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<Outcome> outcomes = RunJobs(gateway(), {job(c.text, 2)});
    ASSERT_EQ(outcomes.size(), 1u);
    std::vector<std::string> allowed;
    for (const std::string& reason : c.reasons) {
      allowed.push_back("变量替换错误,替换模版[" + c.text + "]数据错误,脚本函数执行错误," + reason);
    }
    EXPECT_EQ(outcomes[0].retries, (std::vector<int>{1, 0}));
    ASSERT_EQ(outcomes[0].messages.size(), 2u);
    for (const std::string& message : outcomes[0].messages) {
      EXPECT_THAT(message, ::testing::AnyOfArray(allowed));
    }
  }
  // Then a script that ends, on the same handler threads.
  const std::vector<Outcome> after = RunJobs(gateway(), {job("{#${n}*3#}", 1)});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].completed_variables) << ::testing::PrintToString(after[0].messages);
  EXPECT_EQ(Psql("SELECT v FROM bad_input_scripts"), "15\n");
}

TEST_F(BadJobs, TenMegabyteJobIsWorkedLikeAnyOther) {
  Psql("DROP TABLE IF EXISTS bad_input_big; CREATE TABLE bad_input_big (k text, n int)");
  const auto job = [](const std::string& key, const Value& variables) {
    return Job(ConfigHeader(SharedServerSettings(
                   "postgres", "bad_input_big",
                   Value::array({{{"srcField", key}, {"destField", "k"}},
                                 {{"srcField", "${n}"}, {"destField", "n"}}}))),
               json::Marshal(variables).value(), 1);
  };
  const Value big = {{"#project", "p"}, {"n", 7}, {"blob", std::string(10 << 20, 'x')}};
  // Both arrive in one activation answer, larger than gRPC's default message size.
  const std::vector<Outcome> outcomes =
      RunJobs(gateway(), {job("big", big), job("small", {{"#project", "p"}, {"n", 8}})});
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].completed_variables, json::Marshal(big).value())
      << ::testing::PrintToString(outcomes[0].messages);
  EXPECT_EQ(outcomes[1].completed_variables, R"({"#project":"p","n":8})")
      << ::testing::PrintToString(outcomes[1].messages);
  EXPECT_EQ(Psql("SELECT k, n FROM bad_input_big ORDER BY k"), "big|7\nsmall|8\n");
}

// Table and column names are data: each is written as one quoted name, so what it holds reaches
// the database as part of the name, or the database (or the service, for NUL) refuses it.
TEST_F(BadJobs, HostileNamesStayNames) {
  const std::string long_name = "bad_input_" + std::string(1000, 'l');
  struct Case {
    std::string table;
    std::string column;
    // How the job's failure message begins; empty: the row is written into the table of that
    // name.
    std::string pg_error;
    std::string mysql_error;
  };
  const std::vector<Case> cases = {
      {"bad_input_x\"; DROP TABLE bad_input_victim; --",
       "bad_input_x\"; DROP TABLE bad_input_victim; --", "", ""},
      {"bad_input_x`; DROP TABLE bad_input_victim; --",
       "bad_input_x`; DROP TABLE bad_input_victim; --", "", ""},
      {"bad_input_o'neil", "bad_input_o'neil", "", ""},
      {"bad_input_a);b", "bad_input_a);b", "", ""},
      {"bad_input_c/*", "bad_input_c/*", "", ""},
      {"bad_input_d -- e", "bad_input_d -- e", "", ""},
      {"bad_input_h#i", "bad_input_h#i", "", ""},
      {"bad_input_bs\\", "bad_input_bs\\", "", ""},
      {"bad_input_q?$1", "bad_input_q?$1", "", ""},
      {std::string("bad_input_n\0t", 13), "v", "处理结果错误,table name contains a NUL character",
       "处理结果错误,table name contains a NUL character"},
      {"bad_input_plain", std::string("v\0; DROP TABLE bad_input_victim", 31),
       "处理结果错误,column name contains a NUL character",
       "处理结果错误,column name contains a NUL character"},
      // PostgreSQL cuts names at 63 bytes; MariaDB refuses names over 64 characters (and cuts
      // the name in its message).
      {long_name, "v",
       "处理结果错误,ERROR: relation \"" + long_name.substr(0, 63) +
           "\" does not exist (SQLSTATE 42P01)",
       "处理结果错误,Incorrect table name '" + long_name.substr(0, 64)},
  };
  const std::string victim =
      "DROP TABLE IF EXISTS bad_input_victim; CREATE TABLE bad_input_victim (a int); "
      "INSERT INTO bad_input_victim VALUES (1); DROP TABLE IF EXISTS bad_input_plain; "
      "CREATE TABLE bad_input_plain (v text); ";
  std::string pg_setup = victim, mysql_setup = victim;
  for (const auto& c : cases) {
    if (c.pg_error.empty()) {
      pg_setup += "DROP TABLE IF EXISTS " + Quoted(c.table, '"') + "; CREATE TABLE " +
                  Quoted(c.table, '"') + " (" + Quoted(c.column, '"') + " text); ";
      mysql_setup += "DROP TABLE IF EXISTS " + Quoted(c.table, '`') + "; CREATE TABLE " +
                     Quoted(c.table, '`') + " (" + Quoted(c.column, '`') + " text); ";
    }
  }
  Psql(pg_setup);
  Mariadb(mysql_setup);

  for (const std::string kind : {"postgres", "mysql"}) {
    SCOPED_TRACE(kind);
    const bool pg = kind == "postgres";
    std::vector<Value> jobs;
    for (const auto& c : cases) {
      // The names come from the variables, as a flow would hand them over.
      const Value tags = Value::array({{{"srcField", "row"}, {"destField", "${column}"}}});
      jobs.push_back(Job(
          ConfigHeader(SharedServerSettings(kind, "${table}", tags)),
          json::Marshal(Value{{"#project", "p"}, {"table", c.table}, {"column", c.column}}).value(),
          1));
    }
    const std::vector<Outcome> outcomes = RunJobs(gateway(), jobs);
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(::testing::PrintToString(cases[i].table));
      const std::string& error = pg ? cases[i].pg_error : cases[i].mysql_error;
      if (error.empty()) {
        EXPECT_TRUE(outcomes[i].completed_variables)
            << ::testing::PrintToString(outcomes[i].messages);
        const std::string select = "SELECT " + Quoted(cases[i].column, pg ? '"' : '`') + " FROM " +
                                   Quoted(cases[i].table, pg ? '"' : '`');
        EXPECT_EQ(pg ? Psql(select) : Mariadb(select), "row\n");
      } else {
        ASSERT_EQ(outcomes[i].messages.size(), 1u);
        EXPECT_TRUE(outcomes[i].messages[0].starts_with(error)) << outcomes[i].messages[0];
      }
    }
    const std::string count = "SELECT count(*) FROM bad_input_victim";
    EXPECT_EQ(pg ? Psql(count) : Mariadb(count), "1\n");
    const std::string plain = "SELECT count(*) FROM bad_input_plain";
    EXPECT_EQ(pg ? Psql(plain) : Mariadb(plain), "0\n");
  }
}

}  // namespace
}  // namespace vandrel::testing::bad_input
