// The job worker's instruments: the gateway's health follows the latest activation call.
#include "worker/job_worker_metrics.h"

#include <gtest/gtest.h>

#include <vector>

namespace vandrel::worker {
namespace {

// Replays each list of calls in order; only the last one decides, so a success clears an earlier
// failure and a failure overrides an earlier success.
TEST(JobWorkerMetrics, GatewayHealthFollowsTheLatestActivationCall) {
  struct Call {
    bool ok;
    const char* error;
  };
  struct Case {
    const char* why;
    std::vector<Call> calls;
    const char* want;  // empty: usable
  };
  const char* kRefused = "rpc error: code = Unavailable desc = refused";
  const Case cases[] = {
      {"none ended yet", {}, "no activation call has ended yet"},
      {"ended well", {{true, ""}}, ""},
      {"failed", {{false, kRefused}}, kRefused},
      {"failed, then ended well", {{false, kRefused}, {true, ""}}, ""},
      {"ended well, then failed", {{true, ""}, {false, "deadline exceeded"}}, "deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new registry and new instruments for each case keep one case's calls out of the next.
    metrics::Registry registry;
    auto m = JobWorkerMetrics::Create(registry);
    ASSERT_TRUE(m.ok()) << m.error().message();
    for (const Call& call : c.calls) (*m)->RecordActivation(call.ok, call.error);
    EXPECT_EQ((*m)->GatewayHealth().message(), c.want);
    // Health is an Error, true when there is a problem, so it must be true exactly when a message
    // is expected.
    EXPECT_EQ(static_cast<bool>((*m)->GatewayHealth()), *c.want != '\0');
  }
}

}  // namespace
}  // namespace vandrel::worker
