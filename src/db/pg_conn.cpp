#include "db/pg_conn.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "json/codec.h"

namespace vandrel::db {
namespace {

// libpq ends its messages with a line feed; job failures read better on one line.
std::string Trimmed(const char* text) {
  std::string out = text == nullptr ? "" : text;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// "ERROR: duplicate key value violates unique constraint "t_pkey" (SQLSTATE 23505)"
std::string ResultError(PGconn* conn, const PGresult* res) {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary == nullptr) return Trimmed(res ? PQresultErrorMessage(res) : PQerrorMessage(conn));
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string out = severity ? std::string(severity) + ": " + primary : std::string(primary);
  if (code != nullptr) out += std::string(" (SQLSTATE ") + code + ")";
  return out;
}

class PgConn : public Conn {
 public:
  explicit PgConn(PGconn* conn) : conn_(conn) {}
  ~PgConn() override { (void)Close(); }

  // An empty statement is the cheapest round trip the server answers.
  Error Ping() override { return Command(";", PGRES_EMPTY_QUERY); }
  Error Begin() override { return Command("BEGIN", PGRES_COMMAND_OK); }
  Error Commit() override { return Command("COMMIT", PGRES_COMMAND_OK); }
  Error Rollback() override {
    Error err = Command("ROLLBACK", PGRES_COMMAND_OK);
    if (err) broken_ = true;  // a connection stuck inside a transaction must not be reused
    return err;
  }
  bool Broken() const override { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

  Result<int64_t> Execute(const Statement& statement) override {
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
      }
    }
    PGresult* res = PQexecParams(conn_, statement.sql.c_str(), static_cast<int>(n), nullptr,
                                 values.data(), nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK) {
      Error err(ResultError(conn_, res));
      PQclear(res);
      return err;
    }
    const char* tuples = PQcmdTuples(res);
    const int64_t rows = (tuples && *tuples) ? std::strtoll(tuples, nullptr, 10) : -1;
    PQclear(res);
    return rows;
  }

  Error Close() override {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    return {};
  }

 private:
  Error Command(const char* sql, ExecStatusType expected) {
    PGresult* res = PQexec(conn_, sql);
    if (PQresultStatus(res) != expected) {
      Error err(ResultError(conn_, res));
      PQclear(res);
      return err;
    }
    PQclear(res);
    return {};
  }

  PGconn* conn_;
  bool broken_ = false;
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenPostgres(const DBClientSettings& s, const ConnectLimits& limits) {
  (void)limits;
  const std::string port = std::to_string(s.Port);
  const char* keywords[] = {
      "host", "port", "user", "password", "dbname", "sslmode", "client_encoding", nullptr};
  const char* values[] = {s.Host.c_str(),
                          port.c_str(),
                          s.Username.c_str(),
                          s.Password.c_str(),
                          s.DbName.c_str(),
                          "disable",
                          "UTF8",
                          nullptr};
  // expand_dbname = 0: the database name is a name, never read as a connection string.
  PGconn* conn = PQconnectdbParams(keywords, values, 0);
  if (conn == nullptr) return Error("postgres: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    Error err(Trimmed(PQerrorMessage(conn)));
    PQfinish(conn);
    return err;
  }
  return std::unique_ptr<Conn>(std::make_unique<PgConn>(conn));
}

}  // namespace vandrel::db
