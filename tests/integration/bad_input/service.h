// The service as the bad-input tests (and the preview tests) drive it: the built vandrel binary
// with a configuration of their own, working for a gateway emulator, jobs run through it to
// their end, and the command line clients of the shared test databases to set tables up and
// read them back. Header-only; one test thread drives it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/codec.h"
#include "support/free_port.h"
#include "support/gateway-emulator/gateway_emulator.h"
#include "support/node_settings.h"
#include "support/process.h"
#include "support/servers.h"

namespace vandrel::testing::bad_input {

using namespace std::chrono_literals;

inline bool HaveTestServers() {
  return !Env("VANDREL_TEST_PG").empty() && !Env("VANDREL_TEST_MYSQL").empty() &&
         !Env("VANDREL_TEST_REDIS").empty();
}

// An identifier quoted for the setup statements: the quote character doubled inside.
inline std::string Quoted(std::string_view name, char quote) {
  std::string out(1, quote);
  for (char c : name) {
    if (c == quote) out += quote;
    out += c;
  }
  return out + quote;
}

inline constexpr char kJobType[] = "bad-input";

// A job as the emulator takes it; headers and variables are given as the texts the gateway
// hands out.
inline json::Value Job(const std::string& headers, const std::string& variables, int retries) {
  return {{"type", kJobType},   {"bpmnProcessId", "flow-bad-input"}, {"elementId", "Write_1"},
          {"retries", retries}, {"customHeaders", headers},          {"variables", variables}};
}

inline std::string ConfigHeader(const json::Value& settings) {
  return json::Marshal(json::Value{{"config", json::Marshal(settings).value()}}).value();
}

// How one job ended on the engine.
struct Outcome {
  std::vector<int> retries;           // of each fail command, in order
  std::vector<std::string> messages;  // of each fail command, in order
  std::optional<std::string> completed_variables;
};

// Enqueues the jobs and waits until every one has completed or has been failed with no retries
// left. Answers the outcomes in the order of `jobs`.
inline std::vector<Outcome> RunJobs(GatewayEmulator& gateway,
                                    const std::vector<json::Value>& jobs) {
  const std::vector<std::string> keys = gateway.Enqueue(json::Value(jobs));
  EXPECT_EQ(keys.size(), jobs.size());
  std::vector<Outcome> out(keys.size());
  const auto until = std::chrono::steady_clock::now() + 120s;
  for (;;) {
    const json::Value state = gateway.State();
    std::map<std::string, Outcome> by_key;
    for (const auto& f : state["failed"]) {
      Outcome& o = by_key[f["key"].get<std::string>()];
      o.retries.push_back(f["retries"].get<int>());
      o.messages.push_back(f["errorMessage"].get<std::string>());
    }
    for (const auto& c : state["completed"]) {
      by_key[c["key"].get<std::string>()].completed_variables = c["variables"].get<std::string>();
    }
    size_t done = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      out[i] = by_key[keys[i]];
      if (out[i].completed_variables || (!out[i].retries.empty() && out[i].retries.back() == 0)) {
        ++done;
      }
    }
    if (done == keys.size()) return out;
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "jobs still running; emulator state: " << state.dump().substr(0, 4000);
      return out;
    }
    std::this_thread::sleep_for(200ms);
  }
}

// The binary and its gateway emulator. `env` is added to the binary's environment.
class Service {
 public:
  explicit Service(std::map<std::string, std::string> env = {},
                   json::Value http = json::Value::object())
      : http_port_(FreePort()) {
    if (!gateway_.ok()) {
      error_ = gateway_.error();
      return;
    }
    http["Host"] = "127.0.0.1";
    http["Port"] = http_port_;
    const std::string conf = dir_.Write(
        "vandrel.json",
        json::Marshal(
            json::Value{
                {"FlowTypeName", kJobType},
                {"Zeebe",
                 {{"GatewayAddress", gateway_.address()}, {"UsePlaintextConnection", true}}},
                {"Redis", {{"Addrs", json::Value::array({Env("VANDREL_TEST_REDIS")})}}},
                {"HTTP", http},
                {"Log", {{"Level", 4}, {"Output", "stderr"}}}})
            .value());
    process_ = std::make_unique<Process>(
        std::vector<std::string>{BinaryPath("vandrel"), "-c", conf}, std::move(env));
    if (!process_->WaitForStderr("HTTP server is running", 20s)) {
      error_ = "vandrel did not start: " + process_->Stderr();
    }
  }

  ~Service() {
    if (process_) {
      process_->Signal(SIGTERM);
      process_->Wait(20s);
    }
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  GatewayEmulator& gateway() { return gateway_; }
  Process& process() { return *process_; }
  int http_port() const { return http_port_; }

  // Still running (not ended by any of the inputs).
  bool Alive() { return !process_->Wait(0ms).has_value(); }

 private:
  GatewayEmulator gateway_;
  TempDir dir_;
  const int http_port_;
  std::unique_ptr<Process> process_;
  std::string error_;
};

// A suite whose tests share one running service: Suite::SetUpTestSuite starts it with
// StartService (nothing starts without the test servers, and every test is then skipped), and
// each test checks at its end that the process still runs.
template <class Suite>
class ServiceSuite : public ::testing::Test {
 protected:
  template <class... Args>
  static void StartService(Args&&... args) {
    if (HaveTestServers()) service_ = new Service(std::forward<Args>(args)...);
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  // A suite's own SetUp calls this first and returns when the test is skipped or failed.
  void SetUp() override {
    if (!HaveTestServers()) GTEST_SKIP() << "needs the test servers (scripts/test-servers)";
    ASSERT_TRUE(service_->ok()) << service_->error();
  }
  void TearDown() override {
    if (service_ && service_->ok()) {
      EXPECT_TRUE(service_->Alive()) << service_->process().Stderr();
    }
  }
  bool Ready() const { return !IsSkipped() && !HasFatalFailure(); }

  static inline Service* service_ = nullptr;
};

}  // namespace vandrel::testing::bad_input
