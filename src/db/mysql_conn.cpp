#include "db/mysql_conn.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vandrel::db {
namespace {

// Prepared statements kept per connection. A node writes one table in one or two forms, so a
// few cover the usual case; when more are met the oldest set is dropped.
constexpr size_t kMaxPrepared = 32;

// Errors after which the connection cannot carry another write.
bool IsConnectionError(unsigned int code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == ER_SERVER_SHUTDOWN ||
         code == ER_CONNECTION_KILLED;
}

void InitLibrary() {
  // mysql_init initialises the library lazily, which is not safe from several threads.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

class MySQLConn : public Conn {
 public:
  explicit MySQLConn(MYSQL* db) : db_(db) {}
  ~MySQLConn() override { (void)Close(); }

  Error Ping() override {
    if (mysql_ping(db_) != 0) return Fail();
    return {};
  }
  Error Begin() override { return Query("START TRANSACTION"); }
  Error Commit() override {
    if (mysql_commit(db_) != 0) return Fail();
    return {};
  }
  Error Rollback() override {
    if (mysql_rollback(db_) != 0) {
      broken_ = true;  // a connection stuck inside a transaction must not be reused
      return Fail();
    }
    return {};
  }
  bool Broken() const override { return broken_; }

  Result<int64_t> Execute(const Statement& statement) override {
    auto prepared = Prepare(statement.sql);
    if (!prepared.ok()) return prepared.error();
    MYSQL_STMT* st = *prepared;
    if (mysql_stmt_param_count(st) != statement.params.size()) {
      Forget(statement.sql);
      return Error("statement and parameters do not match");
    }

    const size_t n = statement.params.size();
    std::vector<MYSQL_BIND> binds(n);
    std::vector<unsigned long> lengths(n);
    std::vector<double> numbers(n);
    std::vector<signed char> flags(n);
    for (size_t i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      const Param& p = statement.params[i];
      if (const auto* text = std::get_if<std::string>(&p)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(text->data());
        b.buffer_length = lengths[i] = text->size();
        b.length = &lengths[i];
      } else if (const auto* number = std::get_if<double>(&p)) {
        numbers[i] = *number;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &numbers[i];
      } else if (const auto* flag = std::get_if<bool>(&p)) {
        flags[i] = *flag ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &flags[i];
      } else {
        b.buffer_type = MYSQL_TYPE_NULL;
      }
    }
    if (mysql_stmt_bind_param(st, binds.data()) != 0 || mysql_stmt_execute(st) != 0) {
      Error err = StatementFail(st);
      Forget(statement.sql);
      return err;
    }
    return static_cast<int64_t>(mysql_stmt_affected_rows(st));
  }

  Error Close() override {
    if (db_ == nullptr) return {};
    for (auto& [sql, st] : prepared_) mysql_stmt_close(st);
    prepared_.clear();
    mysql_close(db_);
    db_ = nullptr;
    return {};
  }

  Error Query(const std::string& sql) {
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) return Fail();
    // Statements that return rows (the version query) must have them read off the wire.
    if (MYSQL_RES* res = mysql_store_result(db_)) {
      mysql_free_result(res);
    } else if (mysql_field_count(db_) != 0) {
      return Fail();
    }
    return {};
  }

 private:
  Error Fail() {
    if (IsConnectionError(mysql_errno(db_))) broken_ = true;
    return Error(mysql_error(db_));
  }
  Error StatementFail(MYSQL_STMT* st) {
    if (IsConnectionError(mysql_stmt_errno(st))) broken_ = true;
    return Error(mysql_stmt_error(st));
  }

  Result<MYSQL_STMT*> Prepare(const std::string& sql) {
    if (auto it = prepared_.find(sql); it != prepared_.end()) return it->second;
    if (prepared_.size() >= kMaxPrepared) {
      for (auto& [text, st] : prepared_) mysql_stmt_close(st);
      prepared_.clear();
    }
    MYSQL_STMT* st = mysql_stmt_init(db_);
    if (st == nullptr) return Fail();
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
      Error err = StatementFail(st);
      mysql_stmt_close(st);
      return err;
    }
    prepared_.emplace(sql, st);
    return st;
  }

  void Forget(const std::string& sql) {
    if (auto it = prepared_.find(sql); it != prepared_.end()) {
      mysql_stmt_close(it->second);
      prepared_.erase(it);
    }
  }

  MYSQL* db_;
  std::map<std::string, MYSQL_STMT*> prepared_;
  bool broken_ = false;
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenMySQL(const DBClientSettings& s, bool ask_version,
                                        const ConnectLimits& limits) {
  (void)limits;
  InitLibrary();
  MYSQL* db = mysql_init(nullptr);
  if (db == nullptr) return Error("mysql: out of memory");
  // The address is host and port over TCP, also for "localhost", never a local socket.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(db, MYSQL_OPT_PROTOCOL, &protocol);
  // utf8mb4 rather than MySQL's three-byte utf8: texts outside the Basic Multilingual Plane
  // (emoji, rare CJK characters) would otherwise be rejected or mangled.
  mysql_optionsv(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const char* host = s.Host.empty() ? nullptr : s.Host.c_str();
  const char* database = s.DbName.empty() ? nullptr : s.DbName.c_str();
  if (mysql_real_connect(db, host, s.Username.c_str(), s.Password.c_str(), database,
                         static_cast<unsigned int>(s.Port), nullptr, 0) == nullptr) {
    Error err(mysql_error(db));
    mysql_close(db);
    return err;
  }
  auto conn = std::make_unique<MySQLConn>(db);
  if (ask_version) {
    if (Error err = conn->Query("SELECT VERSION()")) return err;
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace vandrel::db
