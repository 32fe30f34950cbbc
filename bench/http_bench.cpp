// HTTP interface throughput: requests per second and 99th-percentile latency, measured with wrk
// (64 connections) against the service's server in this process, for a path without a route
// (the whole middleware chain and the 404 answer), GET /metrics (a registry with the HTTP
// instruments) and GET /livez, all answered on the server's I/O threads, and for POST
// /vandrel/debug on a SQLite file (body copy, decoding, open, ping, close; on the handler
// pool). In the same run nginx answers a static 404 on the same machine; the figures are
// printed as ratios against it.
//
// The machine is shared, so the three runs are interleaved over several rounds and the medians
// are reported.
//
// Usage: http_bench [seconds per run, default 5] [rounds, default 3]. Needs wrk and nginx on
// PATH (or /usr/sbin).
//
// http_bench bounds: the server's bounds instead. The threads of the process with 2,000
// connections trickling their bodies, against the same process before the server started and
// with the server idle; and the peak resident memory while 8 bodies of the maximum size
// (MaxContentLength, 64 MiB) are held at once, plain and as gzip bombs, against the idle
// resident memory and 8 x MaxContentLength.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <regex>
#include <sstream>
#include <thread>

#include "http/engine.h"
#include "http/inspect/inspect.h"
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

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A field of /proc/self/status in MiB (VmRSS, VmHWM).
double StatusMiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream rest(line.substr(field.size() + 1));
      double kb = 0;
      rest >> kb;
      return kb / 1024;
    }
  }
  return -1;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The status of the answer on `fd` (read to the close), or 0.
int ReadStatus(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

int RunBounds() {
  log::SetOutput(std::make_shared<NullWriter>());
  log::SetLevel(log::kInfo);
  log::SetFormatter("json");
  static http::Router router{http::DBClient(http::DBClientBll())};
  http::EngineSettings settings;
  settings.run_mode = "release";
  auto engine = http::InitHTTPEngine(settings, router);
  if (!engine.ok()) return std::fprintf(stderr, "%s\n", engine.error().message().c_str()), 1;
  http::ServerSettings h;
  h.host = "127.0.0.1";
  h.port = 0;
  const int64_t limit = http::ServerLimitsFor(h).max_body;
  // Room for the compressed bytes of the gzip bombs beside their 8 decompressed bodies, and
  // for every trickling connection (the default cap, 1024, would leave the rest waiting in
  // the listen backlog).
  h.max_total_content_length = 9 * limit;
  h.max_connections = 2048;
  std::printf("load average before: %s; MaxConnections %d, MaxTotalContentLength %lld\n",
              LoadAverage().c_str(), h.max_connections,
              static_cast<long long>(h.max_total_content_length));

  // The client's body, touched before the idle figure is taken: a small JSON value padded
  // with blanks to the limit (the handler decodes the first value only), and its gzip.
  std::string plain = R"({"driverName":""})";
  plain.resize(static_cast<size_t>(limit), ' ');
  const std::string bomb = Gzip(plain);

  const int threads_before = ThreadCount();
  auto server = http::Server::New(h, *engine, Context(), http::ServerLimitsFor(h));
  server->Start([](const Error& e) {
    std::fprintf(stderr, "server failed: %s\n", e.message().c_str());
    std::exit(1);
  });
  const int port = *server->WaitListening();
  std::this_thread::sleep_for(200ms);
  const int threads_idle = ThreadCount();

  constexpr int kTricklers = 2000;
  std::vector<int> fds;
  const std::string head =
      "POST /vandrel/debug HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000\r\n\r\n{";
  for (int i = 0; i < kTricklers; ++i) {
    const int fd = Connect(port);
    if (fd < 0 || !SendAll(fd, head)) return std::fprintf(stderr, "connect failed\n"), 1;
    fds.push_back(fd);
  }
  for (int i = 0; i < 500 && server->open_connections() < kTricklers; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  for (int fd : fds) SendAll(fd, "\"");
  std::this_thread::sleep_for(500ms);
  const int threads_loaded = ThreadCount();
  const int open = server->open_connections();
  for (int fd : fds) close(fd);
  for (int i = 0; i < 500 && server->open_connections() > 0; ++i) std::this_thread::sleep_for(20ms);
  std::printf(
      "threads: %d before the server, %d with the server idle, %d with %d connections "
      "trickling bodies (%d open on the server)\n",
      threads_before, threads_idle, threads_loaded, kTricklers, open);

  const double limit_mib = static_cast<double>(limit) / (1 << 20);
  for (const auto& [name, body, gzip] :
       {std::tuple<const char*, const std::string&, bool>{"plain", plain, false},
        std::tuple<const char*, const std::string&, bool>{"gzip bomb", bomb, true}}) {
    const double idle = StatusMiB("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    constexpr int kBodies = 8;
    std::latch sent(kBodies);
    std::vector<int> statuses(kBodies);
    std::vector<std::thread> clients;
    for (int i = 0; i < kBodies; ++i) {
      clients.emplace_back([&, i] {
        const int fd = Connect(port);
        std::string request =
            "POST /vandrel/debug HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            "Content-Type: application/json\r\n";
        if (gzip) request += "Content-Encoding: gzip\r\n";
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        // All but the last byte, then the last bytes together: the bodies are held at once.
        SendAll(fd, request);
        SendAll(fd, std::string_view(body).substr(0, body.size() - 1));
        sent.count_down();
        sent.wait();
        std::this_thread::sleep_for(300ms);
        SendAll(fd, std::string_view(body).substr(body.size() - 1));
        statuses[i] = ReadStatus(fd);
        close(fd);
      });
    }
    for (auto& t : clients) t.join();
    const double peak = StatusMiB("VmHWM");
    std::this_thread::sleep_for(1s);
    const double after = StatusMiB("VmRSS");
    std::string answered;
    for (int s : statuses) answered += std::to_string(s) + " ";
    std::printf(
        "%-9s bodies: %d x %.0f MiB (%zu bytes sent each): idle RSS %.0f MiB, peak %.0f MiB "
        "(+%.0f MiB = %.2f x 8 x MaxContentLength), 1 s after %.0f MiB (+%.0f MiB); answers %s\n",
        name, kBodies, limit_mib, body.size(), idle, peak, peak - idle,
        (peak - idle) / (8 * limit_mib), after, after - idle, answered.c_str());
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  (void)server->Shutdown(std::chrono::steady_clock::now() + 5s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "bounds") return RunBounds();
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  testing::TempDir dir;

  // The service's server, logging as in production (info level) into a sink.
  log::SetOutput(std::make_shared<NullWriter>());
  log::SetLevel(log::kInfo);
  log::SetFormatter("json");
  static http::Router router{http::DBClient(http::DBClientBll())};
  static metrics::Registry registry;
  static std::unique_ptr<http::HTTPMetrics> http_metrics = [] {
    auto created = http::HTTPMetrics::Create(registry);
    return std::move(*created);
  }();
  http::EngineSettings settings;
  settings.run_mode = "release";
  settings.metrics = http_metrics.get();
  auto engine = http::InitHTTPEngine(settings, router);
  if (!engine.ok()) return std::fprintf(stderr, "%s\n", engine.error().message().c_str()), 1;
  http::MountObservability(**engine, {.registry = &registry, .live = [] { return Error(); }});
  http::ServerSettings h;
  h.host = "127.0.0.1";
  h.port = 0;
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
  std::printf("load average before: %s\n", LoadAverage().c_str());
  const std::string ours = base + std::to_string(port);
  std::vector<Figures> refs, unknowns, metric_runs, probes, debugs;
  for (int i = 0; i < rounds; ++i) {
    refs.push_back(RunWrk(base + std::to_string(nginx_port) + "/unknown", seconds, ""));
    unknowns.push_back(RunWrk(ours + "/unknown", seconds, ""));
    metric_runs.push_back(RunWrk(ours + "/metrics", seconds, ""));
    probes.push_back(RunWrk(ours + "/livez", seconds, ""));
    debugs.push_back(RunWrk(ours + "/vandrel/debug", seconds, script));
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  const Figures ref = Median(refs), unknown = Median(unknowns), debug = Median(debugs);
  nginx.Signal(SIGQUIT);
  nginx.Wait(5s);

  std::printf(
      "wrk, 64 connections, 2 threads, %d s per run, median of %d rounds (ratios against "
      "nginx)\n",
      seconds, rounds);
  Print("nginx static 404 (reference)", ref, ref);
  Print("vandrel GET unknown path (404)", unknown, ref);
  Print("vandrel GET /metrics", Median(metric_runs), ref);
  Print("vandrel GET /livez", Median(probes), ref);
  Print("vandrel POST /vandrel/debug sqlite", debug, ref);
  (void)server->Shutdown(std::chrono::steady_clock::now() + 5s);
  return 0;
}
