/*
 * Turns a server description or a gateway client into baseline figures for the benchmarks.
 * ServerFromEnv fills a BenchServer first; the SQL helpers and the two insert loops then open
 * their own connections from it, so no connection outlives a call. The insert tables must already
 * exist, since the rate functions only insert. One rate comes from parsing the output of a child
 * process, the others from wall-clock time around threads joined before the result is computed.
 */
#include "bench/references.h"

#include <libpq-fe.h>
#include <mysql.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <semaphore>
#include <thread>
#include <vector>

namespace vandrel::bench {
namespace {

using Clock = std::chrono::steady_clock;

MYSQL* MyConnect(const BenchServer& s) {
  MYSQL* db = mysql_init(nullptr);
  // Connector/C may take a Unix socket for "localhost" and ignore the port; forcing TCP makes the
  // configured port count.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(db, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(db, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.db.c_str(),
                          s.port, nullptr, 0)) {
    // The message lives in the handle, so it is printed before mysql_close frees it.
    std::fprintf(stderr, "mariadb: %s\n", mysql_error(db));
    mysql_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

bool ServerFromEnv(const std::string& kind, BenchServer& out) {
  const char* address = std::getenv(kind == "mysql" ? "VANDREL_TEST_MYSQL" : "VANDREL_TEST_PG");
  const char* password = std::getenv("VANDREL_TEST_DB_PASSWORD");
  if (address == nullptr || password == nullptr) return false;
  const std::string a = address;
  out.kind = kind;
  // Splits at the last colon: "localhost:5432" gives host "localhost" and port 5432. The db field
  // keeps the caller's value.
  out.host = a.substr(0, a.rfind(':'));
  out.port = std::atoi(a.c_str() + a.rfind(':') + 1);
  out.user = kind == "mysql" ? "root" : "postgres";
  out.password = password;
  return true;
}

std::string PgExec(const BenchServer& s, const std::string& sql) {
  const std::string port = std::to_string(s.port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {s.host.c_str(),     port.c_str(), s.user.c_str(),
                          s.password.c_str(), s.db.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  // A failed connection needs no branch of its own: PQexec then returns null, PQresultStatus reads
  // null as a fatal error, and the message comes from conn.
  PGresult* res = PQexec(conn, sql.c_str());
  std::string out =
      PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "";
  if (PQresultStatus(res) != PGRES_TUPLES_OK && PQresultStatus(res) != PGRES_COMMAND_OK) {
    std::fprintf(stderr, "%s: %s", sql.c_str(), PQerrorMessage(conn));
  }
  PQclear(res);
  PQfinish(conn);
  return out;
}

std::string MyExec(const BenchServer& s, const std::string& sql) {
  mysql_library_init(0, nullptr, nullptr);
  MYSQL* db = MyConnect(s);
  if (db == nullptr) return "";
  std::string out;
  if (mysql_query(db, sql.c_str()) != 0) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), mysql_error(db));
  }
  // Null for a statement without a result set, such as CREATE TABLE, and after a failed query; out
  // then stays empty. An SQL NULL also becomes "".
  if (MYSQL_RES* res = mysql_store_result(db)) {
    if (MYSQL_ROW row = mysql_fetch_row(res)) out = row[0] ? row[0] : "";
    mysql_free_result(res);
  }
  mysql_close(db);
  return out;
}

double PgbenchRate(const BenchServer& s, const std::string& table, const std::string& columns,
                   const std::string& insert_values, int rows, int clients,
                   const std::string& mode) {
  // A writable array, because mkstemp replaces the X characters in place.
  char script[] = "/tmp/vandrel-bench-XXXXXX";
  const int fd = mkstemp(script);
  if (fd < 0) return 0;
  close(fd);
  // The temporary stream is flushed and closed at the end of this statement, before pgbench opens
  // the script.
  std::ofstream(script) << "\\set v random(1, 1000)\nBEGIN;\nINSERT INTO \"" << table << "\" ("
                        << columns << ") VALUES " << insert_values << ";\nCOMMIT;\n";
  // pgbench inherits the password through the environment, which keeps it off the command line;
  // the variable stays set in this process afterwards.
  setenv("PGPASSWORD", s.password.c_str(), 1);
  // The -t count is per client: 20000 rows on 4 clients gives 5000 each. -n skips vacuuming
  // pgbench's standard tables, and 2>&1 puts its errors into the output printed on failure.
  const std::string command = "pgbench -n -M " + mode + " -c " + std::to_string(clients) + " -j " +
                              std::to_string(clients) + " -t " + std::to_string(rows / clients) +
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
  // Skips the six characters of "tps = "; atof stops at the first character after the number.
  return std::atof(output.c_str() + at + 6);
}

double ConnectorRate(const BenchServer& s, const std::string& table, int rows, int clients,
                     std::atomic<int>& failures) {
  // Done before the threads start, because library initialisation is not thread-safe and
  // mysql_init would otherwise trigger it in several at once.
  mysql_library_init(0, nullptr, nullptr);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, calls = rows / clients] {
      MYSQL* db = MyConnect(s);
      if (db == nullptr) {
        // A client that cannot connect counts its whole share as failed, e.g. 5000 of 20000 rows
        // with 4 clients.
        failures += calls;
        return;
      }
      const std::string sql = "INSERT INTO `" + table + "` (`n`,`v`) VALUES (?,?)";
      MYSQL_STMT* st = mysql_stmt_init(db);
      mysql_stmt_prepare(st, sql.data(), sql.size());
      std::string n = "device-1";
      unsigned long n_length = n.size();
      double v = 0;
      // The binds hold pointers, so n, n_length and v must outlive the statement; each execute
      // sends the current v without binding again.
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
  for (auto& th : threads) th.join();
  return rows / std::chrono::duration<double>(Clock::now() - start).count();
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double BareClientRate(worker::ZeebeClient& client, const std::string& type, int jobs, bool wait,
                      double* cpu_seconds) {
  // Without waiting, at most 32 completions are unanswered at once, so the emulator, not this
  // client, sets the pace.
  constexpr int kOutstanding = 32;
  std::counting_semaphore<kOutstanding> room(kOutstanding);
  std::atomic<int> done{0}, activated{0};
  const double cpu0 = ProcessCpuSeconds();
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      worker::ActivateJobsRequest request;
      request.type = type;
      request.worker = "bare";
      request.timeout_ms = 300000;
      request.max_jobs_to_activate = 8;
      request.request_timeout_ms = 200;
      while (activated.load() < jobs) {
        client.ActivateJobs(request, nullptr, [&](job::Job j) {
          ++activated;
          if (wait) {
            if (!client.CompleteJob(Context(), j.Key, R"({"#project":"p"})")) ++done;
            return;
          }
          // Taken before sending, so the 33rd unanswered completion blocks this thread's
          // activation callback until an answer frees a place.
          room.acquire();
          client.SendCompleteJob(Context(), j.Key, R"({"#project":"p"})", [&](Error err) {
            if (!err) ++done;
            // Released on failure too, and after done is updated, so holding all permits means the
            // count is final.
            room.release();
          });
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  // The callbacks refer to this function's locals, so it must not return while one is pending.
  for (int i = 0; i < kOutstanding; ++i) room.acquire();  // every answer is in
  for (int i = 0; i < kOutstanding; ++i) room.release();
  if (cpu_seconds != nullptr) *cpu_seconds = ProcessCpuSeconds() - cpu0;
  const double rate = done / std::chrono::duration<double>(Clock::now() - t0).count();
  if (done != jobs) std::fprintf(stderr, "bare client: %d of %d completed\n", done.load(), jobs);
  return rate;
}

}  // namespace vandrel::bench
