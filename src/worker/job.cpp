/*
 * Reports a failed job through the client in two ways, one that uses up a retry and one that keeps
 * the count and asks for a wait; if the report itself fails, the error gets the job's key as a
 * prefix.
 */
#include "worker/job.h"

namespace vandrel::worker {

Error FailJob(const Context& ctx, JobClient& client, const Job& job, std::string_view message) {
  if (Error err = client.FailJob(ctx, job.Key, job.Retries - 1, std::string(message),
                                 std::chrono::milliseconds(0))) {
    return err.Prefixed("fail job " + std::to_string(job.Key) + ": ");
  }
  return {};
}

Error FailJobWithBackOff(const Context& ctx, JobClient& client, const Job& job,
                         std::string_view message, std::chrono::milliseconds back_off) {
  // Retries is sent unchanged: for a job with 3 left this sends 3, where FailJob sends 2.
  if (Error err = client.FailJob(ctx, job.Key, job.Retries, std::string(message), back_off)) {
    return err.Prefixed("fail job " + std::to_string(job.Key) + ": ");
  }
  return {};
}

}  // namespace vandrel::worker
