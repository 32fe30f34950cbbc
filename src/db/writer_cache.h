// Write connections by data source: GetWriterDB opens the write connection of a node's
// settings, WriterDBCache keeps one per distinct data source for the life of the process,
// and CloseDB closes one. The table write takes its connections from the process-wide cache
// DBClients(); the job worker's clean-up closes them all with CloseDBClients() once the
// running jobs have ended.
//
// A cache entry is keyed by the driver name followed directly by the data-source name
// (GetDataSourceInfo), so nodes that differ only in table, mode, tags or timeout share a
// connection, and a changed credential opens another. The key holds the password: it never
// leaves the cache.
//
// Thread safety: WriterDBCache may be used from any number of threads. Its map is guarded by
// a reader-writer lock that is held only to look up or insert, never while connecting; when
// two threads open the same data source at once, the first to insert wins and the other's
// connection is closed at once.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/error.h"
#include "db/settings.h"
#include "db/writer_db.h"

namespace vandrel::db {

// Opens the write connection of the settings' data source: MySQL (after asking the server
// for its version), PostgreSQL or SQL Server, then pings it once. Other kinds ("sqlite3",
// "oracle", "oci8", unrecognised) have no write connection: the result is null, no error.
// An opening or ping error is returned as the client gives it and also shown in the
// statement log ("failed to initialize database, got error ...").
Result<std::shared_ptr<WriterDB>> GetWriterDB(const DBClientSettings& settings);

// Closes `db`; nothing when it is null. A closing error is logged as
// "关闭数控连接错误, <error>" at error level.
void CloseDB(WriterDB* db);

class WriterDBCache {
 public:
  using Opener = std::function<Result<std::shared_ptr<WriterDB>>(const DBClientSettings&)>;

  // `open` makes the connection of a data source met for the first time (GetWriterDB unless
  // a test says otherwise).
  explicit WriterDBCache(Opener open = GetWriterDB);
  ~WriterDBCache();  // closes what is still cached
  WriterDBCache(const WriterDBCache&) = delete;
  WriterDBCache& operator=(const WriterDBCache&) = delete;

  // The cached write connection of the settings' data source, opened and cached first when
  // there is none. Null (nothing cached) when the kind has no write connection. An opening
  // error is returned and nothing is cached, so the next call tries again.
  Result<std::shared_ptr<WriterDB>> Get(const DBClientSettings& settings);

  // Closes every cached connection with CloseDB and empties the cache.
  // REQUIRES: no write is running on a cached connection.
  void CloseAll();

  size_t size() const;
  bool Contains(const std::string& key) const;

  // The cache key of the settings: driver name followed by the data-source name.
  static std::string KeyOf(const DBClientSettings& settings);

 private:
  const Opener open_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<WriterDB>> entries_;  // guarded by mu_
};

// The process-wide cache of the table write.
WriterDBCache& DBClients();

// Closes every connection of DBClients(). The job worker's clean-up calls it after the
// running jobs have ended.
void CloseDBClients();

}  // namespace vandrel::db
