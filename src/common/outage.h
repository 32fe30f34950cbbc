// OutageTracker: how the job road treats a peer (a data source, the platform) that fails
// transiently, so that a job that was never wrong does not use up its retries while a server
// restarts.
//
// For each peer with a transient failure the tracker keeps an open circuit: when it opened,
// the current back-off, the time of the next probe and whether a probe is running. While the
// circuit is open, calls to that peer fail fast with the peer's last error (Admit) except one
// probe at a time once the back-off has passed; a probe that fails doubles the back-off (from
// `back_off` up to `back_off_max`), any call that reaches the peer and gets an answer closes
// the circuit. A transient failure is handed back with a retry back-off
// (Error::retry_back_off): the job is failed with its retries unchanged and comes back after
// it. Once a peer has been failing for longer than `transient_budget`, its failures are
// handed back without back-off and cost retries again, so a peer that is gone for good ends
// in incidents. A `transient_budget` of 0 turns all of this off: every call goes ahead and
// every failure costs a retry.
//
// Only peers with an open circuit are remembered, at most `max_peers` (the one failing the
// longest is forgotten first). Peer keys are the caller's and never leave the tracker.
//
// Thread safety: every method may be called from any thread; one mutex guards the map, held
// only for the bookkeeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/error.h"

namespace vandrel {

struct RetrySettings {
  std::chrono::milliseconds back_off{1000};
  std::chrono::milliseconds back_off_max{60000};
  std::chrono::milliseconds transient_budget{900000};  // 0: every failure costs a retry
};

class OutageTracker {
 public:
  using Clock = std::chrono::steady_clock;

  // `now` reads the clock (tests pass their own).
  explicit OutageTracker(RetrySettings settings, size_t max_peers = 4096,
                         std::function<Clock::time_point()> now = Clock::now);
  OutageTracker(const OutageTracker&) = delete;
  OutageTracker& operator=(const OutageTracker&) = delete;

  struct Admission {
    bool go = true;      // call the peer
    bool probe = false;  // the call is the circuit's one probe: report it with probe = true
    Error refusal;       // when !go: what to fail with instead (the last error, classified)
  };
  // Before a call to `peer`.
  Admission Admit(const std::string& peer);

  struct Outcome {
    Error error;             // the failure to report (with a retry back-off when it costs none)
    bool opened = false;     // this failure opened the peer's circuit
  };
  // After a call to `peer` that failed with `err`. A transient failure opens the circuit or
  // keeps it open; any other failure means the peer answered, which closes it. A contention
  // failure (ErrorKind::kContention: a deadlock, a lock wait) is an answer too, but it is handed
  // back with the first back-off, so it costs no retry.
  Outcome Failed(const std::string& peer, const Error& err, bool probe);

  // After a call to `peer` that the peer answered. True when this closed an open circuit.
  bool Succeeded(const std::string& peer);

  // After an admitted call that ended before it reached `peer` (the request itself was
  // wrong): a probe's slot is free again, nothing else changes.
  void Abandon(const std::string& peer);

  // Peers with an open circuit.
  size_t open_count() const;

 private:
  struct Circuit {
    Clock::time_point since;       // first transient failure of this outage
    Clock::time_point next_probe;  // no call goes ahead before this
    Clock::time_point probe_started;
    std::chrono::milliseconds back_off;
    bool probing = false;
    Error last;
  };
  bool Enabled() const { return settings_.transient_budget.count() > 0; }
  // The failure as handed back: with the back-off while the outage is within its budget.
  Error Classified(const Circuit& c, const Error& err, Clock::time_point now) const;

  const RetrySettings settings_;
  const size_t max_peers_;
  const std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Circuit> open_;  // guarded by mu_
};

}  // namespace vandrel
