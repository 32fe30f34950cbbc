#include "metrics/health.h"

#include <string>
#include <system_error>

namespace vandrel::metrics {

BoundedCheck::BoundedCheck(std::function<Error()> check, std::chrono::milliseconds limit)
    : check_(std::move(check)), limit_(limit) {}

BoundedCheck::~BoundedCheck() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

Error BoundedCheck::StartLocked() {
  if (stopped_) return Error("stopped");
  // The previous run has ended (running_ is false): its thread is done or about to be.
  if (thread_.joinable()) thread_.join();
  // The run counts as started only once its thread exists: a thread that cannot be made
  // (the process is at its thread or memory limit) fails this call alone, and the next call
  // tries again instead of waiting for a run that never began.
  try {
    thread_ = std::thread([this] {
      Error err = check_();
      std::lock_guard inner(mu_);
      last_ = std::move(err);
      running_ = false;
      ended_ = Clock::now();
      ++finished_;
      done_.notify_all();
    });
  } catch (const std::system_error& e) {
    return Error(std::string("cannot start the check: ") + e.what());
  }
  running_ = true;  // the thread waits for mu_ before it can clear it
  started_ = Clock::now();
  return {};
}

void BoundedCheck::Stop() {
  std::thread t;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    done_.wait(lock, [this] { return !running_; });
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void BoundedCheck::Refresh() {
  std::lock_guard lock(mu_);
  if (!running_) (void)StartLocked();  // a thread that cannot start shows in the next Peek
}

Error BoundedCheck::Peek(std::chrono::milliseconds max_age) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  if (!running_ && (finished_ == 0 || now - ended_ > max_age)) {
    if (Error err = StartLocked(); err && finished_ == 0) return err;
  }
  if (running_ && now - started_ > limit_) {
    return Error("no answer within " + std::to_string(limit_.count()) + " ms");
  }
  if (finished_ == 0) return Error("not checked yet");
  return last_;
}

Error BoundedCheck::Run() {
  std::unique_lock lock(mu_);
  if (!running_) {
    if (Error err = StartLocked()) return stopped_ && finished_ > 0 ? last_ : err;
  }
  const uint64_t want = finished_ + 1;
  if (!done_.wait_for(lock, limit_, [&] { return finished_ >= want; })) {
    return Error("no answer within " + std::to_string(limit_.count()) + " ms");
  }
  // The run has ended and its thread only has to return: reap it now rather than leave a
  // finished thread unjoined until the next run (the injector keeps this object to the end).
  if (!running_ && thread_.joinable()) thread_.join();
  return last_;
}

}  // namespace vandrel::metrics
