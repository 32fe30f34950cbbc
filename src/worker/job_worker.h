// JobWorker: keeps a job handler supplied with jobs of one type from the Zeebe gateway.
//
// One poller thread activates jobs into a local queue (at most `capacity` held: queued or
// being handled), one dispatcher thread hands queued jobs to free handler threads, and each
// of `handlers` threads runs one job at a time to its end. The poller asks for
// `capacity - held` jobs whenever at most `poll_threshold` are held, waking when a job
// finishes or every `poll_interval`. Activation failures go to standard error with a date
// and time prefix, one line per attempt.
//
// Close stops polling (cancelling a long poll in flight), drops queued jobs (the gateway
// hands them out again after the activation timeout) and lets each handler finish the job
// it is running; AwaitClose waits for all threads.
//
// Thread safety: Close and AwaitClose may be called from any thread. The queue and the
// counters are guarded by one mutex; the handler runs outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "worker/job.h"
#include "worker/job_worker_metrics.h"
#include "worker/zeebe.h"

namespace vandrel::worker {

struct JobWorkerOptions {
  std::string job_type;
  std::string worker_name = "default";
  int capacity = 32;
  int handlers = 4;
  int poll_threshold = 10;  // 0.3 of the capacity, rounded
  std::chrono::milliseconds poll_interval{100};
  std::chrono::milliseconds activation_timeout{300000};
  std::chrono::milliseconds long_poll{10000};
  std::chrono::milliseconds call_deadline{20000};
  // Where activated jobs are counted and each activation call's outcome is recorded; null:
  // nowhere. REQUIRES: outlives the worker.
  JobWorkerMetrics* metrics = nullptr;
};

class JobWorker {
 public:
  using JobHandler = std::function<void(JobClient& client, const Job& job)>;

  // Starts the threads and returns at once.
  // REQUIRES: `client` outlives the worker.
  static std::unique_ptr<JobWorker> Open(ZeebeClient& client, JobWorkerOptions options,
                                         JobHandler handler);
  // Closes and waits.
  ~JobWorker();
  JobWorker(const JobWorker&) = delete;
  JobWorker& operator=(const JobWorker&) = delete;

  void Close();
  void AwaitClose();

 private:
  JobWorker(ZeebeClient& client, JobWorkerOptions options, JobHandler handler);
  void Poll();
  void Activate(int& held);
  void Dispatch();
  void Handle();

  ZeebeClient& client_;
  const JobWorkerOptions options_;
  const JobHandler handler_;
  CallCanceller canceller_;

  std::mutex mu_;
  std::condition_variable poller_cv_;      // finished jobs, close
  std::condition_variable dispatcher_cv_;  // queued jobs, free handlers, close
  std::condition_variable handlers_cv_;    // a job handed over, close
  bool closed_ = false;                    // guarded by mu_
  std::deque<Job> queue_;                  // guarded by mu_
  std::optional<Job> handoff_;             // guarded by mu_: the job a free handler takes next
  int idle_handlers_ = 0;                  // guarded by mu_
  int finished_ = 0;                       // guarded by mu_: finished jobs not yet counted

  std::mutex join_mu_;
  std::vector<std::thread> threads_;  // guarded by join_mu_
};

// Writes one line to standard error with a "2006/01/02 15:04:05 " local date-time prefix.
void LogStandardError(std::string_view line);

}  // namespace vandrel::worker
