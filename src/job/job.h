// Job: the activated job as the gateway hands it out, and JobClient, the handle through
// which a job is completed or failed. FailJob is the one way this service fails a job.
// JobHold: what keeps a job counted as held by the job worker until its outcome is reported.
//
// Thread safety: Job is a plain value. JobClient implementations must accept calls from
// several threads at once (the handler threads of the job worker share one). JobHold copies
// may be made and dropped on any threads.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "log/context.h"

namespace vandrel::job {

struct Job {
  int64_t Key = 0;
  std::string Type;
  std::string BpmnProcessId;
  int64_t ProcessInstanceKey = 0;
  std::string ElementId;      // the flow node's id
  std::string CustomHeaders;  // a JSON object of texts
  std::string Worker;
  int32_t Retries = 0;    // retries left
  int64_t Deadline = 0;   // epoch milliseconds at which the gateway hands the job out again
  std::string Variables;  // a JSON object
  // The tenant owning the job (Zeebe 8.3 and later: "<default>" in a cluster without
  // tenants); empty from an older gateway.
  std::string TenantId;
};

// Called once with the outcome of a command sent with JobClient's Send* calls: no error when
// the gateway took the command.
using CommandDone = std::function<void(Error)>;

class JobClient {
 public:
  virtual ~JobClient() = default;

  // Sends the complete command for `key` with `variables` (a JSON object text).
  // Returns the sending error, if any.
  virtual Error CompleteJob(const Context& ctx, int64_t key, const std::string& variables) = 0;

  // Sends the fail command for `key`, leaving `retries` retries and `error_message`; the
  // engine hands the job out again after `retry_back_off` (zero: at once).
  virtual Error FailJob(const Context& ctx, int64_t key, int32_t retries,
                        const std::string& error_message,
                        std::chrono::milliseconds retry_back_off) = 0;

  // The same commands without waiting for the gateway's answer: they return once the command
  // is on its way, and `done` runs once with the outcome, on a thread of the client's (or on
  // the calling thread, before the call returns, when the command could not be sent at all).
  // `done` must not block for long. These defaults send with the waiting calls above, so a
  // client that has no other way works unchanged.
  virtual void SendCompleteJob(const Context& ctx, int64_t key, std::string variables,
                               CommandDone done);
  virtual void SendFailJob(const Context& ctx, int64_t key, int32_t retries,
                           std::string error_message, std::chrono::milliseconds retry_back_off,
                           CommandDone done);
};

// JobHold keeps a job counted as held (see JobWorker) while some copy of it exists: the job
// worker gives one with each job to the handler, which passes it on to whatever reports the
// job's outcome (the callback of its complete or fail command). When the last copy is gone,
// the release function runs once, on the thread that dropped it. A default JobHold holds
// nothing.
class JobHold {
 public:
  JobHold() = default;
  explicit JobHold(std::function<void()> release);

 private:
  std::shared_ptr<void> held_;
};

// Fails `job` with its retries lowered by one and `message` sent exactly as given: the text
// is never used as a format pattern, so "%" and "{}" in an error text reach the engine as
// they are. Returns "fail job <key>: <sending error>" when the command cannot be sent.
Error FailJob(const Context& ctx, JobClient& client, const Job& job, std::string_view message);

// The same without waiting: `done` gets the sending error in the form above.
void SendFailJob(const Context& ctx, JobClient& client, const Job& job, std::string message,
                 CommandDone done);

// Fails `job` without using up a retry: its retries stay as they are, and the engine hands it
// out again after `back_off`. For a failure of a peer rather than of the job (a database
// restarting). Returns "fail job <key>: <sending error>" when the command cannot be sent.
Error FailJobWithBackOff(const Context& ctx, JobClient& client, const Job& job,
                         std::string_view message, std::chrono::milliseconds back_off);

// The same without waiting: `done` gets the sending error in the form above.
void SendFailJobWithBackOff(const Context& ctx, JobClient& client, const Job& job,
                            std::string message, std::chrono::milliseconds back_off,
                            CommandDone done);

// The formatting form: the message is built from `format` and at least one argument.
template <class Arg, class... Args>
Error FailJob(const Context& ctx, JobClient& client, const Job& job,
              fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args) {
  return FailJob(ctx, client, job,
                 fmt::format(format, std::forward<Arg>(arg), std::forward<Args>(args)...));
}

}  // namespace vandrel::job
