// Translations from the configuration record to the settings structs the clients take, so that
// the clients never read the configuration themselves.
//
// Thread safety: pure functions (RedisSettingsFrom and BearerTokensFrom read a secret's file).
#pragma once

#include <string>
#include <vector>

#include "common/env.h"
#include "common/error.h"
#include "common/outage.h"
#include "config/config.h"
#include "db/connect_limits.h"
#include "db/ledger_settings.h"
#include "db/writer_db.h"
#include "flow/script_settings.h"
#include "http/auth.h"
#include "http/engine.h"
#include "http/inspect/targets.h"
#include "http/settings.h"
#include "kv/redisdb.h"
#include "log/log.h"
#include "platform/client.h"
#include "worker/job_worker.h"
#include "worker/zeebe_settings.h"

namespace vandrel::app {

// The database time limits of the Database section: ConnectTimeout and StatementTimeout in
// seconds, zero or less meaning the defaults (10 s and 30 s), more than a day taken as a day;
// and its TLS section (TlsSettingsFrom), a Mode that is not one of the five taken as
// verify-full, so that no connection goes out with less than asked (the start refuses such a
// Mode before any connection: TlsSettingsFrom's error).
db::ConnectLimits ConnectLimitsFrom(const config::Database& database);

// The Database.TLS section: Mode (ParseTlsMode: the five names in any letter case, empty
// meaning disable), CAFile, CertFile and KeyFile as written. Fails with ParseTlsMode's text.
Result<db::TlsSettings> TlsSettingsFrom(const config::DatabaseTLS& section);

// The bounds of the table write's connection cache: MaxOpenConns (64), IdleTimeout (300 s),
// MaxLifetime (3600 s), WaitTimeout (10 s), BatchRows (32, at most 1000; 1 writes each job in a
// transaction of its own), and the time limits above for each connection;
// `per_source` is the cap of one data source, the number of jobs that can write at once.
db::PoolLimits PoolLimitsFrom(const config::Database& database, int per_source);

// The Retry section: BackoffMs (1000) and BackoffMaxMs (60000), zero or less meaning the
// defaults and the largest never below the first; TransientBudgetMs as written, zero or less
// turning the back-off off (every failure costs a retry).
RetrySettings RetrySettingsFrom(const config::Retry& section);
// The Ledger section: Enable (off), Table ("vandrel_job_ledger" when empty) and
// RetentionHours (168 when zero or less).
db::LedgerSettings LedgerSettingsFrom(const config::Ledger& section);

// The Worker section: Concurrency handler threads (4, at most 64), MaxJobsActive held jobs
// (32, at most 1000), PollThreshold (10), zero or less meaning the defaults; a threshold not
// below the capacity is taken as the capacity less one; StreamEnabled turns job push on. The
// job type and instruments are left to the caller.
worker::JobWorkerOptions ConcurrencyFrom(const config::Worker& section);

// The script limits, service settings beyond the configuration record read from the
// environment: VANDREL_SCRIPT_TIMEOUT_MS (a whole number from 0 to 86400000),
// VANDREL_SCRIPT_MEMORY_MB (0 to 4095) and VANDREL_SCRIPT_MODULE_ROOT. What is not set (or
// empty) keeps its default. Errors name the variable and its value:
// "<NAME>: not a whole number from 0 to <max>: "<value>"".
Result<flow::ScriptSettings> ScriptSettingsFrom(const EnvLookup& env);

// The Log section; the hook keys are accepted and have no effect, so they are not carried.
log::Settings LogSettingsFrom(const config::Log& section);

// The Zeebe section, before the Zeebe client's environment variables are applied.
worker::ZeebeGateway ZeebeGatewayFrom(const config::Zeebe& section);
// The tenants the job worker asks for (Zeebe.TenantIds), checked as the gateway checks them
// (worker::CheckTenantIds); an empty list names none.
Result<std::vector<std::string>> TenantIdsFrom(const config::Zeebe& section);

// The Redis section as written, the password read from PasswordFile when that is set (see
// common/secret_file.h: both set, or a file that cannot be read or is empty, is an error
// naming the file); the client applies its own defaults.
Result<kv::RedisSettings> RedisSettingsFrom(const config::Redis& section);

// The API section as written; the client applies its own defaults.
platform::Config PlatformConfigFrom(const config::API& section);

// The HTTP, CORS and GZIP sections as written; the server and middleware apply their own
// defaults.
http::ServerSettings ServerSettingsFrom(const config::HTTP& section);

// The bearer tokens of HTTP.AuthTokenFile, read now (http/auth.h: one a line, blanks around
// it dropped, "#" lines and empty ones skipped); null when the setting is empty. Fails naming
// the setting and the file, never a token: a file that cannot be read (common/secret_file.h),
// a line that is not a token, a file without any token.
Result<std::shared_ptr<const http::BearerTokens>> BearerTokensFrom(const config::HTTP& section);
// Fails when HTTP.ClientCAFile is set without both HTTP.CertFile and HTTP.KeyFile: client
// certificates need HTTPS.
Error CheckClientCertificates(const config::HTTP& section);
// What the inspection endpoints and the preview's catalog check may reach:
// HTTP.AllowedDatabaseHosts and HTTP.AllowedSqliteDirs as written (http/inspect/targets.h).
http::TargetRules TargetRulesFrom(const config::HTTP& section);
http::CorsSettings CorsSettingsFrom(const config::CORS& section);
http::GzipSettings GzipSettingsFrom(const config::GZIP& section);

// The engine's settings: run mode, Swagger, and the HTTP, CORS and GZIP sections; requests are
// counted in `metrics` (null: not counted).
http::EngineSettings EngineSettingsFrom(const config::Config& config, http::HTTPMetrics* metrics);

}  // namespace vandrel::app
