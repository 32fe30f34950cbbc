// Catalog reading: the tables of a database with their columns, for the inspection endpoints.
// A CatalogDB is a short-lived handle on one data source, opened for one request and closed
// before the answer; it never touches the write connections' cache. Reading a table's catalog
// interprets each column type (a type outside the known set fails the reading) and checks that
// every column an index names is a column of the table. ReadTable reads one table (a few
// queries whatever the size of the database); ReadTables walks every table.
//
// Server handles connect through the write pool's openers and work under the same
// ConnectLimits: the connect limit bounds opening, the statement limit each catalog query.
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

  // Connects when not yet connected and checks that the database answers (for SQLite: that
  // the file is a database whose schema can be read). Errors are the client's text.
  virtual Error Ping() = 0;
  // The database's tables in catalog order, each with its columns. The first failure ends the
  // reading. REQUIRES: Ping succeeded.
  virtual Result<std::vector<CatalogTable>> ReadTables() = 0;
  // The first table in catalog order whose name equals `name` byte for byte, with its columns,
  // or nothing when there is none. The answer is the one ReadTables gives for that table,
  // failures included, but other tables are not read. REQUIRES: Ping succeeded.
  virtual Result<std::optional<CatalogTable>> ReadTable(const std::string& name) = 0;
  // Ends the connection. Further calls do nothing.
  virtual Error Close() = 0;
};

// A handle of the kind named by `driver_name` (as GetDataSourceInfo returns it: "mysql",
// "postgres", "mssql", "sqlite3") on the data source the settings describe. Nothing is
// contacted yet. A kind the service carries no client for fails with
// "sql: unknown driver \"<name>\" (forgotten import?)".
//
// SQLite files are opened read-only and never created: a request cannot make the service
// create or change files. Only a regular file that begins like a SQLite database is opened
// (never a FIFO, device or directory, and no open() of one blocks, even when the file is
// swapped between the check and the open); every other path, a missing one included, fails
// Ping alike with "unable to open database file", so the answer tells nothing about files
// that are not databases. An empty path opens a private temporary database.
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
