/*
 * Runs Flow over whole jobs against a recording engine client and checks what is sent back:
 * variables, failure texts, retries and back-offs. The job's headers text supplies the settings,
 * and its variables text supplies the project id and the values for the templates in those
 * settings. The handler receives the project id and the resolved settings, and a result that is
 * not empty goes back under the job's element id. Further checks read the captured log and the
 * rendered metrics. The settings cache and FailJob are also tested on their own.
 */
#include "flow/envelope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "flow/envelope_metrics.h"
#include "flow/node_settings_cache.h"
#include "flow/script_metrics.h"
#include "log/log.h"
#include "log/writer.h"
#include "metrics/registry.h"
#include "support/log_capture.h"

namespace vandrel::flow {
namespace {

using job::CommandDone;
using job::Job;
using job::JobClient;
using job::JobHold;

// Records each command before returning the error set for it, so a test also sees an attempt whose
// sending failed. There is no lock: a test that reports from another thread must join that thread
// before it reads the lists.
class FakeJobClient : public JobClient {
 public:
  Error CompleteJob(const Context&, int64_t key, const std::string& variables) override {
    completed.emplace_back(key, variables);
    return complete_error;
  }
  Error FailJob(const Context&, int64_t key, int32_t retries, const std::string& message,
                std::chrono::milliseconds back_off) override {
    // Both lists grow in the same call, so an index into failed and the same index into back_offs
    // describe one command.
    failed.emplace_back(key, retries, message);
    back_offs.push_back(back_off);
    return fail_error;
  }
  std::vector<std::pair<int64_t, std::string>> completed;
  std::vector<std::tuple<int64_t, int32_t, std::string>> failed;
  std::vector<std::chrono::milliseconds> back_offs;  // one per fail command
  // A default Error means success, so both commands succeed unless a test sets these.
  Error complete_error;
  Error fail_error;
};

class EnvelopeTest : public ::testing::Test {
 protected:
  // The level is lowered to debug because the password test has to see the debug lines as well; at
  // a higher level it would have nothing to search.
  void SetUp() override {
    log::SetOutput(capture_);
    log::SetLevel(log::kDebug);
  }
  // The output is set through a free function and not through the fixture, so it has to be taken
  // back here, or later tests would still log into this test's capture.
  void TearDown() override { log::SetOutput(nullptr); }
  const flow::ScriptRunner scripts_;

  // The fixed values come back in the expectations: with 5 retries, an ordinary failure reports 4
  // and one with a back-off reports 5. Task_1 is the key a result is stored under, and proc
  // appears in the log lines.
  static Job MakeJob(std::string headers, std::string variables) {
    Job job;
    job.Key = 42;
    job.BpmnProcessId = "proc";
    job.ElementId = "Task_1";
    job.Retries = 5;
    job.CustomHeaders = std::move(headers);
    job.Variables = std::move(variables);
    return job;
  }

  std::shared_ptr<vandrel::testing::CapturedLog> capture_ =
      std::make_shared<vandrel::testing::CapturedLog>();
};

// Takes the decoder's own words for a bad text, so the cases do not repeat them. The text must be
// one that does not decode, as the error is read without a check.
std::string CodecError(std::string_view text) { return json::Unmarshal(text).error().message(); }

TEST_F(EnvelopeTest, FailuresFailTheJobWithTheirMessage) {
  struct Case {
    std::string headers;
    std::string variables;
    std::string message;
  };
  const std::string ok_vars = R"({"#project":"p"})";
  // The cases go from texts that are no JSON, through JSON of the wrong type, to valid JSON that
  // lacks what is needed. Variables of null decode without an error but hold no project id, and
  // the key project without its # does not count as one.
  const Case cases[] = {
      {"", ok_vars, "获取header错误," + CodecError("")},
      {"[1]", ok_vars,
       "获取header错误,json: cannot unmarshal array into Go value of type map[string]string"},
      {R"({"config":1})", ok_vars,
       "获取header错误,json: cannot unmarshal number 1 into Go value of type string"},
      // The variables are not even decoded when the settings are missing.
      {R"({"other":"x"})", "not json", "未找到配置字段"},
      {R"({"config":"{}"})", "{", "获取变量错误," + CodecError("{")},
      {R"({"config":"{}"})", "[1]",
       "获取变量错误,json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {R"({"config":"{}"})", "null", "未找到项目ID"},
      {R"({"config":"{}"})", R"({"project":"p"})", "未找到项目ID"},
      {R"({"config":"{bad"})", ok_vars, "转换配置信息错误," + CodecError("{bad")},
  };
  // Without the settings cache, and with it twice: the headers read, then kept.
  flow::NodeSettingsCache cache;
  // The cast gives the three elements one type; a bare nullptr beside the pointers would leave the
  // list's type impossible to deduce.
  for (flow::NodeSettingsCache* settings_cache :
       {static_cast<flow::NodeSettingsCache*>(nullptr), &cache, &cache}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message + (settings_cache ? " (cache)" : ""));
      FakeJobClient client;
      bool called = false;
      Flow(Context(), client, MakeJob(c.headers, c.variables), nullptr, scripts_,
           Asynchronous([&](const Context&, const Job&, const std::string&,
                            const json::Value&) -> Result<json::Value> {
             called = true;
             return json::Value();
           }),
           nullptr, nullptr, JobHold(), settings_cache);
      EXPECT_FALSE(called);
      EXPECT_TRUE(client.completed.empty());
      ASSERT_EQ(client.failed.size(), 1u);
      EXPECT_EQ(client.failed[0], std::make_tuple(int64_t{42}, 4, c.message));
      // The cut counts bytes, not characters: in UTF-8, 12 bytes are four Chinese characters, or
      // two of them and the six letters of "header". None of the messages is split inside a
      // character.
      EXPECT_TRUE(capture_->Contains("流程 [proc] " + c.message.substr(0, 12)));
    }
  }
  // Failing jobs leave entries too. Without this check the rounds with the cache would also
  // succeed if nothing were ever kept.
  EXPECT_GT(cache.size(), 0u);
}

// The settings cache keeps the most recently used headers texts up to its capacity and its
// byte budget, and never one longer than its limit.
TEST(NodeSettingsCacheTest, KeepsTheRecentlyUsedWithinItsBounds) {
  // Room for two entries, with 16 bytes as the bound both for one text and for all kept texts
  // together.
  flow::NodeSettingsCache cache(2, 16, 16);
  const auto entry = [](int n) {
    flow::NodeSettings s;
    s.settings = json::Value(n);
    return s;
  };
  EXPECT_EQ(cache.Keep("a", entry(1))->settings.value(), json::Value(1));
  cache.Keep("b", entry(2));
  ASSERT_NE(cache.Find("a"), nullptr);  // a is now the most recent
  cache.Keep("c", entry(3));            // b goes
  EXPECT_EQ(cache.Find("b"), nullptr);
  EXPECT_EQ(cache.Find("a")->settings.value(), json::Value(1));
  EXPECT_EQ(cache.Find("c")->settings.value(), json::Value(3));
  // A second reading of a kept text gives the entry kept first.
  EXPECT_EQ(cache.Keep("c", entry(4))->settings.value(), json::Value(3));
  const std::string long_text(17, 'x');
  // At 17 bytes the text is one over the limit. Keep still hands back the entry, so the caller can
  // use it, but stores nothing and pushes nothing out: the size below is still 2.
  EXPECT_EQ(cache.Keep(long_text, entry(5))->settings.value(), json::Value(5));
  EXPECT_EQ(cache.Find(long_text), nullptr);
  EXPECT_EQ(cache.size(), 2u);
  // 16 bytes more go over the 16-byte budget: only the newest text stays.
  cache.Keep(std::string(16, 'y'), entry(6));
  // The kept a and c take 2 bytes, so the new text makes 18. Dropping only one of them would leave
  // 17, still over the budget, so both go.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.Find("c"), nullptr);
  EXPECT_EQ(cache.Find(std::string(16, 'y'))->settings.value(), json::Value(6));
}

// The sum of the completed and failed counters in an exposition text.
int SumOfJobCounters(const std::string& text) {
  int sum = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // A counter with labels has one line for each label value, so the lines are added up. The
    // value follows the last space: a failed line ending in "} 1" adds 1. Comment lines begin with
    // # and cannot match either prefix.
    if (line.starts_with("vandrel_jobs_completed_total") ||
        line.starts_with("vandrel_jobs_failed_total")) {
      sum += std::stoi(line.substr(line.rfind(' ') + 1));
    }
  }
  return sum;
}

// Every job is counted once, as completed or as failed at the step that failed, with its
// duration under the same outcome.
TEST_F(EnvelopeTest, OutcomesAreCountedByTheStepThatFailed) {
  struct Case {
    const char* headers;
    const char* variables;
    Error handler_error;
    Error complete_error;
    const char* want;  // the line counting the job
  };
  const char* kConfig = R"({"config":"{}"})";
  const char* kVars = R"({"#project":"p"})";
  // Settings text that does not decode counts under header, like a missing config, and a missing
  // project id counts under variables. The newline at the end of each wanted line matters: without
  // it, a count of 1 would also match the start of 12.
  const Case cases[] = {
      {"", kVars, {}, {}, "vandrel_jobs_failed_total{stage=\"header\"} 1\n"},
      {R"({"other":"x"})", kVars, {}, {}, "vandrel_jobs_failed_total{stage=\"header\"} 1\n"},
      {R"({"config":"{bad"})", kVars, {}, {}, "vandrel_jobs_failed_total{stage=\"header\"} 1\n"},
      {kConfig, "{", {}, {}, "vandrel_jobs_failed_total{stage=\"variables\"} 1\n"},
      {kConfig, "{}", {}, {}, "vandrel_jobs_failed_total{stage=\"variables\"} 1\n"},
      {R"({"config":"{\"a\":\"${missing}\"}"})",
       kVars,
       {},
       {},
       "vandrel_jobs_failed_total{stage=\"template\"} 1\n"},
      {kConfig, kVars, Error("refused"), {}, "vandrel_jobs_failed_total{stage=\"handler\"} 1\n"},
      {kConfig, kVars, {}, Error("gone"), "vandrel_jobs_failed_total{stage=\"complete\"} 1\n"},
      {kConfig, kVars, {}, {}, "vandrel_jobs_completed_total 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A new registry for each case starts the counters at zero, which the sum of exactly 1 below
    // depends on.
    metrics::Registry registry;
    auto counted = EnvelopeMetrics::Create(registry);
    ASSERT_TRUE(counted.ok()) << counted.error().message();
    FakeJobClient client;
    client.complete_error = c.complete_error;
    Flow(
        Context(), client, MakeJob(c.headers, c.variables), nullptr, scripts_,
        [&](const Context&, const Job&, const std::string&,
            const json::Value&) -> Result<json::Value> {
          if (c.handler_error) return c.handler_error;
          return json::Value();
        },
        counted->get());
    const std::string text = registry.Render();
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    // Counted once over all outcomes, and timed under the same outcome.
    EXPECT_EQ(SumOfJobCounters(text), 1) << text;
    // A job whose handler succeeded but whose completion could not be sent is timed as failed, so
    // the outcome follows the wanted counter and not the handler's result.
    const bool completed = std::string_view(c.want).starts_with("vandrel_jobs_completed");
    const std::string outcome = completed ? "completed" : "failed";
    EXPECT_NE(text.find("vandrel_job_duration_seconds_count{outcome=\"" + outcome + "\"} 1\n"),
              std::string::npos)
        << text;
  }
}

// Covers failures after the settings were decoded: a template without its variable, a handler's
// error and a completion that cannot be sent. Two of the errors contain format signs, which must
// arrive as they are; using such a text as a format string again would change or break it.
TEST_F(EnvelopeTest, LaterFailuresKeepTheirTextUnchanged) {
  const std::string headers = R"({"config":"{\"a\":\"${missing}\"}"})";
  const std::string vars = R"({"#project":"p"})";
  auto no_result = [](const Context&, const Job&, const std::string&, const json::Value&) {
    return Result<json::Value>(json::Value());
  };

  FakeJobClient unresolved;
  Flow(Context(), unresolved, MakeJob(headers, vars), nullptr, scripts_, no_result);
  ASSERT_EQ(unresolved.failed.size(), 1u);
  EXPECT_TRUE(std::get<2>(unresolved.failed[0]).starts_with("变量替换错误,"));

  FakeJobClient handler_error;
  Flow(Context(), handler_error, MakeJob(R"({"config":"{}"})", vars), nullptr, scripts_,
       [](const Context&, const Job&, const std::string&, const json::Value&)
           -> Result<json::Value> { return Error("100% full, %d rows {} lost %s"); });
  ASSERT_EQ(handler_error.failed.size(), 1u);
  EXPECT_EQ(std::get<2>(handler_error.failed[0]), "处理结果错误,100% full, %d rows {} lost %s");

  // Both commands fail here. The completion is tried once, its error becomes the message of a fail
  // command, and the error of that command can only be logged, as no further command follows.
  FakeJobClient unsent;
  unsent.complete_error = Error("rpc error: code = Unavailable desc = gone %d");
  unsent.fail_error = Error("rpc error: code = Unavailable desc = still gone");
  Flow(Context(), unsent, MakeJob(R"({"config":"{}"})", vars), nullptr, scripts_, no_result);
  ASSERT_EQ(unsent.completed.size(), 1u);
  ASSERT_EQ(unsent.failed.size(), 1u);
  EXPECT_EQ(
      unsent.failed[0],
      std::make_tuple(int64_t{42}, 4,
                      std::string("发请求错误,rpc error: code = Unavailable desc = gone %d")));
  EXPECT_TRUE(capture_->Contains(
      "流程 [proc] 失败请求错误,fail job 42: rpc error: code = Unavailable desc = still gone"));
}

// A failure that carries a retry back-off (a data source that is down) keeps the job's
// retries and hands the back-off to the engine; every other failure, also a transient one
// that nobody gave a back-off, lowers the retries by one without back-off.
TEST_F(EnvelopeTest, BackOffKeepsTheRetries) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    Error error;
    int32_t retries;
    milliseconds back_off;
  } cases[] = {
      {"with back-off", Error::Transient("refused").WithRetryBackOff(milliseconds(2000)), 5,
       milliseconds(2000)},
      {"transient, no back-off", Error::Transient("refused"), 4, milliseconds(0)},
      {"permanent", Error("refused"), 4, milliseconds(0)},
  };
  // One tracker serves all cases, so the count after the loop covers them together, including the
  // transient errors that might be mistaken for an outage.
  OutageTracker platform(RetrySettings{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJobClient client;
    Flow(
        Context(), client, MakeJob(R"({"config":"{}"})", R"({"#project":"p"})"), nullptr, scripts_,
        [&](const Context&, const Job&, const std::string&,
            const json::Value&) -> Result<json::Value> { return c.error; },
        nullptr, &platform);
    ASSERT_EQ(client.failed.size(), 1u);
    EXPECT_EQ(client.failed[0],
              std::make_tuple(int64_t{42}, c.retries, std::string("处理结果错误,refused")));
    EXPECT_EQ(client.back_offs[0], c.back_off);
  }
  EXPECT_EQ(platform.open_count(), 0u) << "a handler failure is no failure of the platform";
}

TEST_F(EnvelopeTest, ResultGoesUnderTheElementId) {
  struct Case {
    json::Value result;
    std::string variables;
  };
  // Null and an empty object both leave the variables as they were, with the old Task_1 still in
  // place; a result with content replaces it. The variables are encoded anew with sorted keys,
  // which is why #project comes first although the input has it second.
  const Case cases[] = {
      {json::Value(), R"({"#project":"p","Task_1":"old"})"},
      {json::Value::object(), R"({"#project":"p","Task_1":"old"})"},
      {json::Value{{"rows", 1}}, R"({"#project":"p","Task_1":{"rows":1}})"},
  };
  for (const Case& c : cases) {
    FakeJobClient client;
    Flow(Context(), client, MakeJob(R"({"config":"{}"})", R"({"Task_1":"old","#project":"p"})"),
         nullptr, scripts_,
         [&](const Context&, const Job&, const std::string&, const json::Value&) {
           return Result<json::Value>(c.result);
         });
    ASSERT_EQ(client.completed.size(), 1u) << c.variables;
    EXPECT_EQ(client.completed[0].second, c.variables);
    EXPECT_TRUE(client.failed.empty());
  }
}

// A handler that finishes after Flow has returned (the table write waiting for its group
// commit): the job is reported only then, from the finishing thread, with what the job held
// (its element id, retries, variables) although the job object itself is gone; the job stays
// held until it is reported.
TEST_F(EnvelopeTest, AHandlerMayFinishLaterOnAnotherThread) {
  struct Case {
    const char* name;
    Result<json::Value> result;
    std::string completed;  // the variables completed with; empty: failed
  } cases[] = {
      {"result", json::Value{{"rows", 1}}, R"({"#project":"p","Task_1":{"rows":1}})"},
      {"no result", json::Value(), R"({"#project":"p"})"},
      {"error", Error("refused"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJobClient client;
    // Keeps the callback beyond the call to Flow. Until it is called, neither a completion nor a
    // failure may reach the client.
    HandlerDone later;
    std::string project;
    // Shared with the hold's callback by value, so the flag exists for as long as either side
    // needs it.
    auto released = std::make_shared<bool>(false);
    {
      // The job lives only in this inner block and is destroyed before the callback runs. Whatever
      // the report needs must have been copied by then; a reference into the job would dangle.
      const Job job = MakeJob(R"({"config":"{}"})", R"({"#project":"p"})");
      Flow(Context(), client, job, nullptr, scripts_,
           AsyncHandler([&](const Context&, const Job&, const std::string& id, const json::Value&,
                            HandlerDone done) {
             project = id;
             later = std::move(done);
           }),
           nullptr, nullptr, JobHold([released] { *released = true; }));
    }
    EXPECT_EQ(project, "p");
    EXPECT_TRUE(client.completed.empty());
    EXPECT_TRUE(client.failed.empty());
    EXPECT_FALSE(*released);
    ASSERT_TRUE(later);
    // The exchange empties later and moves the callback into a temporary, which is destroyed in
    // the thread together with all it holds. The join then orders the thread's writes before the
    // checks below, so the plain flag and the client's unlocked lists can be read.
    std::thread([&] { std::exchange(later, nullptr)(c.result); }).join();
    EXPECT_TRUE(*released);
    if (c.completed.empty()) {
      ASSERT_EQ(client.failed.size(), 1u);
      EXPECT_EQ(client.failed[0],
                std::make_tuple(int64_t{42}, 4, std::string("处理结果错误,refused")));
    } else {
      ASSERT_EQ(client.completed.size(), 1u);
      EXPECT_EQ(client.completed[0], std::make_pair(int64_t{42}, c.completed));
    }
  }
}

TEST_F(EnvelopeTest, DebugLinesNeverShowPasswords) {
  FakeJobClient client;
  json::Value seen;
  std::string project;
  // The secrets sit in a literal setting, a variable and a nested variable, and one setting is
  // filled from a variable by its template. All of them share the beginning s3cr3t, so one search
  // finds any that gets out.
  Flow(
      Context(), client,
      MakeJob(
          R"({"config":"{\"host\":\"db\",\"password\":\"${password}\",\"Password\":\"s3cr3t-h\"}"})",
          R"({"#project":7,"password":"s3cr3t-v","db":{"password":"s3cr3t-n"}})"),
      nullptr, scripts_,
      [&](const Context&, const Job&, const std::string& id, const json::Value& settings) {
        project = id;
        seen = settings;
        return Result<json::Value>(json::Value());
      });
  ASSERT_EQ(client.completed.size(), 1u);
  // The project id is the number 7 in the variables and reaches the handler as text.
  EXPECT_EQ(project, "7");
  EXPECT_EQ(seen["password"], "s3cr3t-v");  // resolved for the handler, never shown
  // Checks first that the lines were written at all; otherwise finding no secret in them would
  // prove nothing.
  for (const char* text : {"头数据", "变量数据", "处理后的数据", "执行任务 [proc] 成功"}) {
    EXPECT_TRUE(capture_->Contains(text)) << text;
  }
  for (const auto& line : capture_->Lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
}

// The job's scripts run under the runner handed to Flow: its limits stop them and its
// instruments count them.
TEST_F(EnvelopeTest, ScriptsRunUnderTheRunnerGiven) {
  metrics::Registry registry;
  auto counted = flow::ScriptMetrics::Create(registry);
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  flow::ScriptSettings settings;
  settings.timeout = std::chrono::milliseconds(200);
  const flow::ScriptRunner scripts(settings, counted->get());
  const std::string vars = R"({"#project":"p","n":1})";
  json::Value seen;
  // Both runs share this handler. It stores the resolved settings, so the value a script produced
  // can be checked after Flow returns.
  const Handler keep = [&](const Context&, const Job&, const std::string&, const json::Value& s) {
    seen = s;
    return Result<json::Value>(json::Value());
  };

  FakeJobClient ok;
  // The part between {# and #} is run as a script after ${n} is filled in: with n = 1 it becomes 1
  // + 1, and the setting holds the number 2, not a text.
  Flow(Context(), ok, MakeJob(R"({"config":"{\"a\":\"{#${n} + 1#}\"}"})", vars), nullptr, scripts,
       keep);
  ASSERT_EQ(ok.completed.size(), 1u);
  EXPECT_EQ(seen["a"], 2);

  FakeJobClient endless;
  const auto start = std::chrono::steady_clock::now();
  Flow(Context(), endless,
       MakeJob(R"({"config":"{\"a\":\"{#(() => { for (;;) {} })() + ${n}#}\"}"})", vars), nullptr,
       scripts, keep);
  // The limit is 200 ms; the wide bound of 10 seconds keeps a slow machine from failing the test
  // while still noticing a script that is not stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(endless.failed.size(), 1u);
  // The message quotes the template as it was written, with ${n} not filled in, followed by the
  // reason the runner gave.
  EXPECT_EQ(std::get<2>(endless.failed[0]),
            "变量替换错误,替换模版[{#(() => { for (;;) {} })() + ${n}#}]数据错误,"
            "脚本函数执行错误,script ran longer than 200 ms and was stopped");

  const std::string text = registry.Render();
  // One script finished and one was stopped, so each result stands at 1: a script cut off by the
  // time limit is counted as an error.
  for (const char* line : {"vandrel_script_evaluations_total{result=\"ok\"} 1\n",
                           "vandrel_script_evaluations_total{result=\"error\"} 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// Without arguments the message goes out as it is, percent signs included; with arguments each {}
// is filled in turn, giving "3 rows of t". Both commands report 0 retries from a job with 1, so
// FailJob sends the lowered number without changing the job itself.
TEST(FailJob, LowersRetriesAndReportsSendingErrors) {
  FakeJobClient client;
  Job job;
  job.Key = 9;
  job.Retries = 1;
  EXPECT_FALSE(FailJob(Context(), client, job, "100% %d"));
  client.fail_error = Error("down");
  Error err = FailJob(Context(), client, job, "{} rows of {}", 3, "t");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "fail job 9: down");
  ASSERT_EQ(client.failed.size(), 2u);
  EXPECT_EQ(client.failed[0], std::make_tuple(int64_t{9}, 0, std::string("100% %d")));
  EXPECT_EQ(client.failed[1], std::make_tuple(int64_t{9}, 0, std::string("3 rows of t")));
}

}  // namespace
}  // namespace vandrel::flow
