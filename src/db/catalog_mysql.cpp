// The MySQL catalog, read from INFORMATION_SCHEMA with server-side prepared statements.
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "db/catalog_kinds.h"
#include "db/mysql_handle.h"

namespace vandrel::db::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Reads one schema's tables over a single lazily opened connection. Ping must run first, because
// it fills the db_ handle that each catalog query uses. The base class then calls ListTables and,
// for a listed table, Fill, which reads the columns before the indexes so that the indexes can be
// checked against them. Both go through Query, which reads its result to the end before returning,
// leaving the connection free for the next statement.
class MySQLCatalog : public ServerCatalog {
 public:
  using ServerCatalog::ServerCatalog;
  ~MySQLCatalog() override { (void)Close(); }

  Error Ping() override {
    if (Error err = ConnectOnce(db_, &ConnectMySQL)) return err;
    // Taken after connecting, so the elapsed time given to the error covers the ping alone.
    const auto start = Clock::now();
    if (mysql_ping(db_.get()) != 0) {
      return MySQLCallError(mysql_errno(db_.get()), mysql_error(db_.get()), Clock::now() - start,
                            limits().statement_timeout);
    }
    return {};
  }

  Error Close() override {
    db_.reset();
    return {};
  }

 private:
  // The schema's tables of the engines the service writes.
  Result<std::vector<ListedTable>> ListTables(const std::string* only) override {
    std::string sql =
        "SELECT `TABLE_NAME`, `ENGINE`, `AUTO_INCREMENT`, `TABLE_COMMENT` "
        "FROM `INFORMATION_SCHEMA`.`TABLES` WHERE `TABLE_SCHEMA` = ? "
        "AND (`ENGINE` = 'MyISAM' OR `ENGINE` = 'InnoDB' OR `ENGINE` = 'TokuDB')";
    // Values bind by position, so this order must follow the question marks: the schema first,
    // then the optional table name appended below.
    std::vector<std::string> params = {settings().DbName};
    if (only != nullptr) {
      sql += " AND `TABLE_NAME` = ?";
      params.push_back(*only);
    }
    auto tables = Query(sql.c_str(), params);
    if (!tables.ok()) return tables.error();
    std::vector<ListedTable> listed;
    // The id stays empty because Fill finds the table by its name.
    for (const Row& row : *tables) listed.push_back({row[0].value_or(""), {}});
    // The catalog compares names under its own collation (letter case, trailing blanks); the
    // designer's name must match byte for byte.
    KeepExactName(listed, only);
    return listed;
  }

  Error Fill(CatalogTable& table, const ListedTable&) override {
    const std::string& schema = settings().DbName;
    auto cols = Query(
        "SELECT `COLUMN_NAME`, `IS_NULLABLE`, `COLUMN_DEFAULT`, `COLUMN_TYPE`, `COLUMN_KEY`, "
        "`EXTRA`, `COLUMN_COMMENT` FROM `INFORMATION_SCHEMA`.`COLUMNS` "
        "WHERE `TABLE_SCHEMA` = ? AND `TABLE_NAME` = ? ORDER BY `ORDINAL_POSITION`",
        {schema, table.Name});
    if (!cols.ok()) return cols.error();
    for (const Row& c : *cols) {
      CatalogColumn col;
      std::string name = c[0].value_or("");
      const size_t b = name.find_first_not_of("` ");
      const size_t e = name.find_last_not_of("` ");
      // Strips backticks and blanks from both ends only: "` id`" gives b = 2 and e = 3, hence
      // "id". A name made of nothing else becomes empty, since substr would throw on npos.
      col.Name = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
      col.Nullable = c[1].value_or("") == "YES";
      // A null stays none, which keeps it distinct from an empty-string default.
      col.Default = c[2];
      col.SQLType = NormalizeMySQLType(c[3].value_or(""));
      if (!IsKnownSQLType(col.SQLType)) {
        return Error(fmt::format("Unknown colType {}", col.SQLType));
      }
      col.IsPrimaryKey = c[4].value_or("") == "PRI";
      // EXTRA can hold other words too, so this searches for the word instead of comparing the
      // whole text.
      col.IsAutoIncrement = c[5].value_or("").find("auto_increment") != std::string::npos;
      col.Comment = c[6].value_or("");
      table.Columns.push_back(std::move(col));
    }
    auto idx = Query(
        "SELECT `INDEX_NAME`, `NON_UNIQUE`, `COLUMN_NAME` FROM `INFORMATION_SCHEMA`.`STATISTICS` "
        "WHERE `TABLE_SCHEMA` = ? AND `TABLE_NAME` = ? ORDER BY `SEQ_IN_INDEX`",
        {schema, table.Name});
    if (!idx.ok()) return idx.error();
    std::vector<CatalogIndex> indexes;
    for (const Row& r : *idx) {
      const std::string index_name = r[0].value_or("");
      // Primary key columns were already marked from COLUMN_KEY above.
      if (index_name == "PRIMARY") continue;
      // Rows are ordered by position, so indexes interleave: a.x, b.z, a.y. Grouping by name still
      // yields a = (x, y) and b = (z). A null NON_UNIQUE counts as not unique.
      AddIndexColumn(indexes, index_name, r[1].value_or("1") == "0", r[2].value_or(""));
    }
    return CheckIndexes(table, indexes);
  }

  // Runs `sql` with the text parameters bound and returns every row as texts (null as none).
  Result<std::vector<Row>> Query(const char* sql, const std::vector<std::string>& params) {
    MYSQL_STMT* st = mysql_stmt_init(db_.get());
    if (st == nullptr) return Error(mysql_error(db_.get()));
    struct Closer {
      MYSQL_STMT* st;
      ~Closer() { mysql_stmt_close(st); }
    } closer{st};
    // Each call waits at most the statement limit (the library's socket time-outs).
    auto start = Clock::now();
    // Captures start by reference, so resetting it before a later call makes the error measure
    // that call alone.
    const auto fail = [&] {
      return MySQLCallError(mysql_stmt_errno(st), mysql_stmt_error(st), Clock::now() - start,
                            limits().statement_timeout);
    };
    if (mysql_stmt_prepare(st, sql, std::strlen(sql)) != 0) return fail();

    std::vector<MYSQL_BIND> in(params.size());
    // Sized up front because each bind keeps a pointer into this vector until execution; growing
    // it would leave those pointers dangling.
    std::vector<unsigned long> in_len(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      in[i].buffer_type = MYSQL_TYPE_STRING;
      in[i].buffer = const_cast<char*>(params[i].data());
      in[i].buffer_length = in_len[i] = params[i].size();
      in[i].length = &in_len[i];
    }
    if (!params.empty() && mysql_stmt_bind_param(st, in.data()) != 0) return fail();
    start = Clock::now();
    if (mysql_stmt_execute(st) != 0) return fail();

    const unsigned int n = mysql_stmt_field_count(st);
    std::vector<MYSQL_BIND> out(n);
    std::vector<unsigned long> len(n);
    std::vector<my_bool> is_null(n);
    // The binds below point into these strings for the whole fetch loop, so they must not be
    // resized or moved.
    std::vector<std::string> buf(n, std::string(256, '\0'));
    for (unsigned int i = 0; i < n; ++i) {
      out[i].buffer_type = MYSQL_TYPE_STRING;
      out[i].buffer = buf[i].data();
      out[i].buffer_length = buf[i].size();
      out[i].length = &len[i];
      out[i].is_null = &is_null[i];
    }
    if (n > 0 && mysql_stmt_bind_result(st, out.data()) != 0) return fail();
    std::vector<Row> rows;
    for (;;) {
      start = Clock::now();
      const int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      // A truncation result is neither of these two codes and falls through to the length check
      // below.
      if (rc == 1) return fail();
      Row row(n);
      for (unsigned int i = 0; i < n; ++i) {
        if (is_null[i]) continue;
        // The length reported is that of the full value: 256 bytes fit, while 300 bytes arrive cut
        // and take the path below.
        if (len[i] <= buf[i].size()) {
          row[i] = std::string(buf[i].data(), len[i]);
          continue;
        }
        // Longer than the buffer (a long comment or default): fetch this column again whole.
        std::string whole(len[i], '\0');
        MYSQL_BIND b{};
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = whole.data();
        b.buffer_length = whole.size();
        unsigned long got = 0;
        b.length = &got;
        // Offset 0 rereads the value from its beginning, and this must happen before the next
        // fetch leaves the row.
        if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) return fail();
        row[i] = std::move(whole);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  MySQLHandle db_;
};

}  // namespace

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be private to this source.
const CatalogMaker kNewMySQLCatalog = &NewServerCatalog<MySQLCatalog>;

}  // namespace vandrel::db::internal
