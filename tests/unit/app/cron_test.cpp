// The scheduler's entries: repeated runs that never overlap, and a stop that ends a long run
// early instead of waiting it out.
#include "app/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vandrel::app {
namespace {

using namespace std::chrono_literals;

TEST(SchedulerTest, RunsRepeatNeverOverlapAndStopEndsARunEarly) {
  Scheduler scheduler;
  scheduler.Start();
  std::atomic<int> runs{0}, running{0}, overlaps{0};
  std::atomic<bool> long_run_saw_stop{false};
  scheduler.Every(5ms, [&](const std::atomic<bool>& stopping) {
    if (running.fetch_add(1) != 0) ++overlaps;
    if (runs.fetch_add(1) == 3) {
      // A run far longer than the interval: later runs wait for it.
      const auto end = std::chrono::steady_clock::now() + 30s;
      while (!stopping && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
      long_run_saw_stop = stopping.load();
    } else {
      std::this_thread::sleep_for(8ms);  // longer than the interval too
    }
    --running;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (runs < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(runs.load(), 4) << "the entry did not repeat";

  const auto stop_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(scheduler.Stop().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 10s) << "the stop waited the run out";
  EXPECT_TRUE(long_run_saw_stop.load());
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(runs.load(), 4) << "a run started after the stop";
}

}  // namespace
}  // namespace vandrel::app
