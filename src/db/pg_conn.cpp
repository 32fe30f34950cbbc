#include "db/pg_conn.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/local_zone.h"
#include "db/pg_handle.h"
#include "db/tls.h"
#include "db/transient.h"
#include "json/codec.h"
#include "log/log.h"

namespace vandrel::db {
namespace {

using Clock = std::chrono::steady_clock;

enum class Ready { kYes, kTimeout, kError };

// Waits until the socket can be read (or written) or the deadline passes.
Ready WaitSocket(int fd, bool for_write, Clock::time_point deadline) {
  if (fd < 0) return Ready::kError;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Ready::kTimeout;
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (rc > 0) return Ready::kYes;
    if (rc < 0 && errno != EINTR) return Ready::kError;
  }
}

// A deadlock, a serialization failure, a lock wait or a statement the server ended at its own
// limit: the server answered; the statement lost to another session.
bool IsContentionSqlState(std::string_view code) {
  return code == "40P01" || code == "40001" || code == "55P03" || code == "57014";
}

// "ERROR: duplicate key value violates unique constraint "t_pkey" (SQLSTATE 23505)", transient
// when the SQLSTATE says the server or the transaction may well succeed on a later try.
Error ResultFailure(PGconn* conn, const PGresult* res) {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary == nullptr) {
    // No answer of the server's own: the client lost it.
    return Error::Transient(PgTrimmed(res ? PQresultErrorMessage(res) : PQerrorMessage(conn)));
  }
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string out = severity ? std::string(severity) + ": " + primary : std::string(primary);
  if (code != nullptr) out += std::string(" (SQLSTATE ") + code + ")";
  if (code != nullptr && IsContentionSqlState(code)) return Error::Contention(std::move(out));
  if (code != nullptr && IsTransientSqlState(code)) return Error::Transient(std::move(out));
  return Error(std::move(out));
}

// Asks the server, on a connection of its own, to cancel what the session `pid` is running:
// a statement whose answer the client gave up on would otherwise go on waiting on the server
// (for a lock, say) after the connection has been closed. Bounded by the connect limit; a
// failure is only logged (the session then ends when its own statement limit passes).
void CancelOnServer(const DBClientSettings& s, const ConnectLimits& limits, int pid) {
  ConnectLimits side = limits;  // the same TLS
  side.statement_timeout = limits.connect_timeout;
  auto conn = ConnectPostgres(s, side);
  Error err;
  if (!conn.ok()) {
    err = conn.error();
  } else {
    bool lost = false;
    const std::string id = std::to_string(pid);
    auto res = PgRun(conn->get(), "SELECT pg_cancel_backend($1)", {id.c_str()},
                     side.connect_timeout, &lost);
    if (!res.ok()) {
      err = res.error();
    } else if (PQresultStatus(res->get()) != PGRES_TUPLES_OK) {
      err = Error(PgTrimmed(PQresultErrorMessage(res->get())));
    }
  }
  if (err) log::Errorf("取消数据库会话{}上超时的语句失败: {}", pid, err.message());
}

class PgConn : public Conn {
 public:
  // `cancel`, when given, asks the server to cancel the session's statement (CancelOnServer).
  PgConn(PgHandle conn, std::chrono::milliseconds statement_timeout,
         std::function<void(int pid)> cancel = {})
      : conn_(std::move(conn)), limit_(statement_timeout), cancel_(std::move(cancel)) {}
  ~PgConn() override { (void)Close(); }

  // An empty statement is the cheapest round trip the server answers.
  Error Ping() override { return Command(";", PGRES_EMPTY_QUERY); }
  // BEGIN goes out with the transaction's first statement, in one pipeline: no round trip of
  // its own, and nothing of the transaction can commit before COMMIT is sent.
  Error Begin() override {
    begin_pending_ = true;
    return {};
  }
  Error Commit() override {
    if (std::exchange(begin_pending_, false)) return {};  // nothing ran
    return Command("COMMIT", PGRES_COMMAND_OK);
  }
  Error Rollback() override {
    if (std::exchange(begin_pending_, false)) return {};
    Error err = Command("ROLLBACK", PGRES_COMMAND_OK);
    if (err) broken_ = true;  // a connection stuck inside a transaction must not be reused
    return err;
  }
  bool Broken() const override {
    return broken_ || !conn_ || PQstatus(conn_.get()) != CONNECTION_OK;
  }
  bool Stale() override {
    if (!broken_ && conn_ && SocketHasInput(PQsocket(conn_.get()))) broken_ = true;
    return broken_;
  }

  Result<int64_t> Execute(const Statement& statement) override {
    if (!conn_) return Error("database is closed");
    const size_t n = statement.params.size();
    std::vector<std::string> texts(n);
    std::vector<const char*> values(n, nullptr);
    for (size_t i = 0; i < n; ++i) {
      const Param& p = statement.params[i];
      if (const auto* text = std::get_if<std::string>(&p)) {
        // Parameters travel as C strings: a NUL would cut the value short unnoticed, and a
        // PostgreSQL text cannot hold one anyway.
        if (text->find('\0') != std::string::npos) {
          return Error("a text value contains the NUL character, which PostgreSQL cannot store");
        }
        values[i] = text->c_str();
      } else if (const auto* number = std::get_if<double>(&p)) {
        texts[i] = json::FormatFloat(*number);
        values[i] = texts[i].c_str();
      } else if (const auto* flag = std::get_if<bool>(&p)) {
        values[i] = *flag ? "true" : "false";
      } else if (const auto* whole = std::get_if<int64_t>(&p)) {
        texts[i] = std::to_string(*whole);
        values[i] = texts[i].c_str();
      }
    }
    // A shape met for the first time is prepared in the same pipeline as its execution; when
    // the connection keeps as many as it may, the one unused longest goes.
    auto known = prepared_.find(statement.sql);
    if (known == prepared_.end() && prepared_.size() >= kMaxPrepared) {
      auto oldest = std::min_element(prepared_.begin(), prepared_.end(), [](auto& a, auto& b) {
        return a.second.last_use < b.second.last_use;
      });
      const std::string deallocate = "DEALLOCATE " + oldest->second.name;
      if (Error err = Command(deallocate.c_str(), PGRES_COMMAND_OK)) return err;
      prepared_.erase(oldest);
    }
    const bool prepare = known == prepared_.end();
    const std::string name =
        prepare ? "vandrel_" + std::to_string(++prepared_count_) : known->second.name;
    if (!prepare) known->second.last_use = ++uses_;
    const bool begin = std::exchange(begin_pending_, false);
    bool lost = false;
    auto res = PgRunPipeline(conn_.get(), begin, prepare ? &statement.sql : nullptr, name, values,
                             limit_, &lost);
    if (lost) broken_ = true;
    if (!res.ok()) return GaveUp(res.error());
    if (prepare && res->prepared) prepared_.emplace(statement.sql, Prepared{name, ++uses_});
    PGresult* r = res->answer.get();
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      return ResultFailure(conn_.get(), r);
    }
    const char* tuples = PQcmdTuples(r);
    return (tuples && *tuples) ? std::strtoll(tuples, nullptr, 10) : int64_t{-1};
  }

  // Runs as an unnamed statement in the pipeline Execute uses (with BEGIN when one is due),
  // prepared afresh each time: reads are rare next to the writes whose shapes are kept. The
  // answer arrives whole and in text, so the rows past the first are dropped with it.
  Result<std::optional<TextRow>> QueryRow(const Statement& statement) override {
    if (!conn_) return Error("database is closed");
    auto texts = ParamTexts(statement.params);
    if (!texts.ok()) return texts.error();
    std::vector<const char*> values(texts->size(), nullptr);
    for (size_t i = 0; i < texts->size(); ++i) {
      if ((*texts)[i]) values[i] = (*texts)[i]->c_str();
    }
    const bool begin = std::exchange(begin_pending_, false);
    bool lost = false;
    auto res = PgRunPipeline(conn_.get(), begin, &statement.sql, "", values, limit_, &lost);
    if (lost) broken_ = true;
    if (!res.ok()) return GaveUp(res.error());
    PGresult* r = res->answer.get();
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      if (PQresultStatus(r) == PGRES_COMMAND_OK) return Error("the statement returns no rows");
      return ResultFailure(conn_.get(), r);
    }
    if (PQntuples(r) == 0) return std::optional<TextRow>();
    TextRow row(static_cast<size_t>(PQnfields(r)));
    for (int c = 0; c < PQnfields(r); ++c) {
      if (!PQgetisnull(r, 0, c)) {
        row[static_cast<size_t>(c)].emplace(PQgetvalue(r, 0, c),
                                            static_cast<size_t>(PQgetlength(r, 0, c)));
      }
    }
    return std::optional<TextRow>(std::move(row));
  }

  Error Close() override {
    conn_.reset();
    return {};
  }

 private:
  // The parameters as the untyped texts libpq sends; nullopt for SQL NULL.
  static Result<std::vector<std::optional<std::string>>> ParamTexts(
      const std::vector<Param>& params) {
    std::vector<std::optional<std::string>> out(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      if (const auto* text = std::get_if<std::string>(&p)) {
        if (text->find('\0') != std::string::npos) {
          return Error("a text value contains the NUL character, which PostgreSQL cannot store");
        }
        out[i] = *text;
      } else if (const auto* number = std::get_if<double>(&p)) {
        out[i] = json::FormatFloat(*number);
      } else if (const auto* flag = std::get_if<bool>(&p)) {
        out[i] = *flag ? "true" : "false";
      } else if (const auto* whole = std::get_if<int64_t>(&p)) {
        out[i] = std::to_string(*whole);
      }
    }
    return out;
  }

  Result<PgResult> Run(const std::string& sql, const std::vector<const char*>& values) {
    bool lost = false;
    Result<PgResult> res = PgRun(conn_.get(), sql, values, limit_, &lost);
    if (lost) broken_ = true;
    return res;
  }

  Error Command(const char* sql, ExecStatusType expected) {
    if (!conn_) return Error("database is closed");
    auto res = Run(sql, {});
    if (!res.ok()) return GaveUp(res.error());
    if (PQresultStatus(res->get()) != expected) return ResultFailure(conn_.get(), res->get());
    return {};
  }

  // `err` as it is; when it says the client's limit passed, the server is first asked to
  // cancel the statement, so that the session does not go on waiting there.
  Error GaveUp(Error err) {
    if (IsTimedOut(err) && cancel_ && conn_) cancel_(PQbackendPID(conn_.get()));
    return err;
  }

  static constexpr size_t kMaxPrepared = 32;
  struct Prepared {
    std::string name;       // on the server
    uint64_t last_use = 0;  // uses_ when last run
  };

  PgHandle conn_;
  const std::chrono::milliseconds limit_;
  const std::function<void(int pid)> cancel_;
  bool broken_ = false;
  bool begin_pending_ = false;                // Begin called, BEGIN not yet sent
  std::map<std::string, Prepared> prepared_;  // statement text -> its prepared statement
  uint64_t prepared_count_ = 0;               // names are never used twice
  uint64_t uses_ = 0;
};

// Sends what libpq holds. A failure loses the connection.
Error Flush(PGconn* conn, Clock::time_point deadline, std::chrono::milliseconds limit, bool* lost) {
  auto fail = [&](std::string text) {
    *lost = true;
    return Error::Transient(std::move(text));
  };
  for (;;) {
    const int flushed = PQflush(conn);
    if (flushed == 0) return {};
    if (flushed < 0) return fail(PgTrimmed(PQerrorMessage(conn)));
    // While the send buffer is full, the server may be waiting for us to read.
    const Ready r = WaitSocket(PQsocket(conn), true, deadline);
    if (r == Ready::kTimeout) return fail(StatementTimedOut(limit));
    if (r == Ready::kError) return fail(PgTrimmed(PQerrorMessage(conn)));
    if (!PQconsumeInput(conn)) return fail(PgTrimmed(PQerrorMessage(conn)));
  }
}

// Sends what libpq holds, then reads until the whole answer is in; the first error result
// wins over later ones, otherwise the last result is the answer.
Result<PgResult> Finish(PGconn* conn, Clock::time_point deadline, std::chrono::milliseconds limit,
                        bool* lost) {
  auto fail = [&](std::string text) -> Result<PgResult> {
    *lost = true;
    return Error::Transient(std::move(text));
  };
  if (Error err = Flush(conn, deadline, limit, lost)) return err;
  PgResult answer;
  bool have_error = false;
  for (;;) {
    while (!PQisBusy(conn)) {
      PGresult* r = PQgetResult(conn);
      if (r == nullptr) {
        if (!answer) return fail(PgTrimmed(PQerrorMessage(conn)));
        return answer;
      }
      const ExecStatusType st = PQresultStatus(r);
      const bool is_error = st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE;
      if (have_error) {
        PQclear(r);
      } else {
        answer.reset(r);
        have_error = is_error;
      }
      if (PQstatus(conn) == CONNECTION_BAD) {
        *lost = true;
        if (!answer) return Error::Transient(PgTrimmed(PQerrorMessage(conn)));
        return answer;
      }
    }
    const Ready r = WaitSocket(PQsocket(conn), false, deadline);
    if (r == Ready::kTimeout) return fail(StatementTimedOut(limit));
    if (r == Ready::kError) return fail(PgTrimmed(PQerrorMessage(conn)));
    if (!PQconsumeInput(conn)) return fail(PgTrimmed(PQerrorMessage(conn)));
  }
}

// A command libpq could not send: transient when the connection is gone.
Result<PgResult> Unsent(PGconn* conn, bool* lost) {
  *lost = PQstatus(conn) != CONNECTION_OK;
  std::string text = PgTrimmed(PQerrorMessage(conn));
  return *lost ? Error::Transient(std::move(text)) : Error(std::move(text));
}

// Whether libpq's text of a failed opening comes from its TLS part: its own TLS texts ("SSL
// error: certificate verify failed", "server certificate for ... does not match host name",
// "server does not support SSL, but SSL was required", a root certificate or key file that
// does not load).
bool IsPgTlsText(std::string_view text) {
  constexpr std::string_view kParts[] = {"SSL",    "certificate", "sslrootcert", "sslcert",
                                         "sslkey", "private key", "root cert"};
  return std::any_of(std::begin(kParts), std::end(kParts), [text](std::string_view part) {
    return text.find(part) != std::string_view::npos;
  });
}

// The error of an opening that failed with libpq's `message`: its TLS part named as such
// (TlsFailure); a server that refused a connection without TLS (pg_hba.conf has no entry for
// it "no encryption", as hostssl lines allow TLS connections only) says that TLS is off; the
// rest classified as ConnectFailure does.
Error PgConnectFailure(const TlsSettings& tls, const char* message) {
  std::string text = PgTrimmed(message);
  if (tls.mode == TlsMode::kDisable) {
    if (text.find("no pg_hba.conf entry") != std::string::npos &&
        (text.find("no encryption") != std::string::npos ||
         text.find("SSL off") != std::string::npos)) {
      text += TlsOffHint("the server may accept this user over TLS only (hostssl)");
    }
    return ConnectFailure(std::move(text));
  }
  if (IsPgTlsText(text)) {
    Error err = TlsFailure(tls, text);
    // Refused credentials stay refused whatever TLS had to do with them.
    if (err.transient() && !IsTransientConnectFailure(text)) return Error(err.message());
    return err;
  }
  return ConnectFailure(std::move(text));
}

}  // namespace

std::string PgTrimmed(const char* text) {
  std::string out = text == nullptr ? "" : text;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

Result<PgResult> PgRun(PGconn* conn, const std::string& sql, const std::vector<const char*>& params,
                       std::chrono::milliseconds limit, bool* lost) {
  *lost = false;
  const auto deadline = Clock::now() + limit;
  const int sent = params.empty()
                       ? PQsendQuery(conn, sql.c_str())
                       : PQsendQueryParams(conn, sql.c_str(), static_cast<int>(params.size()),
                                           nullptr, params.data(), nullptr, nullptr, 0);
  if (!sent) return Unsent(conn, lost);
  return Finish(conn, deadline, limit, lost);
}

Result<PgPipelineAnswer> PgRunPipeline(PGconn* conn, bool begin, const std::string* sql,
                                       const std::string& name,
                                       const std::vector<const char*>& params,
                                       std::chrono::milliseconds limit, bool* lost) {
  *lost = false;
  const auto deadline = Clock::now() + limit;
  const int n = static_cast<int>(params.size());
  if (!PQenterPipelineMode(conn)) return Unsent(conn, lost).error();
  const bool sent =
      (!begin || PQsendQueryParams(conn, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0)) &&
      (sql == nullptr || PQsendPrepare(conn, name.c_str(), sql->c_str(), n, nullptr)) &&
      PQsendQueryPrepared(conn, name.c_str(), n, params.data(), nullptr, nullptr, 0) &&
      PQpipelineSync(conn);
  if (!sent) {
    // Part of the pipeline may be queued: the connection is not used again.
    Error err = Unsent(conn, lost).error();
    *lost = true;
    return Error::Transient(err.message());
  }
  if (Error err = Flush(conn, deadline, limit, lost)) return err;

  // The results of each command, a null between commands, and the sync's at the end; after
  // an error the later commands answer PGRES_PIPELINE_ABORTED.
  PgPipelineAnswer out;
  PgResult first_error;
  bool prepare_ok = sql == nullptr;
  int command = 0;  // which command's results are being read
  const int prepare_index = begin ? 1 : 0;
  for (;;) {
    while (!PQisBusy(conn)) {
      PGresult* r = PQgetResult(conn);
      if (r == nullptr) {
        if (PQstatus(conn) == CONNECTION_BAD) {
          *lost = true;
          return Error::Transient(PgTrimmed(PQerrorMessage(conn)));
        }
        ++command;
        continue;
      }
      PgResult result(r);
      const ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_PIPELINE_SYNC) {
        if (!PQexitPipelineMode(conn)) *lost = true;
        out.prepared = prepare_ok;
        out.answer = first_error ? std::move(first_error) : std::move(out.answer);
        if (!out.answer) {
          *lost = true;
          return Error::Transient("the server gave no answer to the statement");
        }
        return out;
      }
      const bool failed = st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE;
      if (failed && !first_error) {
        first_error = std::move(result);
      } else if (st != PGRES_PIPELINE_ABORTED && !failed) {
        if (sql != nullptr && command == prepare_index) prepare_ok = true;
        out.answer = std::move(result);  // the last command's answer is the statement's
      }
    }
    const Ready r = WaitSocket(PQsocket(conn), false, deadline);
    if (r == Ready::kTimeout) {
      *lost = true;
      return Error::Transient(StatementTimedOut(limit));
    }
    if (r == Ready::kError || !PQconsumeInput(conn)) {
      *lost = true;
      return Error::Transient(PgTrimmed(PQerrorMessage(conn)));
    }
  }
}

Result<PgHandle> ConnectPostgres(const DBClientSettings& s, const ConnectLimits& given) {
  const ConnectLimits limits = Effective(given);
  const std::string port = std::to_string(s.Port);
  // Sent data that the peer does not acknowledge gives the connection up after the statement
  // limit; keepalive finds a peer that vanished while the connection sat idle in the pool.
  const std::string user_timeout = std::to_string(limits.statement_timeout.count());
  // The server ends a statement, or a wait for another session's lock, a little before the
  // client would give up on it (ServerStatementLimit).
  const std::string server_limit = std::to_string(ServerStatementLimit(limits.statement_timeout).count());
  const std::string options =
      "-c statement_timeout=" + server_limit + " -c lock_timeout=" + server_limit;
  std::vector<const char*> keywords = {"host", "port", "user", "password", "dbname", "sslmode"};
  std::vector<const char*> values = {s.Host.c_str(),     port.c_str(),
                                     s.Username.c_str(), s.Password.c_str(),
                                     s.DbName.c_str(),   TlsModeName(limits.tls.mode)};
  // TLS as the operator set it (db/tls.h): the CA file only where the certificate is checked
  // (libpq checks it under require too when given one), the client certificate whenever TLS
  // may be used.
  if (!s.HostAddr.empty()) {
    keywords.push_back("hostaddr");
    values.push_back(s.HostAddr.c_str());
  }
  const TlsSettings& tls = limits.tls;
  const std::string trust = VerifiesServer(tls.mode) ? TrustFile(tls) : std::string();
  if (!trust.empty()) {
    keywords.push_back("sslrootcert");
    values.push_back(trust.c_str());
  }
  if (tls.mode != TlsMode::kDisable && !tls.cert_file.empty()) {
    keywords.push_back("sslcert");
    values.push_back(tls.cert_file.c_str());
  }
  if (tls.mode != TlsMode::kDisable && !tls.key_file.empty()) {
    keywords.push_back("sslkey");
    values.push_back(tls.key_file.c_str());
  }
  const std::pair<const char*, const char*> rest[] = {
      {"client_encoding", "UTF8"}, {"keepalives", "1"},
      {"keepalives_idle", "30"},   {"keepalives_interval", "10"},
      {"keepalives_count", "3"},   {"tcp_user_timeout", user_timeout.c_str()},
      {"options", options.c_str()}};
  for (const auto& [keyword, value] : rest) {
    keywords.push_back(keyword);
    values.push_back(value);
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  const auto deadline = Clock::now() + limits.connect_timeout;
  // expand_dbname = 0: the database name is a name, never read as a connection string.
  PgHandle conn(PQconnectStartParams(keywords.data(), values.data(), 0));
  if (!conn) return Error("postgres: out of memory");
  const auto failed = [&conn, &tls] { return PgConnectFailure(tls, PQerrorMessage(conn.get())); };
  if (PQstatus(conn.get()) == CONNECTION_BAD) return failed();
  // libpq's loop: wait for what the last poll asked for, starting as if it asked to write.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return failed();
    const Ready r = WaitSocket(PQsocket(conn.get()), st == PGRES_POLLING_WRITING, deadline);
    if (r == Ready::kTimeout) return Error::Transient(ConnectTimedOut(limits.connect_timeout));
    if (r == Ready::kError) return failed();
    st = PQconnectPoll(conn.get());
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) return failed();
  return conn;
}

Result<std::unique_ptr<Conn>> OpenPostgres(const DBClientSettings& s, const ConnectLimits& limits) {
  auto conn = ConnectPostgres(s, limits);
  if (!conn.ok()) return conn.error();
  // A local time written without offset means the service's local time (local_zone.h).
  if (Error err = SetSessionTimeZone(conn->get(), Effective(limits).statement_timeout)) {
    return err;
  }
  auto cancel = [s, limits](int pid) { CancelOnServer(s, Effective(limits), pid); };
  return std::unique_ptr<Conn>(
      std::make_unique<PgConn>(std::move(*conn), Effective(limits).statement_timeout, cancel));
}

}  // namespace vandrel::db
