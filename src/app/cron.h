// Scheduler: the service's job scheduler, started at start and stopped at the stop. The
// service registers no entries with it; it owns one thread that idles until Stop, so the
// start and stop sequence has the same shape as in the platform's other services, which do
// schedule work. Start and Stop may be called from any thread; Stop is idempotent.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/cleanup.h"
#include "common/error.h"

namespace vandrel::app {

class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void Start();
  // Stops the scheduler thread without waiting for runs in progress (there are none).
  Error Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// Creates and starts the scheduler. The clean-up stops it and logs "cron stop error: %s" if
// stopping reports an error. Never fails today; it has the shape of every start step.
Result<Started<Scheduler>> InitCron();

}  // namespace vandrel::app
