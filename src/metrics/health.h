// Health checks of the service's peers, for the /healthz answer.
//
// BoundedCheck runs a check that may block for long (a Redis PING under the client's own
// 10-second time-outs) and waits for it only up to a short limit. At most one run is in
// flight: a caller that comes while one runs waits for that run instead of starting another,
// so a peer that hangs never piles up threads. Peek answers without waiting at all, from the
// latest run, for callers that must never block (the probes, on the HTTP server's I/O
// threads); a scheduler calling Refresh keeps that answer fresh.
//
// Thread safety: Run may be called from any number of threads at once; the run state is
// guarded by one mutex, and the check itself runs outside it on the object's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "common/error.h"

namespace vandrel::metrics {

class BoundedCheck {
 public:
  BoundedCheck(std::function<Error()> check, std::chrono::milliseconds limit);
  // Waits for a run in flight.
  ~BoundedCheck();
  BoundedCheck(const BoundedCheck&) = delete;
  BoundedCheck& operator=(const BoundedCheck&) = delete;

  // The check's error (none when it passed), or "no answer within <limit> ms" when the run
  // has not ended in time (it goes on; a later Run waits for it), or "cannot start the check:
  // ..." when no thread could be started for it (nothing is left running; the next Run tries
  // again).
  Error Run();

  // Without waiting: "no answer within <limit> ms" when the run in flight has taken longer
  // than the limit; otherwise the error of the latest run that ended (none when it passed),
  // or "not checked yet" before the first has ended. Starts a run when none is in flight and
  // the latest ended more than `max_age` ago (or none has).
  Error Peek(std::chrono::milliseconds max_age = std::chrono::seconds(1));

  // Starts a run unless one is in flight; never waits.
  void Refresh();

  // Waits for the run in flight and joins its thread; no run starts after it (Run, Peek and
  // Refresh then answer from the latest run, or "stopped"). For the stop sequence: the object
  // may outlive it, but no thread of its own does.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  // Starts a run on a new thread. REQUIRES: mu_ held, !running_. The error when no thread
  // could be started.
  Error StartLocked();

  const std::function<Error()> check_;
  const std::chrono::milliseconds limit_;

  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;   // guarded by mu_
  bool stopped_ = false;   // guarded by mu_
  uint64_t finished_ = 0;  // guarded by mu_: runs ended so far
  Error last_;             // guarded by mu_: the error of the latest run that ended
  Clock::time_point started_{};  // guarded by mu_: when the latest run started
  Clock::time_point ended_{};    // guarded by mu_: when the latest run ended
  std::thread thread_;     // guarded by mu_: the latest run
};

}  // namespace vandrel::metrics
