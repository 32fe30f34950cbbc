// The platform client: calls the platform's other services (core, flow, event, warning,
// extension-table, driver, gateway, data-source and project) over HTTP with JSON bodies, as a
// trusted service acting for one project. Every request names the project in the header
// "x-request-project" and carries that project's service token in "Authorization". The tokens
// are written into the Redis hash "authToken" (field: project id, value: the JSON of an
// AuthToken) by another component of the platform; this client only reads them, keeps them in
// memory and reads them again when fewer than 5 seconds of their life remain.
//
// The generic operations (Get, Post, Put, Patch, Delete and their ...Resp forms) take a URL,
// the caller's header set and a Target for the JSON answer. The header set is completed in
// place: after a call it holds the headers that were sent. The resource operations (one per
// resource and action, listed in operations.inc) build the URL from the operation's service,
// path and parameters and run one generic operation.
//
// A checking operation (the forms without "Resp") succeeds for the statuses 200 to 204; any
// other status is an error whose text is the response body without surrounding white space.
// The ...Resp forms hand back the response whatever its status.
//
// An answer's body is read up to Config::max_response_size bytes; a longer one (or one whose
// Content-Length says so) fails the request with "platform answer exceeds <cap> bytes" inside
// the usual `Get "<url>": ` wrapping, and no more than the cap is held.
//
// Thread safety: one Client is shared by every thread. The lock guards the token cache and the
// reads in flight only: it is held to look a token up or store one, never across the Redis read
// of a refresh. Threads that need the same project's token at once share one read (the first
// makes it, the others wait for its outcome); reads of different projects run side by side, so
// a stalled Redis costs each caller its own time limit. The HTTP exchanges run side by side
// too. Cached tokens are never changed once stored. A header set belongs to one call at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/cleanup.h"
#include "common/error.h"
#include "json/codec.h"
#include "kv/client.h"
#include "platform/body.h"
#include "platform/http.h"
#include "platform/operation_shapes.h"
#include "platform/platform_metrics.h"
#include "platform/query.h"
#include "platform/resources.h"
#include "platform/target.h"
#include "platform/url.h"

namespace vandrel::platform {

// The client's settings. The client applies the defaults itself (see Client::Client).
// The cap on one answer's body by default: 16 MiB.
inline constexpr int64_t kDefaultMaxResponseSize = int64_t{16} << 20;

// An empty schema, or a timeout or size of zero or less, is read as the default here.
struct Config {
  std::string schema = "http";
  std::string host;  // "host:port"; empty: each service's own host
  int timeout = 60;  // seconds for one exchange
  int64_t max_response_size = kDefaultMaxResponseSize;  // bytes of one answer's body
};

// A request's header set: header name -> value; names are compared exactly as written.
using Headers = std::map<std::string, std::string>;

// A platform service token.
struct AuthToken {
  static constexpr std::string_view kJsonName = "AuthToken";
  std::string TokenType;  // the scheme word before the token in "Authorization"
  int64_t ExpiresAt = 0;  // whole seconds since 1970-01-01T00:00:00Z
  std::string AccessToken;

  template <class V>
  void Visit(V&& v) {
    v("tokenType", TokenType);
    v("expiresAt", ExpiresAt);
    v("accessToken", AccessToken);
  }
};

// The platform's services.
enum class Service {
  kCore,
  kFlow,
  kEvent,
  kWarning,
  kExt,
  kDriver,
  kGateway,
  kDataSource,
  kProject
};

// The address ("host:9000") a service is reached at when Config::host is empty: the service's
// host name "core", "flow", "event", "warning", "ext", "driver", "gateway", "ds" or "spm" on
// port 9000. Options::service_hosts overrides it per service.
std::string DefaultServiceHost(Service service);

// Settings beside Config that are not in the configuration file.
struct Options {
  // The current time in whole seconds since 1970 (UTC); the system clock when empty.
  std::function<int64_t()> now;
  // Addresses ("host:port") of services, replacing DefaultServiceHost for those listed.
  std::map<Service, std::string> service_hosts;
  // Where requests are counted by status; null: nowhere. REQUIRES: outlives the client.
  PlatformMetrics* metrics = nullptr;
};

// The answer of a ...Resp operation: the response when one was received (also when decoding
// its body failed), and the failure if any.
struct Exchange {
  std::optional<Response> response;
  Error error;
};

// The answer of the operations that report a status code of their own.
struct StatusResult {
  int status = 0;
  Error error;
};

class Client {
 public:
  // Reads an empty or out-of-range field of `cfg` as Config's default and sets the
  // default headers "Content-Type": "application/json" and "Request-Type": "service". No
  // input or output happens here.
  // REQUIRES: `cli` outlives the client.
  Client(kv::Client& cli, Config cfg, Options options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return cfg_; }
  const Headers& default_headers() const { return headers_; }

  // The token of `project`: the cached one while now <= ExpiresAt - 5, otherwise the one
  // read now from field `project` of the hash "authToken" (cached, replacing the old one,
  // whatever its expiry). Errors: "redis: nil" when nothing is stored (unchanged, so callers
  // can tell it with kv::IsNil), "token查询错误: <why>", "token解析错误: <why>"; the cache is
  // left as it was on every error. Callers asking for the same project while its read is in
  // flight get that read's outcome.
  Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project);

  // The client's lock, which FindToken also takes (not across the store's read). Nothing in
  // the service uses these.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // ---- Generic operations ----------------------------------------------------------------
  // Each completes `headers` ("x-request-project" defaults to "default"; the default headers
  // are added where absent; "Authorization" is always replaced by the project's token), sends
  // the request within Timeout seconds, and decodes a 2xx answer other than 204 that has a
  // JSON Content-Type into `result`.
  Error Get(const std::string& url, Headers& headers, Target result);
  Exchange GetResp(const std::string& url, Headers& headers, Target result);
  Error Post(const std::string& url, Headers& headers, const Body& data, Target result);
  Exchange PostResp(const std::string& url, Headers& headers, const Body& data, Target result);
  Error Put(const std::string& url, Headers& headers, const Body& data, Target result);
  Exchange PutResp(const std::string& url, Headers& headers, const Body& data, Target result);
  Error Patch(const std::string& url, Headers& headers, const Body& data, Target result);
  Exchange PatchResp(const std::string& url, Headers& headers, const Body& data, Target result);
  Error Delete(const std::string& url, Headers& headers, Target result);
  Exchange DeleteResp(const std::string& url, Headers& headers, Target result);

  // The URL of `service` for an already escaped path and its query parameters.
  std::string URL(Service service, std::string_view escaped_path,
                  const QueryParams& params = {}) const;

  // ---- Resource operations -----------------------------------------------------------------
  // One method per row of operations.inc; see that file for the argument lists.
#define VANDREL_PLATFORM_OPERATION(name, shape, method, service, path) \
  Error name(Headers& headers, VANDREL_PLATFORM_PARAMS_##shape, Target result);
#include "platform/operations.inc"
#undef VANDREL_PLATFORM_OPERATION

  // The four operations with their own request handling.

  // GET flow/flowTask/<id> on the flow service. Status 400 with the error when the token
  // lookup or the exchange fails; the status and no error for 200 to 204; otherwise the
  // status and an error with the trimmed body.
  StatusResult FindFlowTaskById(Headers& headers, std::string_view id, Target result);

  // GET spm/project?query=<JSON> on the project service with the token stored under
  // "baseToken", limited to `timeout` (0: no limit). The caller's headers are sent as they
  // are plus "Authorization". Outcomes: 400 and the encoder's error; 200 and no error, sending
  // nothing, when no "baseToken" is stored; 400 and the lookup's other errors; 500 and the
  // exchange's failure; 200 and no error for status 200; otherwise the status and an error
  // with the trimmed body.
  StatusResult FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout,
                                const Query& query, Target result);

  // GET driver/driver/<driverId>/<serviceId>/config on the driver service; the default
  // headers replace the caller's values of the same names. The raw body for status 200,
  // otherwise "请求状态:<status>,响应:<trimmed body>".
  Result<std::string> DriverConfig(Headers& headers, std::string_view driverId,
                                   std::string_view serviceId);

  // POST /ds/p/<opName> on the data-source service, with no time limit of its own; the
  // response is not decoded. Success for any status below 400; from 400 on, the response
  // and an error with the trimmed body.
  Exchange DataSourceProxy(Headers& headers, std::string_view opName, const Body& data);

 private:
  struct OperationArgs;
  struct Operation;
  enum class Defaults { kFillAbsent, kReplace };

  Error Run(const Operation& op, Headers& headers, const OperationArgs& args, Target result);
  // Steps before sending: the project header, the token, the default headers, Authorization.
  Error Complete(Headers& headers, Defaults defaults);
  // Sends and decodes (into `result` when given), without judging the status.
  Exchange Send(std::string_view method, const std::string& url, const Headers& headers,
                const Body* body, const Target* result, std::chrono::milliseconds timeout);
  Exchange Full(std::string_view method, const std::string& url, Headers& headers, const Body* body,
                Target result);
  static Error Check(const Exchange& exchange);
  int64_t Now() const;

  kv::Client& cli_;
  const Headers headers_;
  const Config cfg_;
  const Options options_;

  // One token read in flight; its waiters hold it until they have its outcome.
  struct Read {
    bool done = false;  // guarded by mu_
    Result<std::shared_ptr<const AuthToken>> outcome = Error("token read in flight");
  };
  Result<std::shared_ptr<const AuthToken>> ReadToken(const std::string& project);

  std::mutex mu_;
  std::condition_variable read_done_;  // a read in flight has its outcome
  std::map<std::string, std::shared_ptr<const AuthToken>> tokens_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<Read>> reads_;              // guarded by mu_
};

// Builds the platform client (see Client's constructor). Never fails, and its clean-up is
// empty: the client opens no connection that outlives a call (each transfer ends within its
// time limit). It has the shape of every start step all the same.
Result<Started<Client>> NewClient(kv::Client& cli, Config cfg, Options options = {});

}  // namespace vandrel::platform
