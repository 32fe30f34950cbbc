/*
 * Runs registered callbacks periodically on one background thread, so a slow run delays the
 * others. Every adds entries under the mutex and wakes the loop, which sleeps until the earliest
 * due time. Stop raises the flag, wakes the loop and joins it.
 */
#include "app/cron.h"

#include <algorithm>

#include "log/log.h"

namespace vandrel::app {

Scheduler::~Scheduler() { (void)Stop(); }  // stopping never fails

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void Scheduler::Every(std::chrono::milliseconds interval, Run run) {
  {
    std::lock_guard lock(mu_);
    entries_.push_back({interval, std::move(run), Clock::now() + interval});
  }
  cv_.notify_all();
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (entries_.empty()) {
      cv_.wait(lock, [this] { return stopping_ || !entries_.empty(); });
      continue;
    }
    auto next = std::min_element(entries_.begin(), entries_.end(),
                                 [](const Entry& a, const Entry& b) { return a.due < b.due; });
    const Clock::time_point due = next->due;
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);  // woken early by Stop or a new entry: look again
      continue;
    }
    // Every may append while the lock is released below, invalidating the iterator; the index
    // still names the same entry.
    const size_t index = static_cast<size_t>(next - entries_.begin());
    Run run = entries_[index].run;
    lock.unlock();
    run(stopping_);
    lock.lock();
    // Counted from the end of the run: runs of one entry never overlap or queue up.
    entries_[index].due = Clock::now() + entries_[index].interval;
  }
}

Error Scheduler::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taken out so the join runs without the mutex, which the loop needs to exit.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
  return {};
}

Result<Started<Scheduler>> InitCron() {
  auto scheduler = std::make_unique<Scheduler>();
  scheduler->Start();
  // The raw pointer outlives the move below, which transfers ownership without relocating the
  // scheduler.
  ScopedCleanup stop([s = scheduler.get()] {
    if (Error err = s->Stop()) log::Errorf("cron stop error: {}", err.message());
  });
  return Started<Scheduler>{std::move(scheduler), std::move(stop)};
}

}  // namespace vandrel::app
