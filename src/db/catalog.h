// Catalog reading: the tables of a database with their columns, for the inspection endpoints.
// A CatalogDB is a short-lived handle on one data source, opened for one request and closed
// before the answer; it never touches the write connections' cache. Reading the catalog walks
// every table (one query for the list, then columns and indexes per table), interprets each
// column type (a type outside the known set fails the reading) and checks that every column an
// index names is a column of its table.
//
// Table and schema names always reach the catalog queries as bound parameters.
//
// Thread safety: a CatalogDB is used by one thread. The free functions are pure.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/connect_limits.h"
#include "db/settings.h"

namespace vandrel::db {

struct CatalogColumn {
  std::string Name;
  // The normalised type name ("VARCHAR", "UNSIGNED INT"); as written for SQLite.
  std::string SQLType;
  bool Nullable = true;
  bool IsPrimaryKey = false;
  bool IsAutoIncrement = false;
  std::optional<std::string> Default;
  std::string Comment;
};

struct CatalogTable {
  std::string Name;
  std::vector<CatalogColumn> Columns;  // in catalog order
};

// One column entry of an index as the catalog gives it.
struct IndexColumn {
  std::string Written;  // as the catalog writes it (reported when it names no column)
  std::string Name;     // the column it names
  bool Descending = false;
};
struct CatalogIndex {
  std::string Name;
  bool Unique = false;
  std::vector<IndexColumn> Columns;
};

class CatalogDB {
 public:
  CatalogDB() = default;
  CatalogDB(const CatalogDB&) = delete;
  CatalogDB& operator=(const CatalogDB&) = delete;
  // Closes what is still open.
  virtual ~CatalogDB() = default;

  // Connects when not yet connected and checks that the database answers. No time limit of
  // its own: the client library's connection attempt bounds it. Errors are the client's text.
  virtual Error Ping() = 0;
  // The database's tables in catalog order, each with its columns. The first failure ends the
  // reading. REQUIRES: Ping succeeded.
  virtual Result<std::vector<CatalogTable>> ReadTables() = 0;
  // Ends the connection. Further calls do nothing.
  virtual Error Close() = 0;
};

// A handle of the kind named by `driver_name` (as GetDataSourceInfo returns it: "mysql",
// "postgres", "mssql", "sqlite3") on the data source the settings describe. Nothing is
// contacted yet. A kind the service carries no client for fails with
// "sql: unknown driver \"<name>\" (forgotten import?)".
//
// SQLite files are opened read-only and never created: a request cannot make the service
// create or change files.
Result<std::unique_ptr<CatalogDB>> OpenCatalogDB(std::string_view driver_name,
                                                 const DBClientSettings& settings,
                                                 const ConnectLimits& limits);

// ---- The pieces shared by the kinds (exposed for tests) ----

// True for the type names the service understands (INT, VARCHAR, UNSIGNED BIGINT, ...).
bool IsKnownSQLType(std::string_view name);

// MySQL: the first word of COLUMN_TYPE without its bracketed part, upper-cased; with exactly
// two words of which the second is "unsigned", "UNSIGNED " in front ("int(10) unsigned" ->
// "UNSIGNED INT", "double unsigned" -> "UNSIGNED DOUBLE").
std::string NormalizeMySQLType(std::string_view column_type);
// PostgreSQL: information_schema's data_type mapped to the service's names ("character
// varying" -> "VARCHAR", "timestamp with time zone" -> "TIMESTAMPZ"), others upper-cased.
std::string NormalizePostgresType(std::string_view data_type);
// SQL Server: the type name upper-cased; IMAGE, DATETIME2 and DATETIMEOFFSET mapped.
std::string NormalizeSQLServerType(std::string_view type_name);

// Fails with "Unknown col %s seq %d, in index %v of table %v, columns %v" when an index names
// a column the table does not have (names compared without regard to letter case).
Error CheckIndexes(const CatalogTable& table, const std::vector<CatalogIndex>& indexes);

// The columns of a stored SQLite CREATE TABLE text, in declaration order. A PRIMARY KEY
// table constraint marks its columns; other table constraints add no column.
std::vector<CatalogColumn> ParseSQLiteCreateTable(std::string_view sql);
// The index of a stored SQLite CREATE INDEX text, or nothing when the text is not one.
std::optional<CatalogIndex> ParseSQLiteCreateIndex(std::string_view sql);
// The columns of a PostgreSQL index definition (pg_indexes.indexdef). An expression entry is
// kept as written, so the index check reports it.
std::vector<IndexColumn> ParsePostgresIndexColumns(std::string_view indexdef);

}  // namespace vandrel::db
