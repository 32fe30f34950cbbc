// PrivatePostgres: a PostgreSQL server of one test, on a free loopback port in a temporary
// directory, for tests that stop, restart or limit their server (the shared test servers
// must never be). Its commands run as the postgres user (PostgreSQL refuses to run as root),
// which owns the data directory. Trust authentication: any role logs in without a password.
//
// Thread safety: none; one test thread drives it.
#pragma once

#include <string>
#include <vector>

#include "db_admin.h"
#include "support/process.h"

namespace vandrel::testing {

class PrivatePostgres {
 public:
  // Empty when the server can run here; otherwise what is missing (root, the postgres user,
  // the server programs).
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

 private:
  bool As(const std::string& command);
  std::string Data() const;

  TempDir dir_;
  const std::string bin_;
  const int port_;
  const std::vector<std::string> settings_;
};

}  // namespace vandrel::testing
