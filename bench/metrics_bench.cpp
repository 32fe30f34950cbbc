// The hot-path cost of the metrics: one job through the envelope (header and variables
// decoded, templates resolved, a no-op node handler, the complete command to an in-memory
// client) with the instruments on, against the same job with them off, in the same run, on 1
// and 4 threads. Also the cost of one HTTP request through the engine (no-route answer) with
// and without counting.
//
// Usage: metrics_bench [jobs per round (default 20000)] [rounds (default 9)]
// Prints each case's median time per job (or request) and the ratio on/off; off and on rounds
// alternate. 1.00 means no measurable cost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flow/envelope.h"
#include "flow/envelope_metrics.h"
#include "flow/script.h"
#include "flow/script_metrics.h"
#include "http/engine.h"
#include "http/http_metrics.h"
#include "json/codec.h"
#include "log/log.h"
#include "metrics/registry.h"

namespace {

using namespace vandrel;
using Clock = std::chrono::steady_clock;

// The instruments the measured paths record into, as the service wires them.
struct Instruments {
  flow::ScriptMetrics* scripts = nullptr;
  flow::EnvelopeMetrics* jobs = nullptr;
  http::HTTPMetrics* http = nullptr;
};

class NullJobClient final : public job::JobClient {
 public:
  Error CompleteJob(const Context&, int64_t, const std::string&) override { return {}; }
  Error FailJob(const Context&, int64_t, int32_t, const std::string&,
                std::chrono::milliseconds) override {
    return {};
  }
};

job::Job SampleJob() {
  // Typical node settings: a few mappings with path templates, no script and no platform
  // reference, so the envelope's own work dominates.
  const json::Value settings = {
      {"driverName", "postgres"},
      {"tableName", "readings"},
      {"sendType", "insert"},
      {"tags", json::Value::array({{{"srcField", "${device.id}"}, {"destField", "id"}},
                                   {{"srcField", "{{t}}"}, {"destField", "t"}},
                                   {{"srcField", "${device.site}"}, {"destField", "site"}}})}};
  job::Job job;
  job.Key = 1;
  job.BpmnProcessId = "bench";
  job.ElementId = "Write_1";
  job.Retries = 3;
  job.CustomHeaders =
      json::Marshal(json::Value{{"config", json::Marshal(settings).value()}}).value();
  job.Variables = R"({"#project":"p","device":{"id":"d-1","site":"s-9"},"t":21.5})";
  return job;
}

// Seconds per job of one round: `threads` threads each running `jobs` jobs.
double EnvelopeRound(const Instruments* m, int threads, int jobs) {
  static const job::Job job = SampleJob();
  static const flow::Handler handler = [](const Context&, const job::Job&, const std::string&,
                                          const json::Value&) {
    return Result<json::Value>(json::Value());
  };
  // Wired as the service wires it: the runner records into the script instruments.
  const flow::ScriptRunner scripts({}, m != nullptr ? m->scripts : nullptr);
  flow::EnvelopeMetrics* const counted = m != nullptr ? m->jobs : nullptr;
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      NullJobClient client;
      for (int i = 0; i < jobs; ++i) {
        flow::Flow(Context(), client, job, nullptr, scripts, handler, counted);
      }
    });
  }
  for (auto& t : pool) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count() /
         (static_cast<double>(jobs) * threads);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `round(with)` for off and on alternately, `rounds` times each, so that the machine's
// drift (other work on a shared host) touches both alike; prints the medians and their ratio.
template <class Round>
void Compare(const char* what, const char* unit, int rounds, const Instruments* on, Round round) {
  std::vector<double> off_times, on_times;
  for (int r = 0; r < rounds; ++r) {
    // Which goes first alternates too, so neither always follows the other.
    if (r % 2 == 0) {
      off_times.push_back(round(nullptr));
      on_times.push_back(round(on));
    } else {
      on_times.push_back(round(on));
      off_times.push_back(round(nullptr));
    }
  }
  const double off = Median(off_times), with = Median(on_times);
  std::printf("%-28s off %8.3f us/%s   on %8.3f us/%s   ratio on/off %.3f\n", what, off * 1e6, unit,
              with * 1e6, unit, with / off);
}

class NoBody final : public http::BodyReader {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

class NoRoutes final : public http::IRouter {
 public:
  std::vector<std::string> Prefixes() const override { return {"/vandrel/"}; }
  Error Register(http::Engine&) override { return {}; }
};

// Seconds per request of one round of `requests` no-route requests through `engine`.
double EngineRound(const http::Engine& engine, int requests) {
  http::Request::Header header;
  header.method(http::bhttp::verb::get);
  header.target("/nope");
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    NoBody body;
    http::Request req(header, "/nope", "127.0.0.1", &body);
    engine.ServeHTTP(req);
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / requests;
}

std::shared_ptr<http::Engine> BuildEngine(http::HTTPMetrics* m) {
  static NoRoutes routes;
  http::EngineSettings settings;
  settings.run_mode = "release";
  settings.metrics = m;
  auto engine = http::InitHTTPEngine(settings, routes);
  if (!engine.ok()) {
    std::fprintf(stderr, "engine: %s\n", engine.error().message().c_str());
    std::exit(1);
  }
  return *engine;
}

}  // namespace

int main(int argc, char** argv) {
  const int jobs = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  // The per-job debug lines and the 404 warnings are not part of the measurement.
  log::SetLevel(log::kError);
  metrics::Registry registry;
  auto scripts = flow::ScriptMetrics::Create(registry);
  auto jobs_counted = flow::EnvelopeMetrics::Create(registry);
  auto requests = http::HTTPMetrics::Create(registry);
  if (!scripts.ok() || !jobs_counted.ok() || !requests.ok()) {
    std::fprintf(stderr, "cannot create the instruments\n");
    return 1;
  }
  const Instruments instruments{scripts->get(), jobs_counted->get(), requests->get()};
  const Instruments* on = &instruments;

  // Warm both paths (allocator, label children) before measuring.
  EnvelopeRound(on, 1, jobs / 10 + 1);
  EnvelopeRound(nullptr, 1, jobs / 10 + 1);
  Compare("envelope, 1 thread:", "job", rounds, on,
          [&](const Instruments* m) { return EnvelopeRound(m, 1, jobs); });
  Compare("envelope, 4 threads:", "job", rounds, on,
          [&](const Instruments* m) { return EnvelopeRound(m, 4, jobs / 4); });
  const auto plain = BuildEngine(nullptr), counted = BuildEngine(on->http);
  Compare("engine, no-route request:", "req", rounds, on, [&](const Instruments* m) {
    return EngineRound(m != nullptr ? *counted : *plain, jobs * 5);
  });
  return 0;
}
