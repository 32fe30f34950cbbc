// Scheduler: the service's job scheduler, started at start and stopped at the stop. Entries
// run every `interval` on the scheduler's one thread, one after another, so a run is never
// started while the previous run of the same entry is still going (a run that overruns its
// interval moves the next one back instead). Its entries start the Redis health check and
// purge the job ledger.
//
// Stop tells a run in progress to end early (the `stopping` flag it is given) and waits for
// it; a run checks the flag between its steps, each of which is bounded by its own time limit.
// Thread safety: Start, Every and Stop may be called from any thread; Stop is idempotent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cleanup.h"
#include "common/error.h"

namespace vandrel::app {

class Scheduler {
 public:
  using Run = std::function<void(const std::atomic<bool>& stopping)>;

  Scheduler() = default;
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void Start();
  // Adds an entry whose first run is one `interval` from now. REQUIRES: interval > 0.
  void Every(std::chrono::milliseconds interval, Run run);
  // Ends the scheduler thread after the run in progress, which is told to end early.
  Error Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::chrono::milliseconds interval;
    Run run;
    Clock::time_point due;
  };
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;              // guarded by mu_
  std::vector<Entry> entries_;        // guarded by mu_
  std::atomic<bool> stopping_{false};  // written under mu_, read by runs without it
  std::thread thread_;
};

// Creates and starts the scheduler. The clean-up stops it and logs "cron stop error: %s" if
// stopping reports an error. Never fails today; it has the shape of every start step.
Result<Started<Scheduler>> InitCron();

}  // namespace vandrel::app
