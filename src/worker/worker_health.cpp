/*
 * Keeps the latest gateway outcome and a start time per handler slot, and turns them into an Error
 * only when asked. Nothing runs in the background: age and wedging are worked out from the `now`
 * each query passes in.
 */
#include "worker/worker_health.h"

#include <fmt/format.h>

namespace vandrel::worker {

using std::chrono::duration_cast;
using std::chrono::seconds;

void WorkerHealth::GatewayCall(bool ok, std::string_view error, Clock::time_point now) {
  std::lock_guard lock(mu_);
  known_ = true;
  // A failure leaves last_good_ alone, so it still tells when the gateway last answered well.
  if (ok) {
    error_.clear();
    last_good_ = now;
  } else {
    // A failure without a text still has to read as one.
    error_.assign(error.empty() ? std::string_view("call failed") : error);
  }
}

WorkerHealth::Clock::time_point WorkerHealth::LastGatewayAnswer() const {
  std::lock_guard lock(mu_);
  return last_good_;
}

Error WorkerHealth::Gateway() const {
  std::lock_guard lock(mu_);
  if (!known_) return Error("no call to the gateway has ended yet");
  if (!error_.empty()) return Error(error_);
  return {};
}

Error WorkerHealth::GatewayAnsweredWithin(std::chrono::milliseconds within,
                                          Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!known_) return Error("no call to the gateway has ended yet");
  if (!error_.empty()) return Error(error_);
  // Reached only after a good call, so last_good_ is set here and not the epoch.
  if (now - last_good_ > within) {
    return Error(fmt::format("no answer from the gateway for {} s",
                             duration_cast<seconds>(now - last_good_).count()));
  }
  return {};
}

void WorkerHealth::Busy(int slot, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (slot < 0) return;
  // Slots may report in any order; those added below this one hold the epoch and so count as idle.
  if (static_cast<size_t>(slot) >= busy_.size()) busy_.resize(static_cast<size_t>(slot) + 1);
  busy_[static_cast<size_t>(slot)] = now;
}

void WorkerHealth::Idle(int slot) {
  std::lock_guard lock(mu_);
  if (slot >= 0 && static_cast<size_t>(slot) < busy_.size()) {
    busy_[static_cast<size_t>(slot)] = Clock::time_point();
  }
}

Error WorkerHealth::Wedged(std::chrono::milliseconds after, Clock::time_point now) const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < busy_.size(); ++i) {
    const Clock::time_point since = busy_[i];
    // Strictly longer: with a limit of 600 s, a job at exactly 600 s is not yet wedged.
    if (since != Clock::time_point() && now - since > after) {
      return Error(fmt::format("job handler {} has run one job for {} s", i,
                               duration_cast<seconds>(now - since).count()));
    }
  }
  return {};
}

}  // namespace vandrel::worker
