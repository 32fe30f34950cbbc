// WriterDB: the write connection of one data source, a small pool of connections shared by
// every job that writes there. Connections are opened on demand and kept for reuse; there
// is no limit on their number (at most one per concurrent write). A connection found broken
// is closed and dropped, so after a server restart the pool opens fresh connections instead
// of failing for ever. Each write runs in a transaction of its own and is recorded in the
// statement log.
//
// Thread safety: Write may be called from many threads at once; the idle list is guarded by
// a mutex that is never held while talking to a server. Close may run at any time; writes
// after it fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <vector>

#include "common/error.h"
#include "db/conn.h"
#include "db/statement.h"

namespace vandrel::db {

class WriterDB {
 public:
  using Opener = std::function<Result<std::unique_ptr<Conn>>()>;

  // `open` makes one more connection when none is idle. `first`, when given, is a connection
  // already opened and checked; it becomes the first idle one.
  WriterDB(Dialect dialect, Opener open, std::unique_ptr<Conn> first);
  ~WriterDB();  // closes the pool if Close has not been called
  WriterDB(const WriterDB&) = delete;
  WriterDB& operator=(const WriterDB&) = delete;

  Dialect dialect() const { return dialect_; }

  // Runs `statement` as begin, statement, commit (rollback when the statement fails) on one
  // connection of the pool, and records it in the statement log with `where` as its source.
  // Returns the affected rows (-1 when the client cannot tell) or the database's error.
  // A connection that turns out dead before anything ran on it (typically a connection from
  // before a server restart) is dropped and the next one tried: idle ones first, then one
  // freshly opened.
  Result<int64_t> Write(const Statement& statement,
                        std::source_location where = std::source_location::current());

  // Closes every idle connection now and every busy one when its write ends. Returns the
  // first closing error; the other connections are closed all the same.
  Error Close();

  // Connections waiting for a write (for tests).
  size_t IdleCount() const;

 private:
  void Release(std::unique_ptr<Conn> conn);

  const Dialect dialect_;
  const Opener open_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

}  // namespace vandrel::db
