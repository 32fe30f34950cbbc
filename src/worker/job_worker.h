// JobWorker: keeps a job handler supplied with jobs of one type from the Zeebe gateway.
//
// One poller thread activates jobs into a local queue, and each of `handlers` threads takes
// the next queued job and runs it. A job is held from its activation until its outcome is
// reported: the handler gets a JobHold with the job and passes it to the callback of the
// job's complete or fail command, so a handler may take its next job while the gateway is
// still answering for the last one. At most `capacity` jobs are held (queued, running or
// being reported); the poller asks for `capacity - held` jobs whenever at most
// `poll_threshold` are held, waking when a job is released or every `poll_interval`.
// Activation failures go to standard error with a date and time prefix, one line per
// attempt.
//
// With `stream`, a second thread also keeps a job stream open (job push): the gateway pushes
// jobs as they become available, which the thread takes only while fewer than `capacity` are
// held (gRPC's flow control holds the gateway back meanwhile). The long poll goes on beside
// it, for jobs that were waiting before the stream opened. A stream that ends or breaks is
// opened again after `poll_interval`; its failures are logged as the activations' are.
//
// With `health`, the worker records there how each call to the gateway ended and which
// handler runs a job since when; and a watch thread asks the gateway for its topology at the
// start and whenever no call has answered for `long_poll` + 5 s, so that the health answer
// knows the gateway within about a second of the start and while the long poll waits.
//
// Close stops polling (cancelling a long poll in flight), drops queued jobs (the gateway
// hands them out again after the activation timeout) and lets each handler finish the job
// it is running; AwaitClose waits for all threads and then for every job still held, so the
// commands of finished jobs have been answered before the gateway client closes. Each
// command is bounded by the client's command deadline.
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
#include <string>
#include <thread>
#include <vector>

#include "job/job.h"
#include "worker/job_worker_metrics.h"
#include "worker/worker_health.h"
#include "worker/zeebe.h"

namespace vandrel::worker {

inline constexpr int kDefaultMaxJobsActive = 32;
inline constexpr int kDefaultHandlers = 4;
inline constexpr int kDefaultPollThreshold = 10;  // 0.3 of the capacity, rounded

// REQUIRES: handlers >= 1, capacity >= 1, 0 <= poll_threshold < capacity.
struct JobWorkerOptions {
  std::string job_type;
  std::string worker_name = "default";
  int capacity = kDefaultMaxJobsActive;
  int handlers = kDefaultHandlers;
  int poll_threshold = kDefaultPollThreshold;
  std::chrono::milliseconds poll_interval{100};
  std::chrono::milliseconds activation_timeout{300000};
  std::chrono::milliseconds long_poll{10000};
  std::chrono::milliseconds call_deadline{20000};
  bool stream = false;  // job push beside the long poll
  // The tenants whose jobs are asked for, by the long poll and the stream alike; empty: none
  // named, so the gateway hands out its default tenant's jobs. REQUIRES: well formed
  // (CheckTenantIds).
  std::vector<std::string> tenant_ids;
  // Where activated jobs are counted; null: nowhere. REQUIRES: outlives the worker.
  JobWorkerMetrics* metrics = nullptr;
  // Where the gateway's answers and the handlers' jobs are recorded; null: nowhere, and no
  // topology calls. REQUIRES: outlives the worker.
  WorkerHealth* health = nullptr;
};

class JobWorker {
 public:
  // Runs one job. `hold` keeps the job counted as held until the last copy of it is dropped:
  // pass it on to whatever reports the job's outcome.
  using JobHandler =
      std::function<void(job::JobClient& client, const job::Job& job, job::JobHold hold)>;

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
  void Activate();
  void Stream();
  // The watch thread: a topology call whenever the gateway has been quiet.
  void Watch();
  // Queues a job received, unless the worker is closed. REQUIRES: mu_ held.
  void Receive(job::Job job);
  // Logs and records the outcome of an activation call or a job stream.
  void Report(const Activation& result, bool stream);
  void Handle(int slot);
  void Release();

  ZeebeClient& client_;
  const JobWorkerOptions options_;
  const JobHandler handler_;
  CallCanceller canceller_;         // the long poll
  CallCanceller stream_canceller_;  // the job stream
  CallCanceller watch_canceller_;   // the watch thread's topology call

  std::mutex mu_;
  std::condition_variable poller_cv_;    // a job released, close
  std::condition_variable handlers_cv_;  // a job queued, close
  std::condition_variable released_cv_;  // a job released (AwaitClose, the job stream)
  bool closed_ = false;                  // guarded by mu_
  std::deque<job::Job> queue_;           // guarded by mu_
  int held_ = 0;                         // guarded by mu_: activated and not yet released
  bool released_ = false;                // guarded by mu_: a release the poller has not seen

  std::mutex join_mu_;
  std::vector<std::thread> threads_;  // guarded by join_mu_
};

// Writes one line to standard error with a "2006/01/02 15:04:05 " local date-time prefix.
void LogStandardError(std::string_view line);

}  // namespace vandrel::worker
