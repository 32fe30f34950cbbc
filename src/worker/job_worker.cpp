/*
 * Takes jobs of one type from the gateway and runs them on a pool of threads. The poll thread and
 * the optional stream thread queue jobs through Receive, and the handler threads take them out. A
 * job counts in held_ from Receive until its hold calls Release, which may be after the handler
 * has returned. mu_ guards the queue, held_, closed_ and released_. Close has to come before
 * AwaitClose, since the threads run until closed_ is set or their call is cancelled.
 */
#include "worker/job_worker.h"

#include <time.h>

#include <cstdio>

namespace vandrel::worker {
namespace {

// A topology call asks the gateway no longer than this.
constexpr std::chrono::milliseconds kTopologyLimit{5000};
// How often the watch thread looks at the gateway's last answer.
constexpr std::chrono::milliseconds kWatchInterval{1000};

}  // namespace

void LogStandardError(std::string_view line) {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // With a four-digit year the stamp takes 20 characters and a final null, so it fits. It also
  // gives text.back() a character to read when line is empty.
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
  // AwaitClose walks threads_ under the same mutex, so it cannot see the list half filled. The
  // threads hold a plain pointer to the worker, which works because the destructor joins them
  // before the members go.
  std::lock_guard lock(w->join_mu_);
  for (int i = 0; i < w->options_.handlers; ++i)
    w->threads_.emplace_back([p = w.get(), i] { p->Handle(i); });
  w->threads_.emplace_back([p = w.get()] { p->Poll(); });
  if (w->options_.stream) w->threads_.emplace_back([p = w.get()] { p->Stream(); });
  if (w->options_.health != nullptr) w->threads_.emplace_back([p = w.get()] { p->Watch(); });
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
    // Queued jobs have no JobHold yet, so nothing would call Release for them and AwaitClose would
    // wait forever. With 5 held and 3 of them queued, 2 remain to be waited for.
    held_ -= static_cast<int>(queue_.size());
    queue_.clear();
    released_cv_.notify_all();
  }
  poller_cv_.notify_all();
  handlers_cv_.notify_all();
  // Ends a long poll at once instead of after up to 10 s, and the job stream.
  canceller_.Cancel();
  stream_canceller_.Cancel();
  watch_canceller_.Cancel();
}

// Not to be called from one of the worker's own threads, since a thread cannot join itself.
void JobWorker::AwaitClose() {
  {
    std::lock_guard lock(join_mu_);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // The handlers are gone; what is still held waits for its command's answer.
  std::unique_lock lock(mu_);
  released_cv_.wait(lock, [this] { return held_ == 0; });
}

void JobWorker::Release() {
  std::lock_guard lock(mu_);
  --held_;
  released_ = true;
  poller_cv_.notify_one();
  // Notified with mu_ still locked: AwaitClose needs that mutex to see held_ reach 0, so the
  // worker cannot be destroyed before both notifications are done.
  released_cv_.notify_all();
}

void JobWorker::Poll() {
  Activate();
  std::unique_lock lock(mu_);
  while (true) {
    // Wakes after the interval or as soon as a job is released. The threshold then keeps requests
    // from becoming tiny: with a capacity of 32 and a threshold of 9, 10 held jobs ask for nothing
    // and 9 ask for 23.
    poller_cv_.wait_for(lock, options_.poll_interval, [this] { return closed_ || released_; });
    if (closed_) return;
    released_ = false;
    if (held_ <= options_.poll_threshold) {
      // Activate locks mu_ itself and can wait in a long poll, during which the handlers need the
      // lock.
      lock.unlock();
      Activate();
      lock.lock();
    }
  }
}

// REQUIRES: the caller holds mu_.
void JobWorker::Receive(job::Job job) {
  if (closed_) return;  // dropped: handed out again after the activation timeout
  ++held_;
  queue_.push_back(std::move(job));
  handlers_cv_.notify_one();
}

void JobWorker::Activate() {
  ActivateJobsRequest request;
  request.type = options_.job_type;
  request.worker = options_.worker_name;
  request.tenant_ids = options_.tenant_ids;
  request.timeout_ms = options_.activation_timeout.count();
  {
    std::lock_guard lock(mu_);
    request.max_jobs_to_activate = options_.capacity - held_;
  }
  request.request_timeout_ms = options_.long_poll.count();
  request.call_deadline = options_.call_deadline;
  const Activation result = client_.ActivateJobs(request, &canceller_, [&](job::Job job) {
    if (options_.metrics != nullptr) options_.metrics->JobsActivated(1);
    std::lock_guard lock(mu_);
    Receive(std::move(job));
  });
  // A call ended by Close is no failure of the gateway, so it is neither logged nor given to the
  // health record.
  if (canceller_.cancelled()) return;
  Report(result, false);
}

void JobWorker::Stream() {
  StreamJobsRequest request;
  request.type = options_.job_type;
  request.worker = options_.worker_name;
  request.tenant_ids = options_.tenant_ids;
  request.timeout_ms = options_.activation_timeout.count();
  while (true) {
    const Activation result = client_.StreamJobs(request, &stream_canceller_, [&](job::Job job) {
      if (options_.metrics != nullptr) options_.metrics->JobsActivated(1);
      std::unique_lock lock(mu_);
      // Not read further until there is room: the gateway waits meanwhile.
      released_cv_.wait(lock, [this] { return closed_ || held_ < options_.capacity; });
      // Closing ends the wait above even when there is no room; Receive then drops the job.
      Receive(std::move(job));
    });
    if (stream_canceller_.cancelled()) return;
    Report(result, true);
    std::unique_lock lock(mu_);
    // Pauses before the stream is opened again, so a failing gateway is not called in a tight
    // loop. A released job wakes this wait too, but only closing ends it early.
    if (released_cv_.wait_for(lock, options_.poll_interval, [this] { return closed_; })) return;
  }
}

void JobWorker::Watch() {
  WorkerHealth& health = *options_.health;
  // A long poll can be silent for its whole length, so only a longer silence calls for a topology
  // request: a long poll of 10 s gives 15 s.
  const auto quiet = options_.long_poll + std::chrono::seconds(5);
  std::unique_lock lock(mu_);
  while (!closed_) {
    // The topology call can take seconds, and the handlers and Release need mu_ meanwhile.
    lock.unlock();
    if (WorkerHealth::Clock::now() - health.LastGatewayAnswer() > quiet) {
      auto topology = client_.Topology(kTopologyLimit, &watch_canceller_);
      if (watch_canceller_.cancelled()) return;
      health.GatewayCall(topology.ok(), topology.ok() ? "" : topology.error().message());
    }
    lock.lock();
    released_cv_.wait_for(lock, kWatchInterval, [this] { return closed_; });
  }
}

void JobWorker::Report(const Activation& result, bool stream) {
  if (options_.health != nullptr) {
    options_.health->GatewayCall(result.failure == Activation::Failure::kNone, result.error);
  }
  switch (result.failure) {
    case Activation::Failure::kNone:
      break;
    case Activation::Failure::kOpen:
      LogStandardError("worker '" + options_.worker_name +
                       "' failed to open job stream: " + result.error);
      break;
    case Activation::Failure::kStream:
      LogStandardError(std::string(stream ? "Job stream failed" : "Failed to activate jobs") +
                       " for worker '" + options_.worker_name + "': " + result.error);
      break;
  }
}

void JobWorker::Handle(int slot) {
  WorkerHealth* const health = options_.health;
  std::unique_lock lock(mu_);
  while (true) {
    handlers_cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (closed_) return;
    job::Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (health != nullptr) health->Busy(slot);
    // Runs without mu_, because the hold's callback locks it in Release and would otherwise
    // deadlock when the job finishes on this thread. The slot turns idle once the handler returns,
    // even if another thread still holds the job.
    handler_(client_, job, job::JobHold([this] { Release(); }));
    if (health != nullptr) health->Idle(slot);
    lock.lock();
  }
}

}  // namespace vandrel::worker
