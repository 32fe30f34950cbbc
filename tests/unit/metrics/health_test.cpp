// The bounded health check.
#include "metrics/health.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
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

// Peek never waits: it answers from the latest run, starts one when that is stale, and tells
// a run that has hung past the limit.
TEST(BoundedCheck, PeekAnswersWithoutWaitingFromTheLatestRun) {
  Gate gate;
  BoundedCheck check([&gate] { return gate.Check(); }, 50ms);

  EXPECT_EQ(check.Peek().message(), "not checked yet");  // started the first run
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(check.Peek().message(), "no answer within 50 ms");
  EXPECT_EQ(gate.runs.load(), 1);  // the hanging run is not started again

  gate.open.set_value();
  EXPECT_EQ(check.Run().message(), "connection refused");  // waits for the run
  const int runs = gate.runs.load();
  EXPECT_EQ(check.Peek(1h).message(), "connection refused");  // fresh: no new run
  EXPECT_EQ(gate.runs.load(), runs);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(check.Peek(1ms).message(), "connection refused");  // stale: answers, then runs
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (gate.runs.load() == runs && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(gate.runs.load(), runs + 1);
}

// Stop waits for the run in flight; afterwards nothing starts a run and answers come from the
// latest one.
TEST(BoundedCheck, StopJoinsTheRunAndStartsNoMore) {
  Gate gate;
  BoundedCheck check([&gate] { return gate.Check(); }, 50ms);
  check.Refresh();
  auto stopped = std::async(std::launch::async, [&check] { check.Stop(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);  // the run still hangs
  gate.open.set_value();
  stopped.get();
  check.Refresh();
  EXPECT_EQ(check.Peek(0ms).message(), "connection refused");
  EXPECT_EQ(check.Run().message(), "connection refused");
  EXPECT_EQ(gate.runs.load(), 1);
}

TEST(BoundedCheck, PassingCheckIsNoError) {
  BoundedCheck check([] { return Error(); }, 1s);
  EXPECT_FALSE(check.Run());
  EXPECT_FALSE(check.Run());
}

// The address space this process has mapped now, in bytes.
size_t MappedBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A check whose thread cannot be started (no room left for its stack) fails that call alone;
// once threads can start again, the next call runs the check. It runs in a fresh process (a
// threadsafe death test re-executes the binary), since glibc reuses the stacks of threads that
// ended earlier in this one without asking for memory.
void StarveThenRecover() {
  std::atomic<int> runs{0};
  BoundedCheck check([&runs] { ++runs; return Error(); }, 1s);
  rlimit saved{};
  if (getrlimit(RLIMIT_AS, &saved) != 0) std::_Exit(2);
  rlimit tight = saved;
  tight.rlim_cur = MappedBytes() + (1 << 20);  // less than one thread stack
  if (setrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(2);
  Error starved = check.Run();
  if (setrlimit(RLIMIT_AS, &saved) != 0) std::_Exit(2);
  if (starved.message().find("cannot start the check") == std::string::npos || runs != 0) {
    std::fprintf(stderr, "starved run: \"%s\", runs %d\n", starved.message().c_str(), runs.load());
    std::_Exit(3);
  }
  Error again = check.Run();
  if (again || runs != 1) {
    std::fprintf(stderr, "next run: \"%s\", runs %d\n", again.message().c_str(), runs.load());
    std::_Exit(4);
  }
  std::_Exit(0);
}

TEST(BoundedCheck, FailedThreadStartDoesNotStick) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve address space beyond any practical limit";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StarveThenRecover(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vandrel::metrics
