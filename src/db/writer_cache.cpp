#include "db/writer_cache.h"

#include <mutex>
#include <vector>

#include "db/mysql_conn.h"
#include "db/odbc_conn.h"
#include "db/pg_conn.h"
#include "db/statement_log.h"
#include "log/log.h"

namespace vandrel::db {

Result<std::shared_ptr<WriterDB>> GetWriterDB(const DBClientSettings& settings) {
  const DataSourceInfo info = GetDataSourceInfo(settings);
  // Later connections of the pool need only where to connect, not the mappings.
  DBClientSettings where = settings;
  where.Tags.clear();

  Dialect dialect;
  WriterDB::Opener open;
  Result<std::unique_ptr<Conn>> first = Error("no connection");
  if (info.driver_name == "mysql") {
    dialect = Dialect::kMySQL;
    open = [where] { return OpenMySQL(where, false, ConnectLimits{}); };
    first = OpenMySQL(where, true, ConnectLimits{});
  } else if (info.driver_name == "postgres") {
    dialect = Dialect::kPostgres;
    open = [where] { return OpenPostgres(where, ConnectLimits{}); };
    first = OpenPostgres(where, ConnectLimits{});
  } else if (info.driver_name == "mssql") {
    dialect = Dialect::kSQLServer;
    open = [where] { return OpenSQLServer(where, ConnectLimits{}); };
    first = OpenSQLServer(where, ConnectLimits{});
  } else {
    return std::shared_ptr<WriterDB>();
  }

  if (!first.ok()) {
    LogOpenError(std::source_location::current(), first.error());
    return first.error();
  }
  if (Error err = (*first)->Ping()) {
    LogOpenError(std::source_location::current(), err);
    return err;
  }
  return std::make_shared<WriterDB>(dialect, std::move(open), std::move(*first));
}

void CloseDB(WriterDB* db) {
  if (db == nullptr) return;
  if (Error err = db->Close()) log::Errorf("关闭数控连接错误, {}", err.message());
}

WriterDBCache::WriterDBCache(Opener open) : open_(std::move(open)) {}

WriterDBCache::~WriterDBCache() { CloseAll(); }

std::string WriterDBCache::KeyOf(const DBClientSettings& settings) {
  DataSourceInfo info = GetDataSourceInfo(settings);
  return info.driver_name + info.dsn;
}

Result<std::shared_ptr<WriterDB>> WriterDBCache::Get(const DBClientSettings& settings) {
  const std::string key = KeyOf(settings);
  {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  }
  // Connecting may take long: other jobs keep using the cache meanwhile.
  auto opened = open_(settings);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<WriterDB> db = std::move(*opened);
  if (!db) return db;

  std::shared_ptr<WriterDB> kept;
  {
    std::unique_lock lock(mu_);
    kept = entries_.try_emplace(key, db).first->second;
  }
  // Another job opened the same data source first: its connection serves, ours goes.
  if (kept != db) CloseDB(db.get());
  return kept;
}

void WriterDBCache::CloseAll() {
  std::unordered_map<std::string, std::shared_ptr<WriterDB>> entries;
  {
    std::unique_lock lock(mu_);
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

WriterDBCache& DBClients() {
  // Never destroyed: the worker's clean-up closes the connections while the libraries are
  // still there; a destructor at exit would run after them.
  static auto* cache = new WriterDBCache();
  return *cache;
}

void CloseDBClients() { DBClients().CloseAll(); }

}  // namespace vandrel::db
