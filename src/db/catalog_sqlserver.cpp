// The SQL Server catalog through ODBC: the user tables of every schema, each addressed by its
// object id, which is bound as a parameter.
#include <fmt/format.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>

#include "db/catalog_kinds.h"
#include "db/odbc_handle.h"

namespace vandrel::db::internal {
namespace {

// The id is cast to text because Query returns each cell as text; Fill binds that text and casts
// it back to int.
constexpr char kTables[] = "SELECT name, CAST(id AS varchar(20)) FROM sysobjects WHERE xtype = 'U'";
constexpr char kTableNamed[] =
    "SELECT name, CAST(id AS varchar(20)) FROM sysobjects WHERE xtype = 'U' AND name = ?";

// Joins the handle's diagnostic records with "; ", counting from 1 until SQLGetDiagRec stops
// succeeding. Call it right after the failure, since the next ODBC call on the same handle
// discards the records.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string out;
  SQLCHAR state[6];
  SQLCHAR text[1024];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  for (SQLSMALLINT i = 1;
       SQL_SUCCEEDED(SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len));
       ++i) {
    if (!out.empty()) out += "; ";
    out += reinterpret_cast<const char*>(text);
  }
  return out.empty() ? "unknown ODBC error" : out;
}

// Two schemas may hold tables of the same name, so ListTables stores the object id beside the name
// and Fill looks up columns and indexes by that id alone.
class SQLServerCatalog : public ServerCatalog {
 public:
  using ServerCatalog::ServerCatalog;
  ~SQLServerCatalog() override { (void)Close(); }

  Error Ping() override {
    if (Error err = ConnectOnce(dbc_, &ConnectSQLServer)) return err;
    auto r = Query("SELECT 1", {});
    return r.ok() ? Error() : r.error();
  }

  // Disconnects first, because ODBC refuses to free a handle that is still connected. Resetting
  // the handle to null makes a second call, such as the destructor's after an explicit Close, do
  // nothing.
  Error Close() override {
    if (dbc_ != SQL_NULL_HDBC) {
      SQLDisconnect(dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
      dbc_ = SQL_NULL_HDBC;
    }
    return {};
  }

 private:
  // The user tables of every schema, each with its object id.
  Result<std::vector<ListedTable>> ListTables(const std::string* only) override {
    auto tables = only == nullptr ? Query(kTables, {}) : Query(kTableNamed, {*only});
    if (!tables.ok()) return tables.error();
    std::vector<ListedTable> listed;
    for (const Row& row : *tables) listed.push_back({row[0].value_or(""), row[1].value_or("0")});
    // The catalog compares names under the database's collation (often without regard to
    // letter case); the designer's name must match byte for byte.
    KeepExactName(listed, only);
    return listed;
  }

  // Reads the table by its object id.
  Error Fill(CatalogTable& table, const ListedTable& listed) override {
    const std::string& id = listed.id;
    // The subquery holds primary key columns only; a column outside the key finds no match there,
    // and ISNULL turns that into 0. A column without a default likewise gets a NULL text, which
    // leaves Default empty.
    auto cols = Query(
        "SELECT a.name, b.name, a.max_length, a.precision, a.scale, a.is_nullable, "
        "c.text, CAST(ISNULL(p.is_primary_key, 0) AS int), CAST(a.is_identity AS int) "
        "FROM sys.columns a "
        "LEFT JOIN sys.types b ON a.user_type_id = b.user_type_id "
        "LEFT JOIN sys.syscomments c ON a.default_object_id = c.id "
        "LEFT JOIN (SELECT i.object_id, ic.column_id, i.is_primary_key FROM sys.indexes i "
        "JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id "
        "WHERE i.is_primary_key = 1) p ON p.object_id = a.object_id AND p.column_id = "
        "a.column_id "
        "WHERE a.object_id = CAST(? AS int)",
        {id});
    if (!cols.ok()) return cols.error();
    for (const Row& c : *cols) {
      CatalogColumn col;
      col.Name = c[0].value_or("");
      const std::string type = c[1].value_or("");
      col.SQLType = NormalizeSQLServerType(type);
      // One unknown type fails the whole table instead of leaving the column out.
      if (!IsKnownSQLType(col.SQLType)) {
        return Error(
            fmt::format("Unknown colType {} for {} - {}", col.SQLType, table.Name, col.Name));
      }
      col.Nullable = c[5].value_or("0") == "1";
      col.Default = c[6];
      col.IsPrimaryKey = c[7].value_or("0") == "1";
      col.IsAutoIncrement = c[8].value_or("0") == "1";
      table.Columns.push_back(std::move(col));
    }
    auto idx = Query(
        "SELECT ixs.name, c.name, CAST(ixs.is_unique AS int) FROM sys.indexes ixs "
        "JOIN sys.index_columns ixcs ON ixs.object_id = ixcs.object_id "
        "AND ixs.index_id = ixcs.index_id "
        "JOIN sys.columns c ON ixs.object_id = c.object_id AND ixcs.column_id = c.column_id "
        "WHERE ixs.type_desc = 'NONCLUSTERED' AND ixs.object_id = CAST(? AS int)",
        {id});
    if (!idx.ok()) return idx.error();
    std::vector<CatalogIndex> indexes;
    for (const Row& r : *idx) {
      // The query gives one row per index column, so an index over two columns arrives as two rows
      // with the same index name.
      AddIndexColumn(indexes, r[0].value_or(""), r[2].value_or("0") == "1", r[1].value_or(""));
    }
    return CheckIndexes(table, indexes);
  }

  Result<std::vector<Row>> Query(const char* sql, const std::vector<std::string>& params) {
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
      return Error(Diagnostics(SQL_HANDLE_DBC, dbc_));
    }
    // Frees the statement on every return path. The error text is built before this destructor
    // runs, so Diagnostics still reads a live handle.
    struct Free {
      SQLHSTMT st;
      ~Free() { SQLFreeHandle(SQL_HANDLE_STMT, st); }
    } free_stmt{st};
    SetQueryTimeout(st, limits().statement_timeout);
    const auto fail = [st] { return Error(Diagnostics(SQL_HANDLE_STMT, st)); };
    if (!SQL_SUCCEEDED(
            SQLPrepare(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS))) {
      return fail();
    }
    // Sized once, before binding: ODBC keeps the address of each length and of each parameter's
    // bytes and reads them at SQLExecute, so neither vector may change until then.
    std::vector<SQLLEN> lengths(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      lengths[i] = static_cast<SQLLEN>(params[i].size());
      // Parameters are numbered from 1. The declared size is at least 1 because a VARCHAR of size
      // 0 can be refused; an empty string is bound with size 1 and length 0.
      if (!SQL_SUCCEEDED(
              SQLBindParameter(st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                               SQL_VARCHAR, std::max<SQLULEN>(params[i].size(), 1), 0,
                               const_cast<char*>(params[i].data()), lengths[i], &lengths[i]))) {
        return fail();
      }
    }
    const SQLRETURN rc = SQLExecute(st);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return fail();
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(st, &ncols);
    std::vector<Row> rows;
    while (true) {
      const SQLRETURN f = SQLFetch(st);
      if (f == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(f)) return fail();
      Row row(static_cast<size_t>(ncols));
      for (SQLSMALLINT c = 1; c <= ncols; ++c) {
        std::string value;
        char buf[1024];
        SQLLEN got = 0;
        bool is_null = false;
        for (;;) {
          const SQLRETURN g =
              SQLGetData(st, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, buf, sizeof buf, &got);
          if (g == SQL_NO_DATA) break;
          if (!SQL_SUCCEEDED(g)) return fail();
          // Must come before the chunk size is worked out: SQL_NULL_DATA is negative and would
          // become a huge size_t.
          if (got == SQL_NULL_DATA) {
            is_null = true;
            break;
          }
          // The driver reports the bytes left before this call, and one byte of the buffer goes to
          // the NUL. A 2500-byte value reports 2500, 1477 and 454, and appends 1023, 1023 and 454.
          const size_t chunk = (got == SQL_NO_TOTAL || got >= static_cast<SQLLEN>(sizeof buf))
                                   ? sizeof buf - 1
                                   : static_cast<size_t>(got);
          value.append(buf, chunk);
          // A cut-off piece returns SQL_SUCCESS_WITH_INFO, so the loop goes on; plain SQL_SUCCESS
          // marks the last piece.
          if (g == SQL_SUCCESS) break;
        }
        // SQL NULL leaves the cell without a value, which keeps it distinct from an empty string.
        if (!is_null) row[static_cast<size_t>(c - 1)] = std::move(value);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  SQLHDBC dbc_ = SQL_NULL_HDBC;
};

}  // namespace

const CatalogMaker kNewSQLServerCatalog = &NewServerCatalog<SQLServerCatalog>;

}  // namespace vandrel::db::internal
