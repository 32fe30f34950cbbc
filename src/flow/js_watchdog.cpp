/*
 * Runs the timer loop on thread_, sharing its state with the engine's thread under mu_. Arm and
 * Disarm change that state and the loop acts on it at its next wake-up, which Arm forces only when
 * the loop sleeps without a timeout. The destructor sets stop_, wakes the loop and joins it.
 */
#include "flow/js_watchdog.h"

#include <algorithm>

namespace vandrel::flow {

Watchdog::Watchdog(std::chrono::milliseconds tick_interval, std::function<void()> tick,
                   std::function<void()> expire)
    : tick_interval_(tick_interval),
      tick_(std::move(tick)),
      expire_(std::move(expire)),
      thread_([this] { Loop(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Watchdog::Arm(std::chrono::milliseconds timeout) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = true;
    has_deadline_ = timeout.count() > 0;
    deadline_ = Clock::now() + timeout;
    wake = sleeping_;
  }
  if (wake) cv_.notify_all();
}

void Watchdog::Disarm() {
  std::lock_guard<std::mutex> lock(mu_);
  armed_ = false;
}

void Watchdog::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (!armed_ && idle_ticks_ >= 2) {
      sleeping_ = true;
      cv_.wait(lock, [this] { return armed_ || stop_; });
      sleeping_ = false;
      idle_ticks_ = 0;
      continue;
    }
    Clock::time_point wake = Clock::now() + tick_interval_;
    if (armed_ && has_deadline_) wake = std::min(wake, deadline_);
    // Arm does not cut this wait short: with a 100 ms tick, a 30 ms timeout armed 20 ms into it
    // expires at 100 ms, not 50.
    cv_.wait_until(lock, wake, [this] { return stop_; });
    if (stop_) break;
    if (!armed_) {
      ++idle_ticks_;
      continue;
    }
    idle_ticks_ = 0;
    if (has_deadline_ && Clock::now() >= deadline_) {
      // Cleared first, so one Arm expires at most once. Both callbacks run with mu_ held; calling
      // Arm or Disarm from them would deadlock.
      armed_ = false;
      expire_();
    } else {
      tick_();
    }
  }
}

}  // namespace vandrel::flow
