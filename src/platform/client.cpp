/*
 * Gives every request to the platform's services the headers and token it needs, sends it and
 * judges the answer. A generic operation goes through Full, where Complete fills in the caller's
 * headers and Send encodes the body, performs the exchange and decodes the answer; the forms
 * without Resp then pass the result to Check. Complete gets its token from FindToken, which shares
 * the cache and the reads in flight between threads under one mutex. Configuration, options and
 * default headers are fixed at construction, so they are read without that mutex.
 */
#include "platform/client.h"

#include <fmt/format.h>

#include <chrono>

namespace vandrel::platform {
namespace {

constexpr std::string_view kProjectHeader = "x-request-project";
constexpr std::string_view kTokenHash = "authToken";

// Zero must not survive here: the HTTP layer takes a time limit or body cap of 0 as no limit, so a
// timeout of 0 becomes 60 instead. The host is left alone because URL gives an empty one its own
// meaning.
Config WithDefaults(Config cfg) {
  const Config defaults;
  if (cfg.schema.empty()) cfg.schema = defaults.schema;
  if (cfg.timeout <= 0) cfg.timeout = defaults.timeout;
  if (cfg.max_response_size <= 0) cfg.max_response_size = defaults.max_response_size;
  return cfg;
}

}  // namespace

std::string DefaultServiceHost(Service service) {
  switch (service) {
    case Service::kCore:
      return "core:9000";
    case Service::kFlow:
      return "flow:9000";
    case Service::kEvent:
      return "event:9000";
    case Service::kWarning:
      return "warning:9000";
    case Service::kExt:
      return "ext:9000";
    case Service::kDriver:
      return "driver:9000";
    case Service::kGateway:
      return "gateway:9000";
    case Service::kDataSource:
      return "ds:9000";
    case Service::kProject:
      return "spm:9000";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; the switch
  // has no default label.
  return "core:9000";
}

Client::Client(kv::Client& cli, Config cfg, Options options)
    : cli_(cli),
      headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
      cfg_(WithDefaults(std::move(cfg))),
      options_(std::move(options)) {}

Result<Started<Client>> NewClient(kv::Client& cli, Config cfg, Options options) {
  return Started<Client>{std::make_unique<Client>(cli, std::move(cfg), std::move(options)), {}};
}

// Yields whole seconds, the unit of ExpiresAt. FindToken calls this while holding mu_, so a clock
// supplied in the options must not call back into FindToken or Lock: the mutex is not recursive.
int64_t Client::Now() const {
  if (options_.now) return options_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::shared_ptr<const AuthToken>> Client::FindToken(const std::string& project) {
  std::shared_ptr<Read> read;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // With ExpiresAt 1000, a call at 995 still gets the cached token (995 + 5 <= 1000), while one
    // at 996 goes on to a read.
    const auto cached = tokens_.find(project);
    // Used until 5 seconds before it expires (written so that no value can overflow).
    if (cached != tokens_.end() && Now() + 5 <= cached->second->ExpiresAt) return cached->second;
    if (auto in_flight = reads_.find(project); in_flight != reads_.end()) {
      // Another thread reads this project's token now: its outcome is ours too. The wait is
      // bounded by that read's own time limits.
      read = in_flight->second;
      // The predicate is needed because read_done_ is shared by all projects: a wake-up may
      // announce another project's read. The shared_ptr copy keeps this Read alive after the
      // reader has erased it from reads_.
      read_done_.wait(lock, [&] { return read->done; });
      return read->outcome;
    }
    // Registered under the same lock that found neither a usable token nor a read, so two threads
    // cannot both become the reader for one project.
    read = std::make_shared<Read>();
    reads_.emplace(project, read);
  }
  // The store is read without the lock: a stalled Redis must cost each caller its own time
  // limit, not queue the jobs of other projects behind the one read in flight.
  Result<std::shared_ptr<const AuthToken>> outcome = ReadToken(project);
  // The cache, the outcome and the removal from reads_ change in one locked step. A later caller
  // therefore finds either the read in flight or its result, and a waiter that sees done also sees
  // the outcome. After a failure nothing is cached, so the next caller starts a new read.
  std::lock_guard<std::mutex> lock(mu_);
  if (outcome.ok()) tokens_[project] = *outcome;
  read->outcome = outcome;
  read->done = true;
  reads_.erase(project);
  read_done_.notify_all();
  return outcome;
}

// Runs without mu_, so it must touch neither tokens_ nor reads_; FindToken publishes what it
// returns.
Result<std::shared_ptr<const AuthToken>> Client::ReadToken(const std::string& project) {
  Result<std::string> stored = cli_.HGet(Context(), kTokenHash, project);
  if (!stored.ok()) {
    if (kv::IsNil(stored.error())) return stored.error();
    return stored.error().Prefixed("token查询错误: ");
  }
  AuthToken token;
  if (Error err = json::UnmarshalRecord(*stored, token)) {
    return Error(fmt::format("token解析错误: {}", err.message()));
  }
  // A token that has already expired is still used; the next call reads the store again.
  return std::make_shared<const AuthToken>(std::move(token));
}

std::string Client::URL(Service service, std::string_view escaped_path,
                        const QueryParams& params) const {
  // A configured host serves all services alike and hides service_hosts. With no host and no
  // override, kDataSource resolves to "ds:9000".
  std::string host = cfg_.host;
  if (host.empty()) {
    const auto it = options_.service_hosts.find(service);
    host = it != options_.service_hosts.end() ? it->second : DefaultServiceHost(service);
  }
  return BuildURL(cfg_.schema, host, escaped_path, params);
}

Error Client::Complete(Headers& headers, Defaults defaults) {
  auto project = headers.find(std::string(kProjectHeader));
  if (project == headers.end()) project = headers.emplace(kProjectHeader, "default").first;
  // The header's value is also the key of the token lookup, so the project named in the request
  // and the token sent belong together. On failure the caller's set may already have gained the
  // project header, but none of the defaults.
  Result<std::shared_ptr<const AuthToken>> token = FindToken(project->second);
  if (!token.ok()) return token.error();
  for (const auto& [name, value] : headers_) {
    // If the caller set "Content-Type" to "text/plain", kReplace turns it into "application/json"
    // and kFillAbsent keeps it.
    if (defaults == Defaults::kReplace) {
      headers[name] = value;
    } else {
      headers.emplace(name, value);  // a value the caller gave wins
    }
  }
  // Assigned after the loop and with operator[], so a value supplied by the caller never survives.
  // TokenType "Bearer" and AccessToken "abc" give "Bearer abc".
  headers["Authorization"] = (*token)->TokenType + " " + (*token)->AccessToken;
  return {};
}

Exchange Client::Send(std::string_view method, const std::string& url, const Headers& headers,
                      const Body* body, const Target* result, std::chrono::milliseconds timeout) {
  HTTPRequest request;
  request.method = std::string(method);
  request.url = url;
  request.headers.assign(headers.begin(), headers.end());
  request.timeout = timeout;
  request.max_body = cfg_.max_response_size;
  if (body != nullptr) {
    const auto content_type = headers.find("Content-Type");
    Result<std::optional<std::string>> payload =
        body->Encode(content_type != headers.end() ? content_type->second : std::string());
    // An encoding failure ends here, before Perform, so nothing is sent and no request is counted.
    if (!payload.ok()) return Exchange{std::nullopt, payload.error()};
    request.body = std::move(payload).value();
  }
  Result<Response> response = Perform(request, options_.metrics);
  if (!response.ok()) return Exchange{std::nullopt, response.error()};

  Exchange out{std::move(response).value(), Error()};
  const int status = out.response->status;
  // Otherwise `result` is left untouched and the caller sees only the raw response. A decoding
  // failure is stored beside the response, not instead of it, so the status stays available.
  if (result != nullptr && status >= 200 && status <= 299 && status != 204 &&
      IsJSONType(out.response->Header("Content-Type"))) {
    out.error = result->Decode(out.response->body);
  }
  return out;
}

Exchange Client::Full(std::string_view method, const std::string& url, Headers& headers,
                      const Body* body, Target result) {
  if (Error err = Complete(headers, Defaults::kFillAbsent)) return Exchange{std::nullopt, err};
  return Send(method, url, headers, body, &result, std::chrono::seconds(cfg_.timeout));
}

Error Client::Check(const Exchange& exchange) {
  // Must come first: an exchange that failed before an answer arrived has no response to
  // dereference. Send and Full leave the error empty only when a response is present.
  if (exchange.error) return exchange.error;
  const int status = exchange.response->status;
  if (status >= 200 && status <= 204) return {};
  // A gateway in front of the platform answering that the service behind it is down or slow.
  if (status == 502 || status == 503 || status == 504) {
    return Error::Transient(exchange.response->TrimmedBody());
  }
  return Error(exchange.response->TrimmedBody());
}

// The null body makes Send skip encoding altogether, which differs from passing a Body that
// encodes to nothing.
Error Client::Get(const std::string& url, Headers& headers, Target result) {
  return Check(Full("GET", url, headers, nullptr, result));
}
Exchange Client::GetResp(const std::string& url, Headers& headers, Target result) {
  return Full("GET", url, headers, nullptr, result);
}
Error Client::Post(const std::string& url, Headers& headers, const Body& data, Target result) {
  return Check(Full("POST", url, headers, &data, result));
}
Exchange Client::PostResp(const std::string& url, Headers& headers, const Body& data,
                          Target result) {
  return Full("POST", url, headers, &data, result);
}
Error Client::Put(const std::string& url, Headers& headers, const Body& data, Target result) {
  return Check(Full("PUT", url, headers, &data, result));
}
Exchange Client::PutResp(const std::string& url, Headers& headers, const Body& data,
                         Target result) {
  return Full("PUT", url, headers, &data, result);
}
Error Client::Patch(const std::string& url, Headers& headers, const Body& data, Target result) {
  return Check(Full("PATCH", url, headers, &data, result));
}
Exchange Client::PatchResp(const std::string& url, Headers& headers, const Body& data,
                           Target result) {
  return Full("PATCH", url, headers, &data, result);
}
// As with Get there is no payload, and the HTTP layer adds an empty one only for POST, PUT and
// PATCH.
Error Client::Delete(const std::string& url, Headers& headers, Target result) {
  return Check(Full("DELETE", url, headers, nullptr, result));
}
Exchange Client::DeleteResp(const std::string& url, Headers& headers, Target result) {
  return Full("DELETE", url, headers, nullptr, result);
}

}  // namespace vandrel::platform
