// A timer that watches the evaluations of one script engine from a thread of its own.
// While armed it calls `tick` about every tick interval and `expire` once when the deadline
// passes (within one tick interval); the engine answers by interrupting its script (see
// js_engine.cpp).
//
// Evaluations are usually far shorter than a tick, and arming must not cost a thread wake-up
// each time: while evaluations keep coming, the watchdog wakes once per tick and looks at the
// current state; only after two idle ticks does it sleep until the next Arm wakes it.
//
// Thread safety: Arm and Disarm are called by the engine's thread. `tick` and `expire` run on
// the watchdog's thread while it holds its lock, so once Disarm has returned neither runs
// again until the next Arm.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vandrel::flow {

class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds tick_interval, std::function<void()> tick,
           std::function<void()> expire);
  ~Watchdog();

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts watching. `timeout` zero: ticks only, no deadline.
  void Arm(std::chrono::milliseconds timeout);
  // Stops watching.
  void Disarm();

 private:
  void Loop();

  using Clock = std::chrono::steady_clock;
  const std::chrono::milliseconds tick_interval_;
  const std::function<void()> tick_;
  const std::function<void()> expire_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool armed_ = false;
  bool has_deadline_ = false;
  Clock::time_point deadline_;
  bool sleeping_ = false;  // waiting for Arm without a timeout
  int idle_ticks_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: starts after the members above exist
};

}  // namespace vandrel::flow
