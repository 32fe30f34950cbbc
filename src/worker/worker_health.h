// WorkerHealth: what the job worker knows of its own state, for the probes and the health
// answer: how the latest call to the gateway ended and when it last answered well, and for
// each job handler thread since when it has run the job it is on.
//
// The job worker records into it (every activation call and job stream that ends, the
// topology calls it makes when the gateway has been quiet, each handler taking up and
// finishing a job); the HTTP probes and the metrics read it. Reading never blocks on a peer.
//
// Thread safety: every method may be called from any thread at once; one mutex guards the
// state, held only for a few assignments.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vandrel::worker {

// How long one job may keep a handler thread before the handler counts as wedged. Each step a
// handler runs is bounded well below it (script limits, the platform's and the database's time
// limits), so a handler still on one job after this time will not come back.
inline constexpr std::chrono::minutes kWedgedAfter{10};

class WorkerHealth {
 public:
  using Clock = std::chrono::steady_clock;

  // How a call to the gateway ended: `ok`, or its failure text.
  void GatewayCall(bool ok, std::string_view error, Clock::time_point now = Clock::now());

  // When the gateway last answered a call well; the epoch when it never has.
  Clock::time_point LastGatewayAnswer() const;

  // Whether the gateway answers, judged by the latest call that ended: none when it ended
  // well, its failure text otherwise, "no call to the gateway has ended yet" before the first.
  Error Gateway() const;

  // Gateway(), and also a failure when its last good answer is older than `within`:
  // "no answer from the gateway for <n> s".
  Error GatewayAnsweredWithin(std::chrono::milliseconds within,
                              Clock::time_point now = Clock::now()) const;

  // Handler threads: each has a slot, numbered from 0. A slot is busy from Busy to Idle.
  void Busy(int slot, Clock::time_point now = Clock::now());
  void Idle(int slot);

  // A failure naming the first handler that has run one job for longer than `after`:
  // "job handler <n> has run one job for <s> s"; none otherwise.
  Error Wedged(std::chrono::milliseconds after = kWedgedAfter,
               Clock::time_point now = Clock::now()) const;

 private:
  mutable std::mutex mu_;
  bool known_ = false;                   // a gateway call has ended
  std::string error_;                    // the latest call's failure; empty when it was good
  Clock::time_point last_good_{};        // the latest good answer
  std::vector<Clock::time_point> busy_;  // per handler: since when busy; epoch when idle
};

}  // namespace vandrel::worker
