// The job worker's health: the gateway judged by its latest call and its last good answer,
// and handlers that stay on one job too long.
#include "worker/worker_health.h"

#include <gtest/gtest.h>

#include <vector>

namespace vandrel::worker {
namespace {

using namespace std::chrono_literals;
using Clock = WorkerHealth::Clock;

// Two judgements are compared: Gateway looks only at how the latest call ended, while
// GatewayAnsweredWithin also wants a recent success. A success 45 s ago passes the first and fails
// the second, whose limit is 30 s.
TEST(WorkerHealth, GatewayFollowsTheLatestCallAndItsLastGoodAnswer) {
  struct Call {
    bool ok;
    const char* error;
    std::chrono::seconds ago;
  };
  struct Case {
    const char* why;
    std::vector<Call> calls;
    const char* latest;  // Gateway(); empty: usable
    const char* recent;  // GatewayAnsweredWithin(30 s)
  };
  const char* kRefused = "rpc error: code = Unavailable desc = refused";
  const char* kNone = "no call to the gateway has ended yet";
  const Case cases[] = {
      {"none ended yet", {}, kNone, kNone},
      {"ended well", {{true, "", 1s}}, "", ""},
      {"failed", {{false, kRefused, 1s}}, kRefused, kRefused},
      {"failed, then ended well", {{false, kRefused, 2s}, {true, "", 1s}}, "", ""},
      {"ended well, then failed", {{true, "", 2s}, {false, "deadline exceeded", 1s}},
       "deadline exceeded", "deadline exceeded"},
      {"a failure without text", {{false, "", 1s}}, "call failed", "call failed"},
      {"ended well long ago", {{true, "", 45s}}, "", "no answer from the gateway for 45 s"},
  };
  // All times are counted back from this one reading, so the ages are exact and the test needs no
  // sleep.
  const Clock::time_point now = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WorkerHealth h;
    for (const Call& call : c.calls) h.GatewayCall(call.ok, call.error, now - call.ago);
    EXPECT_EQ(h.Gateway().message(), c.latest);
    // The truth value is checked besides the text because a failure without text must still count
    // as an error.
    EXPECT_EQ(static_cast<bool>(h.Gateway()), *c.latest != '\0');
    const Error recent = h.GatewayAnsweredWithin(30s, now);
    EXPECT_EQ(recent.message(), c.recent);
    EXPECT_EQ(static_cast<bool>(recent), *c.recent != '\0');
  }
}

TEST(WorkerHealth, HandlerOnOneJobTooLongIsWedgedUntilItFinishes) {
  WorkerHealth h;
  const Clock::time_point now = Clock::now();
  EXPECT_FALSE(h.Wedged(10min, now));
  h.Busy(0, now - 1min);
  h.Busy(3, now - 11min);  // slots need not come in order
  // Slot 0 has run for 1 minute and slot 3 for 11, which is 660 s, so only slot 3 is past the
  // limit.
  EXPECT_EQ(h.Wedged(10min, now).message(), "job handler 3 has run one job for 660 s");
  h.Idle(3);
  EXPECT_FALSE(h.Wedged(10min, now));
  h.Idle(7);  // a slot never busy
  // Slot 0 has now run for exactly 10 minutes, which is still allowed; a minute later it is over
  // the limit.
  EXPECT_FALSE(h.Wedged(10min, now + 9min));
  EXPECT_TRUE(h.Wedged(10min, now + 10min));
}

}  // namespace
}  // namespace vandrel::worker
