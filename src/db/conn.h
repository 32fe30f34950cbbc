// Conn: one open connection to a database server, the unit a write pool hands out. Each
// database client library implements it (MySQL, PostgreSQL, SQL Server).
//
// Thread safety: none. The pool gives a connection to one write at a time.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "db/statement.h"

namespace vandrel::db {

class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closes the connection if Close has not been called.
  virtual ~Conn() = default;

  // Asks the server whether it is there.
  virtual Error Ping() = 0;
  virtual Error Begin() = 0;
  // Runs the statement with its parameters bound. Returns the affected rows, or -1 when the
  // client cannot tell. Errors are the client's or the server's text.
  virtual Result<int64_t> Execute(const Statement& statement) = 0;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
  // True once the connection is known to be unusable: lost, ended by the server, or left in
  // a state a later write must not inherit. A broken connection is closed, never reused.
  virtual bool Broken() const = 0;
  // Ends the connection. REQUIRES: called at most once; only the destructor may follow.
  virtual Error Close() = 0;
};

}  // namespace vandrel::db
