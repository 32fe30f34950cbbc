// Template and script benchmarks.
//
// Script evaluation: per-evaluation median and p95 of TemplateScript (variable look-up,
// rewriting, diagnostic lines, engine) for an expression that uses no library, two that use
// moment and two that use Lodash (one of each a shape that takes the thread's kept copy of the
// library, one that loads the library into its own global), on 1 and 4 threads. The reference,
// measured in the same run, is the naive design: a fresh global that compiles and runs the whole
// program text (moment + Lodash + handler) for every evaluation. The summary prints each figure and
// its ratio to the reference. A second table gives evaluations per CPU-second from the mean CPU
// time, which, unlike the median, includes the collections between evaluations, and each
// library expression's rate as a ratio to the plain expression's rate of the same run.
// To compare two builds, run their flow_bench binaries in turns and compare these rates.
//
// Template walk: ConvertVariable over a typical table-write node's settings with ten
// variable templates and no scripts.
//
// The scripts' diagnostic lines go to /dev/null while the benchmarks run; the results are
// written to the original standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/Initialization.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flow/js_libraries.h"
#include "flow/script.h"
#include "flow/template.h"
#include "json/codec.h"

namespace vandrel::flow {
namespace {

// The service's default script settings, without instruments.
const ScriptRunner kScripts;

constexpr const char* kVars = R"({"#project":"p1","list":[1,2,3],"t":21.5,"ts":1638346509000})";

struct Expr {
  const char* name;
  const char* expression;  // as written in a template
  const char* rewritten;   // the handler body the naive design compiles
  int iterations;          // on one thread; a quarter of it on each of four
};
// "moment" and "lodash" are shapes that take the thread's kept copy of the library;
// "moment-add" and "lodash-map" load the library into their own global.
constexpr Expr kExprs[] = {
    {"plain", "${t} > 20 ? 'hot' : 'cold'", "c[\"t\"] > 20 ? 'hot' : 'cold'", 2000},
    {"moment", "moment(${ts}).format('YYYY-MM-DD')", "moment(c[\"ts\"]).format('YYYY-MM-DD')",
     2000},
    {"lodash", "_.sum(${list})", "_.sum(c[\"list\"])", 2000},
    {"moment-add", "moment(${ts}).add(1, 'd').format('YYYY-MM-DD')",
     "moment(c[\"ts\"]).add(1, 'd').format('YYYY-MM-DD')", 200},
    {"lodash-map", "_.map(${list}, x => x * 2)", "_.map(c[\"list\"], x => x * 2)", 200},
};

// Samples of every run, by run name, for the summary.
std::mutex g_mu;
std::map<std::string, std::vector<double>> g_samples_us;

void Record(const std::string& name, const std::vector<double>& us) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto& all = g_samples_us[name];
  all.insert(all.end(), us.begin(), us.end());
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1) + 0.5)];
}

// CPU time of the calling thread: on a shared machine it shows the work an evaluation does
// apart from the time it waits for a core.
double ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double NowUs() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- the service's design ----

void BM_Script(benchmark::State& state, const Expr& e) {
  const std::string vars = kVars;
  // The first evaluations on a thread create its engine and compile the libraries.
  for (int i = 0; i < 3; ++i) {
    if (!TemplateScript(Context(), nullptr, kScripts, e.expression, vars, ScriptForm::kNative)
             .ok()) {
      state.SkipWithError("evaluation failed");
      return;
    }
  }
  std::vector<double> us, cpu;
  for (auto _ : state) {
    const double t0 = NowUs(), c0 = ThreadCpuUs();
    Result<json::Value> r =
        TemplateScript(Context(), nullptr, kScripts, e.expression, vars, ScriptForm::kNative);
    cpu.push_back(ThreadCpuUs() - c0);
    us.push_back(NowUs() - t0);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["median_ms"] =
      benchmark::Counter(Percentile(us, 0.5) / 1000, benchmark::Counter::kAvgThreads);
  state.counters["p95_ms"] =
      benchmark::Counter(Percentile(us, 0.95) / 1000, benchmark::Counter::kAvgThreads);
  Record(fmt::format("{}/threads:{}", e.name, state.threads()), us);
  Record(fmt::format("cpu-{}/threads:{}", e.name, state.threads()), cpu);
}

// ---- the naive reference: the whole program text compiled into a fresh global each time ----

const JSClass kGlobalClass = {
    "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

class NaiveEngine {
 public:
  NaiveEngine() {
    cx_ = JS_NewContext(512u << 20);
    ok_ = cx_ && JS::InitSelfHostedCode(cx_);
    if (!ok_) return;
    JS::RealmOptions options;
    anchor_ = std::make_unique<JS::PersistentRootedObject>(
        cx_, JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options));
  }
  ~NaiveEngine() {
    anchor_.reset();
    if (cx_) JS_DestroyContext(cx_);
  }
  bool ok() const { return ok_; }

  // Builds the program, runs it in a new global and calls handler(args); true on success.
  bool Eval(const Expr& e, const std::string& args_json) {
    const std::string program =
        fmt::format("{};{};function handler(c) {{ return {} }};", Moment(), Lodash(), e.rewritten);
    JS::RealmOptions options;
    // Shared zone as in the service (one zone per global runs out of memory).
    options.creationOptions().setNewCompartmentInExistingZone(*anchor_);
    JS::RootedObject global(
        cx_, JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options));
    if (!global) return false;
    bool ok;
    {
      JSAutoRealm realm(cx_, global);
      JS::CompileOptions co(cx_);
      co.setFileAndLine("", 1);
      JS::SourceText<mozilla::Utf8Unit> text;
      JS::RootedValue rv(cx_), arg(cx_), fn(cx_);
      std::u16string json(args_json.begin(), args_json.end());
      ok = text.init(cx_, program.data(), program.size(), JS::SourceOwnership::Borrowed) &&
           JS::Evaluate(cx_, co, text, &rv) && JS_GetProperty(cx_, global, "handler", &fn) &&
           JS_ParseJSON(cx_, json.data(), json.size(), &arg) &&
           JS::Call(cx_, JS::UndefinedHandleValue, fn, JS::HandleValueArray(arg), &rv);
      JS_ClearPendingException(cx_);
    }
    JS_MaybeGC(cx_);
    return ok;
  }

 private:
  JSContext* cx_ = nullptr;
  bool ok_ = false;
  std::unique_ptr<JS::PersistentRootedObject> anchor_;
};

void BM_Naive(benchmark::State& state, const Expr& e, int evaluations) {
  // A thread may own only one engine context, and the benchmark's own threads already have
  // the service's: the reference runs on a thread of its own.
  const std::string args = R"({"t":21.5,"ts":1638346509000,"list":[1,2,3]})";
  std::vector<double> us, cpu;
  bool ok = true;
  std::thread worker([&] {
    NaiveEngine engine;
    ok = engine.ok() && engine.Eval(e, args);
    for (int i = 0; ok && i < evaluations; ++i) {
      const double t0 = NowUs(), c0 = ThreadCpuUs();
      ok = engine.Eval(e, args);
      cpu.push_back(ThreadCpuUs() - c0);
      us.push_back(NowUs() - t0);
    }
  });
  worker.join();
  for (auto _ : state) {
  }
  if (!ok) {
    state.SkipWithError("naive evaluation failed");
    return;
  }
  state.counters["median_ms"] =
      benchmark::Counter(Percentile(us, 0.5) / 1000, benchmark::Counter::kAvgThreads);
  state.counters["p95_ms"] =
      benchmark::Counter(Percentile(us, 0.95) / 1000, benchmark::Counter::kAvgThreads);
  Record(fmt::format("naive-{}/threads:{}", e.name, state.threads()), us);
  Record(fmt::format("cpu-naive-{}/threads:{}", e.name, state.threads()), cpu);
}

// ---- the template walk ----

void BM_TemplateWalk(benchmark::State& state) {
  const std::string vars = json::Marshal(json::Unmarshal(R"({
    "#project": "p1",
    "db": {"host": "10.0.0.5", "port": 3306, "name": "iot", "user": "writer"},
    "device": {"id": "dev-0042", "name": "boiler room sensor", "model": "TH-20",
               "tags": ["heating", "basement"], "location": {"lat": 31.2, "lng": 121.5}},
    "data": {"temp": 21.5, "hum": 48, "battery": 0.93, "alarm": false},
    "ts": 1638346509000, "operator": "alice", "shift": "night"
  })")
                                             .value())
                               .value();
  const json::Value settings = json::Unmarshal(R"({
    "driverName": "mysql", "host": "${db.host}", "port": "${db.port}", "dbName": "{{db.name}}",
    "user": "${db.user}", "table": "reading_${device.model}", "operation": "insert",
    "tags": [
      {"column": "device", "value": "${device.id}", "isPrimaryKey": true},
      {"column": "temp", "value": "${data.temp}"},
      {"column": "hum", "value": "{{data.hum}}"},
      {"column": "ts", "value": "${ts}"},
      {"column": "note", "value": "${device.name} by {{operator}}"},
      {"column": "source", "value": "gateway"}
    ]
  })")
                                   .value();
  for (auto _ : state) {
    Result<json::Value> r = ConvertVariable(Context(), nullptr, kScripts, vars, settings);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void RegisterAll() {
  using benchmark::RegisterBenchmark;
  for (const Expr& e : kExprs) {
    RegisterBenchmark(fmt::format("script/{}", e.name).c_str(), BM_Script, e)
        ->Iterations(e.iterations)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    RegisterBenchmark(fmt::format("script/{}", e.name).c_str(), BM_Script, e)
        ->Iterations(e.iterations / 4)
        ->Threads(4)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    RegisterBenchmark(fmt::format("naive/{}", e.name).c_str(), BM_Naive, e, 40)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  RegisterBenchmark("naive/plain", BM_Naive, kExprs[0], 20)
      ->Iterations(1)
      ->Threads(4)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  RegisterBenchmark("template_walk/10_templates", BM_TemplateWalk)->Unit(benchmark::kMicrosecond);
}

void PrintSummary(std::ostream& out) {
  auto median_ms = [](const std::string& name) {
    return Percentile(g_samples_us[name], 0.5) / 1000;
  };
  out << "\nper evaluation, ms        wall median    p95 | cpu median | naive wall (cpu)      "
         "| naive/ours wall (cpu)\n";
  for (const Expr& e : kExprs) {
    for (int threads : {1, 4}) {
      const std::string ours = fmt::format("{}/threads:{}", e.name, threads);
      std::string naive = fmt::format("naive-{}/threads:{}", e.name, threads);
      if (!g_samples_us.count(naive)) naive = fmt::format("naive-{}/threads:1", e.name);
      if (!g_samples_us.count(ours)) continue;
      const double m = median_ms(ours), c = median_ms("cpu-" + ours);
      const double p = Percentile(g_samples_us[ours], 0.95) / 1000;
      const double nm = median_ms(naive), nc = median_ms("cpu-" + naive);
      out << fmt::format(
          "{:<24} {:>9.3f} {:>8.3f} | {:>10.3f} | {:>8.2f} ({:>6.2f}) {:<9} | {:>6.1f}x "
          "({:.1f}x)\n",
          ours, m, p, c, nm, nc, naive.substr(naive.find('/') + 1), m > 0 ? nm / m : 0.0,
          c > 0 ? nc / c : 0.0);
    }
  }
  auto per_cpu_second = [](const std::string& name) {
    const std::vector<double>& cpu = g_samples_us["cpu-" + name];
    double total = 0;
    for (double us : cpu) total += us;
    return total > 0 ? cpu.size() * 1e6 / total : 0.0;
  };
  out << "\nmean, collections included   cpu ms | evaluations per cpu-second | to plain\n";
  for (int threads : {1, 4}) {
    const double plain = per_cpu_second(fmt::format("plain/threads:{}", threads));
    for (const Expr& e : kExprs) {
      const std::string ours = fmt::format("{}/threads:{}", e.name, threads);
      if (!g_samples_us.count(ours)) continue;
      const double rate = per_cpu_second(ours);
      out << fmt::format("{:<28} {:>7.3f} | {:>26.0f} | {:>7.3f}\n", ours,
                         rate > 0 ? 1000 / rate : 0.0, rate, plain > 0 ? rate / plain : 0.0);
    }
  }
}

}  // namespace
}  // namespace vandrel::flow

int main(int argc, char** argv) {
  using namespace vandrel::flow;
  benchmark::Initialize(&argc, argv);
  if (!InitScriptEngine()) return 1;
  // Results to the original standard output, the scripts' diagnostic lines to /dev/null.
  fflush(stdout);
  const int saved = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  close(devnull);
  std::ofstream out("/dev/fd/" + std::to_string(saved));
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(out);
  benchmark::Shutdown();
  return 0;
}
