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

// A MariaDB server of one test, with root@127.0.0.1 allowed in by password.
class PrivateMariadb {
 public:
  static std::string MissingReason();
  PrivateMariadb();
  ~PrivateMariadb();
  bool Init();  // mariadb-install-db, first start, user and database
  bool Start();
  bool Stop();
  DbTarget target() const;
  // Stops (SIGSTOP) and resumes (SIGCONT) the server.
  bool Freeze();
  bool Thaw();

 private:
  bool Ping();
  TempDir dir_;
  const int port_;
  std::unique_ptr<Process> server_;
};

}  // namespace vandrel::testing
