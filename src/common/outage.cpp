#include "common/outage.h"

#include <algorithm>

namespace vandrel {
namespace {

// A probe that has not reported for this long is taken as lost (it cannot happen on the job
// road, which reports every admitted call; the guard keeps a mistake from closing a peer off
// for good).
constexpr std::chrono::minutes kProbeLost{5};

}  // namespace

OutageTracker::OutageTracker(RetrySettings settings, size_t max_peers,
                             std::function<Clock::time_point()> now)
    : settings_(settings), max_peers_(std::max<size_t>(max_peers, 1)), now_(std::move(now)) {}

Error OutageTracker::Classified(const Circuit& c, const Error& err, Clock::time_point now) const {
  if (now - c.since >= settings_.transient_budget) return err;  // gone for too long: costs
  return err.WithRetryBackOff(c.back_off);
}

OutageTracker::Admission OutageTracker::Admit(const std::string& peer) {
  if (!Enabled()) return {};
  std::lock_guard lock(mu_);
  auto it = open_.find(peer);
  if (it == open_.end()) return {};
  Circuit& c = it->second;
  const auto now = now_();
  const bool probe_free = !c.probing || now - c.probe_started >= kProbeLost;
  if (now >= c.next_probe && probe_free) {
    c.probing = true;
    c.probe_started = now;
    return {true, true, {}};
  }
  return {false, false, Classified(c, c.last, now)};
}

OutageTracker::Outcome OutageTracker::Failed(const std::string& peer, const Error& err,
                                             bool probe) {
  if (!Enabled()) return {err, false};
  if (!err.transient()) {
    Succeeded(peer);
    return {err, false};
  }
  if (err.kind() == ErrorKind::kContention) {
    // The peer answered: no outage, but the statement lost to another session and may well
    // pass on a later try, so the job keeps its retries.
    Succeeded(peer);
    return {err.WithRetryBackOff(settings_.back_off), false};
  }
  std::lock_guard lock(mu_);
  const auto now = now_();
  auto it = open_.find(peer);
  if (it == open_.end()) {
    if (open_.size() >= max_peers_) {
      auto oldest = std::min_element(open_.begin(), open_.end(), [](const auto& a, const auto& b) {
        return a.second.since < b.second.since;
      });
      open_.erase(oldest);
    }
    Circuit c;
    c.since = now;
    c.back_off = std::min(settings_.back_off, settings_.back_off_max);
    c.next_probe = now + c.back_off;
    c.last = err;
    it = open_.emplace(peer, std::move(c)).first;
    return {Classified(it->second, err, now), true};
  }
  Circuit& c = it->second;
  c.last = err;
  // The back-off grows with each failed probe, and for callers that do not ask Admit first,
  // with each failure once the last back-off has passed.
  if (probe || (!c.probing && now >= c.next_probe)) {
    if (probe) c.probing = false;
    c.back_off = std::min(c.back_off * 2, settings_.back_off_max);
    c.next_probe = now + c.back_off;
  }
  return {Classified(c, err, now), false};
}

void OutageTracker::Abandon(const std::string& peer) {
  if (!Enabled()) return;
  std::lock_guard lock(mu_);
  if (auto it = open_.find(peer); it != open_.end()) it->second.probing = false;
}

bool OutageTracker::Succeeded(const std::string& peer) {
  if (!Enabled()) return false;
  std::lock_guard lock(mu_);
  return open_.erase(peer) > 0;
}

size_t OutageTracker::open_count() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

}  // namespace vandrel
