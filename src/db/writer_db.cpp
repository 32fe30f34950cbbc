#include "db/writer_db.h"

#include <chrono>

#include "db/statement_log.h"

namespace vandrel::db {

WriterDB::WriterDB(Dialect dialect, Opener open, std::unique_ptr<Conn> first)
    : dialect_(dialect), open_(std::move(open)) {
  if (first) idle_.push_back(std::move(first));
}

WriterDB::~WriterDB() { (void)Close(); }

Result<int64_t> WriterDB::Write(const Statement& statement, std::source_location where) {
  for (;;) {
    std::unique_ptr<Conn> conn;
    bool reused = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Error("database is closed");
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
        reused = true;
      }
    }
    if (!conn) {
      auto opened = open_();
      if (!opened.ok()) return opened.error();
      conn = std::move(*opened);
    }

    if (Error err = conn->Begin()) {
      // Nothing has run on this connection: when it is a stale one, another may serve.
      if (reused && conn->Broken()) {
        (void)conn->Close();
        continue;
      }
      Release(std::move(conn));
      return err;
    }

    const auto start = std::chrono::steady_clock::now();
    auto rows = conn->Execute(statement);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!rows.ok()) {
      LogStatement(where, elapsed, 0, statement.explained, rows.error());
      if (!conn->Broken()) (void)conn->Rollback();
      Release(std::move(conn));
      return rows.error();
    }
    if (Error err = conn->Commit()) {
      LogStatement(where, elapsed, *rows, statement.explained, err);
      if (!conn->Broken()) (void)conn->Rollback();
      Release(std::move(conn));
      return err;
    }
    LogStatement(where, elapsed, *rows, statement.explained, {});
    Release(std::move(conn));
    return *rows;
  }
}

void WriterDB::Release(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lock(mu_);
    if (!closed_ && !conn->Broken()) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  (void)conn->Close();
}

Error WriterDB::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  Error first;
  for (auto& conn : idle) {
    Error err = conn->Close();
    if (err && !first) first = err;
  }
  return first;
}

size_t WriterDB::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace vandrel::db
