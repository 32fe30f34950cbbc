#include "db/odbc_conn.h"

#include <sql.h>
#include <sqlext.h>

#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/odbc_handle.h"
#include "db/tls.h"
#include "db/transient.h"
#include "json/codec.h"
#include "json/utf8.h"

namespace vandrel::db {
namespace {

// Where Debian and other distributions put FreeTDS's driver. Naming the file directly works
// without any odbcinst.ini entry; the registered name is the fallback.
std::string DriverName() {
  static const std::string name = [] {
    for (const char* path :
         {"/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so",
          "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so", "/usr/lib64/libtdsodbc.so.0",
          "/usr/lib/odbc/libtdsodbc.so", "/usr/local/lib/libtdsodbc.so"}) {
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) return std::string(path);
    }
    return std::string("FreeTDS");
  }();
  return name;
}

// Whether the driver's text names the TLS part of the connection (SSL, TLS, a certificate,
// encryption).
bool MentionsTls(std::string_view text) {
  for (std::string_view part : {"SSL", "TLS", "certificate", "ncrypt"}) {
    if (text.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// One environment for the process; connection handles are made from it on any thread.
Result<SQLHENV> Environment() {
  static SQLHENV env = SQL_NULL_HENV;
  static std::once_flag once;
  std::call_once(once, [] {
    SQLHENV h = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h))) return;
    if (!SQL_SUCCEEDED(SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION,
                                     reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
      SQLFreeHandle(SQL_HANDLE_ENV, h);
      return;
    }
    env = h;
  });
  if (env == SQL_NULL_HENV) return Error("odbc: cannot allocate the environment");
  return env;
}

struct Diagnostic {
  std::string text;
  bool connection_lost = false;
  bool timed_out = false;
  bool transient = false;
  bool contention = false;  // a deadlock victim or a lock wait the server ended
};

// The driver's messages for the handle, one per diagnostic record, joined by "; ".
Diagnostic Diagnose(SQLSMALLINT type, SQLHANDLE handle) {
  Diagnostic d;
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {0};
    SQLCHAR message[SQL_MAX_MESSAGE_LENGTH + 1] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(
            SQLGetDiagRec(type, handle, i, state, &native, message, sizeof message, &length))) {
      break;
    }
    if (!d.text.empty()) d.text += "; ";
    d.text += reinterpret_cast<const char*>(message);
    // Class 08: the connection itself failed. HYT00/HYT01: a time-out, after which the
    // connection may still be busy with the statement.
    if (state[0] == '0' && state[1] == '8') d.connection_lost = true;
    if (state[0] == 'H' && state[1] == 'Y' && state[2] == 'T') d.timed_out = true;
    if (IsTransientOdbcState(reinterpret_cast<const char*>(state), native)) d.transient = true;
    if (native == 1205 || native == 1222) d.contention = true;
  }
  if (d.text.empty()) d.text = "odbc: unknown error";
  return d;
}

// UTF-8 to the driver's wide characters (UTF-16). A malformed sequence becomes U+FFFD.
std::vector<SQLWCHAR> Wide(std::string_view s) {
  std::vector<SQLWCHAR> out;
  out.reserve(s.size() + 1);
  size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    const size_t extra = lead < 0x80    ? 0
                         : lead >= 0xF8 ? 4  // no such lead byte
                         : lead >= 0xF0 ? 3
                         : lead >= 0xE0 ? 2
                         : lead >= 0xC0 ? 1
                                        : 4;  // a continuation byte cannot lead
    uint32_t cp = extra == 0 ? lead : extra < 4 ? (lead & (0x3F >> extra)) : 0;
    bool ok = extra < 4;
    for (size_t k = 1; ok && k <= extra; ++k) {
      if (i + k >= s.size()) {
        ok = false;
        break;
      }
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok || cp > 0x10FFFF) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<SQLWCHAR>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<SQLWCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<SQLWCHAR>(cp));
    }
    i += extra + 1;
  }
  return out;
}

// The driver's wide characters (UTF-16) to UTF-8. A lone surrogate becomes U+FFFD.
std::string Narrow(const SQLWCHAR* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    json::AppendUtf8(out, cp);
  }
  return out;
}

// The declaration sp_executesql needs for each placeholder.
std::string Declarations(const std::vector<Param>& params) {
  std::string out;
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += ',';
    out += "@p" + std::to_string(i + 1) + ' ';
    if (std::holds_alternative<double>(params[i])) {
      out += "float";
    } else if (std::holds_alternative<bool>(params[i])) {
      out += "bit";
    } else if (std::holds_alternative<int64_t>(params[i])) {
      out += "bigint";
    } else {
      out += "nvarchar(max)";
    }
  }
  return out;
}

// A statement's parameters bound to the call of sp_executesql: the statement's text, the
// declarations of its placeholders, then its values. The values stay here until the call has
// run.
class ExecuteParams {
 public:
  explicit ExecuteParams(const Statement& statement)
      : statement_(statement),
        indicators_(statement.params.size() + 2),
        numbers_(statement.params.size()),
        flags_(statement.params.size()),
        wholes_(statement.params.size()) {
    wide_.reserve(statement.params.size() + 2);
  }
  ExecuteParams(const ExecuteParams&) = delete;
  ExecuteParams& operator=(const ExecuteParams&) = delete;

  SQLRETURN Bind(SQLHSTMT st) {
    SQLRETURN rc = BindText(st, 1, statement_.sql);
    if (SQL_SUCCEEDED(rc)) rc = BindText(st, 2, Declarations(statement_.params));
    for (size_t i = 0; i < statement_.params.size() && SQL_SUCCEEDED(rc); ++i) {
      const auto index = static_cast<SQLUSMALLINT>(i + 3);
      const Param& p = statement_.params[i];
      if (const auto* text = std::get_if<std::string>(&p)) {
        rc = BindText(st, index, *text);
      } else if (const auto* number = std::get_if<double>(&p)) {
        numbers_[i] = *number;
        rc = SQLBindParameter(st, index, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0,
                              &numbers_[i], 0, nullptr);
      } else if (const auto* flag = std::get_if<bool>(&p)) {
        flags_[i] = *flag ? 1 : 0;
        rc = SQLBindParameter(st, index, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &flags_[i], 0,
                              nullptr);
      } else if (const auto* whole = std::get_if<int64_t>(&p)) {
        wholes_[i] = *whole;
        rc = SQLBindParameter(st, index, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0,
                              &wholes_[i], 0, nullptr);
      } else {
        indicators_[index - 1] = SQL_NULL_DATA;
        rc = SQLBindParameter(st, index, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, nullptr,
                              0, &indicators_[index - 1]);
      }
    }
    return rc;
  }

  // "{CALL sp_executesql(?,?,...)}" with one mark per bound parameter.
  std::string Call() const {
    std::string call = "{CALL sp_executesql(?,?";
    for (size_t i = 0; i < statement_.params.size(); ++i) call += ",?";
    return call + ")}";
  }

 private:
  // A wide text; the driver sends one longer than 4000 characters as nvarchar(max).
  SQLRETURN BindText(SQLHSTMT st, SQLUSMALLINT index, std::string_view text) {
    wide_.push_back(Wide(text));
    auto& w = wide_.back();
    indicators_[index - 1] = static_cast<SQLLEN>(w.size() * sizeof(SQLWCHAR));
    w.push_back(0);
    return SQLBindParameter(
        st, index, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, std::max<size_t>(w.size() - 1, 1), 0,
        w.data(), static_cast<SQLLEN>(w.size() * sizeof(SQLWCHAR)), &indicators_[index - 1]);
  }

  const Statement& statement_;
  std::vector<std::vector<SQLWCHAR>> wide_;  // reserved up front: bound buffers never move
  std::vector<SQLLEN> indicators_;
  std::vector<double> numbers_;
  std::vector<unsigned char> flags_;
  std::vector<SQLBIGINT> wholes_;
};

class OdbcConn : public Conn {
 public:
  OdbcConn(SQLHDBC dbc, std::chrono::milliseconds statement_timeout)
      : dbc_(dbc), limit_(statement_timeout) {}
  ~OdbcConn() override { (void)Close(); }

  Error Ping() override { return Direct("SELECT 1"); }
  // The statements quote names in double quotes, which needs QUOTED_IDENTIFIER on; a wait for
  // another session's lock ends at the server a little before the client's limit
  // (ServerStatementLimit), and the driver cancels a statement at the client's limit.
  Error Setup() {
    if (Error err = Direct("SET QUOTED_IDENTIFIER ON")) return err;
    const std::string lock_timeout =
        "SET LOCK_TIMEOUT " + std::to_string(ServerStatementLimit(limit_).count());
    return Direct(lock_timeout.c_str());
  }
  Error Begin() override { return Direct("BEGIN TRANSACTION"); }
  Error Commit() override { return Direct("COMMIT TRANSACTION"); }
  Error Rollback() override {
    Error err = Direct("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION");
    if (err) broken_ = true;  // a connection stuck inside a transaction must not be reused
    return err;
  }
  bool Broken() const override { return broken_; }

  Result<int64_t> Execute(const Statement& statement) override {
    if (dbc_ == SQL_NULL_HDBC) return Error("database is closed");
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
      return Fail(SQL_HANDLE_DBC, dbc_);
    }
    SetQueryTimeout(st, limit_);
    const size_t n = statement.params.size();
    std::vector<std::vector<SQLWCHAR>> wide;  // kept alive until the statement has run
    wide.reserve(n + 2);
    std::vector<SQLLEN> indicators(n + 2);
    std::vector<double> numbers(n);
    std::vector<unsigned char> flags(n);
    std::vector<SQLBIGINT> wholes(n);

    // Binds a wide text; the driver sends one longer than 4000 characters as nvarchar(max).
    auto bind_text = [&](SQLUSMALLINT index, std::string_view text) {
      wide.push_back(Wide(text));
      auto& w = wide.back();
      indicators[index - 1] = static_cast<SQLLEN>(w.size() * sizeof(SQLWCHAR));
      w.push_back(0);
      return SQLBindParameter(
          st, index, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, std::max<size_t>(w.size() - 1, 1),
          0, w.data(), static_cast<SQLLEN>(w.size() * sizeof(SQLWCHAR)), &indicators[index - 1]);
    };

    SQLRETURN rc = bind_text(1, statement.sql);
    if (SQL_SUCCEEDED(rc)) rc = bind_text(2, Declarations(statement.params));
    for (size_t i = 0; i < n && SQL_SUCCEEDED(rc); ++i) {
      const auto index = static_cast<SQLUSMALLINT>(i + 3);
      const Param& p = statement.params[i];
      if (const auto* text = std::get_if<std::string>(&p)) {
        rc = bind_text(index, *text);
      } else if (const auto* number = std::get_if<double>(&p)) {
        numbers[i] = *number;
        rc = SQLBindParameter(st, index, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15, 0,
                              &numbers[i], 0, nullptr);
      } else if (const auto* flag = std::get_if<bool>(&p)) {
        flags[i] = *flag ? 1 : 0;
        rc = SQLBindParameter(st, index, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &flags[i], 0,
                              nullptr);
      } else if (const auto* whole = std::get_if<int64_t>(&p)) {
        wholes[i] = *whole;
        rc = SQLBindParameter(st, index, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0,
                              &wholes[i], 0, nullptr);
      } else {
        indicators[index - 1] = SQL_NULL_DATA;
        rc = SQLBindParameter(st, index, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, nullptr,
                              0, &indicators[index - 1]);
      }
    }

    std::string call = "{CALL sp_executesql(?,?";
    for (size_t i = 0; i < n; ++i) call += ",?";
    call += ")}";
    if (SQL_SUCCEEDED(rc)) {
      rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(call.data()), SQL_NTS);
    }
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      Error err = Fail(SQL_HANDLE_STMT, st);
      SQLFreeHandle(SQL_HANDLE_STMT, st);
      return err;
    }
    // SQL_NO_DATA: a statement that touched no row (an update or a MERGE that matched none).
    SQLLEN rows = 0;
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(SQLRowCount(st, &rows))) rows = -1;
    // Read any further results so that the connection is free for the next statement.
    while (SQL_SUCCEEDED(SQLMoreResults(st))) {
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return static_cast<int64_t>(rows);
  }

  // Runs through sp_executesql as Execute does. The first answer that has columns is read:
  // its first row column by column as wide text, in pieces of any length; then every answer
  // left is read off and the statement handle freed.
  Result<std::optional<TextRow>> QueryRow(const Statement& statement) override {
    if (dbc_ == SQL_NULL_HDBC) return Error("database is closed");
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
      return Fail(SQL_HANDLE_DBC, dbc_);
    }
    struct Freed {
      SQLHSTMT st;
      ~Freed() { SQLFreeHandle(SQL_HANDLE_STMT, st); }
    } freed{st};
    SetQueryTimeout(st, limit_);
    ExecuteParams params(statement);
    SQLRETURN rc = params.Bind(st);
    const std::string call = params.Call();
    if (SQL_SUCCEEDED(rc)) {
      rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(call.data())), SQL_NTS);
    }
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return Fail(SQL_HANDLE_STMT, st);
    // Answers without columns (row counts of statements before the query) are passed over.
    SQLSMALLINT columns = 0;
    for (;;) {
      if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(SQLNumResultCols(st, &columns))) {
        return Fail(SQL_HANDLE_STMT, st);
      }
      if (columns > 0) break;
      rc = SQLMoreResults(st);
      if (rc == SQL_NO_DATA) return Error("the statement returns no rows");
      if (!SQL_SUCCEEDED(rc)) return Fail(SQL_HANDLE_STMT, st);
    }
    std::optional<TextRow> row;
    rc = SQLFetch(st);
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return Fail(SQL_HANDLE_STMT, st);
    if (rc != SQL_NO_DATA) {
      row.emplace(static_cast<size_t>(columns));
      for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
        std::vector<SQLWCHAR> text;
        bool null = false;
        for (;;) {
          SQLWCHAR piece[1024];
          SQLLEN indicator = 0;
          rc = SQLGetData(st, c, SQL_C_WCHAR, piece, sizeof piece, &indicator);
          if (rc == SQL_NO_DATA) break;  // the column was read whole by the last piece
          if (!SQL_SUCCEEDED(rc)) return Fail(SQL_HANDLE_STMT, st);
          if (indicator == SQL_NULL_DATA) {
            null = true;
            break;
          }
          // A piece fills the buffer but for the terminating NUL unless it is the last one.
          const size_t room = std::size(piece) - 1;
          size_t chars = static_cast<size_t>(indicator) / sizeof(SQLWCHAR);
          if (rc == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || chars > room)) {
            chars = room;
          }
          text.insert(text.end(), piece, piece + chars);
          if (rc == SQL_SUCCESS) break;
        }
        if (!null) (*row)[c - 1] = Narrow(text.data(), text.size());
      }
    }
    // The other rows and answers are read off, so that the connection is free.
    while (SQL_SUCCEEDED(SQLMoreResults(st))) {
    }
    return row;
  }

  Error Close() override {
    if (dbc_ == SQL_NULL_HDBC) return {};
    Error err;
    if (!SQL_SUCCEEDED(SQLDisconnect(dbc_))) err = Error(Diagnose(SQL_HANDLE_DBC, dbc_).text);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = SQL_NULL_HDBC;
    return err;
  }

 private:
  Error Fail(SQLSMALLINT type, SQLHANDLE handle) {
    Diagnostic d = Diagnose(type, handle);
    if (d.connection_lost || d.timed_out) broken_ = true;
    if (d.timed_out) return Error::Transient(StatementTimedOut(limit_) + ": " + d.text);
    if (d.contention) return Error::Contention(d.text);
    if (d.transient) return Error::Transient(d.text);
    return Error(d.text);
  }

  Error Direct(const char* sql) {
    if (dbc_ == SQL_NULL_HDBC) return Error("database is closed");
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
      return Fail(SQL_HANDLE_DBC, dbc_);
    }
    SetQueryTimeout(st, limit_);
    SQLRETURN rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
    Error err;
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) err = Fail(SQL_HANDLE_STMT, st);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return err;
  }

  SQLHDBC dbc_;
  const std::chrono::milliseconds limit_;
  bool broken_ = false;
};

}  // namespace

std::string BraceQuote(std::string_view value) {
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

std::string SQLServerConnectionString(const DBClientSettings& s, TlsMode tls) {
  // ClientCharset: texts come back from the server in UTF-8 (messages, names).
  // TDS_Version: FreeTDS left to find the version itself falls back, after a silent server's
  // log-in time-out, to an older log-in that waits without any time limit; 7.3 is spoken by
  // SQL Server 2008 and every later version.
  // An address judged beforehand is connected to on the port it was judged for, the driver's
  // default, whatever freetds.conf says.
  std::string text = "DRIVER=" + BraceQuote(DriverName()) +
                     ";SERVER=" + BraceQuote(s.HostAddr.empty() ? s.Host : s.HostAddr) +
                     (s.HostAddr.empty() ? "" : ";Port=" + std::to_string(kSQLServerPort)) +
                     ";UID=" + BraceQuote(s.Username) + ";PWD=" + BraceQuote(s.Password) +
                     ";DATABASE=" + BraceQuote(s.DbName) + ";ClientCharset=UTF-8;TDS_Version=7.3;";
  // FreeTDS's Encryption: "request" uses TLS when the server offers it, "require" refuses a
  // server without; neither checks the certificate when no CA file is configured, which its
  // connection string cannot do. disable leaves the driver's own default, as before.
  switch (tls) {
    case TlsMode::kDisable:
      break;
    case TlsMode::kPrefer:
      text += "Encryption=request;";
      break;
    case TlsMode::kRequire:
    case TlsMode::kVerifyCA:
    case TlsMode::kVerifyFull:
      text += "Encryption=require;";
      break;
  }
  return text;
}

Error SQLServerTlsUnsupported(const TlsSettings& tls) {
  if (!VerifiesServer(tls.mode)) return {};
  return Error(TlsFailureText(
      tls,
      "SQL Server connections cannot check the server's certificate: the FreeTDS ODBC "
      "driver takes no CA file in its connection string (SQL Server supports disable, "
      "prefer and require); nothing was sent to the server"));
}

void SetQueryTimeout(SQLHSTMT statement, std::chrono::milliseconds limit) {
  SQLSetStmtAttr(statement, SQL_ATTR_QUERY_TIMEOUT,
                 reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(LimitSeconds(limit))), 0);
}

Result<SQLHDBC> ConnectSQLServer(const DBClientSettings& s, const ConnectLimits& given) {
  const ConnectLimits limits = Effective(given);
  if (Error err = SQLServerTlsUnsupported(limits.tls)) return err;
  auto env = Environment();
  if (!env.ok()) return env.error();
  SQLHDBC dbc = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, *env, &dbc))) {
    return Error(Diagnose(SQL_HANDLE_ENV, *env).text);
  }
  SQLSetConnectAttr(
      dbc, SQL_ATTR_LOGIN_TIMEOUT,
      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(LimitSeconds(limits.connect_timeout))), 0);
  std::string text = SQLServerConnectionString(s, limits.tls.mode);
  SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                  static_cast<SQLSMALLINT>(text.size()), nullptr, 0, nullptr,
                                  SQL_DRIVER_NOPROMPT);
  std::fill(text.begin(), text.end(), '\0');
  if (!SQL_SUCCEEDED(rc)) {
    Diagnostic d = Diagnose(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (d.timed_out) {
      return Error::Transient(ConnectTimedOut(limits.connect_timeout) + ": " + d.text);
    }
    // The driver's texts of a failed TLS negotiation name it (SSL, TLS, certificate,
    // encryption); those are said to be about TLS.
    if (limits.tls.mode != TlsMode::kDisable && MentionsTls(d.text)) {
      return TlsFailure(limits.tls, d.text);
    }
    if (d.transient) return Error::Transient(d.text);
    return ConnectFailure(d.text);
  }
  return dbc;
}

Result<std::unique_ptr<Conn>> OpenSQLServer(const DBClientSettings& s,
                                            const ConnectLimits& limits) {
  auto dbc = ConnectSQLServer(s, limits);
  if (!dbc.ok()) return dbc.error();
  auto conn = std::make_unique<OdbcConn>(*dbc, Effective(limits).statement_timeout);
  if (Error err = conn->Setup(); err) return err;
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace vandrel::db
