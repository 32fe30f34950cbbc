// Throughput of the table write: writeRecord calls per second from four threads into
// PostgreSQL and MariaDB (a plain insert of two columns, each in its own transaction, with
// the statement log formatted and discarded), next to each database's own ceiling for the
// same insert measured in the same run:
//   - PostgreSQL: pgbench, four clients, a BEGIN / INSERT / COMMIT script with the value
//     sent as a parameter: once with the statement parsed every time (extended protocol, as
//     the table write sends it) and once prepared once per client (the ceiling);
//   - MariaDB: four threads of Connector/C, each with its own connection and the insert
//     prepared once, running START TRANSACTION / execute / COMMIT.
// Each side runs three times, alternating; the best run of each side counts, which keeps the
// figures steadier on a machine shared with other work.
//
// Usage: db_bench [rows per run (default 20000)]
// Reads the servers from VANDREL_TEST_MYSQL, VANDREL_TEST_PG and VANDREL_TEST_DB_PASSWORD
// (eval "$(scripts/test-servers env)").
#include <libpq-fe.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/statement_log.h"
#include "db/table_write.h"
#include "db/writer_cache.h"

namespace {

using namespace vandrel;
using Clock = std::chrono::steady_clock;
constexpr int kThreads = 4;

struct Server {
  std::string kind, host, user, password, db = "vandrel";
  int port = 0;
};

bool FromEnv(const char* variable, const std::string& kind, Server& out) {
  const char* address = std::getenv(variable);
  const char* password = std::getenv("VANDREL_TEST_DB_PASSWORD");
  if (address == nullptr || password == nullptr) return false;
  const std::string a = address;
  out.kind = kind;
  out.host = a.substr(0, a.rfind(':'));
  out.port = std::atoi(a.c_str() + a.rfind(':') + 1);
  out.user = kind == "mysql" ? "root" : "postgres";
  out.password = password;
  return true;
}

// The write pools of the whole run, as the service keeps them.
db::WriterDBCache& Cache() {
  static db::WriterDBCache cache{db::PoolLimits{}};
  return cache;
}

class Discard : public log::Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

// Runs `per_thread(thread index, calls)` on four threads; returns calls per second.
template <class F>
double Rate(int rows, F per_thread) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { per_thread(t, rows / kThreads); });
  }
  for (auto& th : threads) th.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return rows / seconds;
}

double WriteRecordRate(const Server& s, const std::string& table, int rows,
                       std::atomic<int>& failures) {
  return Rate(rows, [&](int t, int calls) {
    for (int i = 0; i < calls; ++i) {
      json::Value settings = {
          {"driverName", s.kind},
          {"host", s.host},
          {"port", s.port},
          {"username", s.user},
          {"password", s.password},
          {"dbName", s.db},
          {"tableName", table},
          {"sendType", "insert"},
          {"tags",
           json::Value::array({{{"srcField", "device-" + std::to_string(t)}, {"destField", "n"}},
                               {{"srcField", 21.5 + i}, {"destField", "v"}}})}};
      auto res = db::writeRecord(Context(), "bench", settings, Cache());
      if (!res.ok() && failures++ == 0) std::fprintf(stderr, "%s\n", res.error().message().c_str());
    }
  });
}

// ---- PostgreSQL ----

std::string PgExec(const Server& s, const std::string& sql) {
  const std::string port = std::to_string(s.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {s.host.c_str(),     port.c_str(), s.user.c_str(),
                          s.password.c_str(), s.db.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  PGresult* res = PQexec(conn, sql.c_str());
  std::string out = PQresultStatus(res) == PGRES_TUPLES_OK ? PQgetvalue(res, 0, 0) : "";
  if (PQresultStatus(res) != PGRES_TUPLES_OK && PQresultStatus(res) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "%s: %s", sql.c_str(), PQerrorMessage(conn));
  }
  PQclear(res);
  PQfinish(conn);
  return out;
}

// `mode`: "extended" or "prepared".
double PgbenchRate(const Server& s, const std::string& table, int rows, const std::string& mode) {
  char script[] = "/tmp/vandrel-db-bench-XXXXXX";
  const int fd = mkstemp(script);
  if (fd < 0) return 0;
  close(fd);
  std::ofstream(script) << "\\set v random(1, 1000)\nBEGIN;\nINSERT INTO \"" << table
                        << "\" (\"n\",\"v\") VALUES ('device-1', :v);\nCOMMIT;\n";
  setenv("PGPASSWORD", s.password.c_str(), 1);
  const std::string command = "pgbench -n -M " + mode + " -c " + std::to_string(kThreads) + " -j " +
                              std::to_string(kThreads) + " -t " + std::to_string(rows / kThreads) +
                              " -f " + script + " -h " + s.host + " -p " + std::to_string(s.port) +
                              " -U " + s.user + " " + s.db + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buf[512];
  while (pipe && std::fgets(buf, sizeof buf, pipe)) output += buf;
  if (pipe) pclose(pipe);
  unlink(script);
  const size_t at = output.find("tps = ");
  if (at == std::string::npos) {
    std::fprintf(stderr, "pgbench: %s\n", output.c_str());
    return 0;
  }
  return std::atof(output.c_str() + at + 6);
}

// ---- MariaDB ----

MYSQL* MyConnect(const Server& s) {
  MYSQL* db = mysql_init(nullptr);
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(db, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(db, MYSQL_SET_CHARSET_NAME, "utf8");
  if (!mysql_real_connect(db, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.db.c_str(),
                          s.port, nullptr, 0)) {
    std::fprintf(stderr, "mariadb: %s\n", mysql_error(db));
    mysql_close(db);
    return nullptr;
  }
  return db;
}

std::string MyExec(const Server& s, const std::string& sql) {
  MYSQL* db = MyConnect(s);
  if (db == nullptr) return "";
  std::string out;
  if (mysql_query(db, sql.c_str()) != 0)
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), mysql_error(db));
  if (MYSQL_RES* res = mysql_store_result(db)) {
    if (MYSQL_ROW row = mysql_fetch_row(res)) out = row[0] ? row[0] : "";
    mysql_free_result(res);
  }
  mysql_close(db);
  return out;
}

double ConnectorRate(const Server& s, const std::string& table, int rows,
                     std::atomic<int>& failures) {
  mysql_library_init(0, nullptr, nullptr);
  return Rate(rows, [&](int, int calls) {
    MYSQL* db = MyConnect(s);
    if (db == nullptr) {
      failures += calls;
      return;
    }
    const std::string sql = "INSERT INTO `" + table + "` (`n`,`v`) VALUES (?,?)";
    MYSQL_STMT* st = mysql_stmt_init(db);
    mysql_stmt_prepare(st, sql.data(), sql.size());
    std::string n = "device-1";
    unsigned long n_length = n.size();
    double v = 0;
    MYSQL_BIND binds[2] = {};
    binds[0].buffer_type = MYSQL_TYPE_STRING;
    binds[0].buffer = n.data();
    binds[0].buffer_length = n_length;
    binds[0].length = &n_length;
    binds[1].buffer_type = MYSQL_TYPE_DOUBLE;
    binds[1].buffer = &v;
    mysql_stmt_bind_param(st, binds);
    for (int i = 0; i < calls; ++i) {
      v = 21.5 + i;
      if (mysql_query(db, "START TRANSACTION") != 0 || mysql_stmt_execute(st) != 0 ||
          mysql_commit(db) != 0) {
        ++failures;
      }
    }
    mysql_stmt_close(st);
    mysql_close(db);
  });
}

void Report(const char* name, double ours, double reference, const char* reference_name) {
  std::printf("%-9s writeRecord %6.0f calls/s   %-27s %6.0f tx/s   ratio %.2f\n", name, ours,
              reference_name, reference, reference > 0 ? ours / reference : 0.0);
}

constexpr int kRounds = 3;
// Rows each table holds at the end: every run of every side writes `rows`.
int Expected(int rows, int sides) { return kRounds * sides * (rows / kThreads) * kThreads; }

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
  db::SetStatementLogOutput(std::make_shared<Discard>());
  const std::string table = "vdb_bench_" + std::to_string(getpid());
  int status = 0;

  Server pg;
  if (FromEnv("VANDREL_TEST_PG", "postgres", pg)) {
    PgExec(pg, "CREATE TABLE \"" + table + "\" (n TEXT, v DOUBLE PRECISION)");
    std::atomic<int> failures{0};
    double ours = 0, extended = 0, prepared = 0;
    for (int round = 0; round < kRounds; ++round) {
      extended = std::max(extended, PgbenchRate(pg, table, rows, "extended"));
      ours = std::max(ours, WriteRecordRate(pg, table, rows, failures));
      prepared = std::max(prepared, PgbenchRate(pg, table, rows, "prepared"));
    }
    const std::string count = PgExec(pg, "SELECT COUNT(*) FROM \"" + table + "\"");
    PgExec(pg, "DROP TABLE \"" + table + "\"");
    Report("postgres", ours, extended, "pgbench (parsed each time)");
    Report("postgres", ours, prepared, "pgbench (prepared)");
    std::printf("          rows in table %s (expected %d), failed writes %d\n", count.c_str(),
                Expected(rows, 3), failures.load());
    if (failures > 0 || extended == 0 || prepared == 0) status = 1;
  } else {
    std::printf("postgres: VANDREL_TEST_PG not set, skipped\n");
  }

  Server my;
  if (FromEnv("VANDREL_TEST_MYSQL", "mysql", my)) {
    MyExec(my, "CREATE TABLE `" + table + "` (n VARCHAR(64), v DOUBLE)");
    std::atomic<int> failures{0}, reference_failures{0};
    double ours = 0, reference = 0;
    for (int round = 0; round < kRounds; ++round) {
      reference = std::max(reference, ConnectorRate(my, table, rows, reference_failures));
      ours = std::max(ours, WriteRecordRate(my, table, rows, failures));
    }
    const std::string count = MyExec(my, "SELECT COUNT(*) FROM `" + table + "`");
    MyExec(my, "DROP TABLE `" + table + "`");
    Report("mariadb", ours, reference, "Connector/C loop");
    std::printf("          rows in table %s (expected %d), failed writes %d + %d\n", count.c_str(),
                Expected(rows, 2), failures.load(), reference_failures.load());
    if (failures > 0 || reference_failures > 0) status = 1;
  } else {
    std::printf("mariadb: VANDREL_TEST_MYSQL not set, skipped\n");
  }
  Cache().CloseAll();
  return status;
}
