#include "app/app.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "app/injector.h"
#include "app/settings.h"
#include "common/env.h"
#include "config/config.h"
#include "flow/js_engine.h"
#include "flow/script_settings.h"
#include "http/server.h"
#include "log/log.h"

namespace vandrel::app {
namespace {

// The names the platform's services use for the signals in their log lines.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
    default: return strsignal(sig);
  }
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

// Script limits are service settings beyond the shared configuration record, read from the
// environment: VANDREL_SCRIPT_TIMEOUT_MS, VANDREL_SCRIPT_MEMORY_MB, VANDREL_SCRIPT_MODULE_ROOT.
// What is not set (or empty) keeps its default.
Result<flow::ScriptSettings> ScriptSettingsFromEnvironment() {
  flow::ScriptSettings settings;
  const EnvLookup env = ProcessEnv();
  const auto number = [&env](const char* name, uint64_t max, uint64_t& out) -> Error {
    const std::optional<std::string> value = env(name);
    if (!value || value->empty()) return {};
    const char* text = value->c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) {
      return Error(std::string(name) + ": not a whole number from 0 to " + std::to_string(max) +
                   ": \"" + text + "\"");
    }
    out = v;
    return {};
  };
  uint64_t timeout_ms = static_cast<uint64_t>(settings.timeout.count());
  uint64_t memory_mb = settings.memory_limit_bytes >> 20;
  if (Error err = number("VANDREL_SCRIPT_TIMEOUT_MS", 86400000, timeout_ms)) return err;
  if (Error err = number("VANDREL_SCRIPT_MEMORY_MB", 4095, memory_mb)) return err;
  settings.timeout = std::chrono::milliseconds(timeout_ms);
  settings.memory_limit_bytes = static_cast<size_t>(memory_mb) << 20;
  if (std::optional<std::string> root = env("VANDREL_SCRIPT_MODULE_ROOT")) {
    settings.module_root = *root;
  }
  return settings;
}

}  // namespace

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

Result<Cleanup> Init(const Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) opt(o);

  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();
  const auto& c = config::C;

  log::WithContext(ctx).Logf(log::kInfo, "服务启动，运行模式：{}，版本号：{}，进程号：{}", c.RunMode,
                             o.Version, static_cast<int>(getpid()));

  auto logger_cleanup = log::NewLogger(LogSettingsFrom(c.Log));
  if (!logger_cleanup.ok()) return logger_cleanup.error();

  auto script_settings = ScriptSettingsFromEnvironment();
  if (!script_settings.ok()) return script_settings.error();
  // The script engine is set up once, here on the main thread, before the job handlers run.
  flow::InitScriptEngine();

  auto built = BuildInjector(*script_settings);
  if (!built.ok()) return built.error();
  // The injector lives until the process ends: threads of its objects may still be winding
  // down while the process exits. The static keeps it reachable, so it is no leak.
  static Injector* injector = nullptr;
  injector = built->injector.release();

  Cleanup http_cleanup = http::InitHTTPServer(ctx, ServerSettingsFrom(c.HTTP), injector->Engine);
  Cleanup worker_cleanup = injector->DBClientBll->Start();

  Cleanup injector_cleanup = std::move(built->cleanup);
  Cleanup log_cleanup = std::move(*logger_cleanup);
  // The job worker closes last, after the Zeebe client: a job still running then cannot
  // report to the engine, which hands it out again after its activation timeout.
  return Cleanup([http_cleanup, injector_cleanup, log_cleanup, worker_cleanup] {
    http_cleanup();
    injector_cleanup();
    if (log_cleanup) log_cleanup();
    worker_cleanup();
  });
}

Error Run(const Context& ctx, const std::vector<Option>& opts) {
  // Block the stop signals before any thread exists, so every thread inherits the mask and
  // a signal that arrives during the start stays pending until the wait below takes it.
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto cleanup = Init(ctx, opts);
  if (!cleanup.ok()) return cleanup.error();

  const auto entry = log::WithContext(ctx);
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    entry.Logf(log::kInfo, "接收到信号[{}]", SignalName(sig));
    if (sig != SIGHUP) break;
  }

  (*cleanup)();
  entry.Log(log::kInfo, "服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(nullptr);
  std::exit(0);
}

}  // namespace vandrel::app
