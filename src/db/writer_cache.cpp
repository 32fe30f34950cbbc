#include "db/writer_cache.h"

#include <algorithm>
#include <vector>

#include "db/mysql_conn.h"
#include "db/odbc_conn.h"
#include "db/pg_conn.h"
#include "db/statement_log.h"
#include "log/log.h"

namespace vandrel::db {
namespace {

using Clock = std::chrono::steady_clock;

// The timer looks at least this often, so a connection that went idle just after a look is
// closed at most this late; and at most this often, whatever the idle time.
constexpr std::chrono::milliseconds kLongestNap{1000};
constexpr std::chrono::milliseconds kShortestNap{10};

// Threads that tell the outcomes of the rows written in groups: what follows a row is short
// (a command handed to gRPC, a log line), so two keep up with the committers of many pools.
constexpr int kCompletionThreads = 2;

}  // namespace

Result<std::shared_ptr<WriterDB>> GetWriterDB(const DBClientSettings& settings,
                                              const std::shared_ptr<PoolGroup>& group) {
  const DataSourceInfo info = GetDataSourceInfo(settings);
  // Later connections of the pool need only where to connect, not the mappings.
  DBClientSettings where = settings;
  where.Tags.clear();
  const ConnectLimits limits = group->limits().connect;

  Dialect dialect;
  WriterDB::Opener open;
  if (info.driver_name == "mysql") {
    dialect = Dialect::kMySQL;
    open = [where, limits] { return OpenMySQL(where, limits); };
  } else if (info.driver_name == "postgres") {
    dialect = Dialect::kPostgres;
    open = [where, limits] { return OpenPostgres(where, limits); };
  } else if (info.driver_name == "mssql") {
    dialect = Dialect::kSQLServer;
    open = [where, limits] { return OpenSQLServer(where, limits); };
  } else {
    return std::shared_ptr<WriterDB>();
  }

  auto db = std::make_shared<WriterDB>(dialect, open, group);
  if (Error err = db->Connect(open)) {
    LogOpenError(std::source_location::current(), err);
    return err;
  }
  return db;
}

void CloseDB(WriterDB* db) {
  if (db == nullptr) return;
  if (Error err = db->Close()) log::Errorf("关闭数控连接错误, {}", err.message());
}

WriterDBCache::WriterDBCache(PoolLimits limits, Opener open)
    : WriterDBCache(limits, LedgerSettings{}, std::move(open)) {}

WriterDBCache::WriterDBCache(PoolLimits limits, LedgerSettings ledger, Opener open)
    : open_(std::move(open)),
      completions_(std::make_unique<Executor>(kCompletionThreads)),
      group_(std::make_shared<PoolGroup>(limits, completions_.get())),
      ledger_(Effective(std::move(ledger))) {
  timer_ = std::thread([this] { RunTimer(); });
}

WriterDBCache::~WriterDBCache() {
  CloseAll();
  completions_.reset();
}

std::string WriterDBCache::KeyOf(const DBClientSettings& settings) {
  DataSourceInfo info = GetDataSourceInfo(settings);
  return info.driver_name + info.dsn;
}

Result<std::shared_ptr<WriterDB>> WriterDBCache::Get(const DBClientSettings& settings) {
  const std::string key = KeyOf(settings);
  {
    std::shared_lock lock(mu_);
    if (closed_) return Error("写连接已关闭");
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Error("写连接已关闭");
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    if (opening_.count(key) == 0) break;
    // Another job is opening this data source: its pool will serve both, or, when it
    // fails, this job tries for itself.
    opened_.wait(lock);
  }
  opening_.insert(key);
  lock.unlock();

  // Connecting may take long: other jobs keep using the cache meanwhile.
  auto opened = open_(settings, group_);

  lock.lock();
  opening_.erase(key);
  opened_.notify_all();
  if (!opened.ok()) return opened.error();
  std::shared_ptr<WriterDB> db = std::move(*opened);
  if (!db) return db;
  if (closed_) {
    lock.unlock();
    CloseDB(db.get());
    return Error("写连接已关闭");
  }
  entries_.emplace(key, db);
  return db;
}

void WriterDBCache::RunTimer() {
  std::unique_lock lock(timer_mu_);
  while (!stop_) {
    lock.unlock();
    const Clock::time_point now = Clock::now();
    Clock::time_point next = group_->Sweep(now);
    DropEmpty();
    next = std::clamp(next, now + kShortestNap, now + kLongestNap);
    lock.lock();
    timer_cv_.wait_until(lock, next, [this] { return stop_; });
  }
}

void WriterDBCache::DropEmpty() {
  std::vector<std::shared_ptr<WriterDB>> dropped;
  {
    std::unique_lock lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Only the cache holds it, and nobody can take it from the map while the lock is held.
      if (it->second.use_count() == 1 && it->second->OpenCount() == 0) {
        dropped.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& db : dropped) CloseDB(db.get());
}

void WriterDBCache::CloseAll() {
  {
    std::lock_guard lock(timer_mu_);
    stop_ = true;
  }
  timer_cv_.notify_all();
  if (timer_.joinable()) timer_.join();

  std::unordered_map<std::string, std::shared_ptr<WriterDB>> entries;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    entries.swap(entries_);
  }
  for (auto& [key, db] : entries) CloseDB(db.get());
}

size_t WriterDBCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

bool WriterDBCache::Contains(const std::string& key) const {
  std::shared_lock lock(mu_);
  return entries_.count(key) > 0;
}

}  // namespace vandrel::db
