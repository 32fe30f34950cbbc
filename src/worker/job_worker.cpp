#include "worker/job_worker.h"

#include <time.h>

#include <cstdio>

namespace vandrel::worker {

void LogStandardError(std::string_view line) {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char prefix[32];
  const size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text(prefix, n);
  text += line;
  if (text.back() != '\n') text += '\n';
  // One write per line keeps lines whole when other threads write to standard error too.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::unique_ptr<JobWorker> JobWorker::Open(ZeebeClient& client, JobWorkerOptions options,
                                           JobHandler handler) {
  std::unique_ptr<JobWorker> w(new JobWorker(client, std::move(options), std::move(handler)));
  std::lock_guard lock(w->join_mu_);
  for (int i = 0; i < w->options_.handlers; ++i)
    w->threads_.emplace_back([p = w.get()] { p->Handle(); });
  w->threads_.emplace_back([p = w.get()] { p->Dispatch(); });
  w->threads_.emplace_back([p = w.get()] { p->Poll(); });
  return w;
}

JobWorker::JobWorker(ZeebeClient& client, JobWorkerOptions options, JobHandler handler)
    : client_(client), options_(std::move(options)), handler_(std::move(handler)) {}

JobWorker::~JobWorker() {
  Close();
  AwaitClose();
}

void JobWorker::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    queue_.clear();
  }
  poller_cv_.notify_all();
  dispatcher_cv_.notify_all();
  handlers_cv_.notify_all();
  // Ends a long poll at once instead of after up to 10 s.
  canceller_.Cancel();
}

void JobWorker::AwaitClose() {
  std::lock_guard lock(join_mu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void JobWorker::Poll() {
  int held = 0;  // jobs received and not yet reported finished; the poller's own count
  Activate(held);
  std::unique_lock lock(mu_);
  while (true) {
    poller_cv_.wait_for(lock, options_.poll_interval, [this] { return closed_ || finished_ > 0; });
    if (closed_) return;
    held -= finished_;
    finished_ = 0;
    if (held <= options_.poll_threshold) {
      lock.unlock();
      Activate(held);
      lock.lock();
    }
  }
}

void JobWorker::Activate(int& held) {
  ActivateJobsRequest request;
  request.type = options_.job_type;
  request.worker = options_.worker_name;
  request.timeout_ms = options_.activation_timeout.count();
  request.max_jobs_to_activate = options_.capacity - held;
  request.request_timeout_ms = options_.long_poll.count();
  request.call_deadline = options_.call_deadline;
  JobWorkerMetrics* const metrics = options_.metrics;
  const Activation result = client_.ActivateJobs(request, &canceller_, [&](Job job) {
    ++held;
    if (metrics != nullptr) metrics->JobsActivated(1);
    std::lock_guard lock(mu_);
    if (closed_) return;  // dropped: handed out again after the activation timeout
    queue_.push_back(std::move(job));
    dispatcher_cv_.notify_one();
  });
  if (canceller_.cancelled()) return;
  if (metrics != nullptr) {
    metrics->RecordActivation(result.failure == Activation::Failure::kNone, result.error);
  }
  switch (result.failure) {
    case Activation::Failure::kNone:
      break;
    case Activation::Failure::kOpen:
      LogStandardError("worker '" + options_.worker_name +
                       "' failed to open job stream: " + result.error);
      break;
    case Activation::Failure::kStream:
      LogStandardError("Failed to activate jobs for worker '" + options_.worker_name +
                       "': " + result.error);
      break;
  }
}

void JobWorker::Dispatch() {
  std::unique_lock lock(mu_);
  while (true) {
    dispatcher_cv_.wait(
        lock, [this] { return closed_ || (!queue_.empty() && idle_handlers_ > 0 && !handoff_); });
    if (closed_) return;
    handoff_ = std::move(queue_.front());
    queue_.pop_front();
    --idle_handlers_;
    handlers_cv_.notify_one();
  }
}

void JobWorker::Handle() {
  std::unique_lock lock(mu_);
  ++idle_handlers_;
  dispatcher_cv_.notify_one();
  while (true) {
    handlers_cv_.wait(lock, [this] { return closed_ || handoff_.has_value(); });
    // A job already handed over is run even when the worker is closing.
    if (!handoff_) return;
    Job job = std::move(*handoff_);
    handoff_.reset();
    dispatcher_cv_.notify_one();  // the hand-off slot is free again
    lock.unlock();
    handler_(client_, job);
    lock.lock();
    ++finished_;
    ++idle_handlers_;
    poller_cv_.notify_one();
    dispatcher_cv_.notify_one();
  }
}

}  // namespace vandrel::worker
