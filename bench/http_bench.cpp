// HTTP interface throughput: requests per second and 99th-percentile latency, measured with wrk
// (64 connections) against the service's server in this process, for a path without a route
// (the whole middleware chain and the 404 answer) and for POST /vandrel/debug on a SQLite file
// (body copy, decoding, open, ping, close). In the same run nginx answers a static 404 on the
// same machine; the figures are printed as ratios against it.
//
// The machine is shared, so the three runs are interleaved over several rounds and the medians
// are reported.
//
// Usage: http_bench [seconds per run, default 5] [rounds, default 3]. Needs wrk and nginx on
// PATH (or /usr/sbin).
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "http/engine.h"
#include "http/inspect.h"
#include "http/server.h"
#include "log/log.h"
#include "support/free_port.h"
#include "support/process.h"

namespace {

using namespace vandrel;
using namespace std::chrono_literals;

struct Figures {
  double rps = 0;
  double p99_ms = 0;
  std::string notes;
};

class NullWriter : public log::Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

double ToMillis(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

Figures RunWrk(const std::string& url, int seconds, const std::string& script) {
  std::vector<std::string> argv = {"wrk", "-t2", "-c64", "-d" + std::to_string(seconds) + "s",
                                   "--latency"};
  if (!script.empty()) {
    argv.push_back("-s");
    argv.push_back(script);
  }
  argv.push_back(url);
  testing::Process wrk(argv);
  if (wrk.Wait(std::chrono::seconds(seconds + 30)) != 0) {
    std::fprintf(stderr, "wrk failed: %s\n", wrk.Stderr().c_str());
    std::exit(1);
  }
  const std::string out = wrk.Stdout();
  Figures f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
    f.rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) {
    f.p99_ms = ToMillis(std::stod(m[1]), m[2]);
  }
  if (std::regex_search(out, m, std::regex(R"(Socket errors:[^\n]*)")))
    f.notes += m[0].str() + "; ";
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses: \d+)")))
    f.notes += m[0].str();
  return f;
}

// The medians of the rates and of the latencies, each on its own.
Figures Median(std::vector<Figures> runs) {
  Figures out;
  std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.rps < b.rps; });
  out.rps = runs[runs.size() / 2].rps;
  out.notes = runs[runs.size() / 2].notes;
  std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.p99_ms < b.p99_ms; });
  out.p99_ms = runs[runs.size() / 2].p99_ms;
  return out;
}

void Print(const char* name, const Figures& f, const Figures& ref) {
  std::printf("%-34s %10.0f req/s  p99 %7.2f ms   rps ratio %.2f  p99 ratio %.2f  %s\n", name,
              f.rps, f.p99_ms, f.rps / ref.rps, f.p99_ms / ref.p99_ms, f.notes.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  testing::TempDir dir;

  // The service's server, logging as in production (info level) into a sink.
  log::SetOutput(std::make_shared<NullWriter>());
  log::SetLevel(log::kInfo);
  log::SetFormatter("json");
  static http::Router router{http::DBClient(http::DBClientBll())};
  http::EngineSettings settings;
  settings.RunMode = "release";
  auto engine = http::InitHTTPEngine(settings, router);
  if (!engine.ok()) return std::fprintf(stderr, "%s\n", engine.error().message().c_str()), 1;
  config::HTTP h;
  h.Host = "127.0.0.1";
  h.Port = 0;
  auto server = http::Server::New(h, *engine, Context());
  server->Start([](const Error& e) {
    std::fprintf(stderr, "server failed: %s\n", e.message().c_str());
    std::exit(1);
  });
  const int port = *server->WaitListening();

  // A SQLite file for the check.
  const std::string db_path = dir.path() + "/bench.db";
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const std::string script =
      dir.Write("debug.lua",
                "wrk.method = \"POST\"\nwrk.body = '{\"driverName\":\"sqlite3\",\"filepath\":\"" +
                    db_path + "\"}'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n");

  // nginx answering a static 404, two workers like our two cores.
  const int nginx_port = testing::FreePort();
  for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"})
    dir.Write(std::string(sub) + "/.keep", "");
  const std::string conf = dir.Write(
      "nginx.conf",
      "daemon off;\nworker_processes 2;\npid " + dir.path() + "/nginx.pid;\nerror_log " +
          dir.path() +
          "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n" +
          "  client_body_temp_path " + dir.path() + "/body;\n  proxy_temp_path " + dir.path() +
          "/proxy;\n  fastcgi_temp_path " + dir.path() + "/fastcgi;\n  uwsgi_temp_path " +
          dir.path() + "/uwsgi;\n  scgi_temp_path " + dir.path() + "/scgi;\n" +
          "  server { listen 127.0.0.1:" + std::to_string(nginx_port) +
          "; location / { return 404; } }\n}\n");
  const std::string nginx_bin =
      std::ifstream("/usr/sbin/nginx").good() ? "/usr/sbin/nginx" : "nginx";
  testing::Process nginx({nginx_bin, "-c", conf, "-p", dir.path()});
  std::this_thread::sleep_for(500ms);
  if (nginx.Wait(0ms)) {
    std::fprintf(stderr, "nginx did not start: %s\n", nginx.Stderr().c_str());
    return 1;
  }

  const std::string base = "http://127.0.0.1:";
  std::vector<Figures> refs, unknowns, debugs;
  for (int i = 0; i < rounds; ++i) {
    refs.push_back(RunWrk(base + std::to_string(nginx_port) + "/unknown", seconds, ""));
    unknowns.push_back(RunWrk(base + std::to_string(port) + "/unknown", seconds, ""));
    debugs.push_back(RunWrk(base + std::to_string(port) + "/vandrel/debug", seconds, script));
  }
  const Figures ref = Median(refs), unknown = Median(unknowns), debug = Median(debugs);
  nginx.Signal(SIGQUIT);
  nginx.Wait(5s);

  std::printf(
      "wrk, 64 connections, 2 threads, %d s per run, median of %d rounds (ratios against "
      "nginx)\n",
      seconds, rounds);
  Print("nginx static 404 (reference)", ref, ref);
  Print("vandrel GET unknown path (404)", unknown, ref);
  Print("vandrel POST /vandrel/debug sqlite", debug, ref);
  (void)server->Shutdown(std::chrono::steady_clock::now() + 5s);
  return 0;
}
