// The PostgreSQL catalog of the schema "public", read with parameters sent apart from the SQL.
#include <fmt/format.h>
#include <libpq-fe.h>

#include "db/catalog_kinds.h"

namespace vandrel::db::internal {
namespace {

constexpr const char* kSchema = "public";

using Row = std::vector<std::optional<std::string>>;

std::string Trimmed(const char* text) {
  std::string s = text == nullptr ? "" : text;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class PostgresCatalog : public CatalogDB {
 public:
  explicit PostgresCatalog(DBClientSettings settings) : settings_(std::move(settings)) {}
  ~PostgresCatalog() override { (void)Close(); }

  Error Ping() override {
    if (conn_ == nullptr) {
      if (Error err = Connect()) return err;
    }
    auto r = Query("SELECT 1", {});
    return r.ok() ? Error() : r.error();
  }

  Result<std::vector<CatalogTable>> ReadTables() override {
    auto tables = Query("SELECT tablename FROM pg_tables WHERE schemaname = $1", {kSchema});
    if (!tables.ok()) return tables.error();
    std::vector<CatalogTable> out;
    for (const Row& row : *tables) {
      CatalogTable table;
      table.Name = row[0].value_or("");
      // information_schema gives the data types in the words the service maps; pg_class
      // keeps the listing to ordinary tables of the schema.
      auto cols = Query(
          "SELECT s.column_name, s.column_default, s.is_nullable, s.data_type, "
          "s.character_maximum_length, col_description(c.oid, s.ordinal_position::int), "
          "EXISTS (SELECT 1 FROM pg_constraint p WHERE p.conrelid = c.oid AND p.contype = 'p' "
          "AND s.ordinal_position::int2 = ANY (p.conkey)), "
          "EXISTS (SELECT 1 FROM pg_constraint p WHERE p.conrelid = c.oid AND p.contype = 'u' "
          "AND s.ordinal_position::int2 = ANY (p.conkey)) "
          "FROM information_schema.columns s "
          "JOIN pg_namespace n ON n.nspname = s.table_schema "
          "JOIN pg_class c ON c.relnamespace = n.oid AND c.relname = s.table_name "
          "WHERE s.table_schema = $2 AND s.table_name = $1 AND c.relkind = 'r' "
          "AND s.ordinal_position > 0 ORDER BY s.ordinal_position",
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
        col.Comment = c[5].value_or("");
        col.IsPrimaryKey = c[6].value_or("") == "t";
        col.IsAutoIncrement = col.Default && col.Default->rfind("nextval(", 0) == 0;
        table.Columns.push_back(std::move(col));
      }
      auto idx = Query(
          "SELECT indexname, indexdef FROM pg_indexes WHERE tablename = $1 AND schemaname = $2",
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
      if (Error err = CheckIndexes(table, indexes)) return err;
      out.push_back(std::move(table));
    }
    return out;
  }

  Error Close() override {
    if (conn_ != nullptr) {
      PQfinish(conn_);
      conn_ = nullptr;
    }
    return {};
  }

 private:
  Error Connect() {
    const std::string port = std::to_string(settings_.Port);
    const char* keys[] = {
        "host", "port", "user", "password", "dbname", "sslmode", "client_encoding", nullptr};
    const char* values[] = {settings_.Host.c_str(),
                            port.c_str(),
                            settings_.Username.c_str(),
                            settings_.Password.c_str(),
                            settings_.DbName.c_str(),
                            "disable",
                            "UTF8",
                            nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, /*expand_dbname=*/0);
    if (conn == nullptr) return Error("out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
      Error err(Trimmed(PQerrorMessage(conn)));
      PQfinish(conn);
      return err;
    }
    conn_ = conn;
    return {};
  }

  Result<std::vector<Row>> Query(const char* sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* res = PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    if (res == nullptr) return Error(Trimmed(PQerrorMessage(conn_)));
    struct Clear {
      PGresult* r;
      ~Clear() { PQclear(r); }
    } clear{res};
    if (PQresultStatus(res) != PGRES_TUPLES_OK) return Error(Trimmed(PQresultErrorMessage(res)));
    std::vector<Row> rows;
    const int n = PQntuples(res);
    const int m = PQnfields(res);
    for (int i = 0; i < n; ++i) {
      Row row(static_cast<size_t>(m));
      for (int j = 0; j < m; ++j) {
        if (!PQgetisnull(res, i, j))
          row[static_cast<size_t>(j)] = std::string(PQgetvalue(res, i, j));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  const DBClientSettings settings_;
  PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<CatalogDB> NewPostgresCatalog(const DBClientSettings& settings) {
  return std::make_unique<PostgresCatalog>(settings);
}

}  // namespace vandrel::db::internal
