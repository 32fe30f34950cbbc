// Private database servers of one test, each on a free loopback port in a temporary directory:
// a test that stops, freezes or restarts a server uses one of these, never the shared servers.
// Not thread-safe: one test thread drives one server.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "integration/db/db_admin.h"
#include "support/process.h"

namespace vandrel::testing {

// A PostgreSQL server of one test. Its commands run as the postgres user (PostgreSQL refuses
// to run as root), which owns the data directory. Trust authentication.
class PrivatePostgres {
 public:
  // Empty when the server programs, root or the postgres user are missing.
  static std::string MissingReason();
  // `settings` are server settings given at every start, such as "max_connections=100".
  explicit PrivatePostgres(std::vector<std::string> settings = {});
  ~PrivatePostgres();  // stops the server at once
  PrivatePostgres(const PrivatePostgres&) = delete;
  PrivatePostgres& operator=(const PrivatePostgres&) = delete;
  bool Init();   // initdb
  bool Start();  // waits until the server accepts connections
  bool Stop();   // fast shutdown
  // Replaces pg_hba.conf with `lines` (after Init); a running server reads it at Reload.
  bool WriteHba(const std::string& lines);
  // Has the server read its configuration files again (pg_hba.conf, the TLS files).
  bool Reload();
  // The superuser on the database "postgres".
  DbTarget target() const;
  // Stops (SIGSTOP) and resumes (SIGCONT) the server and every process it has started, so
  // that it holds its connections and answers nothing, like a frozen host.
  bool Freeze();
  bool Thaw();

 private:
  bool As(const std::string& command);
  std::vector<pid_t> frozen_;
  TempDir dir_;
  const std::string bin_;
  const int port_;
  const std::vector<std::string> settings_;
};

// Settings of a PrivatePostgres that takes TLS connections with the certificate `cert` and
// its `key` (files the postgres user can read), checks client certificates against `ca`, and
// listens on 127.0.0.1 and 127.0.0.2.
std::vector<std::string> PostgresTlsSettings(const std::string& cert, const std::string& key,
                                             const std::string& ca);
// A pg_hba.conf that lets TCP connections in over TLS only ("hostssl"), "vandrel" by its
// client certificate, everyone else without a password; local ones without TLS.
inline constexpr char kHostsslOnlyHba[] =
    "local all all trust\n"
    "hostssl all vandrel 127.0.0.0/8 cert\n"
    "hostssl all all 127.0.0.0/8 trust\n";

// A MariaDB server of one test, with root@127.0.0.1 allowed in by password.
class PrivateMariadb {
 public:
  static std::string MissingReason();
  // `extra` options are added to the server's command line at every start (a later option
  // wins over an earlier one, such as a --bind-address of several addresses).
  explicit PrivateMariadb(std::vector<std::string> extra = {});
  ~PrivateMariadb();
  bool Init();  // mariadb-install-db, first start, user and database
  bool Start();
  bool Stop();
  DbTarget target() const;
  // Stops (SIGSTOP) and resumes (SIGCONT) the server.
  bool Freeze();
  bool Thaw();
  // Runs statements as root over the server's local socket (which a server that accepts TLS
  // connections only still lets in); the client's error text, or "" when they ran.
  std::string Exec(const std::string& sql);
  // The rows of `sql` the same way, tab-separated, one line each; a failure fails the test.
  std::string Query(const std::string& sql);

 private:
  bool Ping();
  TempDir dir_;
  const int port_;
  const std::vector<std::string> extra_;
  std::unique_ptr<Process> server_;
};

}  // namespace vandrel::testing
