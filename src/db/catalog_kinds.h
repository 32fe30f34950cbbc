// The catalog handles of each database kind, made by OpenCatalogDB (catalog.cpp), and the
// reading they share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/catalog.h"

namespace vandrel::db::internal {

// Makes a kind's handle on the data source the settings describe, to work under `limits`.
using CatalogMaker = std::unique_ptr<CatalogDB> (*)(const DBClientSettings& settings,
                                                    const ConnectLimits& limits);
extern const CatalogMaker kNewMySQLCatalog;      // catalog_mysql.cpp
extern const CatalogMaker kNewPostgresCatalog;   // catalog_postgres.cpp
extern const CatalogMaker kNewSQLServerCatalog;  // catalog_sqlserver.cpp
std::unique_ptr<CatalogDB> NewSQLiteCatalog(const DBClientSettings& settings);

// A kind's catalog reads a table in two steps, its own: the listing of the tables, then the
// filling of one listed table. ReadTables and ReadTable are those steps in the same order for
// every kind.
class KindCatalog : public CatalogDB {
 public:
  Result<std::vector<CatalogTable>> ReadTables() final;
  Result<std::optional<CatalogTable>> ReadTable(const std::string& name) final;

 protected:
  // A table as the listing gives it: its name, and where the kind reads a table by something
  // else (SQL Server's object id), that.
  struct ListedTable {
    std::string name;
    std::string id;
  };
  // The tables in catalog order; with `only`, those that answer to that name, the one to read
  // first (KeepExactName).
  virtual Result<std::vector<ListedTable>> ListTables(const std::string* only) = 0;
  // Reads the columns of the listed table into `table` (which has its name) and checks its
  // indexes.
  virtual Error Fill(CatalogTable& table, const ListedTable& listed) = 0;

  // Keeps, with `only`, just the listed tables named `only` byte for byte: for a catalog that
  // compares names under its own collation (letter case, trailing blanks).
  static void KeepExactName(std::vector<ListedTable>& listed, const std::string* only);

 private:
  Result<CatalogTable> Read(const ListedTable& listed);
};

// The kinds on a server: the data source's settings and the limits that every connection and
// catalog query works under.
class ServerCatalog : public KindCatalog {
 public:
  ServerCatalog(DBClientSettings settings, ConnectLimits limits)
      : settings_(std::move(settings)), limits_(limits) {}

 protected:
  // A row of a catalog query as texts, null as none.
  using Row = std::vector<std::optional<std::string>>;

  const DBClientSettings& settings() const { return settings_; }
  const ConnectLimits& limits() const { return limits_; }

  // Connects into `handle` with the kind's opener unless it is connected already.
  template <class Handle>
  Error ConnectOnce(Handle& handle,
                    Result<Handle> (*open)(const DBClientSettings&, const ConnectLimits&)) {
    if (handle) return {};
    Result<Handle> opened = open(settings_, limits_);
    if (!opened.ok()) return opened.error();
    handle = std::move(*opened);
    return {};
  }

 private:
  const DBClientSettings settings_;
  const ConnectLimits limits_;
};

// The maker of a kind on a server.
template <class Kind>
std::unique_ptr<CatalogDB> NewServerCatalog(const DBClientSettings& settings,
                                            const ConnectLimits& limits) {
  return std::make_unique<Kind>(settings, limits);
}

// Adds `column` to the index named `index_name` in `indexes`, first adding that index (unique
// or not) after the others when it is not there yet: catalogs that give an index as one row per
// column, in index order.
void AddIndexColumn(std::vector<CatalogIndex>& indexes, const std::string& index_name, bool unique,
                    const std::string& column);

}  // namespace vandrel::db::internal
