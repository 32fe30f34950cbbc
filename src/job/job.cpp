/*
 * Implements the ways to fail a job on top of JobClient, plus the hold that reports when a job is
 * let go. The free functions choose the retry count and put the job key before a sending error,
 * directly in the waiting forms and through a wrapped callback in the others. The client's default
 * Send calls fall back on its waiting calls.
 */
#include "job/job.h"

namespace vandrel::job {
namespace {

Error Unsent(int64_t key, const Error& err) {
  return err.Prefixed("fail job " + std::to_string(key) + ": ");
}

// The returned callback is never empty, even if `done` is; success passes through without a
// prefix. It owns its key and `done`, so it may outlive the caller's job.
CommandDone PrefixUnsent(int64_t key, CommandDone done) {
  return [key, done = std::move(done)](Error err) {
    if (err) err = Unsent(key, err);
    if (done) done(std::move(err));
  };
}

}  // namespace

// Blocks until CompleteJob returns, then runs `done` on the calling thread.
void JobClient::SendCompleteJob(const Context& ctx, int64_t key, std::string variables,
                                CommandDone done) {
  Error err = CompleteJob(ctx, key, variables);
  if (done) done(std::move(err));
}

void JobClient::SendFailJob(const Context& ctx, int64_t key, int32_t retries,
                            std::string error_message, std::chrono::milliseconds retry_back_off,
                            CommandDone done) {
  Error err = FailJob(ctx, key, retries, error_message, retry_back_off);
  if (done) done(std::move(err));
}

namespace {

// Runs the release function when the last JobHold copy drops it.
class Releaser {
 public:
  explicit Releaser(std::function<void()> release) : release_(std::move(release)) {}
  // Runs during destruction, so an exception escaping the release function would end the program.
  ~Releaser() {
    if (release_) release_();
  }
  // A copy would run the release function a second time.
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

 private:
  std::function<void()> release_;
};

}  // namespace

// The shared pointer to void still destroys a Releaser, since its control block remembers the
// type.
JobHold::JobHold(std::function<void()> release)
    : held_(std::make_shared<Releaser>(std::move(release))) {}

Error FailJob(const Context& ctx, JobClient& client, const Job& job, std::string_view message) {
  // With 3 retries left, the command carries 2; the zero back-off asks for no delay.
  if (Error err = client.FailJob(ctx, job.Key, job.Retries - 1, std::string(message),
                                 std::chrono::milliseconds(0))) {
    return Unsent(job.Key, err);
  }
  return {};
}

void SendFailJob(const Context& ctx, JobClient& client, const Job& job, std::string message,
                 CommandDone done) {
  client.SendFailJob(ctx, job.Key, job.Retries - 1, std::move(message),
                     std::chrono::milliseconds(0), PrefixUnsent(job.Key, std::move(done)));
}

Error FailJobWithBackOff(const Context& ctx, JobClient& client, const Job& job,
                         std::string_view message, std::chrono::milliseconds back_off) {
  // The retry count is sent undiminished, so only `back_off` slows repeated attempts.
  if (Error err = client.FailJob(ctx, job.Key, job.Retries, std::string(message), back_off)) {
    return Unsent(job.Key, err);
  }
  return {};
}

void SendFailJobWithBackOff(const Context& ctx, JobClient& client, const Job& job,
                            std::string message, std::chrono::milliseconds back_off,
                            CommandDone done) {
  client.SendFailJob(ctx, job.Key, job.Retries, std::move(message), back_off,
                     PrefixUnsent(job.Key, std::move(done)));
}

}  // namespace vandrel::job
