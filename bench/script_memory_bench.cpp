// Memory of script evaluation under load.
//
// Four threads (the job worker's four handlers) resolve a node setting holding a moment
// template, 150 jobs each, every job with its own variables. The template loads moment into
// each evaluation's global; with "kept" it is one that takes the thread's kept copy of the
// library instead (js_engine.h). Each run is a fresh child
// process, so that one run's heap cannot flatter or spoil the next. A child reports:
//   idle     resident memory after the engine library is set up, before any evaluation (the
//            reference: what the process holds without scripts);
//   after    resident memory once all 600 evaluations are done, the threads and their engines
//            still alive, as a handler thread's engine lives as long as the service;
//   settled  the same one second later (the engine frees some memory on helper threads);
//   peak     the highest resident memory of the child;
//   cpu      CPU time per evaluation, summed over the four threads.
// Runs alternate between collecting between evaluations (the default settings) and not
// collecting (collect_growth_bytes = 0), so both see the same machine load; the summary
// prints medians, the figures against the idle reference and the cost per evaluation of
// collecting as a ratio against not collecting.
//
// Usage: script_memory_bench [rounds [growth_mb [kept]]]
//   rounds     runs of each kind (default 3)
//   growth_mb  collect_growth_bytes of the collecting runs, in MiB (0: the default)
//   kept       the template that takes the kept copy of moment
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "flow/js_engine.h"
#include "flow/script.h"
#include "flow/script_settings.h"
#include "flow/template.h"
#include "json/codec.h"

extern char** environ;

namespace vandrel::flow {
namespace {

constexpr int kThreads = 4;
constexpr int kJobsPerThread = 150;

// A figure from /proc/self/status, in KiB.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::atol(line.c_str() + n + 1);
    }
  }
  return -1;
}

double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

struct Figures {
  long idle_kb = 0, after_kb = 0, settled_kb = 0, peak_kb = 0;
  double cpu_us = 0;  // per evaluation
  int failures = 0;
};

// One run; prints its figures as one line to `out_fd`.
int Child(bool collect, int out_fd) {
  // The scripts' diagnostic lines go to /dev/null.
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  close(devnull);
  if (!InitScriptEngine()) return 1;
  ScriptSettings settings;
  if (!collect) {
    settings.collect_growth_bytes = 0;
  } else if (const char* mb = std::getenv("SCRIPT_MEMORY_BENCH_GROWTH_MB");
             mb && std::atol(mb) > 0) {
    settings.collect_growth_bytes = static_cast<size_t>(std::atol(mb)) << 20;
  }
  const ScriptRunner scripts(settings);
  const json::Value node =
      json::Unmarshal(
          std::getenv("SCRIPT_MEMORY_BENCH_KEPT")
              ? R"({"column": "day", "value": "{#moment(${ts}).format('YYYY-MM-DD HH:mm')#}"})"
              : R"({"column": "day", "value": "{#moment(${ts}).startOf('minute').format('YYYY-MM-DD HH:mm')#}"})")
          .value();

  Figures f;
  f.idle_kb = StatusKb("VmRSS");
  std::barrier done(kThreads + 1), release(kThreads + 1);
  std::vector<double> cpu(kThreads, 0);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const double c0 = ThreadCpuUs();
      for (int i = 0; i < kJobsPerThread; ++i) {
        const std::string vars =
            json::Marshal(json::Unmarshal(fmt::format(R"({{"#project":"p1","ts":{},"job":{}}})",
                                                      1638346509000 + (t * 1000 + i) * 60000LL, i))
                              .value())
                .value();
        Result<json::Value> r = ConvertVariable(Context(), nullptr, scripts, vars, node);
        if (!r.ok()) ++failures[t];
      }
      cpu[t] = ThreadCpuUs() - c0;
      done.arrive_and_wait();
      release.arrive_and_wait();  // the engine stays alive until the figures are taken
    });
  }
  done.arrive_and_wait();
  f.after_kb = StatusKb("VmRSS");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  f.settled_kb = StatusKb("VmRSS");
  f.peak_kb = StatusKb("VmHWM");
  release.arrive_and_wait();
  for (std::thread& th : threads) th.join();
  double total = 0;
  for (int t = 0; t < kThreads; ++t) {
    total += cpu[t];
    f.failures += failures[t];
  }
  f.cpu_us = total / (kThreads * kJobsPerThread);
  const std::string line = fmt::format("{} {} {} {} {:.1f} {}\n", f.idle_kb, f.after_kb,
                                       f.settled_kb, f.peak_kb, f.cpu_us, f.failures);
  return write(out_fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

// Runs one child and reads its figures; false when it failed.
bool RunChild(bool collect, Figures& f) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::string exe = "/proc/self/exe";
  std::string mode = collect ? "--child=collect" : "--child=none";
  char* argv[] = {exe.data(), mode.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  return sscanf(text.c_str(), "%ld %ld %ld %ld %lf %d", &f.idle_kb, &f.after_kb, &f.settled_kb,
                &f.peak_kb, &f.cpu_us, &f.failures) == 6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

int Parent(int rounds) {
  fmt::print("load average at start: {}\n", LoadAverage());
  fmt::print("{:<8} {:>5} {:>8} {:>8} {:>8} {:>8} {:>12}\n", "run", "round", "idle MB", "after MB",
             "settl MB", "peak MB", "cpu us/eval");
  std::vector<Figures> runs[2];  // [0] no collection, [1] collection
  for (int round = 1; round <= rounds; ++round) {
    for (int collect = 0; collect < 2; ++collect) {
      Figures f;
      if (!RunChild(collect == 1, f)) {
        fmt::print(stderr, "a run failed\n");
        return 1;
      }
      if (f.failures > 0) {
        fmt::print(stderr, "{} evaluations failed\n", f.failures);
        return 1;
      }
      fmt::print("{:<8} {:>5} {:>8.1f} {:>8.1f} {:>8.1f} {:>8.1f} {:>12.1f}\n",
                 collect ? "collect" : "none", round, f.idle_kb / 1024.0, f.after_kb / 1024.0,
                 f.settled_kb / 1024.0, f.peak_kb / 1024.0, f.cpu_us);
      std::fflush(stdout);
      runs[collect].push_back(f);
    }
  }
  fmt::print("load average at end: {}\n\nmedians, {} evaluations on {} threads\n", LoadAverage(),
             kThreads * kJobsPerThread, kThreads);
  double cpu[2];
  for (int collect = 0; collect < 2; ++collect) {
    auto median = [&](auto field) {
      std::vector<double> v;
      for (const Figures& f : runs[collect]) v.push_back(field(f));
      return Median(v);
    };
    const double idle = median([](const Figures& f) { return f.idle_kb / 1024.0; });
    const double after = median([](const Figures& f) { return f.after_kb / 1024.0; });
    const double settled = median([](const Figures& f) { return f.settled_kb / 1024.0; });
    const double peak = median([](const Figures& f) { return f.peak_kb / 1024.0; });
    cpu[collect] = median([](const Figures& f) { return f.cpu_us; });
    fmt::print(
        "{:<8} idle {:.1f} MB, after {:.1f} MB ({:.1f}x idle), settled {:.1f} MB, peak {:.1f} MB "
        "({:.1f}x idle), cpu {:.0f} us/eval\n",
        collect ? "collect" : "none", idle, after, after / idle, settled, peak, peak / idle,
        cpu[collect]);
  }
  fmt::print("collecting costs {:.2f}x the cpu per evaluation of not collecting\n",
             cpu[0] > 0 ? cpu[1] / cpu[0] : 0.0);
  return 0;
}

}  // namespace
}  // namespace vandrel::flow

int main(int argc, char** argv) {
  if (argc > 1 && strncmp(argv[1], "--child=", 8) == 0) {
    return vandrel::flow::Child(strcmp(argv[1] + 8, "collect") == 0, 3);
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // The children read the growth and the template from the environment.
  if (argc > 2) setenv("SCRIPT_MEMORY_BENCH_GROWTH_MB", argv[2], 1);
  if (argc > 3 && strcmp(argv[3], "kept") == 0) setenv("SCRIPT_MEMORY_BENCH_KEPT", "1", 1);
  return vandrel::flow::Parent(rounds);
}
