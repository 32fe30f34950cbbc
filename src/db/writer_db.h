// WriterDB: the write connection of one data source, a small pool of connections shared by
// every job that writes there. PoolGroup: the pools of one cache, which share one cap on the
// connections they hold open together.
//
// Connections are opened on demand, up to `max_per_source` for one pool and `max_open` over
// the whole group. When the group is full, the least recently used idle connection of any
// pool is closed to make room; when every connection is busy, a write waits for one up to
// `wait_timeout` and then fails, saying which cap it met. A connection idle for
// `idle_timeout` is closed by PoolGroup::Sweep (the cache's timer calls it); one older than
// `max_lifetime` is closed when it is handed back instead of kept. A connection found broken
// is closed and dropped, so after a server restart the pool opens fresh connections instead
// of failing for ever. Each write runs in a transaction of its own, one statement or a short
// list of them (WriteSteps), which commits only with the COMMIT sent after its last statement
// has succeeded; the clients send BEGIN with the first statement rather than on its own, so a
// one-statement write takes two round trips. Every statement is recorded in the statement
// log. A reused connection is checked without a round trip (Conn::Stale) before a write goes
// out on it. The table write's rows go through WriteRowAsync, which gathers the rows of
// concurrent jobs into one transaction (group commit, below).
//
// Which thread runs what, for a row handed to WriteRowAsync:
//   - the caller (a job's handler thread): queues the row and returns at once; with
//     `batch_rows` 1 it writes the row itself before returning;
//   - the pool's committer thread (one per pool, started with the first row): one transaction
//     at a time, each with the rows waiting when it starts; when a group must be taken apart,
//     the rows' own transactions one after the other;
//   - the group's completion executor (or, without one, the committer): every `done`, so the
//     next transaction never waits for what follows a row (a complete command, its log lines,
//     a token refresh).
//
// Thread safety: Write, WriteSteps, WriteRowAsync, WriteRow, ReadRow, Transactional, Connect
// and Close may be called from many threads at once, on any pools of a group. One mutex of the
// group guards every pool's counts and the group's idle list; a mutex of each pool guards its
// waiting rows and its committer's state, another its table engines; no mutex is held while
// talking to a server (opening, writing or closing a connection) or while a row's `done` runs.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <thread>

#include "common/error.h"
#include "common/executor.h"
#include "db/conn.h"
#include "db/connect_limits.h"
#include "db/statement.h"

namespace vandrel::db {

inline constexpr int kDefaultMaxOpenConns = 64;
inline constexpr int kDefaultMaxPerSource = 4;
inline constexpr std::chrono::seconds kDefaultIdleTimeout{300};
inline constexpr std::chrono::seconds kDefaultMaxLifetime{3600};
inline constexpr std::chrono::seconds kDefaultWaitTimeout{10};
inline constexpr int kDefaultBatchRows = 32;

// The bounds of the write pools of one cache. A plain value.
struct PoolLimits {
  int max_open = kDefaultMaxOpenConns;        // open connections over all data sources
  int max_per_source = kDefaultMaxPerSource;  // open connections of one data source
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;  // an unused one is closed
  std::chrono::milliseconds max_lifetime = kDefaultMaxLifetime;  // an older one is replaced
  std::chrono::milliseconds wait_timeout = kDefaultWaitTimeout;  // longest wait at a cap
  int batch_rows = kDefaultBatchRows;  // most rows of one group commit; 1: no grouping
  ConnectLimits connect;  // every connection is opened under these
};

// One statement of a write transaction (WriterDB::WriteSteps).
struct WriteStep {
  Statement statement;
  // A guard that affects fewer than `expected_rows` rows ends the transaction there: it is
  // rolled back, the later steps do not run, and the write reports that it stopped. The job
  // ledger's entry is one: no row inserted means the job was written before.
  bool guard = false;
  int64_t expected_rows = 1;
};

struct WriteOutcome {
  int64_t rows = -1;     // affected rows of the last step that ran (-1: the client cannot tell)
  bool stopped = false;  // a guard affected no row; nothing of the transaction was kept
  // For a row of WriteRowAsync that was written: the rows its transaction wrote, and whether
  // this row is the one that speaks for the transaction (exactly one row of each does), so
  // that a transaction is counted once.
  size_t group_rows = 0;
  bool counts_group = false;
};

// Where a failed write failed.
struct WriteFault {
  // Nothing ran because no connection could be had: the pool is closed, a cap was still
  // full after `wait_timeout`, or opening failed.
  bool no_connection = false;
  // The index of the step whose statement failed; -1 when the failure was no statement's
  // (the connection, BEGIN or COMMIT).
  int step = -1;
  // The server refused the COMMIT after every statement had passed (a deferred constraint).
  bool at_commit = false;
};

class WriterDB;
struct RowWrite;

class PoolGroup {
 public:
  // `completions`, when given, runs the `done` of every row its pools write in groups (see
  // WriteRowAsync). REQUIRES: limits.max_open >= 1 and limits.max_per_source >= 1;
  // `completions` outlives every pool of the group and everything they post.
  explicit PoolGroup(PoolLimits limits, Executor* completions = nullptr);
  PoolGroup(const PoolGroup&) = delete;
  PoolGroup& operator=(const PoolGroup&) = delete;

  const PoolLimits& limits() const { return limits_; }

  // Connections open now over every pool of the group: busy, idle, being opened or being
  // closed.
  int OpenCount() const;

  // Closes every idle connection unused for `idle_timeout` or older than `max_lifetime` as
  // of `now`. Returns when the next idle connection will be due (`now` plus `idle_timeout`
  // when none is idle).
  std::chrono::steady_clock::time_point Sweep(std::chrono::steady_clock::time_point now);

 private:
  friend class WriterDB;
  using Clock = std::chrono::steady_clock;
  struct Idle {
    WriterDB* owner;
    std::unique_ptr<Conn> conn;
    Clock::time_point opened;
    Clock::time_point since;  // handed back
  };

  const PoolLimits limits_;
  Executor* const completions_;
  mutable std::mutex mu_;
  std::condition_variable freed_;  // a connection handed back or closed, a pool closed
  int open_ = 0;                   // guarded by mu_
  // Idle connections of every pool, least recently used first; guarded by mu_.
  std::list<Idle> idle_;
};

class WriterDB {
 public:
  using Opener = std::function<Result<std::unique_ptr<Conn>>()>;

  // A pool in `group`, with no connection yet; `open` makes one more when none is idle.
  WriterDB(Dialect dialect, Opener open, std::shared_ptr<PoolGroup> group);
  // A pool of its own group with the default limits. `first`, when given, is a connection
  // already opened and checked; it becomes the first idle one.
  WriterDB(Dialect dialect, Opener open, std::unique_ptr<Conn> first);
  // Closes the pool if Close has not been called, and waits for the connections of the pool
  // that other threads are closing.
  ~WriterDB();
  WriterDB(const WriterDB&) = delete;
  WriterDB& operator=(const WriterDB&) = delete;

  Dialect dialect() const { return dialect_; }

  // Takes room for one connection (waiting at a cap as a write does), opens it with
  // `first`, pings it and keeps it idle. Returns the error of the wait, the opening or the
  // ping; the room is given back then.
  Error Connect(const Opener& first);

  // Runs `statement` as begin, statement, commit (rollback when the statement fails) on one
  // connection of the pool, and records it in the statement log with `where` as its source.
  // Returns the affected rows (-1 when the client cannot tell) or the error. `*no_connection`
  // (when given) is set when the write failed before any statement ran because no connection
  // could be had: the pool is closed, a cap was still full after `wait_timeout`, or opening
  // failed. A connection found stale or dead before anything of the transaction could commit
  // (typically a connection from before a server restart) is dropped and the next one tried:
  // idle ones first, then one freshly opened; one that ran out of time is not (the server
  // stopped answering, and each other connection would cost another limit).
  Result<int64_t> Write(const Statement& statement,
                        std::source_location where = std::source_location::current(),
                        bool* no_connection = nullptr);

  // Runs `steps` in order in one transaction (begin, the statements, commit; rollback when a
  // statement fails or a guard affects no row) on one connection of the pool. Each statement
  // is recorded in the statement log with `where` as its source. The connection handling is
  // Write's. Returns the outcome, or the error with `*fault` (when given) saying where it
  // came from.
  // REQUIRES: `steps` is not empty.
  Result<WriteOutcome> WriteSteps(const std::vector<WriteStep>& steps,
                                  std::source_location where = std::source_location::current(),
                                  WriteFault* fault = nullptr);

  // Runs `statement`, one that returns rows, in a transaction of its own that is rolled back
  // (begin, the statement, rollback) on one connection of the pool, and records it in the
  // statement log with `where` as its source (affected rows: the rows read, 0 or 1). Returns
  // the first row's columns as text (Conn::QueryRow), or no row. The connection handling is
  // Write's: a stale or dead connection met before the answer is dropped and the next tried.
  // Errors are the connection's or the server's text, or the pool's when no connection could
  // be had, with `*fault` (when given) saying so as WriteSteps does (step 0: the statement).
  Result<std::optional<Conn::TextRow>> ReadRow(
      const Statement& statement, std::source_location where = std::source_location::current(),
      WriteFault* fault = nullptr);

  // Whether writes to `table` can be rolled back, so that its rows may share a group commit:
  // false for a MySQL table whose engine has no transactions (MyISAM, MEMORY, Aria, CSV, ...:
  // the server's information_schema.ENGINES says so for the engine that
  // information_schema.TABLES names), true otherwise, and true for PostgreSQL and SQL Server
  // without asking. The table is looked for as the statements name it (statement.h): "db.t"
  // in the database db, a plain name in the connection's current one. A table that is not
  // found counts as transactional (the write itself then says what is wrong), and so does a
  // view: the tables under it are not looked at.
  // The answer is asked once (ReadRow) and kept per table name for the life of the pool; at
  // most kMaxKnownEngines names are kept, and when that many are known they are all forgotten
  // before the next is kept. The question is recorded with `where` as its source. Errors:
  // ReadRow's, with `*no_connection` (when given) set when no connection could be had.
  static constexpr size_t kMaxKnownEngines = 1024;
  Result<bool> Transactional(std::string_view table,
                             std::source_location where = std::source_location::current(),
                             bool* no_connection = nullptr);

  // Writes one job's row (row_batch.h) without waiting for it, sharing the transaction with
  // the rows other threads hand to this pool meanwhile (group commit), and calls `done` once
  // with the row's outcome. The row joins the pool's waiting rows; the pool's committer thread
  // takes all the rows waiting (at most `batch_rows`; the rest go in the following group)
  // into its next transaction once the one under way has ended. So one transaction of a pool
  // is under way at a time, and under load it carries many rows. A group of one runs
  // `row.alone`, exactly as WriteSteps; a larger one runs PlanBatch's statements, cut to the
  // size the connection's server takes (Conn::MaxStatementBytes). A row marked `alone_only`
  // (a table without transactions) is always written by its own `row.alone`.
  //
  // Each row gets its own outcome. When the group commits, every row is written (`rows` is
  // -1 then). When a statement of the group or its COMMIT is refused for a reason that is no
  // outage (a constraint, also a deferred one, a type, a missing column), or the server
  // refuses a statement as too large, or the plan fails, or a ledger entry finds a job
  // written before, nothing of the group is kept and each row is then written alone, so only
  // the faulty job fails, with its own error, and the job written before is told so. When the
  // group fails for a transient reason (the connection, a deadlock, a lock wait, the commit),
  // every row of it fails with that error; when no connection could be had or the server
  // stopped answering (the client's own time limit), so do the rows waiting for the next
  // group: they would meet the same peer. A statement that lost to another session (a deadlock
  // or a lock wait ended by the server: ErrorKind::kContention) fails only its own group.
  // The fault passed to `done` tells where the failure came from as WriteSteps tells it
  // for `row.alone`: no_connection, or the step of `row.alone` that stands for the failed
  // statement (its ledger entry or its row).
  // With `batch_rows` 1 the row is written by WriteSteps(row.alone) on the calling thread
  // before this returns. `done` runs on the group's completion executor; when the group has
  // none, on the thread that wrote the row (the caller with `batch_rows` 1, else the
  // committer), where it must not drop the last reference to the pool. It must not wait for
  // another row of this pool.
  // REQUIRES: `row` stays valid until `done` has been called.
  using RowDone = std::function<void(Result<WriteOutcome> outcome, const WriteFault& fault)>;
  void WriteRowAsync(const RowWrite& row, RowDone done,
                     std::source_location where = std::source_location::current());
  // WriteRowAsync, waiting for the row's outcome.
  Result<WriteOutcome> WriteRow(const RowWrite& row,
                                std::source_location where = std::source_location::current(),
                                WriteFault* fault = nullptr);

  // Closes every idle connection now and every busy one when its write ends; later writes
  // fail (rows still waiting fail too, with "database is closed"). Returns the first closing
  // error; the other connections are closed all the same.
  Error Close();

  // Rows waiting for the next group commit (WriteRow).
  size_t WaitingRows() const;
  // Connections of this pool waiting for a write.
  size_t IdleCount() const;
  // Connections of this pool open now: busy, idle, being opened or being closed.
  int OpenCount() const;

 private:
  friend class PoolGroup;
  using Clock = PoolGroup::Clock;
  struct Lease {
    std::unique_ptr<Conn> conn;
    Clock::time_point opened;
    bool reused = false;
  };

  // A connection of the pool: an idle one, or one freshly opened with `open` once there is
  // room under both caps.
  Result<Lease> Acquire(const Opener& open);
  void Release(Lease lease);
  // Acquire with the pool's opener, skipping stale connections; sets f.no_connection when no
  // connection could be had.
  Result<Lease> AcquireLive(WriteFault& f);
  // AcquireLive, with a transaction begun on the connection; a stale connection that fails
  // to begin gives way to the next.
  Result<Lease> AcquireBegun(WriteFault& f);
  // Forgets a connection that is closed or about to be. REQUIRES: group_->mu_ held.
  void Forget();

  // A row waiting in a group commit.
  struct Waiting {
    const RowWrite* row = nullptr;
    RowDone done;
  };
  // A row's outcome, to be told.
  struct Finished {
    RowDone done;
    Result<WriteOutcome> outcome;
    WriteFault fault;
  };
  // The committer thread: takes the waiting rows, a group at a time, until the pool goes.
  void Commit();
  // Writes the group `members`; returns their outcomes and those of the rows that wait
  // behind a group that met an unreachable or silent peer.
  std::vector<Finished> RunGroup(std::vector<Waiting>& members, std::source_location where);
  // Each row of `members` in a transaction of its own.
  void RunAlone(std::vector<Waiting>& members, std::source_location where,
                std::vector<Finished>& finished);
  // Hands the outcomes to the completion executor (or runs them here without one).
  void Tell(std::vector<Finished> finished);

  const Dialect dialect_;
  const Opener open_;
  const std::shared_ptr<PoolGroup> group_;
  int open_count_ = 0;   // guarded by group_->mu_
  bool closed_ = false;  // guarded by group_->mu_
  // The most bytes one statement of a group may take: the last connection's answer.
  std::atomic<size_t> statement_bytes_{kDefaultMaxStatementBytes};

  std::mutex engines_mu_;
  std::unordered_map<std::string, bool> transactional_;  // by table name; guarded by engines_mu_

  mutable std::mutex commit_mu_;  // guards the group commit's state
  std::condition_variable rows_arrived_;
  std::deque<Waiting> forming_;  // rows waiting for the next group, in arrival order
  std::source_location where_;   // the caller's source location, for the statement log
  bool stopping_ = false;        // the pool is going: the committer ends once no row waits
  std::thread committer_;        // started with the first row; joined when the pool goes
};

}  // namespace vandrel::db
