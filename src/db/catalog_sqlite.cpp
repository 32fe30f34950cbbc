// The SQLite catalog, parsed from the schema table's stored CREATE texts. The database file is
// opened read-only and never created; an empty path opens a private temporary database.
#include <sqlite3.h>

#include "db/catalog_kinds.h"

namespace vandrel::db::internal {
namespace {

class SQLiteCatalog : public CatalogDB {
 public:
  explicit SQLiteCatalog(DBClientSettings settings) : path_(settings.Filepath) {}
  ~SQLiteCatalog() override { (void)Close(); }

  Error Ping() override {
    if (db_ != nullptr) return {};
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) {
      Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
      sqlite3_close(db);
      return err;
    }
    db_ = db;
    return {};
  }

  Result<std::vector<CatalogTable>> ReadTables() override {
    auto names = Texts("SELECT name FROM sqlite_master WHERE type = 'table'", nullptr);
    if (!names.ok()) return names.error();
    std::vector<CatalogTable> out;
    for (const std::string& name : *names) {
      if (name == "sqlite_sequence") continue;
      CatalogTable table;
      table.Name = name;
      auto create = Texts("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", &name);
      if (!create.ok()) return create.error();
      if (create->empty() || create->front().empty()) {
        return Error("no table named " + name);
      }
      table.Columns = ParseSQLiteCreateTable(create->front());
      auto index_texts =
          Texts("SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ?", &name);
      if (!index_texts.ok()) return index_texts.error();
      std::vector<CatalogIndex> indexes;
      for (const std::string& text : *index_texts) {
        // Indexes SQLite makes for UNIQUE and PRIMARY KEY constraints have no stored text.
        if (text.empty()) continue;
        if (auto index = ParseSQLiteCreateIndex(text)) indexes.push_back(std::move(*index));
      }
      if (Error err = CheckIndexes(table, indexes)) return err;
      out.push_back(std::move(table));
    }
    return out;
  }

  Error Close() override {
    if (db_ != nullptr) {
      const int rc = sqlite3_close(db_);
      db_ = nullptr;
      if (rc != SQLITE_OK) return Error(sqlite3_errstr(rc));
    }
    return {};
  }

 private:
  // The first column of every row, with `param` (when given) bound to the one parameter.
  Result<std::vector<std::string>> Texts(const char* sql, const std::string* param) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      return Error(sqlite3_errmsg(db_));
    }
    struct Finalize {
      sqlite3_stmt* st;
      ~Finalize() { sqlite3_finalize(st); }
    } finalize{st};
    if (param != nullptr) {
      sqlite3_bind_text(st, 1, param->data(), static_cast<int>(param->size()), SQLITE_TRANSIENT);
    }
    std::vector<std::string> out;
    for (;;) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Error(sqlite3_errmsg(db_));
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out.emplace_back(text != nullptr ? text : "");
    }
    return out;
  }

  const std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<CatalogDB> NewSQLiteCatalog(const DBClientSettings& settings) {
  return std::make_unique<SQLiteCatalog>(settings);
}

}  // namespace vandrel::db::internal
