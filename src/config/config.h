// The service configuration: one file (JSON, YAML or TOML) read once at start into the
// process-wide record C, then read without locking by every subsystem.
//
// Every record lists its fields in declaration order through Visit(v), which calls
// v("FieldName", field) for each field; the loader, the environment overrides and the
// printer all walk the records this way, so a field is added in one place.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/tree.h"

namespace vandrel::config {

struct Log {
  int Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int MaxAge = 0;        // minutes
  int RotationTime = 0;  // minutes
  int64_t RotationSize = 0;
  uint64_t RotationCount = 0;
  // Hook settings are accepted and have no effect.
  bool EnableHook = false;
  std::vector<std::string> HookLevels;
  std::string Hook;
  int HookMaxThread = 0;
  int HookMaxBuffer = 0;

  template <class V>
  void Visit(V&& v) {
    v("Level", Level);
    v("Format", Format);
    v("Output", Output);
    v("OutputFile", OutputFile);
    v("MaxAge", MaxAge);
    v("RotationTime", RotationTime);
    v("RotationSize", RotationSize);
    v("RotationCount", RotationCount);
    v("EnableHook", EnableHook);
    v("HookLevels", HookLevels);
    v("Hook", Hook);
    v("HookMaxThread", HookMaxThread);
    v("HookMaxBuffer", HookMaxBuffer);
  }
};

struct Zeebe {
  std::string GatewayAddress;  // "host:port"
  bool UsePlaintextConnection = false;
  // The tenants whose jobs the worker asks for (Zeebe 8.3 and later); empty: none named, the
  // gateway hands out the default tenant's jobs.
  std::vector<std::string> TenantIds = {};

  template <class V>
  void Visit(V&& v) {
    v("GatewayAddress", GatewayAddress);
    v("UsePlaintextConnection", UsePlaintextConnection);
    v("TenantIds", TenantIds);
  }
};

struct Redis {
  std::string Type;  // "cluster" in any letter case selects the cluster client
  std::vector<std::string> Addrs;
  std::string Password;
  // A file holding the password instead (a mounted secret); not together with Password.
  std::string PasswordFile;
  int PoolSize = 0;

  template <class V>
  void Visit(V&& v) {
    v("Type", Type);
    v("Addrs", Addrs);
    v("Password", Password);
    v("PasswordFile", PasswordFile);
    v("PoolSize", PoolSize);
  }
};

// The platform client's settings. Defaults ("http", 60 s) are applied when the client is
// built, so the printed configuration shows the values as written.
struct API {
  std::string Schema;
  std::string Host;             // "host:port"
  int Timeout = 0;              // seconds
  int64_t MaxResponseSize = 0;  // bytes of one answer's body (0: 16 MiB)

  template <class V>
  void Visit(V&& v) {
    v("Schema", Schema);
    v("Host", Host);
    v("Timeout", Timeout);
    v("MaxResponseSize", MaxResponseSize);
  }
};

struct HTTP {
  std::string Host;
  int Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int ShutdownTimeout = 0;  // seconds
  int64_t MaxContentLength = 0;
  int MaxLoggerLength = 0;
  // Bounds against slow or numerous clients; zero or less: the default.
  int RequestTimeout = 0;  // seconds for a whole request, body included (60)
  int MaxConnections = 0;  // open connections (1024)
  int64_t MaxTotalContentLength =
      0;  // request body bytes held by all requests (8 x MaxContentLength)
  // Who may call the API and what it may reach; empty: anyone, anything (as before these
  // settings existed). AuthTokenFile: a file of accepted bearer tokens, one a line, asked of
  // every request under /vandrel/. ClientCAFile: with HTTPS, the authorities whose client
  // certificates the server asks for. AllowedDatabaseHosts: the hosts (names, addresses,
  // ranges, each with an optional port) the inspection endpoints and the preview's catalog
  // check may connect to. AllowedSqliteDirs: the folders whose SQLite files they may open.
  std::string AuthTokenFile;
  std::string ClientCAFile;
  std::vector<std::string> AllowedDatabaseHosts;
  std::vector<std::string> AllowedSqliteDirs;

  template <class V>
  void Visit(V&& v) {
    v("Host", Host);
    v("Port", Port);
    v("CertFile", CertFile);
    v("KeyFile", KeyFile);
    v("ClientCAFile", ClientCAFile);
    v("AuthTokenFile", AuthTokenFile);
    v("ShutdownTimeout", ShutdownTimeout);
    v("MaxContentLength", MaxContentLength);
    v("MaxLoggerLength", MaxLoggerLength);
    v("RequestTimeout", RequestTimeout);
    v("MaxConnections", MaxConnections);
    v("MaxTotalContentLength", MaxTotalContentLength);
    v("AllowedDatabaseHosts", AllowedDatabaseHosts);
    v("AllowedSqliteDirs", AllowedSqliteDirs);
  }
};

struct CORS {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int MaxAge = 0;  // seconds

  template <class V>
  void Visit(V&& v) {
    v("Enable", Enable);
    v("AllowOrigins", AllowOrigins);
    v("AllowMethods", AllowMethods);
    v("AllowHeaders", AllowHeaders);
    v("AllowCredentials", AllowCredentials);
    v("MaxAge", MaxAge);
  }
};

struct GZIP {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;  // the key is spelled this way
  std::vector<std::string> ExcludedPaths;

  template <class V>
  void Visit(V&& v) {
    v("Enable", Enable);
    v("ExcludedExtentions", ExcludedExtentions);
    v("ExcludedPaths", ExcludedPaths);
  }
};

// The service's own metrics (GET /metrics) and health answer (GET /healthz). Off by default:
// both paths are then unknown to the router and nothing is measured.
struct Observability {
  bool Enable = false;

  template <class V>
  void Visit(V&& v) {
    v("Enable", Enable);
  }
};

// TLS of every database connection (the table write's and the inspection endpoints'): Mode
// one of disable (the default, also when empty), prefer, require, verify-ca, verify-full, in
// any letter case; CAFile the certificate authorities a verify mode trusts (empty: the system's
// trust store); CertFile and KeyFile a client certificate and its key. Paths, never contents:
// the printout shows the paths.
struct DatabaseTLS {
  std::string Mode;
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;

  template <class V>
  void Visit(V&& v) {
    v("Mode", Mode);
    v("CAFile", CAFile);
    v("CertFile", CertFile);
    v("KeyFile", KeyFile);
  }
};

// Time limits and caps of the database connections: the table write's pools and the
// inspection endpoints' short-lived connections. Zero or less: the default in brackets. The
// defaults are applied when the clients are built, so the printed configuration shows the
// values as written.
struct Database {
  int ConnectTimeout = 0;    // seconds to open a connection (10)
  int StatementTimeout = 0;  // seconds for one statement or catalog query (30)
  int MaxOpenConns = 0;      // write connections over all data sources (64)
  int IdleTimeout = 0;       // seconds an unused write connection is kept (300)
  int MaxLifetime = 0;       // seconds after which a write connection is replaced (3600)
  int WaitTimeout = 0;       // seconds a write waits for a connection at the cap (10)
  int BatchRows = 0;         // most rows of jobs sharing one transaction (32, at most 1000)
  DatabaseTLS TLS;

  template <class V>
  void Visit(V&& v) {
    v("ConnectTimeout", ConnectTimeout);
    v("StatementTimeout", StatementTimeout);
    v("MaxOpenConns", MaxOpenConns);
    v("IdleTimeout", IdleTimeout);
    v("MaxLifetime", MaxLifetime);
    v("WaitTimeout", WaitTimeout);
    v("BatchRows", BatchRows);
    v("TLS", TLS);
  }
};

// How failures of a peer (a data source that cannot be reached, restarts or deadlocks; Redis
// or the platform unreachable) are retried: failed with the retries unchanged and a back-off
// that doubles from BackoffMs to BackoffMaxMs per peer, while the peer has been failing for
// less than TransientBudgetMs. TransientBudgetMs 0: every failure costs a retry.
struct Retry {
  int BackoffMs = 0;               // first back-off (1000)
  int BackoffMaxMs = 0;            // largest back-off (60000)
  int TransientBudgetMs = 900000;  // outage length after which failures cost retries again

  template <class V>
  void Visit(V&& v) {
    v("BackoffMs", BackoffMs);
    v("BackoffMaxMs", BackoffMaxMs);
    v("TransientBudgetMs", TransientBudgetMs);
  }
};

// The job ledger of the table write: with Enable, each job's row is written once even when the
// gateway hands the job out again; its key is recorded in the table Table of the same data
// source and kept for RetentionHours.
struct Ledger {
  bool Enable = false;
  std::string Table = "vandrel_job_ledger";  // may be schema-qualified ("schema.table")
  int RetentionHours = 168;                  // zero or less: 168

  template <class V>
  void Visit(V&& v) {
    v("Enable", Enable);
    v("Table", Table);
    v("RetentionHours", RetentionHours);
  }
};

// How many jobs the job worker runs at once (Concurrency handler threads) and holds
// (MaxJobsActive: activated and not yet reported), and the held count at or below which it asks
// the gateway for more (PollThreshold). Zero or less: the default in brackets. StreamEnabled
// also opens a job stream (job push) beside the long poll.
struct Worker {
  int Concurrency = 0;    // handler threads (4; at most 64)
  int MaxJobsActive = 0;  // jobs held at once (32; at most 1000)
  int PollThreshold = 0;  // (10; below MaxJobsActive)
  bool StreamEnabled = false;

  template <class V>
  void Visit(V&& v) {
    v("Concurrency", Concurrency);
    v("MaxJobsActive", MaxJobsActive);
    v("PollThreshold", PollThreshold);
    v("StreamEnabled", StreamEnabled);
  }
};

struct Config {
  std::string RunMode;  // "debug" (also when empty), "release" or "test"
  bool PrintConfig = false;
  std::string FlowTypeName;
  config::Log Log;
  config::Zeebe Zeebe;
  config::Redis Redis;
  config::API API;
  bool Swagger = false;
  config::HTTP HTTP;
  config::CORS CORS;
  config::GZIP GZIP;
  config::Observability Observability;
  config::Database Database;
  config::Retry Retry;
  config::Ledger Ledger;
  config::Worker Worker;

  template <class V>
  void Visit(V&& v) {
    v("RunMode", RunMode);
    v("PrintConfig", PrintConfig);
    v("FlowTypeName", FlowTypeName);
    v("Log", Log);
    v("Zeebe", Zeebe);
    v("Redis", Redis);
    v("API", API);
    v("Swagger", Swagger);
    v("HTTP", HTTP);
    v("CORS", CORS);
    v("GZIP", GZIP);
    v("Observability", Observability);
    v("Database", Database);
    v("Retry", Retry);
    v("Ledger", Ledger);
    v("Worker", Worker);
  }
};

// The process-wide configuration, empty until MustLoad fills it.
extern Config C;

// Finds, reads and decodes the configuration file into C, applying environment overrides
// for the keys the file holds. Runs once per process; later calls do nothing. On any
// failure it writes the fatal message to standard error and ends the process with status 1.
void MustLoad(const std::vector<std::string>& paths);

// Writes C as indented JSON to standard output when C.PrintConfig is on (password masked).
void PrintWithJSON();

// ---- The pieces of MustLoad and PrintWithJSON, usable without ending the process ----

// Finds, reads and decodes the configuration for `paths` as MustLoad does, with environment
// variables taken from `env` and relative directories resolved against `cwd` (absolute).
// Errors carry the full fatal text: "Fatal error config file:  <why>" when the file cannot be
// found, read or parsed, "unable to decode into struct:  <decoder errors>" when a value does not
// convert (the two spaces are part of the text).
Result<Config> Load(const std::vector<std::string>& paths, const EnvLookup& env,
                    const std::string& cwd);

using vandrel::ProcessEnv;

// The fatal line written before exiting: the local time as "2006/01/02 15:04:05 ", the
// message and a line feed.
std::string FatalLine(std::string_view message, std::time_t when);

// `config` as JSON indented by one space per level, fields in Visit order under their names,
// empty lists as null, the Redis password masked (shown as "(from file PATH)" when it is given
// as a file), and Database.TLS.KeyFile and HTTP.AuthTokenFile masked when they hold a file's
// contents rather than a path (LooksLikeFileContents); no trailing line feed.
std::string RenderJSON(const Config& config);

// Whether a setting meant to name a file holds a file's contents instead: a PEM block
// ("-----BEGIN") or a line break, which no sensible path has. Such a value is never shown.
bool LooksLikeFileContents(std::string_view value);

// What RenderJSON shows instead of a non-empty password.
inline constexpr std::string_view kPasswordMask = "******";

}  // namespace vandrel::config
