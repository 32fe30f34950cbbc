/*
 * Converts the sections of the configuration, and a few environment variables, into the settings
 * structs that the subsystems take. Most functions start from a default-constructed struct and
 * overwrite a field only when the configured value is usable, so the defaults stay with the target
 * type. Numbers that are too large are mostly lowered to a cap, while input that cannot be
 * interpreted comes back as an error for the start sequence to stop on. The functions share no
 * state and can be called in any order.
 */
#include "app/settings.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/secret_file.h"

namespace vandrel::app {
namespace {

// Longer limits are taken as a day: the client libraries count some limits in milliseconds in
// 32 bits, and a longer wait is no limit at all.
constexpr int kMaxLimitSeconds = 24 * 60 * 60;
// A larger BatchRows is lowered to this, not refused.
constexpr int kMaxBatchRows = 1000;

// Bounds only from above: 100000 becomes 86400, but a negative number passes through, so callers
// test for a positive value first.
std::chrono::seconds Capped(int seconds) {
  return std::chrono::seconds(seconds > kMaxLimitSeconds ? kMaxLimitSeconds : seconds);
}

// `seconds` (capped at a day) when positive, otherwise the default.
template <class Duration>
std::chrono::milliseconds SecondsOr(int seconds, Duration fallback) {
  if (seconds <= 0) return std::chrono::duration_cast<std::chrono::milliseconds>(fallback);
  return Capped(seconds);
}

}  // namespace

// Fields at zero or less keep the struct's default, except the transient budget.
RetrySettings RetrySettingsFrom(const config::Retry& section) {
  using std::chrono::milliseconds;
  RetrySettings s;
  if (section.BackoffMs > 0) s.back_off = milliseconds(section.BackoffMs);
  if (section.BackoffMaxMs > 0) s.back_off_max = milliseconds(section.BackoffMaxMs);
  // Must follow both overrides, because either one can put the maximum below the base: BackoffMs
  // 5000 with BackoffMaxMs 1000 ends with both at 5000.
  s.back_off_max = std::max(s.back_off_max, s.back_off);
  // Zero is a real value here and does not select a default; a negative number becomes zero.
  s.transient_budget = milliseconds(std::max(section.TransientBudgetMs, 0));
  return s;
}

// Only the mode can fail; the file paths are copied without being opened.
Result<db::TlsSettings> TlsSettingsFrom(const config::DatabaseTLS& section) {
  auto mode = db::ParseTlsMode(section.Mode);
  if (!mode.ok()) return mode.error();
  db::TlsSettings s;
  s.mode = *mode;
  s.ca_file = section.CAFile;
  s.cert_file = section.CertFile;
  s.key_file = section.KeyFile;
  return s;
}

// Used for the write pools and also for the inspection and preview connections, so a change here
// reaches all three.
db::ConnectLimits ConnectLimitsFrom(const config::Database& database) {
  db::ConnectLimits limits;
  if (database.ConnectTimeout > 0) limits.connect_timeout = Capped(database.ConnectTimeout);
  if (database.StatementTimeout > 0) limits.statement_timeout = Capped(database.StatementTimeout);
  if (auto tls = TlsSettingsFrom(database.TLS); tls.ok()) {
    limits.tls = std::move(*tls);
  } else {
    // This function has no way to report an error, so a mode that does not parse becomes full
    // verification with the configured files, not a weaker mode. BuildInjector checks the same
    // section first and stops the start on such a mode.
    limits.tls = {db::TlsMode::kVerifyFull, database.TLS.CAFile, database.TLS.CertFile,
                  database.TLS.KeyFile};
  }
  return limits;
}

// The durations pass the field's own initial value as the fallback, so zero leaves it unchanged.
db::PoolLimits PoolLimitsFrom(const config::Database& database, int per_source) {
  db::PoolLimits limits;
  if (database.MaxOpenConns > 0) limits.max_open = database.MaxOpenConns;
  if (per_source > 0) limits.max_per_source = per_source;
  limits.idle_timeout = SecondsOr(database.IdleTimeout, limits.idle_timeout);
  limits.max_lifetime = SecondsOr(database.MaxLifetime, limits.max_lifetime);
  limits.wait_timeout = SecondsOr(database.WaitTimeout, limits.wait_timeout);
  if (database.BatchRows > 0) limits.batch_rows = std::min(database.BatchRows, kMaxBatchRows);
  limits.connect = ConnectLimitsFrom(database);
  return limits;
}

// Reads through `env` and not the process environment directly, so the caller decides where the
// values come from. The first malformed number ends the call with an error naming the variable.
Result<flow::ScriptSettings> ScriptSettingsFrom(const EnvLookup& env) {
  flow::ScriptSettings settings;
  // Leaves `out` untouched when the variable is unset or empty, which is why callers load it with
  // the default beforehand.
  const auto number = [&env](const char* name, uint64_t max, uint64_t& out) -> Error {
    const std::optional<std::string> value = env(name);
    if (!value || value->empty()) return {};
    const char* text = value->c_str();
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // The end check refuses trailing text such as "10ms" and text without digits. The minus sign
    // needs its own test because strtoull accepts "-1" and wraps it to a huge unsigned number.
    if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) {
      return Error(std::string(name) + ": not a whole number from 0 to " + std::to_string(max) +
                   ": \"" + text + "\"");
    }
    out = v;
    return {};
  };
  uint64_t timeout_ms = static_cast<uint64_t>(settings.timeout.count());
  // Shifting by 20 bits converts bytes to MiB, and the shift below converts back: 67108864 bytes
  // is 64. Any part of the default smaller than 1 MiB is dropped on the way.
  uint64_t memory_mb = settings.memory_limit_bytes >> 20;
  if (Error err = number("VANDREL_SCRIPT_TIMEOUT_MS", 86400000, timeout_ms)) return err;
  // 4095 MiB is 4293918720 bytes, the largest whole number of MiB that still fits in 32 bits.
  if (Error err = number("VANDREL_SCRIPT_MEMORY_MB", 4095, memory_mb)) return err;
  settings.timeout = std::chrono::milliseconds(timeout_ms);
  settings.memory_limit_bytes = static_cast<size_t>(memory_mb) << 20;
  // Unlike the two numbers, a variable that is set but empty still replaces the default.
  if (std::optional<std::string> root = env("VANDREL_SCRIPT_MODULE_ROOT")) {
    settings.module_root = *root;
  }
  return settings;
}

db::LedgerSettings LedgerSettingsFrom(const config::Ledger& section) {
  db::LedgerSettings s;
  s.enable = section.Enable;
  if (!section.Table.empty()) s.table = section.Table;
  if (section.RetentionHours > 0) s.retention_hours = section.RetentionHours;
  return s;
}

// Oversized handler and capacity values are lowered to the caps; zero or less keeps the defaults.
worker::JobWorkerOptions ConcurrencyFrom(const config::Worker& section) {
  constexpr int kMaxHandlers = 64;
  constexpr int kMaxHeld = 1000;
  worker::JobWorkerOptions options;
  if (section.Concurrency > 0) options.handlers = std::min(section.Concurrency, kMaxHandlers);
  if (section.MaxJobsActive > 0) options.capacity = std::min(section.MaxJobsActive, kMaxHeld);
  if (section.PollThreshold > 0) options.poll_threshold = section.PollThreshold;
  // Runs last because it needs the final capacity, and it bounds the default threshold too.
  // MaxJobsActive 10 with PollThreshold 20 gives 9; a capacity of 1 gives 0.
  options.poll_threshold = std::min(options.poll_threshold, options.capacity - 1);
  options.stream = section.StreamEnabled;
  return options;
}

// Values pass through as configured, zero and empty included; no default is applied here.
log::Settings LogSettingsFrom(const config::Log& section) {
  log::Settings s;
  s.level = section.Level;
  s.format = section.Format;
  s.output = section.Output;
  s.output_file = section.OutputFile;
  s.max_age_minutes = section.MaxAge;
  s.rotation_minutes = section.RotationTime;
  s.rotation_size = section.RotationSize;
  s.rotation_count = section.RotationCount;
  return s;
}

worker::ZeebeGateway ZeebeGatewayFrom(const config::Zeebe& section) {
  return {section.GatewayAddress, section.UsePlaintextConnection};
}

// The check runs before the copy, so a caller that gets a list knows it was accepted.
Result<std::vector<std::string>> TenantIdsFrom(const config::Zeebe& section) {
  if (Error err = worker::CheckTenantIds(section.TenantIds)) return err;
  return section.TenantIds;
}

// The password is resolved first, and its error is returned before any field is filled. Type and
// addresses are passed on unchecked.
Result<kv::RedisSettings> RedisSettingsFrom(const config::Redis& section) {
  auto password = SecretFromValueOrFile("Redis.Password", section.Password, "Redis.PasswordFile",
                                        section.PasswordFile);
  if (!password.ok()) return password.error();
  kv::RedisSettings s;
  s.type = section.Type;
  s.addrs = section.Addrs;
  s.password = std::move(*password);
  if (section.PoolSize > 0) s.pool_size = section.PoolSize;
  return s;
}

platform::Config PlatformConfigFrom(const config::API& section) {
  platform::Config s;
  s.host = section.Host;
  if (!section.Schema.empty()) s.schema = section.Schema;
  if (section.Timeout > 0) s.timeout = section.Timeout;
  if (section.MaxResponseSize > 0) s.max_response_size = section.MaxResponseSize;
  return s;
}

// The body limit has to be settled before the total, which is derived from it. Shutdown timeout
// and logger length are copied even when zero.
http::ServerSettings ServerSettingsFrom(const config::HTTP& section) {
  http::ServerSettings s;
  s.host = section.Host;
  s.port = section.Port;
  s.cert_file = section.CertFile;
  s.key_file = section.KeyFile;
  s.client_ca_file = section.ClientCAFile;
  s.shutdown_timeout = section.ShutdownTimeout;
  s.max_logger_length = section.MaxLoggerLength;
  if (section.MaxContentLength > 0) s.max_content_length = section.MaxContentLength;
  if (section.RequestTimeout > 0) s.request_timeout = section.RequestTimeout;
  if (section.MaxConnections > 0) s.max_connections = section.MaxConnections;
  // Unless given, the total follows the body limit.
  s.max_total_content_length = section.MaxTotalContentLength > 0
                                   ? section.MaxTotalContentLength
                                   : http::kTotalContentLengths * s.max_content_length;
  // Raises a configured total that is smaller than one permitted body: a body limit of 8 MiB with
  // a total of 2 MiB gives a total of 8 MiB.
  s.max_total_content_length = std::max(s.max_total_content_length, s.max_content_length);
  return s;
}

// Without a token file the result is a success holding a null pointer, so callers must tell that
// apart from an error.
Result<std::shared_ptr<const http::BearerTokens>> BearerTokensFrom(const config::HTTP& section) {
  constexpr std::string_view kSetting = "HTTP.AuthTokenFile";
  if (section.AuthTokenFile.empty()) return std::shared_ptr<const http::BearerTokens>();
  auto text = ReadSecretFile(kSetting, section.AuthTokenFile);
  if (!text.ok()) return text.error();
  auto tokens =
      http::BearerTokens::Parse(*text, std::string(kSetting) + ": " + section.AuthTokenFile);
  // Placed before the check of `tokens` so that the file's text is wiped from memory whether or
  // not parsing succeeded. It must stay after Parse, which reads that text.
  OPENSSL_cleanse(text->data(), text->size());  // only the tokens' digests are kept
  if (!tokens.ok()) return tokens.error();
  return std::make_shared<const http::BearerTokens>(std::move(*tokens));
}

// Looks only at which settings are filled in and opens no file. A client CA with a certificate but
// no key is refused; without a client CA everything passes.
Error CheckClientCertificates(const config::HTTP& section) {
  if (section.ClientCAFile.empty() || (!section.CertFile.empty() && !section.KeyFile.empty())) {
    return {};
  }
  return Error(
      "HTTP.ClientCAFile is set but HTTP.CertFile and HTTP.KeyFile are not both set: client "
      "certificates need HTTPS");
}

http::TargetRules TargetRulesFrom(const config::HTTP& section) {
  return {section.AllowedDatabaseHosts, section.AllowedSqliteDirs};
}

http::CorsSettings CorsSettingsFrom(const config::CORS& section) {
  http::CorsSettings s;
  s.enable = section.Enable;
  s.allow_origins = section.AllowOrigins;
  s.allow_methods = section.AllowMethods;
  s.allow_headers = section.AllowHeaders;
  s.allow_credentials = section.AllowCredentials;
  s.max_age = section.MaxAge;
  return s;
}

http::GzipSettings GzipSettingsFrom(const config::GZIP& section) {
  http::GzipSettings s;
  s.enable = section.Enable;
  s.excluded_extensions = section.ExcludedExtentions;
  s.excluded_paths = section.ExcludedPaths;
  return s;
}

// Leaves `tokens` unset: BuildInjector adds them before it creates the engine. `metrics` is
// borrowed, not owned, and is null when observability is off.
http::EngineSettings EngineSettingsFrom(const config::Config& config, http::HTTPMetrics* metrics) {
  http::EngineSettings s;
  s.run_mode = config.RunMode;
  s.swagger = config.Swagger;
  s.server = ServerSettingsFrom(config.HTTP);
  s.cors = CorsSettingsFrom(config.CORS);
  s.gzip = GzipSettingsFrom(config.GZIP);
  s.metrics = metrics;
  return s;
}

}  // namespace vandrel::app
