// Conn: one open connection to a database server, the unit a write pool hands out. Each
// database client library implements it (MySQL, PostgreSQL, SQL Server).
//
// Thread safety: none. The pool gives a connection to one write at a time.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "db/statement.h"

namespace vandrel::db {

// The most bytes (text and bound values) a group's statement takes on a server that says no
// limit of its own: well under what PostgreSQL and SQL Server accept in one message.
inline constexpr size_t kDefaultMaxStatementBytes = size_t{4} << 20;

class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closes the connection if Close has not been called.
  virtual ~Conn() = default;

  // Asks the server whether it is there.
  virtual Error Ping() = 0;
  // Opens a transaction. A client may send BEGIN with the next statement instead of on its own
  // (no round trip of its own); either way nothing of the transaction commits before Commit.
  virtual Error Begin() = 0;
  // Runs the statement with its parameters bound. Returns the affected rows, or -1 when the
  // client cannot tell. Errors are the client's or the server's text.
  virtual Result<int64_t> Execute(const Statement& statement) = 0;
  // One row of a statement's answer, as text.
  using TextRow = std::vector<std::optional<std::string>>;
  // Runs a statement that returns rows, with its parameters bound, under the same time limit
  // as Execute. Returns the first row's columns as the server writes them in text (a null
  // column is SQL NULL), or no row when the answer has none. The other rows are read off and
  // dropped, so the connection is free for the next statement. Errors are Execute's. Clients
  // that cannot read rows answer "not supported".
  virtual Result<std::optional<TextRow>> QueryRow(const Statement& statement) {
    (void)statement;
    return Error("reading rows is not supported on this connection");
  }
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
  // Checks, without a round trip, whether the server has ended the connection while it sat
  // idle: an end of stream or a message is waiting where no answer is due (a server that
  // restarted or ended the session says so before it closes). A stale connection counts as
  // broken from then on. Clients that cannot tell answer false.
  virtual bool Stale() { return false; }
  // The most bytes (text and bound values together) one statement on this connection should
  // take: a client that learns the server's own limit when it connects (MySQL's
  // max_allowed_packet) answers well under it.
  virtual size_t MaxStatementBytes() const { return kDefaultMaxStatementBytes; }
  // True once the connection is known to be unusable: lost, ended by the server, or left in
  // a state a later write must not inherit. A broken connection is closed, never reused.
  virtual bool Broken() const = 0;
  // Ends the connection. REQUIRES: called at most once; only the destructor may follow.
  virtual Error Close() = 0;
};

// Whether the socket `fd` of a connection with no answer due has something to read (data, an
// end of stream or an error): the check behind Conn::Stale. A negative `fd` counts as stale.
inline bool SocketHasInput(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

}  // namespace vandrel::db
