#include "db/mysql_conn.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql_handle.h"
#include "db/transient.h"

namespace vandrel::db {
namespace {

// Prepared statements kept per connection. A node writes one table in one or two forms, so a
// few cover the usual case; when more are met the oldest set is dropped.
constexpr size_t kMaxPrepared = 32;

using Clock = std::chrono::steady_clock;

void InitLibrary() {
  // mysql_init initialises the library lazily, which is not safe from several threads.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// A statement's parameters as bound to a prepared statement; the values stay here until the
// statement has run.
struct ParamBinds {
  explicit ParamBinds(const std::vector<Param>& params)
      : binds(params.size()),
        lengths(params.size()),
        numbers(params.size()),
        flags(params.size()),
        wholes(params.size()) {
    for (size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      const Param& p = params[i];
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
      } else if (const auto* whole = std::get_if<int64_t>(&p)) {
        wholes[i] = *whole;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &wholes[i];
      } else {
        b.buffer_type = MYSQL_TYPE_NULL;
      }
    }
  }
  ParamBinds(const ParamBinds&) = delete;
  ParamBinds& operator=(const ParamBinds&) = delete;

  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  std::vector<double> numbers;
  std::vector<signed char> flags;
  std::vector<long long> wholes;
};

class MySQLConn : public Conn {
 public:
  MySQLConn(MySQLHandle db, std::chrono::milliseconds statement_timeout)
      : db_(db.release()), limit_(statement_timeout) {}
  ~MySQLConn() override { (void)Close(); }

  Error Ping() override {
    const auto start = Clock::now();
    if (mysql_ping(db_) != 0) return Fail(start);
    return {};
  }
  // Write connections run with autocommit off: the transaction starts with the first
  // statement, so BEGIN costs no round trip, and nothing commits before Commit.
  Error Begin() override { return {}; }
  Error Commit() override {
    const auto start = Clock::now();
    if (mysql_commit(db_) != 0) return Fail(start);
    return {};
  }
  Error Rollback() override {
    const auto start = Clock::now();
    if (mysql_rollback(db_) != 0) {
      broken_ = true;  // a connection stuck inside a transaction must not be reused
      return Fail(start);
    }
    return {};
  }
  bool Broken() const override { return broken_; }
  bool Stale() override {
    if (!broken_ && (db_ == nullptr || SocketHasInput(static_cast<int>(mysql_get_socket(db_))))) {
      broken_ = true;
    }
    return broken_;
  }

  Result<int64_t> Execute(const Statement& statement) override {
    if (db_ == nullptr) return Error("database is closed");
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
    std::vector<long long> wholes(n);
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
      } else if (const auto* whole = std::get_if<int64_t>(&p)) {
        wholes[i] = *whole;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &wholes[i];
      } else {
        b.buffer_type = MYSQL_TYPE_NULL;
      }
    }
    const auto start = Clock::now();
    if (mysql_stmt_bind_param(st, binds.data()) != 0 || mysql_stmt_execute(st) != 0) {
      Error err = StatementFail(st, start);
      Forget(statement.sql);
      return err;
    }
    return static_cast<int64_t>(mysql_stmt_affected_rows(st));
  }

  // The answer is stored whole on the client (mysql_stmt_store_result), the first row read off
  // it column by column at its full length, and the rest dropped with it.
  Result<std::optional<TextRow>> QueryRow(const Statement& statement) override {
    if (db_ == nullptr) return Error("database is closed");
    auto prepared = Prepare(statement.sql);
    if (!prepared.ok()) return prepared.error();
    MYSQL_STMT* st = *prepared;
    if (mysql_stmt_param_count(st) != statement.params.size()) {
      Forget(statement.sql);
      return Error("statement and parameters do not match");
    }
    ParamBinds params(statement.params);
    const auto start = Clock::now();
    if (mysql_stmt_bind_param(st, params.binds.data()) != 0 || mysql_stmt_execute(st) != 0) {
      Error err = StatementFail(st, start);
      Forget(statement.sql);
      return err;
    }
    const unsigned int n = mysql_stmt_field_count(st);
    if (n == 0) return Error("the statement returns no rows");
    // Each column is bound without a buffer first, which tells its length; then it is read
    // into a buffer of that length.
    std::vector<MYSQL_BIND> binds(n);
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    for (unsigned int i = 0; i < n; ++i) {
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
    }
    auto fail = [&] {
      Error err = StatementFail(st, start);
      mysql_stmt_free_result(st);
      Forget(statement.sql);
      return err;
    };
    if (mysql_stmt_bind_result(st, binds.data()) != 0 || mysql_stmt_store_result(st) != 0) {
      return fail();
    }
    std::optional<TextRow> row;
    const int fetched = mysql_stmt_fetch(st);
    if (fetched == 1) return fail();
    if (fetched != MYSQL_NO_DATA) {
      row.emplace(n);
      for (unsigned int i = 0; i < n; ++i) {
        if (nulls[i]) continue;
        std::string& text = (*row)[i].emplace(lengths[i], '\0');
        if (text.empty()) continue;
        MYSQL_BIND column{};
        column.buffer_type = MYSQL_TYPE_STRING;
        column.buffer = text.data();
        column.buffer_length = text.size();
        if (mysql_stmt_fetch_column(st, &column, i, 0) != 0) return fail();
      }
    }
    mysql_stmt_free_result(st);
    // A statement with more than one answer (a procedure) leaves the others to be read off.
    while (mysql_stmt_more_results(st)) {
      if (mysql_stmt_next_result(st) > 0) return fail();
      mysql_stmt_free_result(st);
    }
    return row;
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
    const auto start = Clock::now();
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) return Fail(start);
    // Statements that return rows (the version query) must have them read off the wire.
    if (MYSQL_RES* res = mysql_store_result(db_)) {
      mysql_free_result(res);
    } else if (mysql_field_count(db_) != 0) {
      return Fail(start);
    }
    return {};
  }

 private:
  Error Fail(Clock::time_point start) {
    if (IsMySQLConnectionError(mysql_errno(db_))) broken_ = true;
    return MySQLCallError(mysql_errno(db_), mysql_error(db_), Clock::now() - start, limit_);
  }
  Error StatementFail(MYSQL_STMT* st, Clock::time_point start) {
    if (IsMySQLConnectionError(mysql_stmt_errno(st))) broken_ = true;
    return MySQLCallError(mysql_stmt_errno(st), mysql_stmt_error(st), Clock::now() - start, limit_);
  }

  Result<MYSQL_STMT*> Prepare(const std::string& sql) {
    if (auto it = prepared_.find(sql); it != prepared_.end()) return it->second;
    if (prepared_.size() >= kMaxPrepared) {
      for (auto& [text, st] : prepared_) mysql_stmt_close(st);
      prepared_.clear();
    }
    const auto start = Clock::now();
    MYSQL_STMT* st = mysql_stmt_init(db_);
    if (st == nullptr) return Fail(start);
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
      Error err = StatementFail(st, start);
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
  const std::chrono::milliseconds limit_;
  std::map<std::string, MYSQL_STMT*> prepared_;
  bool broken_ = false;
};

}  // namespace

bool IsMySQLConnectionError(unsigned int code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == ER_SERVER_SHUTDOWN ||
         code == ER_CONNECTION_KILLED;
}

Error MySQLCallError(unsigned int code, const char* text, Clock::duration elapsed,
                     std::chrono::milliseconds limit) {
  // The library reports its socket time-out as a lost connection; say what happened. The
  // margin covers the library's rounding of the limit to whole seconds.
  const bool at_limit = elapsed + std::chrono::milliseconds(50) >= limit;
  if ((code == CR_SERVER_LOST || code == CR_SERVER_GONE_ERROR) && at_limit) {
    return Error::Transient(StatementTimedOut(limit) + ": " + text);
  }
  if (IsTransientMySQLError(code)) return Error::Transient(text);
  return Error(text);
}

Result<MySQLHandle> ConnectMySQL(const DBClientSettings& s, const ConnectLimits& given) {
  const ConnectLimits limits = Effective(given);
  InitLibrary();
  MySQLHandle db(mysql_init(nullptr));
  if (!db) return Error("mysql: out of memory");
  // The address is host and port over TCP, also for "localhost", never a local socket.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(db.get(), MYSQL_OPT_PROTOCOL, &protocol);
  // utf8mb4 rather than MySQL's three-byte utf8: texts outside the Basic Multilingual Plane
  // (emoji, rare CJK characters) would otherwise be rejected or mangled.
  mysql_optionsv(db.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned int connect_s = LimitSeconds(limits.connect_timeout);
  unsigned int statement_s = LimitSeconds(limits.statement_timeout);
  mysql_optionsv(db.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
  mysql_optionsv(db.get(), MYSQL_OPT_READ_TIMEOUT, &statement_s);
  mysql_optionsv(db.get(), MYSQL_OPT_WRITE_TIMEOUT, &statement_s);
  const char* host = s.Host.empty() ? nullptr : s.Host.c_str();
  const char* database = s.DbName.empty() ? nullptr : s.DbName.c_str();
  const auto start = Clock::now();
  if (mysql_real_connect(db.get(), host, s.Username.c_str(), s.Password.c_str(), database,
                         static_cast<unsigned int>(s.Port), nullptr, 0) == nullptr) {
    const unsigned int code = mysql_errno(db.get());
    const bool at_limit =
        Clock::now() - start + std::chrono::milliseconds(50) >= limits.connect_timeout;
    if (IsMySQLConnectionError(code) && at_limit) {
      return Error::Transient(ConnectTimedOut(limits.connect_timeout) + ": " +
                              mysql_error(db.get()));
    }
    // Refused credentials or an unknown database are permanent; the rest of an opening that
    // failed (refused, unreachable, too many connections, shutting down) may mend.
    if (code == ER_ACCESS_DENIED_ERROR || code == ER_DBACCESS_DENIED_ERROR ||
        code == ER_BAD_DB_ERROR) {
      return Error(mysql_error(db.get()));
    }
    return Error::Transient(mysql_error(db.get()));
  }
  // Keepalive finds a peer that vanished while the connection sat idle in the pool; sent data
  // that the peer does not acknowledge gives the connection up after the statement limit.
  const int fd = static_cast<int>(mysql_get_socket(db.get()));
  if (fd >= 0) {
    int on = 1, idle = 30, interval = 10, count = 3;
    unsigned int user_timeout = static_cast<unsigned int>(limits.statement_timeout.count());
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  }
  return db;
}

Result<std::unique_ptr<Conn>> OpenMySQL(const DBClientSettings& s, bool ask_version,
                                        const ConnectLimits& limits) {
  auto db = ConnectMySQL(s, limits);
  if (!db.ok()) return db.error();
  if (mysql_autocommit(db->get(), 0) != 0) {
    return MySQLCallError(mysql_errno(db->get()), mysql_error(db->get()),
                          std::chrono::milliseconds(0), Effective(limits).statement_timeout);
  }
  auto conn = std::make_unique<MySQLConn>(std::move(*db), Effective(limits).statement_timeout);
  if (ask_version) {
    if (Error err = conn->Query("SELECT VERSION()")) return err;
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace vandrel::db
