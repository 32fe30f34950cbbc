// Throughput of the job road without the table write: jobs activated and completed per
// second by the job worker (poller, four handlers, the envelope with a no-op
// node handler) against the gateway emulator, next to the emulator's own ceiling measured in
// the same run by a bare client that only activates and completes (four threads, the same
// gRPC client, no envelope). Also the worker's CPU time per job.
//
// Usage: worker_bench [jobs per round (default 4000)] [rounds (default 3)]
// Needs node on PATH; the emulator runs on free loopback ports and ends with the benchmark.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/references.h"
#include "log/log.h"
#include "support/gateway-emulator/gateway_emulator.h"
#include "worker/db_client.h"

namespace {

using namespace vandrel;
using Clock = std::chrono::steady_clock;

struct Figures {
  double seconds = 0;
  double cpu_seconds = 0;
};

json::Value JobTemplate(const std::string& type) {
  return {{"type", type},
          {"bpmnProcessId", "bench"},
          {"elementId", "Task_1"},
          {"customHeaders", R"({"config":"{\"table\":\"t\",\"n\":1}"})"},
          {"variables", R"({"#project":"p","device":"d-1","temperature":21.5,"tags":["a","b"]})"}};
}

bool WaitCompleted(testing::GatewayEmulator& emu, int jobs) {
  return emu.WaitFor(
      [&](const json::Value& s) {
        return static_cast<int>(s.value("completedCount", 0.0)) >= jobs;
      },
      std::chrono::minutes(5));
}

// The ceiling: the bare client on the same emulator.
Figures RunBareClient(testing::GatewayEmulator& emu, worker::ZeebeClient& client, int jobs) {
  emu.Post("/reset", json::Value::object());
  emu.Post("/jobs", {{"count", jobs}, {"job", JobTemplate("bare")}});
  Figures f;
  f.seconds = jobs / bench::BareClientRate(client, "bare", jobs, /*wait=*/false, &f.cpu_seconds);
  return f;
}

Figures RunWorker(testing::GatewayEmulator& emu, worker::ZeebeClient& client, int jobs) {
  emu.Post("/reset", json::Value::object());
  emu.Post("/jobs", {{"count", jobs}, {"job", JobTemplate("worker")}});
  worker::DBClient db(
      client, "worker",
      flow::Asynchronous([](const Context&, const job::Job&, const std::string&,
                            const json::Value&) { return Result<json::Value>(json::Value()); }));
  const double cpu0 = bench::ProcessCpuSeconds();
  const auto t0 = Clock::now();
  Cleanup stop = db.Start();
  const bool ok = WaitCompleted(emu, jobs);
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu_seconds = bench::ProcessCpuSeconds() - cpu0;
  stop();
  if (!ok) {
    std::fprintf(stderr, "the worker did not complete %d jobs in time\n", jobs);
    std::exit(1);
  }
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  setenv("VANDREL_SOURCE_DIR", VANDREL_SOURCE_DIR_DEFAULT, 0);
  log::SetLevel(log::kInfo);  // the per-job debug lines are not part of the measurement

  testing::GatewayEmulator emu;
  if (!emu.ok()) {
    std::fprintf(stderr, "%s\n", emu.error().c_str());
    return 1;
  }
  auto made = worker::NewZeebe(
      {emu.address(), true},
      [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  if (!made.ok()) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  worker::ZeebeClient& client = *made->object;

  // Warm-up: node's JIT and the connection.
  RunBareClient(emu, client, 500);
  RunWorker(emu, client, 500);

  std::vector<double> bare_rate, worker_rate, ratio, cpu_us, bare_cpu_us;
  std::printf("%-6s %12s %14s %7s %18s %16s\n", "round", "bare jobs/s", "worker jobs/s", "ratio",
              "worker CPU us/job", "bare CPU us/job");
  for (int r = 0; r < rounds; ++r) {
    const Figures bare = RunBareClient(emu, client, jobs);
    const Figures w = RunWorker(emu, client, jobs);
    bare_rate.push_back(jobs / bare.seconds);
    worker_rate.push_back(jobs / w.seconds);
    ratio.push_back(worker_rate.back() / bare_rate.back());
    cpu_us.push_back(w.cpu_seconds / jobs * 1e6);
    bare_cpu_us.push_back(bare.cpu_seconds / jobs * 1e6);
    std::printf("%-6d %12.0f %14.0f %7.2f %18.1f %16.1f\n", r + 1, bare_rate.back(),
                worker_rate.back(), ratio.back(), cpu_us.back(), bare_cpu_us.back());
  }
  std::printf(
      "median: worker %.0f jobs/s = %.2f x the emulator's ceiling (%.0f jobs/s); "
      "worker CPU %.1f us/job = %.2f x the bare client's (%d jobs per round)\n",
      Median(worker_rate), Median(ratio), Median(bare_rate), Median(cpu_us),
      Median(cpu_us) / Median(bare_cpu_us), jobs);
  made->cleanup.Run();
  return 0;
}
