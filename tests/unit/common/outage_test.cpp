// The open circuit of a peer that fails transiently, on a clock the test moves.
#include "common/outage.h"

#include <gtest/gtest.h>

namespace vandrel {
namespace {

using std::chrono::milliseconds;
using Clock = OutageTracker::Clock;

class OutageTest : public ::testing::Test {
 protected:
  OutageTracker Make(RetrySettings settings, size_t max_peers = 16) {
    return OutageTracker(settings, max_peers, [this] { return now_; });
  }
  void Advance(milliseconds d) { now_ += d; }

  const Error down_ = Error::Transient("connection refused");
  const RetrySettings settings_{milliseconds(1000), milliseconds(4000), milliseconds(60000)};
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
};

// The first failure opens the circuit with the first back-off; while it is open, calls fail
// fast with the last error; once the back-off has passed one probe goes ahead; failed probes
// double the back-off up to its largest; an answer closes the circuit.
TEST_F(OutageTest, BackOffGrowsPerFailedProbeAndAnAnswerCloses) {
  OutageTracker t = Make(settings_);
  ASSERT_TRUE(t.Admit("pg").go);
  OutageTracker::Outcome first = t.Failed("pg", down_, false);
  EXPECT_TRUE(first.opened);
  EXPECT_EQ(first.error.message(), "connection refused");
  EXPECT_EQ(first.error.retry_back_off(), milliseconds(1000));

  OutageTracker::Admission fast = t.Admit("pg");
  EXPECT_FALSE(fast.go);
  EXPECT_EQ(fast.refusal.message(), "connection refused");
  EXPECT_EQ(fast.refusal.retry_back_off(), milliseconds(1000));
  EXPECT_TRUE(t.Admit("mysql").go) << "another peer is not affected";

  milliseconds back_off(1000);
  for (milliseconds next : {milliseconds(2000), milliseconds(4000), milliseconds(4000)}) {
    Advance(back_off - milliseconds(1));
    EXPECT_FALSE(t.Admit("pg").go) << "before the back-off has passed";
    Advance(milliseconds(1));
    OutageTracker::Admission probe = t.Admit("pg");
    ASSERT_TRUE(probe.go);
    EXPECT_TRUE(probe.probe);
    EXPECT_FALSE(t.Admit("pg").go) << "one probe at a time";
    OutageTracker::Outcome failed = t.Failed("pg", down_, true);
    EXPECT_FALSE(failed.opened);
    EXPECT_EQ(failed.error.retry_back_off(), next);
    back_off = next;
  }

  Advance(milliseconds(10000));
  ASSERT_TRUE(t.Admit("pg").probe);
  EXPECT_TRUE(t.Succeeded("pg"));
  EXPECT_EQ(t.open_count(), 0u);
  EXPECT_TRUE(t.Admit("pg").go);
  EXPECT_FALSE(t.Admit("pg").probe);
}

// A permanent failure is the peer's answer: it closes the circuit and keeps no back-off. An
// abandoned probe frees the probe slot without changing the back-off.
TEST_F(OutageTest, PermanentFailureClosesAndAbandonFreesTheProbe) {
  OutageTracker t = Make(settings_);
  t.Failed("pg", down_, false);
  Advance(milliseconds(1000));
  ASSERT_TRUE(t.Admit("pg").probe);
  t.Abandon("pg");
  OutageTracker::Admission again = t.Admit("pg");
  ASSERT_TRUE(again.probe);
  OutageTracker::Outcome refused = t.Failed("pg", Error("duplicate key"), true);
  EXPECT_FALSE(refused.error.retry_back_off().has_value());
  EXPECT_EQ(t.open_count(), 0u);
}

// Past the outage budget failures are handed back without back-off (they cost retries); a
// budget of zero turns the tracker off altogether.
TEST_F(OutageTest, BudgetSpentAndOff) {
  OutageTracker t = Make(settings_);
  t.Failed("pg", down_, false);
  Advance(milliseconds(59999));
  EXPECT_TRUE(t.Failed("pg", down_, false).error.retry_back_off().has_value());
  Advance(milliseconds(1));
  EXPECT_FALSE(t.Failed("pg", down_, false).error.retry_back_off().has_value());
  EXPECT_FALSE(t.Admit("pg").refusal.retry_back_off().has_value());

  OutageTracker off = Make({milliseconds(1000), milliseconds(4000), milliseconds(0)});
  OutageTracker::Outcome out = off.Failed("pg", down_, false);
  EXPECT_FALSE(out.opened);
  EXPECT_FALSE(out.error.retry_back_off().has_value());
  EXPECT_TRUE(off.Admit("pg").go);
  EXPECT_FALSE(off.Admit("pg").probe);
}

// Callers that do not ask Admit first (the templates' peers) still see the back-off grow, once
// per back-off period rather than once per failure; the remembered peers are capped.
TEST_F(OutageTest, UngatedFailuresGrowPerPeriodAndPeersAreCapped) {
  OutageTracker t = Make(settings_, 2);
  t.Failed("platform", down_, false);
  EXPECT_EQ(t.Failed("platform", down_, false).error.retry_back_off(), milliseconds(1000));
  Advance(milliseconds(1000));
  EXPECT_EQ(t.Failed("platform", down_, false).error.retry_back_off(), milliseconds(2000));
  EXPECT_EQ(t.Failed("platform", down_, false).error.retry_back_off(), milliseconds(2000));

  Advance(milliseconds(1));
  t.Failed("a", down_, false);
  Advance(milliseconds(1));
  t.Failed("b", down_, false);
  EXPECT_EQ(t.open_count(), 2u);
  EXPECT_TRUE(t.Admit("platform").go) << "the one failing longest was forgotten";
}

}  // namespace
}  // namespace vandrel
