// The PostgreSQL catalog of the schema "public", read with parameters sent apart from the SQL.
#include <fmt/format.h>

#include "db/catalog_kinds.h"
#include "db/pg_handle.h"

namespace vandrel::db::internal {
namespace {

constexpr const char* kSchema = "public";
constexpr char kTables[] = "SELECT tablename FROM pg_tables WHERE schemaname = $1";
constexpr char kTableNamed[] =
    "SELECT tablename FROM pg_tables WHERE schemaname = $1 AND tablename = $2";

class PostgresCatalog : public ServerCatalog {
 public:
  using ServerCatalog::ServerCatalog;
  ~PostgresCatalog() override { (void)Close(); }

  Error Ping() override {
    if (Error err = ConnectOnce(conn_, &ConnectPostgres)) return err;
    auto r = Query("SELECT 1", {});
    return r.ok() ? Error() : r.error();
  }

  Error Close() override {
    conn_.reset();
    return {};
  }

 private:
  // The tables of the schema "public".
  Result<std::vector<ListedTable>> ListTables(const std::string* only) override {
    std::vector<ListedTable> listed;
    // Parameters travel as C strings; a name with a NUL names no table.
    if (only != nullptr && only->find('\0') != std::string::npos) return listed;
    auto tables =
        only == nullptr ? Query(kTables, {kSchema}) : Query(kTableNamed, {kSchema, *only});
    if (!tables.ok()) return tables.error();
    for (const Row& row : *tables) listed.push_back({row[0].value_or(""), {}});
    return listed;
  }

  Error Fill(CatalogTable& table, const ListedTable&) override {
    // Read from pg_attribute, which every user may read: information_schema.columns hides
    // the columns of tables the user has no privilege on, while pg_indexes still lists their
    // indexes, so one such table would fail the whole listing. The data type is worded the
    // way information_schema words it ("character varying", "ARRAY", "USER-DEFINED").
    auto cols = Query(
        "SELECT a.attname, pg_get_expr(d.adbin, d.adrelid), "
        "CASE WHEN a.attnotnull OR (t.typtype = 'd' AND t.typnotnull) THEN 'NO' ELSE 'YES' END, "
        "CASE WHEN t.typtype = 'd' THEN "
        "  CASE WHEN bt.typelem <> 0 AND bt.typlen = -1 THEN 'ARRAY' "
        "       WHEN nbt.nspname = 'pg_catalog' THEN format_type(t.typbasetype, NULL) "
        "       ELSE 'USER-DEFINED' END "
        "ELSE "
        "  CASE WHEN t.typelem <> 0 AND t.typlen = -1 THEN 'ARRAY' "
        "       WHEN nt.nspname = 'pg_catalog' THEN format_type(a.atttypid, NULL) "
        "       ELSE 'USER-DEFINED' END "
        "END, "
        "col_description(c.oid, a.attnum), "
        "EXISTS (SELECT 1 FROM pg_constraint p WHERE p.conrelid = c.oid AND p.contype = 'p' "
        "AND a.attnum = ANY (p.conkey)) "
        "FROM pg_attribute a "
        "JOIN pg_class c ON c.oid = a.attrelid "
        "JOIN pg_namespace n ON n.oid = c.relnamespace "
        "JOIN pg_type t ON t.oid = a.atttypid "
        "JOIN pg_namespace nt ON nt.oid = t.typnamespace "
        "LEFT JOIN (pg_type bt JOIN pg_namespace nbt ON nbt.oid = bt.typnamespace) "
        "ON t.typtype = 'd' AND t.typbasetype = bt.oid "
        "LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
        "WHERE n.nspname = $2 AND c.relname = $1 AND c.relkind = 'r' AND a.attnum > 0 "
        "AND NOT a.attisdropped ORDER BY a.attnum",
        {table.Name, kSchema});
    if (!cols.ok()) return cols.error();
    for (const Row& c : *cols) {
      CatalogColumn col;
      col.Name = c[0].value_or("");
      col.Default = c[1];
      col.Nullable = c[2].value_or("") == "YES";
      const std::string data_type = c[3].value_or("");
      col.SQLType = NormalizePostgresType(data_type);
      if (!IsKnownSQLType(col.SQLType)) {
        return Error(fmt::format("unknown colType: {} - {}", data_type, col.SQLType));
      }
      col.Comment = c[4].value_or("");
      col.IsPrimaryKey = c[5].value_or("") == "t";
      col.IsAutoIncrement = col.Default && col.Default->rfind("nextval(", 0) == 0;
      table.Columns.push_back(std::move(col));
    }
    auto idx =
        Query("SELECT indexname, indexdef FROM pg_indexes WHERE tablename = $1 AND schemaname = $2",
              {table.Name, kSchema});
    if (!idx.ok()) return idx.error();
    std::vector<CatalogIndex> indexes;
    for (const Row& r : *idx) {
      CatalogIndex index;
      index.Name = r[0].value_or("");
      const std::string def = r[1].value_or("");
      index.Unique = def.rfind("CREATE UNIQUE INDEX", 0) == 0;
      index.Columns = ParsePostgresIndexColumns(def);
      indexes.push_back(std::move(index));
    }
    return CheckIndexes(table, indexes);
  }

  // Every query waits at most the statement limit; a connection that timed out is given up.
  Result<std::vector<Row>> Query(const char* sql, const std::vector<std::string>& params) {
    if (!conn_) return Error("database is closed");
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    bool lost = false;
    auto answer = PgRun(conn_.get(), sql, values, limits().statement_timeout, &lost);
    if (lost) conn_.reset();
    if (!answer.ok()) return answer.error();
    PGresult* res = answer->get();
    if (PQresultStatus(res) != PGRES_TUPLES_OK) return Error(PgTrimmed(PQresultErrorMessage(res)));
    const int n = PQntuples(res);
    const int m = PQnfields(res);
    std::vector<Row> rows(static_cast<size_t>(n), Row(static_cast<size_t>(m)));
    for (int i = 0; i < n; ++i) {
      Row& row = rows[static_cast<size_t>(i)];
      for (int j = 0; j < m; ++j) {
        if (!PQgetisnull(res, i, j)) row[static_cast<size_t>(j)] = PQgetvalue(res, i, j);
      }
    }
    return rows;
  }

  PgHandle conn_;
};

}  // namespace

const CatalogMaker kNewPostgresCatalog = &NewServerCatalog<PostgresCatalog>;

}  // namespace vandrel::db::internal
