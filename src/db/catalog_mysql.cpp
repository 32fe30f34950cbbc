// The MySQL catalog, read from INFORMATION_SCHEMA with server-side prepared statements.
#include <fmt/format.h>
#include <mysql.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "db/catalog_kinds.h"

namespace vandrel::db::internal {
namespace {

using Row = std::vector<std::optional<std::string>>;

class MySQLCatalog : public CatalogDB {
 public:
  explicit MySQLCatalog(DBClientSettings settings) : settings_(std::move(settings)) {}
  ~MySQLCatalog() override { (void)Close(); }

  Error Ping() override {
    if (db_ == nullptr) {
      if (Error err = Connect()) return err;
    }
    if (mysql_ping(db_) != 0) return Error(mysql_error(db_));
    return {};
  }

  Result<std::vector<CatalogTable>> ReadTables() override {
    const std::string& schema = settings_.DbName;
    auto tables = Query(
        "SELECT `TABLE_NAME`, `ENGINE`, `AUTO_INCREMENT`, `TABLE_COMMENT` "
        "FROM `INFORMATION_SCHEMA`.`TABLES` WHERE `TABLE_SCHEMA` = ? "
        "AND (`ENGINE` = 'MyISAM' OR `ENGINE` = 'InnoDB' OR `ENGINE` = 'TokuDB')",
        {schema});
    if (!tables.ok()) return tables.error();
    std::vector<CatalogTable> out;
    for (const Row& row : *tables) {
      CatalogTable table;
      table.Name = row[0].value_or("");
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
        col.Name = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
        col.Nullable = c[1].value_or("") == "YES";
        col.Default = c[2];
        col.SQLType = NormalizeMySQLType(c[3].value_or(""));
        if (!IsKnownSQLType(col.SQLType)) {
          return Error(fmt::format("Unknown colType {}", col.SQLType));
        }
        col.IsPrimaryKey = c[4].value_or("") == "PRI";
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
        if (index_name == "PRIMARY") continue;
        auto it = std::find_if(indexes.begin(), indexes.end(),
                               [&](const CatalogIndex& i) { return i.Name == index_name; });
        if (it == indexes.end()) {
          indexes.push_back(CatalogIndex{index_name, r[1].value_or("1") == "0", {}});
          it = indexes.end() - 1;
        }
        const std::string col = r[2].value_or("");
        it->Columns.push_back(IndexColumn{col, col, false});
      }
      if (Error err = CheckIndexes(table, indexes)) return err;
      out.push_back(std::move(table));
    }
    return out;
  }

  Error Close() override {
    if (db_ != nullptr) {
      mysql_close(db_);
      db_ = nullptr;
    }
    return {};
  }

 private:
  Error Connect() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* db = mysql_init(nullptr);
    if (db == nullptr) return Error("mysql_init: out of memory");
    // Always TCP, also for "localhost", which the client would otherwise take as its socket.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(db, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(db, MYSQL_SET_CHARSET_NAME, "utf8");
    const auto port = static_cast<unsigned int>(settings_.Port);
    if (mysql_real_connect(db, settings_.Host.c_str(), settings_.Username.c_str(),
                           settings_.Password.c_str(), settings_.DbName.c_str(), port, nullptr,
                           0) == nullptr) {
      Error err(mysql_error(db));
      mysql_close(db);
      return err;
    }
    db_ = db;
    return {};
  }

  // Runs `sql` with the text parameters bound and returns every row as texts (null as none).
  Result<std::vector<Row>> Query(const char* sql, const std::vector<std::string>& params) {
    MYSQL_STMT* st = mysql_stmt_init(db_);
    if (st == nullptr) return Error(mysql_error(db_));
    struct Closer {
      MYSQL_STMT* st;
      ~Closer() { mysql_stmt_close(st); }
    } closer{st};
    const auto fail = [st] { return Error(mysql_stmt_error(st)); };
    if (mysql_stmt_prepare(st, sql, std::strlen(sql)) != 0) return fail();

    std::vector<MYSQL_BIND> in(params.size());
    std::vector<unsigned long> in_len(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      in[i].buffer_type = MYSQL_TYPE_STRING;
      in[i].buffer = const_cast<char*>(params[i].data());
      in[i].buffer_length = in_len[i] = params[i].size();
      in[i].length = &in_len[i];
    }
    if (!params.empty() && mysql_stmt_bind_param(st, in.data()) != 0) return fail();
    if (mysql_stmt_execute(st) != 0) return fail();

    const unsigned int n = mysql_stmt_field_count(st);
    std::vector<MYSQL_BIND> out(n);
    std::vector<unsigned long> len(n);
    std::vector<my_bool> is_null(n);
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
      const int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return fail();
      Row row(n);
      for (unsigned int i = 0; i < n; ++i) {
        if (is_null[i]) continue;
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
        if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) return fail();
        row[i] = std::move(whole);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  const DBClientSettings settings_;
  MYSQL* db_ = nullptr;
};

}  // namespace

std::unique_ptr<CatalogDB> NewMySQLCatalog(const DBClientSettings& settings) {
  return std::make_unique<MySQLCatalog>(settings);
}

}  // namespace vandrel::db::internal
