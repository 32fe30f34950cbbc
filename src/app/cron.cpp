#include "app/cron.h"

#include "log/log.h"

namespace vandrel::app {

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopping_; });
  });
}

Error Scheduler::Stop() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
  return {};
}

Result<Started<Scheduler>> InitCron() {
  auto scheduler = std::make_unique<Scheduler>();
  scheduler->Start();
  ScopedCleanup stop([s = scheduler.get()] {
    if (Error err = s->Stop()) log::Errorf("cron stop error: {}", err.message());
  });
  return Started<Scheduler>{std::move(scheduler), std::move(stop)};
}

}  // namespace vandrel::app
