// The SQLite catalog, parsed from the schema table's stored CREATE texts. The database file is
// opened read-only and never created; an empty path opens a private temporary database.
//
// The path comes from an HTTP request, so the file is checked before SQLite sees it: it must be
// a regular file that begins with SQLite's header. Anything else answers like a missing file,
// and nothing that could block in open() (a FIFO, a terminal) is ever opened blocking: the
// check opens without waiting, and SQLite's own open() in this process adds O_NONBLOCK and
// refuses what is not a regular file, so a file swapped for a FIFO after the check cannot hang
// the request either.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "db/catalog_kinds.h"

namespace vandrel::db::internal {
namespace {

constexpr char kUnableToOpen[] = "unable to open database file";
constexpr char kTables[] = "SELECT name FROM sqlite_master WHERE type = 'table'";
constexpr char kTableNamed[] = "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?";

// SQLite's open() for every file it opens in this process: never waits in open() (a FIFO or a
// terminal would), and hands SQLite only regular files and directories (which it opens to
// sync them after writes), plus the random source it reads at start.
int GuardedOpen(const char* path, int flags, int mode) {
  const int fd = open(path, flags | O_NONBLOCK | O_NOCTTY, static_cast<mode_t>(mode));
  if (fd < 0) return fd;
  struct stat st;
  const bool ok =
      fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ||
                              (S_ISCHR(st.st_mode) && std::strcmp(path, "/dev/urandom") == 0));
  if (!ok) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

void InstallGuard() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        vfs != nullptr && vfs->iVersion >= 3 && vfs->xSetSystemCall != nullptr) {
      vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&GuardedOpen));
    }
  });
}

// True when `path` is a regular file that begins with SQLite's header. A stat first, so that
// no device is opened at all; then an open that cannot wait, checked again on what it opened.
bool LooksLikeDatabase(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  static constexpr char kHeader[] = "SQLite format 3";  // 16 bytes with its NUL
  char head[sizeof kHeader] = {};
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                  std::memcmp(head, kHeader, sizeof head) == 0;
  close(fd);
  return ok;
}

class SQLiteCatalog : public KindCatalog {
 public:
  explicit SQLiteCatalog(DBClientSettings settings) : path_(settings.Filepath) {}
  ~SQLiteCatalog() override { (void)Close(); }

  Error Ping() override {
    if (db_ == nullptr) {
      std::string path = path_;
      if (!path.empty() && path != ":memory:") {
        if (!LooksLikeDatabase(path)) return Error(kUnableToOpen);
        // A relative name is never read as a "file:" URI.
        if (path[0] != '/') path = "./" + path;
      }
      InstallGuard();
      sqlite3* db = nullptr;
      const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
      if (rc != SQLITE_OK) {
        Error err(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return err;
      }
      db_ = db;
    }
    // Opening reads nothing: the check is reading the schema.
    auto count = Texts("SELECT count(*) FROM sqlite_master", nullptr);
    return count.ok() ? Error() : count.error();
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
  // The tables of the schema table, without SQLite's own sqlite_sequence.
  Result<std::vector<ListedTable>> ListTables(const std::string* only) override {
    std::vector<ListedTable> listed;
    if (only != nullptr && *only == "sqlite_sequence") return listed;
    auto names = Texts(only == nullptr ? kTables : kTableNamed, only);
    if (!names.ok()) return names.error();
    for (std::string& name : *names) {
      if (name != "sqlite_sequence") listed.push_back({std::move(name), {}});
    }
    KeepExactName(listed, only);
    return listed;
  }

  // Parses the table's stored text.
  Error Fill(CatalogTable& table, const ListedTable&) override {
    const std::string& name = table.Name;
    auto create = Texts("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", &name);
    if (!create.ok()) return create.error();
    if (create->empty() || create->front().empty()) return Error("no table named " + name);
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
    return CheckIndexes(table, indexes);
  }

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
