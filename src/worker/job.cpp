#include "worker/job.h"

namespace vandrel::worker {

Error FailJob(const Context& ctx, JobClient& client, const Job& job, std::string_view message) {
  if (Error err = client.FailJob(ctx, job.Key, job.Retries - 1, std::string(message))) {
    return Error("fail job " + std::to_string(job.Key) + ": " + err.message());
  }
  return {};
}

}  // namespace vandrel::worker
