// Stopwatch: times one piece of work for a recorder that may be absent. Clients hold their
// instruments as a nullable pointer (null when observability is off); a watch built from that
// pointer reads the clock only when there is something to record into, so timing costs
// nothing with observability off.
//
//   metrics::Stopwatch watch(metrics_);
//   Result<X> r = Work();
//   if (metrics_ != nullptr) metrics_->Worked(r.ok(), watch.Seconds());
//
// Thread safety: a Stopwatch is a value; each is used by one thread (copies are independent).
#pragma once

#include <chrono>

namespace vandrel::metrics {

class Stopwatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs from now when `running`; a watch that does not run never reads the clock.
  explicit Stopwatch(bool running)
      : running_(running), start_(running ? Clock::now() : Clock::time_point()) {}
  // Runs when `recorder` is not null.
  template <class T>
  explicit Stopwatch(const T* recorder) : Stopwatch(recorder != nullptr) {}

  bool running() const { return running_; }

  // Seconds from the start to now; 0 for a watch that does not run (the clock is not read).
  double Seconds() const {
    if (!running_) return 0;
    return std::chrono::duration<double>(Clock::now() - start_).count();
  }

 private:
  bool running_;
  Clock::time_point start_;
};

}  // namespace vandrel::metrics
