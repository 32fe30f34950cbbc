// The bounded health check and the gateway's judgement.
#include "metrics/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vandrel::metrics {
namespace {

using namespace std::chrono_literals;

// A check that blocks until released, counting its runs.
struct Gate {
  std::atomic<int> runs{0};
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  Error Check() {
    ++runs;
    opened.wait();
    return Error("connection refused");
  }
};

TEST(BoundedCheck, AnswersWithinTheLimitAndNeverRunsTwiceAtOnce) {
  Gate gate;
  BoundedCheck check([&gate] { return gate.Check(); }, 50ms);

  const auto start = std::chrono::steady_clock::now();
  Error first = check.Run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(first.message(), "no answer within 50 ms");

  // Still hanging: callers wait on the same run instead of starting more.
  EXPECT_EQ(check.Run().message(), "no answer within 50 ms");
  EXPECT_EQ(gate.runs.load(), 1);

  // The hanging run ends while a caller waits: that caller gets its answer.
  auto waiting = std::async(std::launch::async, [&check] { return check.Run(); });
  std::this_thread::sleep_for(10ms);
  gate.open.set_value();
  EXPECT_EQ(waiting.get().message(), "connection refused");
  EXPECT_EQ(gate.runs.load(), 1);

  // The next call runs the check afresh.
  EXPECT_EQ(check.Run().message(), "connection refused");
  EXPECT_EQ(gate.runs.load(), 2);
}

TEST(BoundedCheck, PassingCheckIsNoError) {
  BoundedCheck check([] { return Error(); }, 1s);
  EXPECT_FALSE(check.Run());
  EXPECT_FALSE(check.Run());
}

TEST(GatewayHealth, JudgedByTheLatestActivationOutcome) {
  struct Case {
    const char* why;
    Instruments::ActivationOutcome last;
    const char* want;  // empty: usable
  };
  const Case cases[] = {
      {"none ended yet", {}, "no activation call has ended yet"},
      {"ended well", {true, true, "", {}}, ""},
      {"failed",
       {true, false, "rpc error: code = Unavailable desc = refused", {}},
       "rpc error: code = Unavailable desc = refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(GatewayHealth(c.last).message(), c.want);
  }
}

}  // namespace
}  // namespace vandrel::metrics
