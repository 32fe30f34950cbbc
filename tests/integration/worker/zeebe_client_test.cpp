// The gateway client's OAuth credentials against the gateway emulator.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "support/gateway-emulator/gateway_emulator.h"
#include "support/grpc_process.h"
#include "worker/zeebe.h"

namespace vandrel::worker {
namespace {

using job::CommandDone;
using job::Job;

using testing::GatewayEmulator;

EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

int Count(const json::Value& state, const char* member) {
  return static_cast<int>(state.value(member, 0.0));
}

TEST(ZeebeClient, OAuthTokenIsCachedAndRefreshedOnceWhenRejected) {
  GatewayEmulator emu({.client_id = "vandrel", .client_secret = "s3cr3t"});
  ASSERT_TRUE(emu.ok()) << emu.error();
  std::map<std::string, std::string> env = {
      {"ZEEBE_ADDRESS", emu.address()},
      {"ZEEBE_INSECURE_CONNECTION", "true"},
      {"ZEEBE_CLIENT_ID", "vandrel"},
      {"ZEEBE_CLIENT_SECRET", "s3cr3t"},
      {"ZEEBE_AUTHORIZATION_SERVER_URL", emu.TokenURL()},
  };
  // The section names another gateway and TLS: the environment wins.
  auto made = NewZeebe({"gateway.invalid:26500", false}, Env(env));
  ASSERT_TRUE(made.ok()) << made.error().message();
  ZeebeClient& client = *made->object;

  json::Value job = {{"type", "auth"}, {"customHeaders", "{}"}, {"variables", "{}"}};
  ASSERT_EQ(emu.Enqueue(json::Value::array({job, job})).size(), 2u);
  ActivateJobsRequest request;
  request.type = "auth";
  request.worker = "default";
  request.timeout_ms = 60000;
  request.max_jobs_to_activate = 2;
  request.request_timeout_ms = 1000;
  std::vector<Job> jobs;
  const Activation a =
      client.ActivateJobs(request, nullptr, [&](Job j) { jobs.push_back(std::move(j)); });
  ASSERT_EQ(a.failure, Activation::Failure::kNone) << a.error;
  ASSERT_EQ(jobs.size(), 2u);

  EXPECT_FALSE(client.CompleteJob(Context(), jobs[0].Key, "{}"));
  EXPECT_EQ(Count(emu.Stats(), "tokenRequests"), 1);  // one token for both calls

  // The gateway stops accepting the token: the call is retried once with a fresh one, also
  // when sent without waiting.
  emu.Post("/oauth/revoke", json::Value::object());
  std::promise<Error> answered;
  client.SendCompleteJob(Context(), jobs[1].Key, "{}",
                         [&answered](Error err) { answered.set_value(std::move(err)); });
  auto outcome = answered.get_future();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(outcome.get());
  json::Value stats = emu.Stats();
  EXPECT_EQ(Count(stats, "tokenRequests"), 2);
  EXPECT_EQ(Count(stats, "unauthenticated"), 1);
  EXPECT_EQ(Count(stats, "completedCount"), 2);
  made->cleanup.Run();

  // Wrong credentials: the call fails with the token server's answer, the secret stays out.
  env["ZEEBE_CLIENT_SECRET"] = "wrong-secret";
  auto wrong = NewZeebe({}, Env(env));
  ASSERT_TRUE(wrong.ok());
  Error err = wrong->object->FailJob(Context(), 1, 0, "x", std::chrono::milliseconds(0));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("code = Unauthenticated"), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("HTTP 401"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("wrong-secret"), std::string::npos) << err.message();
  EXPECT_EQ(Count(emu.Stats(), "unauthenticated"), 1);  // never reached the gateway
}

}  // namespace
}  // namespace vandrel::worker
