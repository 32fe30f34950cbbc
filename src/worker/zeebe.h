// ZeebeClient: the client of the Zeebe gateway (the gateway protocol over gRPC). It activates
// jobs, completes and fails them, and closes. The connection is made lazily: building the
// client never contacts the gateway, so an unreachable gateway shows as failed calls later.
//
// Errors of calls read as the gateway's status, "rpc error: code = Unavailable desc = ...",
// the form operators know from the platform's other Zeebe clients.
//
// Thread safety: all calls may be made from several threads at once. Close cancels every
// call in flight and makes later calls fail at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/cleanup.h"
#include "common/error.h"
#include "job/job.h"
#include "worker/zeebe_settings.h"

namespace vandrel::worker {

// CallCanceller lets one thread cancel the call another thread is making: the worker uses it
// to end its 10 s long poll when it closes. Once cancelled it stays cancelled, and a call
// started with it afterwards is cancelled at once. Thread-safe.
class CallCanceller {
 public:
  CallCanceller() = default;
  CallCanceller(const CallCanceller&) = delete;
  CallCanceller& operator=(const CallCanceller&) = delete;

  void Cancel();
  bool cancelled() const;

  // Used by the client around one call: Attach returns false when already cancelled.
  bool Attach(std::function<void()> cancel);
  void Detach();

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;        // guarded by mu_
  std::function<void()> cancel_;  // guarded by mu_
};

struct ActivateJobsRequest {
  std::string type;
  std::string worker;
  // The tenants whose jobs are wanted; empty: none named (the gateway's default tenant).
  std::vector<std::string> tenant_ids;
  int64_t timeout_ms = 0;  // activation timeout: the job is handed out again after it
  int32_t max_jobs_to_activate = 0;
  int64_t request_timeout_ms = 0;  // long-polling timeout on the gateway
  std::chrono::milliseconds call_deadline{20000};
};

// A job stream (job push): the gateway pushes jobs of the type as they become available.
struct StreamJobsRequest {
  std::string type;
  std::string worker;
  std::vector<std::string> tenant_ids;  // as for ActivateJobsRequest
  int64_t timeout_ms = 0;               // activation timeout of each job pushed
};

// The outcome of one activation call.
struct Activation {
  enum class Failure {
    kNone,    // jobs (or none) received and the stream ended, or a quiet end (see below)
    kOpen,    // the request could not be opened: the gateway was not reached
    kStream,  // the gateway was reached but the stream broke or was rejected
  };
  Failure failure = Failure::kNone;
  std::string error;  // the status text when failure != kNone
  int jobs = 0;       // jobs handed to the callback
};

// What the gateway tells of its cluster.
struct GatewayTopology {
  std::string gateway_version;  // empty when the gateway does not say
  int brokers = 0;
  int partitions = 0;
};

// Sets gRPC's backup poll interval to 100 ms unless the environment already holds one. While
// the gateway is away the poller's calls fail at once without trying it, and as no call stays
// open to poll the connection, only gRPC's backup poller (by default every 5 s) sees a
// reconnection attempt end: the worker stayed idle for 5 to 10 s after a gateway restart; at
// 100 ms it resumes within a second. gRPC reads the variable once, when it starts, so this runs
// before the first client is built; and as it writes the environment, before any thread
// starts (main calls it first thing; setenv beside threads that read the environment is
// undefined behaviour).
void SetGrpcEnvironment();

class ZeebeClient final : public job::JobClient {
 public:
  // Builds the channel (without connecting) from resolved settings. Fails when the
  // certificate authority file cannot be read.
  static Result<std::unique_ptr<ZeebeClient>> Create(const ZeebeSettings& settings);
  ~ZeebeClient() override;
  ZeebeClient(const ZeebeClient&) = delete;
  ZeebeClient& operator=(const ZeebeClient&) = delete;

  // One long-polling activation: every job received is passed to `on_job`, on the calling
  // thread, while the stream is read to its end. The stream ending normally, the gateway
  // answering that its resources are exhausted, and a cancellation through `canceller` are
  // not failures. `canceller` may be null.
  Activation ActivateJobs(const ActivateJobsRequest& request, CallCanceller* canceller,
                          const std::function<void(job::Job)>& on_job);

  // Opens a job stream and passes each job pushed to `on_job`, on the calling thread, until the
  // gateway ends the stream, it breaks, or `canceller` cancels it (not a failure). The
  // stream has no deadline: the channel's keep-alive finds a gateway that went away. While
  // `on_job` blocks, the stream is not read and gRPC's flow control holds the gateway back.
  // `canceller` may be null.
  Activation StreamJobs(const StreamJobsRequest& request, CallCanceller* canceller,
                        const std::function<void(job::Job)>& on_job);

  // Asks the gateway for its cluster's topology, on the client's channel with its
  // credentials, within `limit`. `canceller` (may be null) ends the call early. Errors: "no
  // answer within <n> ms" when the limit passed, otherwise the call's status text.
  Result<GatewayTopology> Topology(std::chrono::milliseconds limit,
                                   CallCanceller* canceller = nullptr);

  Error CompleteJob(const Context& ctx, int64_t key, const std::string& variables) override;
  Error FailJob(const Context& ctx, int64_t key, int32_t retries, const std::string& error_message,
                std::chrono::milliseconds retry_back_off) override;
  // Without waiting: the command goes out through gRPC's callback interface and `done` runs
  // on a gRPC thread once the gateway answered, the command deadline passed or Close
  // cancelled it. Destroying the client waits for the callbacks still due.
  void SendCompleteJob(const Context& ctx, int64_t key, std::string variables,
                       job::CommandDone done) override;
  void SendFailJob(const Context& ctx, int64_t key, int32_t retries, std::string error_message,
                   std::chrono::milliseconds retry_back_off, job::CommandDone done) override;

  // Closes the connection: cancels the calls in flight; later calls fail. Closing twice is
  // an error.
  Error Close();

 private:
  class Impl;
  explicit ZeebeClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds the gateway client from the configured gateway and the Zeebe client environment
// variables. Returns the client with its clean-up, which closes the connection and logs
// "zb close error: %s" when that fails. Errors read "创建流程引擎客户端错误: <cause>".
Result<Started<ZeebeClient>> NewZeebe(const ZeebeGateway& gateway);
// The same with the environment given, for tests.
Result<Started<ZeebeClient>> NewZeebe(const ZeebeGateway& gateway, const EnvLookup& env);

// Waits until gRPC has shut down, at most until `deadline`; false when it was still up then.
// A destroyed channel lets its last internal references go on gRPC's own threads a little
// later (when its reconnect timer ends, for one), and when that is the library's last
// reference, gRPC shuts down on a thread of its own: its timer and executor threads are
// joined only then. A process that used gRPC calls this once every gRPC object of its own is
// gone and before it exits, so that the exit never races those threads.
bool AwaitGrpcShutdown(std::chrono::steady_clock::time_point deadline);

}  // namespace vandrel::worker
