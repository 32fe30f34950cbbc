#include "db/mysql_conn.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysqld_error.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/mysql_handle.h"
#include "db/tls.h"
#include "db/transient.h"
#include "log/log.h"

namespace vandrel::db {
namespace {

// Server errors of a statement ended at the server's own limit: MariaDB's max_statement_time
// and MySQL's max_execution_time.
constexpr unsigned int kStatementTimeout = 1969;
constexpr unsigned int kExecutionTimeExceeded = 3024;

// Prepared statements kept per connection. A node writes one table in one or two forms, so a
// few cover the usual case; when more are met the oldest set is dropped.
constexpr size_t kMaxPrepared = 32;

using Clock = std::chrono::steady_clock;

void InitLibrary() {
  // mysql_init initialises the library lazily, which is not safe from several threads.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// MySQL's refusal of a connection without TLS by a server with require_secure_transport
// (MariaDB answers ER_ACCESS_DENIED_ERROR instead).
constexpr unsigned int kInsecureTransport = 3159;

// The TLS options of the mode (db/tls.h). disable sets none, as before the setting existed.
// The others ask for TLS; the client certificate goes with them; verify-ca and verify-full
// give the CA file (the certificate is then checked against it), verify-full also the check of
// the host name, which also makes the library refuse a server without TLS before it logs in.
void SetTlsOptions(MYSQL* db, const TlsSettings& tls) {
  if (tls.mode == TlsMode::kDisable) return;
  const my_bool on = 1;
  const my_bool verify_host = tls.mode == TlsMode::kVerifyFull ? 1 : 0;
  mysql_optionsv(db, MYSQL_OPT_SSL_ENFORCE, &on);
  mysql_optionsv(db, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify_host);
  if (VerifiesServer(tls.mode)) mysql_optionsv(db, MYSQL_OPT_SSL_CA, TrustFile(tls).c_str());
  if (!tls.cert_file.empty()) mysql_optionsv(db, MYSQL_OPT_SSL_CERT, tls.cert_file.c_str());
  if (!tls.key_file.empty()) mysql_optionsv(db, MYSQL_OPT_SSL_KEY, tls.key_file.c_str());
}

// Asks the server, on a connection of its own, to end what the session `thread_id` is running
// (KILL QUERY): a statement whose answer the client gave up on would otherwise go on waiting
// on the server (for a lock, say) after the connection has been closed. Bounded by the
// connect limit; a failure is only logged (the session then ends at its own limits).
void KillQuery(const DBClientSettings& s, const ConnectLimits& limits, unsigned long thread_id) {
  ConnectLimits side = limits;  // the same TLS
  side.statement_timeout = limits.connect_timeout;
  auto db = ConnectMySQL(s, side);
  Error err;
  if (!db.ok()) {
    err = db.error();
  } else {
    const std::string kill = "KILL QUERY " + std::to_string(thread_id);
    if (mysql_real_query(db->get(), kill.data(), kill.size()) != 0 &&
        mysql_errno(db->get()) != ER_NO_SUCH_THREAD) {
      err = Error(mysql_error(db->get()));
    }
  }
  if (err) log::Errorf("取消数据库会话{}上超时的语句失败: {}", thread_id, err.message());
}

// The bytes of a statement on the wire, near enough.
size_t WireBytes(const Statement& statement) {
  size_t bytes = statement.sql.size();
  for (const Param& p : statement.params) {
    const auto* text = std::get_if<std::string>(&p);
    bytes += text != nullptr ? text->size() + 9 : 9;  // length prefix or fixed width, type
  }
  return bytes;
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
  // `max_packet`: the server's max_allowed_packet; `kill`, when given, ends the session's
  // statement on the server (KillQuery).
  MySQLConn(MySQLHandle db, std::chrono::milliseconds statement_timeout, size_t max_packet,
            std::function<void(unsigned long thread_id)> kill)
      : db_(db.release()), limit_(statement_timeout), max_packet_(max_packet), kill_(std::move(kill)) {}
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
  // Half the server's max_allowed_packet: room for the protocol and for a misjudged size.
  size_t MaxStatementBytes() const override { return std::max<size_t>(max_packet_ / 2, 16384); }
  bool Stale() override {
    if (!broken_ && (db_ == nullptr || SocketHasInput(static_cast<int>(mysql_get_socket(db_))))) {
      broken_ = true;
    }
    return broken_;
  }

  Result<int64_t> Execute(const Statement& statement) override {
    auto st = Run(statement);
    if (!st.ok()) return st.error();
    return static_cast<int64_t>(mysql_stmt_affected_rows(*st));
  }

  void SetMaxPacket(size_t bytes) {
    if (bytes > 0) max_packet_ = bytes;
  }

  // The answer is stored whole on the client (mysql_stmt_store_result), the first row read off
  // it column by column at its full length, and the rest dropped with it.
  Result<std::optional<TextRow>> QueryRow(const Statement& statement) override {
    const auto start = Clock::now();
    auto prepared = Run(statement);
    if (!prepared.ok()) return prepared.error();
    MYSQL_STMT* st = *prepared;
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
    for (auto& [sql, p] : prepared_) mysql_stmt_close(p.st);
    prepared_.clear();
    mysql_close(db_);
    db_ = nullptr;
    return {};
  }

  // The first column of the first row a query answers, as text ("" for none or NULL).
  Result<std::string> QueryValue(const std::string& sql) {
    const auto start = Clock::now();
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) return Fail(start);
    MYSQL_RES* res = mysql_store_result(db_);
    if (res == nullptr) return Fail(start);
    std::string value;
    if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && row[0] != nullptr) value = row[0];
    mysql_free_result(res);
    return value;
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
  // Prepares the statement (or takes it prepared), binds its parameters and executes it.
  Result<MYSQL_STMT*> Run(const Statement& statement) {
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
      // The server drops the connection of a packet over its max_allowed_packet, and the
      // client may see only the drop.
      if (broken_ && !IsTimedOut(err) && WireBytes(statement) >= max_packet_) {
        err = Error(err.message()).OfKind(ErrorKind::kTooLarge);
      }
      return err;
    }
    return st;
  }

  Error Fail(Clock::time_point start) {
    if (IsMySQLConnectionError(mysql_errno(db_))) broken_ = true;
    return GaveUp(MySQLCallError(mysql_errno(db_), mysql_error(db_), Clock::now() - start, limit_));
  }
  Error StatementFail(MYSQL_STMT* st, Clock::time_point start) {
    if (IsMySQLConnectionError(mysql_stmt_errno(st))) broken_ = true;
    return GaveUp(
        MySQLCallError(mysql_stmt_errno(st), mysql_stmt_error(st), Clock::now() - start, limit_));
  }
  // `err` as it is; when it says the client's limit passed, the server is first asked to end
  // the statement, so that the session does not go on waiting there.
  Error GaveUp(Error err) {
    if (IsTimedOut(err) && kill_ && db_ != nullptr) kill_(mysql_thread_id(db_));
    return err;
  }

  Result<MYSQL_STMT*> Prepare(const std::string& sql) {
    if (auto it = prepared_.find(sql); it != prepared_.end()) {
      it->second.last_use = ++uses_;
      return it->second.st;
    }
    if (prepared_.size() >= kMaxPrepared) {
      // The one unused longest goes.
      auto oldest = std::min_element(prepared_.begin(), prepared_.end(), [](auto& a, auto& b) {
        return a.second.last_use < b.second.last_use;
      });
      mysql_stmt_close(oldest->second.st);
      prepared_.erase(oldest);
    }
    const auto start = Clock::now();
    MYSQL_STMT* st = mysql_stmt_init(db_);
    if (st == nullptr) return Fail(start);
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
      Error err = StatementFail(st, start);
      mysql_stmt_close(st);
      return err;
    }
    prepared_.emplace(sql, Prepared{st, ++uses_});
    return st;
  }

  void Forget(const std::string& sql) {
    if (auto it = prepared_.find(sql); it != prepared_.end()) {
      mysql_stmt_close(it->second.st);
      prepared_.erase(it);
    }
  }

  struct Prepared {
    MYSQL_STMT* st;
    uint64_t last_use;  // uses_ when last run
  };

  MYSQL* db_;
  const std::chrono::milliseconds limit_;
  size_t max_packet_;
  const std::function<void(unsigned long)> kill_;
  std::map<std::string, Prepared> prepared_;
  uint64_t uses_ = 0;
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
  switch (code) {
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK:
    case kStatementTimeout:
    case kExecutionTimeExceeded:
      // The server answered: the statement lost to another session or ran past the
      // server's own limit.
      return Error::Contention(text);
    case ER_NET_PACKET_TOO_LARGE:
    case CR_NET_PACKET_TOO_LARGE:
      return Error(text).OfKind(ErrorKind::kTooLarge);
    default:
      break;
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
  const TlsSettings& tls = limits.tls;
  SetTlsOptions(db.get(), tls);
  // An address looked up and judged beforehand is connected to as it is (no second look-up).
  const std::string& target = s.HostAddr.empty() ? s.Host : s.HostAddr;
  const char* host = target.empty() ? nullptr : target.c_str();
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
    // The TLS part failed: the handshake, the certificate, a file that does not load.
    if (code == CR_SSL_CONNECTION_ERROR && tls.mode != TlsMode::kDisable) {
      std::string text = mysql_error(db.get());
      // The library's text of a host name check that failed says nothing of the name.
      if (tls.mode == TlsMode::kVerifyFull &&
          text.find("Validation of SSL server certificate failed") != std::string::npos) {
        text += s.HostAddr.empty() ? " (the certificate does not name the host \"" + s.Host + "\")"
                                   : " (the certificate does not name the address \"" + s.HostAddr +
                                         "\" connected to for \"" + s.Host + "\")";
      }
      return TlsFailure(tls, text);
    }
    // Refused credentials or an unknown database are permanent; the rest of an opening that
    // failed (refused, unreachable, too many connections, shutting down) may mend.
    if (code == ER_ACCESS_DENIED_ERROR || code == ER_DBACCESS_DENIED_ERROR ||
        code == ER_BAD_DB_ERROR || code == kInsecureTransport) {
      std::string text = mysql_error(db.get());
      // A server that accepts TLS connections only (require_secure_transport) refuses the
      // others as denied access (MariaDB) or as an insecure transport (MySQL).
      if (tls.mode == TlsMode::kDisable &&
          (code == kInsecureTransport ||
           (code == ER_ACCESS_DENIED_ERROR && (db->server_capabilities & CLIENT_SSL) != 0))) {
        text += TlsOffHint(
            "the server offers TLS, and one that accepts TLS connections only "
            "(require_secure_transport) refuses the others this way");
      }
      return Error(std::move(text));
    }
    return Error::Transient(mysql_error(db.get()));
  }
  // Connector/C 3.3 carries on without TLS when the server offers none, unless it was asked
  // to check the host name: a mode that needs TLS finds out here, before a statement is sent.
  if (tls.mode != TlsMode::kDisable && tls.mode != TlsMode::kPrefer &&
      mysql_get_ssl_cipher(db.get()) == nullptr) {
    return TlsFailure(tls, "the server does not offer TLS; the connection was closed");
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

Result<std::unique_ptr<Conn>> OpenMySQL(const DBClientSettings& s, const ConnectLimits& given) {
  const ConnectLimits limits = Effective(given);
  auto db = ConnectMySQL(s, limits);
  if (!db.ok()) return db.error();
  MYSQL* const m = db->get();
  if (mysql_autocommit(m, 0) != 0) {
    return MySQLCallError(mysql_errno(m), mysql_error(m), std::chrono::milliseconds(0),
                          limits.statement_timeout);
  }
  // The server ends a statement, or a wait for another session's lock, a little before the
  // client would give up on it (ServerStatementLimit): InnoDB's row locks and the metadata
  // locks count whole seconds; MariaDB also limits the statement as a whole.
  const std::chrono::milliseconds server_limit = ServerStatementLimit(limits.statement_timeout);
  const long long lock_seconds = std::max<long long>(1, server_limit.count() / 1000);
  std::string limits_sql = fmt::format(
      "SET SESSION innodb_lock_wait_timeout={0}, lock_wait_timeout={0}", lock_seconds);
  const char* server = mysql_get_server_info(m);
  if (server != nullptr && std::string_view(server).find("MariaDB") != std::string_view::npos) {
    limits_sql += fmt::format(", max_statement_time={:.3f}", server_limit.count() / 1000.0);
  }
  auto kill = [s, limits](unsigned long thread_id) { KillQuery(s, limits, thread_id); };
  // max_allowed_packet until the server says otherwise: MySQL's and MariaDB's smallest default.
  auto conn = std::make_unique<MySQLConn>(std::move(*db), limits.statement_timeout,
                                          size_t{1} << 20, kill);
  if (Error err = conn->Query(limits_sql)) return err;
  // The version is asked too: a server that answers it answers statements.
  auto packet = conn->QueryValue("SELECT @@max_allowed_packet, VERSION()");
  if (!packet.ok()) return packet.error();
  conn->SetMaxPacket(std::strtoull(packet->c_str(), nullptr, 10));
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace vandrel::db
