/*
 * Gives tests a direct way to the MariaDB and PostgreSQL servers, next to the JSON settings that
 * point the service at the same place. TestTarget turns environment variables into a target, and
 * DbAdmin::Connect opens it with the client library its kind calls for, handing back one of two
 * private classes behind the DbAdmin interface. Both classes return a failed Exec as text for the
 * caller to compare, while a failed Query records a test failure and yields no rows. NodeSettings,
 * Tag and Tags only build JSON and need no connection.
 */
#include "db_admin.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <cstdlib>

namespace vandrel::testing {
namespace {

// Owns the handle it is given and closes it on destruction.
class MySQLAdmin : public DbAdmin {
 public:
  explicit MySQLAdmin(MYSQL* db) : db_(db) {}
  ~MySQLAdmin() override { mysql_close(db_); }
  std::string Exec(const std::string& sql) override {
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) return mysql_error(db_);
    // A result set must be fetched and freed before the connection takes another command; for a
    // statement without rows the pointer is null.
    if (MYSQL_RES* res = mysql_store_result(db_)) mysql_free_result(res);
    return {};
  }
  std::vector<std::vector<std::string>> Query(const std::string& sql) override {
    std::vector<std::vector<std::string>> out;
    if (mysql_real_query(db_, sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(db_);
      return out;
    }
    MYSQL_RES* res = mysql_store_result(db_);
    if (res == nullptr) return out;
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      // The lengths hold for the current row only and keep values with embedded zero bytes whole.
      unsigned long* lengths = mysql_fetch_lengths(res);
      std::vector<std::string> r;
      for (unsigned i = 0; i < n; ++i) {
        r.push_back(row[i] ? std::string(row[i], lengths[i]) : "NULL");
      }
      out.push_back(std::move(r));
    }
    mysql_free_result(res);
    return out;
  }
  std::string Quote(const std::string& name) const override {
    std::string out = "`";
    // A backtick inside the name is doubled, so a`b becomes `a``b`.
    for (char c : name) out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
  }

 private:
  MYSQL* db_;
};

// Owns the connection; each PGresult is cleared in the method that obtained it.
class PgAdmin : public DbAdmin {
 public:
  explicit PgAdmin(PGconn* conn) : conn_(conn) {}
  ~PgAdmin() override { PQfinish(conn_); }
  std::string Exec(const std::string& sql) override {
    PGresult* res = PQexec(conn_, sql.c_str());
    std::string err;
    // Success has two forms: COMMAND_OK for statements without rows, TUPLES_OK for those that
    // return them.
    if (PQresultStatus(res) != PGRES_COMMAND_OK && PQresultStatus(res) != PGRES_TUPLES_OK) {
      // Copied before PQclear, which frees the message along with the result.
      err = PQresultErrorMessage(res);
    }
    PQclear(res);
    return err;
  }
  std::vector<std::vector<std::string>> Query(const std::string& sql) override {
    std::vector<std::vector<std::string>> out;
    PGresult* res = PQexec(conn_, sql.c_str());
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(res);
    } else {
      for (int i = 0; i < PQntuples(res); ++i) {
        std::vector<std::string> r;
        for (int j = 0; j < PQnfields(res); ++j) {
          r.push_back(PQgetisnull(res, i, j) ? "NULL" : PQgetvalue(res, i, j));
        }
        out.push_back(std::move(r));
      }
    }
    PQclear(res);
    return out;
  }
  std::string Quote(const std::string& name) const override {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  }

 private:
  PGconn* conn_;
};

}  // namespace

// Gives nullopt when the address or password variable is unset or the address has no colon.
std::optional<DbTarget> TestTarget(const std::string& kind) {
  const char* address = std::getenv(kind == "mysql" ? "VANDREL_TEST_MYSQL" : "VANDREL_TEST_PG");
  const char* password = std::getenv("VANDREL_TEST_DB_PASSWORD");
  if (address == nullptr || password == nullptr) return std::nullopt;
  const std::string a = address;
  const size_t colon = a.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  DbTarget t;
  t.kind = kind;
  t.host = a.substr(0, colon);
  t.port = std::atoi(a.c_str() + colon + 1);
  t.user = kind == "mysql" ? "root" : "postgres";
  t.password = password;
  t.db = "vandrel";
  return t;
}

// Any kind other than "mysql" is opened as PostgreSQL. A failed connection is reported, closed and
// returned as null, so callers check the pointer.
std::unique_ptr<DbAdmin> DbAdmin::Connect(const DbTarget& t) {
  if (t.kind == "mysql") {
    MYSQL* db = mysql_init(nullptr);
    // Without this the client library takes "localhost" to mean the Unix socket and ignores the
    // port.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(db, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(db, t.host.c_str(), t.user.c_str(), t.password.c_str(), t.db.c_str(),
                            t.port, nullptr, CLIENT_MULTI_STATEMENTS)) {
      // The error text lives in the handle, so it is read before the close.
      ADD_FAILURE() << "admin connection: " << mysql_error(db);
      mysql_close(db);
      return nullptr;
    }
    return std::make_unique<MySQLAdmin>(db);
  }
  const std::string port = std::to_string(t.port);
  // Keys and values pair up by position, and the null entry ends the list.
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {t.host.c_str(),     port.c_str(), t.user.c_str(),
                          t.password.c_str(), t.db.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << "admin connection: " << PQerrorMessage(conn);
    PQfinish(conn);
    return nullptr;
  }
  // Keeps notices, such as the one DROP TABLE IF EXISTS gives for a missing table, out of the test
  // output.
  PGresult* res = PQexec(conn, "SET client_min_messages = warning");
  PQclear(res);
  return std::make_unique<PgAdmin>(conn);
}

json::Value NodeSettings(const DbTarget& t, const std::string& table, const std::string& send_type,
                         json::Value tags) {
  return json::Value{{"timeout", 10},          {"driverName", t.kind}, {"host", t.host},
                     {"port", t.port},         {"username", t.user},   {"password", t.password},
                     {"dbName", t.db},         {"tableName", table},   {"sendType", send_type},
                     {"tags", std::move(tags)}};
}

json::Value Tag(json::Value src, const std::string& dest, bool key) {
  return json::Value{{"srcField", std::move(src)}, {"destField", dest}, {"isPrimaryKey", key}};
}

json::Value Tags(std::initializer_list<json::Value> tags) {
  // Starting from an explicit array keeps an empty list an array.
  json::Value out = json::Value::array();
  for (const json::Value& tag : tags) out.push_back(tag);
  return out;
}

}  // namespace vandrel::testing
