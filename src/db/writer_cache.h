// Write connections by data source: GetWriterDB opens the write pool of a node's settings,
// WriterDBCache keeps one pool per distinct data source while it has connections, and
// CloseDB closes one. The start sequence owns one cache and hands it to the table write; the
// job worker's clean-up closes it with CloseAll once the running jobs have ended.
//
// The cache is bounded: its pools share one PoolGroup, so all of them together hold at most
// `max_open` connections, each at most `max_per_source` (see writer_db.h for how a write
// waits or takes the room of the least recently used idle connection). A timer thread of the
// cache closes connections left idle for `idle_timeout` and drops a pool from the cache once
// it has no connection left and no job holds it; the next job of that data source opens a
// new pool. Many data sources on one server therefore share the server's connection slots
// instead of keeping one each for ever.
//
// A cache entry is keyed by the driver name followed directly by the data-source name
// (GetDataSourceInfo), so nodes that differ only in table, mode, tags or timeout share a
// pool, and a changed credential opens another. The key holds the password: it never leaves
// the cache (and its ledger book).
//
// The cache also carries the job ledger's settings and its book (ledger_book.h): the data
// sources the ledger has been used on and whether their ledger table is known, kept across
// the pools' coming and going.
//
// The cache owns the completion executor of its pools (two threads): the outcome of a row
// written in a group is told there (writer_db.h says which thread runs what).
//
// Thread safety: WriterDBCache may be used from any number of threads. Its map is guarded by
// a reader-writer lock that is held only to look up, insert or drop, never while connecting.
// A data source is opened by one job at a time: a job that misses while another opens the
// same data source waits for that pool instead of opening a second one (which would take
// another connection slot of the server). The timer thread takes the same lock to drop
// pools.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/error.h"
#include "db/ledger_book.h"
#include "db/settings.h"
#include "db/writer_db.h"

namespace vandrel::db {

// Opens the write pool of the settings' data source in `group`: MySQL (after asking the
// server for its version), PostgreSQL or SQL Server, with one connection opened under the
// group's caps and connect limits and pinged once. Other kinds ("sqlite3", "oracle", "oci8",
// unrecognised) have no write connection: the result is null, no error. An opening or ping
// error is returned as the client gives it and also shown in the statement log ("failed to
// initialize database, got error ..."); so is a cap that stayed full.
Result<std::shared_ptr<WriterDB>> GetWriterDB(const DBClientSettings& settings,
                                              const std::shared_ptr<PoolGroup>& group);

// Closes `db`; nothing when it is null. A closing error is logged as
// "关闭数控连接错误, <error>" at error level.
void CloseDB(WriterDB* db);

class WriterDBCache {
 public:
  using Opener = std::function<Result<std::shared_ptr<WriterDB>>(
      const DBClientSettings&, const std::shared_ptr<PoolGroup>&)>;

  // Starts the cache's timer. `open` makes the pool of a data source met for the first time
  // in the cache's group (GetWriterDB unless a test says otherwise).
  // REQUIRES: limits.max_open >= 1, limits.max_per_source >= 1, positive durations.
  explicit WriterDBCache(PoolLimits limits, Opener open = GetWriterDB);
  // The same, with the job ledger's settings (Effective applied); the ledger is off otherwise.
  WriterDBCache(PoolLimits limits, LedgerSettings ledger, Opener open = GetWriterDB);
  // CloseAll, then runs the outcomes still to be told and stops the completion executor.
  ~WriterDBCache();
  WriterDBCache(const WriterDBCache&) = delete;
  WriterDBCache& operator=(const WriterDBCache&) = delete;

  // The cached write pool of the settings' data source, opened and cached first when there
  // is none (or, when another call is opening it, that one's pool once it is open). Null
  // (nothing cached) when the kind has no write connection. An opening error is returned
  // and nothing is cached, so the next call tries again. After CloseAll every call fails.
  Result<std::shared_ptr<WriterDB>> Get(const DBClientSettings& settings);

  // Stops the timer, closes every cached pool with CloseDB and empties the cache for good.
  // REQUIRES: no write is running on a cached pool.
  void CloseAll();

  // Pools in the cache.
  size_t size() const;
  bool Contains(const std::string& key) const;
  // Write connections open now over all pools.
  int OpenConnections() const { return group_->OpenCount(); }
  const PoolLimits& limits() const { return group_->limits(); }

  // The job ledger's settings, as given (with the defaults in place), and its book.
  const LedgerSettings& ledger() const { return ledger_; }
  LedgerBook& ledger_book() { return ledger_book_; }

  // The cache key of the settings: driver name followed by the data-source name.
  static std::string KeyOf(const DBClientSettings& settings);

 private:
  void RunTimer();
  // Drops the pools without connections that no job holds.
  void DropEmpty();

  const Opener open_;
  std::unique_ptr<Executor> completions_;  // before group_, which points to it
  const std::shared_ptr<PoolGroup> group_;
  const LedgerSettings ledger_;
  LedgerBook ledger_book_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<WriterDB>> entries_;  // guarded by mu_
  bool closed_ = false;                                                 // guarded by mu_
  std::unordered_set<std::string> opening_;  // keys a job is opening; guarded by mu_
  std::condition_variable_any opened_;       // an opening ended

  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  bool stop_ = false;  // guarded by timer_mu_
  std::thread timer_;
};

}  // namespace vandrel::db
