#include "worker/zeebe.h"

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "log/log.h"
#include "worker/oauth.h"
#include "zeebe.grpc.pb.h"

namespace vandrel::worker {
namespace gw = ::gateway_protocol;

namespace {

// gRPC refuses keep-alive pings more often than this; the gateway would answer them with
// GOAWAY "too_many_pings" anyway.
constexpr std::chrono::milliseconds kMinKeepAlive{10000};

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

std::string StatusText(const grpc::Status& status) {
  return std::string("rpc error: code = ") + CodeName(status.error_code()) +
         " desc = " + status.error_message();
}

grpc::Status ClosedStatus() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "the gateway connection is closed");
}

job::Job FromProto(const gw::ActivatedJob& j) {
  job::Job job;
  job.Key = j.key();
  job.Type = j.type();
  job.BpmnProcessId = j.bpmnprocessid();
  job.ProcessInstanceKey = j.processinstancekey();
  job.ElementId = j.elementid();
  job.CustomHeaders = j.customheaders();
  job.Worker = j.worker();
  job.Retries = j.retries();
  job.Deadline = j.deadline();
  job.Variables = j.variables();
  job.TenantId = j.tenantid();
  return job;
}

}  // namespace

// ---- CallCanceller ---------------------------------------------------------------------------

void CallCanceller::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (cancel_) cancel_();
}

bool CallCanceller::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool CallCanceller::Attach(std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  cancel_ = std::move(cancel);
  return true;
}

void CallCanceller::Detach() {
  std::lock_guard lock(mu_);
  cancel_ = nullptr;
}

// ---- ZeebeClient -----------------------------------------------------------------------------

// Impl owns the stub and the registry of calls in flight; Close cancels those and drops the
// stub, while each call keeps its own reference to the stub until it returns.
class ZeebeClient::Impl {
 public:
  Impl(std::shared_ptr<gw::Gateway::Stub> stub, std::unique_ptr<OAuthTokenSource> oauth,
       std::chrono::milliseconds command_deadline)
      : command_deadline(command_deadline),
        stub_(stub),
        stub_kept_(std::move(stub)),
        oauth_(std::move(oauth)) {}

  const std::chrono::milliseconds command_deadline;  // complete and fail commands

  // Runs `call(context, stub)` with the call's credentials, registered for Close. On
  // UNAUTHENTICATED the call is tried once more when refreshing yields another token.
  // `prepare` sets per-call options (deadline) on each fresh context.
  template <class Call>
  grpc::Status Run(const std::function<void(grpc::ClientContext&)>& prepare, Call&& call) {
    std::string token;
    if (oauth_) {
      auto t = oauth_->Token();
      if (!t.ok()) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, t.error().message());
      token = std::move(*t);
    }
    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<gw::Gateway::Stub> stub;
      grpc::ClientContext context;
      if (prepare) prepare(context);
      if (oauth_) context.AddMetadata("authorization", "Bearer " + token);
      {
        std::lock_guard lock(mu_);
        if (closed_) return ClosedStatus();
        stub = stub_;
        in_flight_.insert(&context);
      }
      grpc::Status status = call(context, *stub);
      {
        std::lock_guard lock(mu_);
        in_flight_.erase(&context);
      }
      if (status.error_code() != grpc::StatusCode::UNAUTHENTICATED || !oauth_ || attempt > 0) {
        return status;
      }
      auto fresh = oauth_->Refresh(token);
      if (!fresh.ok() || *fresh == token) return status;
      token = std::move(*fresh);
    }
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Issues one unary call through the stub's callback interface and returns without waiting:
  // `issue(stub, context, request, response, on_status)` starts it. `finish` runs once with
  // the status, on a gRPC thread (on this one when the call cannot start). The call is
  // registered for Close and counted until everything it holds (its context, `finish` and
  // what that captured) is gone, so Close and the destructor can wait for it. On
  // UNAUTHENTICATED it is tried once more as Run does.
  template <class Req, class Resp>
  using Issue = std::function<void(gw::Gateway::Stub&, grpc::ClientContext*, const Req*, Resp*,
                                   std::function<void(grpc::Status)>)>;

  template <class Req, class Resp>
  void RunAsync(std::shared_ptr<const Req> request, std::chrono::milliseconds deadline,
                Issue<Req, Resp> issue, std::function<void(grpc::Status)> finish, int attempt = 0) {
    std::string token;
    if (oauth_) {
      auto t = oauth_->Token();
      if (!t.ok()) {
        finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, t.error().message()));
        return;
      }
      token = std::move(*t);
    }
    // Members go in reverse order: the ticket, declared first, is given back last.
    struct Call {
      AsyncTicket ticket;
      grpc::ClientContext context;
      Resp response;
      std::shared_ptr<const Req> request;
      Issue<Req, Resp> issue;
      std::function<void(grpc::Status)> finish;
      std::string token;
    };
    auto call = std::make_shared<Call>();
    call->context.set_deadline(std::chrono::system_clock::now() + deadline);
    if (oauth_) call->context.AddMetadata("authorization", "Bearer " + token);
    call->request = std::move(request);
    call->issue = std::move(issue);
    call->finish = std::move(finish);
    call->token = std::move(token);
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        call->ticket.impl = this;
        in_flight_.insert(&call->context);
        ++async_calls_;
      }
    }
    if (call->ticket.impl == nullptr) {
      call->finish(ClosedStatus());
      return;
    }
    // The stub outlives every call: Impl keeps it until the last ticket is given back.
    call->issue(
        *stub_kept_, &call->context, call->request.get(), &call->response,
        [this, call, deadline, attempt](grpc::Status status) {
          {
            std::lock_guard lock(mu_);
            in_flight_.erase(&call->context);
          }
          bool again = false;
          if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && oauth_ && attempt == 0) {
            auto fresh = oauth_->Refresh(call->token);
            again = fresh.ok() && *fresh != call->token;
          }
          if (again) {
            RunAsync<Req, Resp>(call->request, deadline, call->issue, call->finish, attempt + 1);
          } else {
            call->finish(std::move(status));
          }
        });
  }

  Error Close() {
    std::unique_lock lock(mu_);
    if (closed_) return Error("the gateway connection is already closed");
    closed_ = true;
    for (grpc::ClientContext* c : in_flight_) c->TryCancel();
    stub_.reset();
    // Commands still unanswered end now; their callbacks are let finish.
    async_done_.wait(lock, [this] { return async_calls_ == 0; });
    return {};
  }

  // Cancels what is still in flight and waits until every callback has finished.
  ~Impl() {
    std::unique_lock lock(mu_);
    for (grpc::ClientContext* c : in_flight_) c->TryCancel();
    async_done_.wait(lock, [this] { return async_calls_ == 0; });
  }

 private:
  // Counts an asynchronous call from its start until it is given back (destroyed).
  struct AsyncTicket {
    Impl* impl = nullptr;  // null: not counted
    AsyncTicket() = default;
    AsyncTicket(const AsyncTicket&) = delete;
    AsyncTicket& operator=(const AsyncTicket&) = delete;
    ~AsyncTicket() {
      if (impl == nullptr) return;
      std::lock_guard lock(impl->mu_);
      if (--impl->async_calls_ == 0) impl->async_done_.notify_all();
    }
  };

  std::mutex mu_;
  bool closed_ = false;                      // guarded by mu_
  std::shared_ptr<gw::Gateway::Stub> stub_;  // guarded by mu_
  // The same stub, kept until the destructor: the last reference to the channel is never
  // dropped on one of its own callback threads.
  const std::shared_ptr<gw::Gateway::Stub> stub_kept_;
  std::set<grpc::ClientContext*> in_flight_;       // guarded by mu_
  int async_calls_ = 0;                            // guarded by mu_
  std::condition_variable async_done_;             // async_calls_ reached 0
  const std::unique_ptr<OAuthTokenSource> oauth_;  // null without client credentials
};

ZeebeClient::ZeebeClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZeebeClient::~ZeebeClient() = default;

void SetGrpcEnvironment() {
  setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "100", /*overwrite=*/0);
}

Result<std::unique_ptr<ZeebeClient>> ZeebeClient::Create(const ZeebeSettings& settings) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (settings.plaintext) {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    // gRPC's TLS stack negotiates TLS 1.2 or 1.3 only, so the minimum version holds by itself.
    grpc::SslCredentialsOptions tls;
    if (!settings.ca_certificate_path.empty()) {
      std::ifstream in(settings.ca_certificate_path, std::ios::binary);
      std::stringstream pem;
      pem << in.rdbuf();
      if (!in || pem.str().empty()) {
        return Error("cannot read CA certificate file '" + settings.ca_certificate_path + "'");
      }
      tls.pem_root_certs = pem.str();
    }
    credentials = grpc::SslCredentials(tls);
  }
  grpc::ChannelArguments args;
  const auto keep_alive = std::max(settings.keep_alive, kMinKeepAlive);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS,
              static_cast<int>(std::min<int64_t>(keep_alive.count(), INT32_MAX)));
  // The gateway sizes its activation answers by its own message limit. gRPC's default 4 MiB
  // would refuse a batch holding a larger job as a whole: every job of it would stay
  // activated and unanswered until its timeout, and be refused again the next time.
  args.SetMaxReceiveMessageSize(-1);
  // See SetGrpcEnvironment: the reconnect backoff, by default growing to two minutes,
  // would also keep the worker idle after a long outage.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  // A connection attempt lasts this long, and outlives a channel closed before it ended.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
              static_cast<int>(std::min<int64_t>(settings.connect_timeout.count(), INT32_MAX)));
  // Creating a channel does not connect; the first call does.
  auto channel = grpc::CreateCustomChannel(settings.gateway_address, credentials, args);
  auto stub = std::shared_ptr<gw::Gateway::Stub>(gw::Gateway::NewStub(channel));
  std::unique_ptr<OAuthTokenSource> oauth;
  if (settings.oauth) oauth = std::make_unique<OAuthTokenSource>(*settings.oauth);
  return std::unique_ptr<ZeebeClient>(new ZeebeClient(
      std::make_unique<Impl>(std::move(stub), std::move(oauth), settings.command_deadline)));
}

namespace {

// Reads the server stream `open()` returns to its end, handing each message to `each`, while
// `canceller` (may be null) can cancel it; *cancelled tells whether it did.
template <class Message, class Open, class Each>
grpc::Status ReadToEnd(grpc::ClientContext& context, CallCanceller* canceller, bool* cancelled,
                       Open open, Each each) {
  if (canceller && !canceller->Attach([&context] { context.TryCancel(); })) {
    *cancelled = true;
    return grpc::Status::CANCELLED;
  }
  auto reader = open();
  Message message;
  // The stream is always read to its end before Finish.
  while (reader->Read(&message)) each(message);
  grpc::Status st = reader->Finish();
  if (canceller) {
    canceller->Detach();
    *cancelled = canceller->cancelled();
  }
  return st;
}

// The outcome of a stream of jobs that ended with `status`, given whether the gateway answered
// at all and the client is closed.
Activation Ended(Activation result, const grpc::Status& status, bool cancelled, bool answered,
                 bool closed) {
  if (status.ok() || (cancelled && status.error_code() == grpc::StatusCode::CANCELLED)) {
    return result;
  }
  // gRPC's synchronous API opens the stream lazily, so "could not open" is told apart by
  // the gateway never having answered while the channel reported it unreachable.
  const bool not_opened =
      !answered && (status.error_code() == grpc::StatusCode::UNAVAILABLE || closed);
  result.failure = not_opened ? Activation::Failure::kOpen : Activation::Failure::kStream;
  result.error = StatusText(status);
  return result;
}

}  // namespace

Activation ZeebeClient::StreamJobs(const StreamJobsRequest& request, CallCanceller* canceller,
                                   const std::function<void(job::Job)>& on_job) {
  gw::StreamActivatedJobsRequest req;
  req.set_type(request.type);
  req.set_worker(request.worker);
  req.set_timeout(request.timeout_ms);
  for (const std::string& id : request.tenant_ids) req.add_tenantids(id);

  Activation result;
  bool cancelled = false;
  const grpc::Status status =
      impl_->Run(nullptr, [&](grpc::ClientContext& context, gw::Gateway::Stub& stub) {
        return ReadToEnd<gw::ActivatedJob>(
            context, canceller, &cancelled, [&] { return stub.StreamActivatedJobs(&context, req); },
            [&](const gw::ActivatedJob& job) {
              ++result.jobs;
              on_job(FromProto(job));
            });
      });
  const bool answered = result.jobs > 0;
  return Ended(std::move(result), status, cancelled, answered, impl_->closed());
}

Activation ZeebeClient::ActivateJobs(const ActivateJobsRequest& request, CallCanceller* canceller,
                                     const std::function<void(job::Job)>& on_job) {
  gw::ActivateJobsRequest req;
  req.set_type(request.type);
  req.set_worker(request.worker);
  req.set_timeout(request.timeout_ms);
  req.set_maxjobstoactivate(request.max_jobs_to_activate);
  req.set_requesttimeout(request.request_timeout_ms);
  for (const std::string& id : request.tenant_ids) req.add_tenantids(id);

  Activation result;
  int responses = 0;
  bool cancelled = false;
  const grpc::Status status = impl_->Run(
      [&](grpc::ClientContext& context) {
        context.set_deadline(std::chrono::system_clock::now() + request.call_deadline);
      },
      [&](grpc::ClientContext& context, gw::Gateway::Stub& stub) {
        return ReadToEnd<gw::ActivateJobsResponse>(
            context, canceller, &cancelled, [&] { return stub.ActivateJobs(&context, req); },
            [&](const gw::ActivateJobsResponse& response) {
              ++responses;
              for (const auto& j : response.jobs()) {
                ++result.jobs;
                on_job(FromProto(j));
              }
            });
      });
  // The gateway answering that its resources are exhausted is no failure either.
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) return result;
  return Ended(std::move(result), status, cancelled, responses > 0, impl_->closed());
}

namespace {

gw::CompleteJobRequest CompleteRequest(int64_t key, std::string variables) {
  gw::CompleteJobRequest req;
  req.set_jobkey(key);
  req.set_variables(std::move(variables));
  return req;
}

gw::FailJobRequest FailRequest(int64_t key, int32_t retries, std::string error_message,
                               std::chrono::milliseconds retry_back_off) {
  gw::FailJobRequest req;
  req.set_jobkey(key);
  req.set_retries(retries);
  req.set_errormessage(std::move(error_message));
  req.set_retrybackoff(retry_back_off.count());
  return req;
}

Error StatusError(const grpc::Status& status) {
  if (!status.ok()) return Error(StatusText(status));
  return {};
}

}  // namespace

Result<GatewayTopology> ZeebeClient::Topology(std::chrono::milliseconds limit,
                                              CallCanceller* canceller) {
  gw::TopologyResponse resp;
  const grpc::Status status = impl_->Run(
      [limit](grpc::ClientContext& context) {
        context.set_deadline(std::chrono::system_clock::now() + limit);
      },
      [&](grpc::ClientContext& context, gw::Gateway::Stub& stub) {
        if (canceller != nullptr && !canceller->Attach([&context] { context.TryCancel(); })) {
          return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
        }
        grpc::Status status = stub.Topology(&context, gw::TopologyRequest(), &resp);
        if (canceller != nullptr) canceller->Detach();
        return status;
      });
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    return Error("no answer within " + std::to_string(limit.count()) + " ms");
  }
  if (!status.ok()) return Error(StatusText(status));
  return GatewayTopology{resp.gatewayversion(), resp.brokers_size(), resp.partitionscount()};
}

Error ZeebeClient::CompleteJob(const Context&, int64_t key, const std::string& variables) {
  const gw::CompleteJobRequest req = CompleteRequest(key, variables);
  const auto deadline = impl_->command_deadline;
  return StatusError(impl_->Run(
      [deadline](grpc::ClientContext& context) {
        context.set_deadline(std::chrono::system_clock::now() + deadline);
      },
      [&](grpc::ClientContext& context, gw::Gateway::Stub& stub) {
        gw::CompleteJobResponse resp;
        return stub.CompleteJob(&context, req, &resp);
      }));
}

Error ZeebeClient::FailJob(const Context&, int64_t key, int32_t retries,
                           const std::string& error_message,
                           std::chrono::milliseconds retry_back_off) {
  const gw::FailJobRequest req = FailRequest(key, retries, error_message, retry_back_off);
  const auto deadline = impl_->command_deadline;
  return StatusError(impl_->Run(
      [deadline](grpc::ClientContext& context) {
        context.set_deadline(std::chrono::system_clock::now() + deadline);
      },
      [&](grpc::ClientContext& context, gw::Gateway::Stub& stub) {
        gw::FailJobResponse resp;
        return stub.FailJob(&context, req, &resp);
      }));
}

void ZeebeClient::SendCompleteJob(const Context&, int64_t key, std::string variables,
                                  job::CommandDone done) {
  using Req = gw::CompleteJobRequest;
  using Resp = gw::CompleteJobResponse;
  impl_->RunAsync<Req, Resp>(
      std::make_shared<const Req>(CompleteRequest(key, std::move(variables))),
      impl_->command_deadline,
      [](gw::Gateway::Stub& stub, grpc::ClientContext* context, const Req* req, Resp* resp,
         std::function<void(grpc::Status)> on_status) {
        stub.async()->CompleteJob(context, req, resp, std::move(on_status));
      },
      [done = std::move(done)](const grpc::Status& status) {
        if (done) done(StatusError(status));
      });
}

void ZeebeClient::SendFailJob(const Context&, int64_t key, int32_t retries,
                              std::string error_message, std::chrono::milliseconds retry_back_off,
                              job::CommandDone done) {
  using Req = gw::FailJobRequest;
  using Resp = gw::FailJobResponse;
  impl_->RunAsync<Req, Resp>(
      std::make_shared<const Req>(
          FailRequest(key, retries, std::move(error_message), retry_back_off)),
      impl_->command_deadline,
      [](gw::Gateway::Stub& stub, grpc::ClientContext* context, const Req* req, Resp* resp,
         std::function<void(grpc::Status)> on_status) {
        stub.async()->FailJob(context, req, resp, std::move(on_status));
      },
      [done = std::move(done)](const grpc::Status& status) {
        if (done) done(StatusError(status));
      });
}

Error ZeebeClient::Close() { return impl_->Close(); }

Result<Started<ZeebeClient>> NewZeebe(const ZeebeGateway& gateway) {
  return NewZeebe(gateway, ProcessEnv());
}

Result<Started<ZeebeClient>> NewZeebe(const ZeebeGateway& gateway, const EnvLookup& env) {
  auto settings = ResolveZeebeSettings(gateway, env);
  if (!settings.ok()) return Error("创建流程引擎客户端错误: " + settings.error().message());
  auto client = ZeebeClient::Create(*settings);
  if (!client.ok()) return Error("创建流程引擎客户端错误: " + client.error().message());
  ScopedCleanup close([zbc = client->get()] {
    if (Error err = zbc->Close()) log::Errorf("zb close error: {}", err.message());
  });
  return Started<ZeebeClient>{std::move(*client), std::move(close)};
}

bool AwaitGrpcShutdown(std::chrono::steady_clock::time_point deadline) {
  // gRPC tells no one when it is done; grpc_is_initialized takes the lock its shut-down holds
  // from start to end, so "not initialised" means the shut-down has finished.
  while (grpc_is_initialized() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vandrel::worker
