#include "app/app.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return strsignal(sig);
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

// The service cannot do its work without its HTTP interface: a failure to listen, to load the
// certificate or to accept ends the process with status 1. Runs on the server's thread.
http::Server::FailureFunc EndProcessOnServerFailure(const Context& ctx) {
  return [ctx](const Error& err) {
    log::WithContext(ctx).Log(log::kFatal, err.message());
    std::fflush(nullptr);
    std::_Exit(1);
  };
}

// What Init started that has something to release.
struct StartedSteps {
  ScopedCleanup http_server;
  Injector* injector = nullptr;
  ScopedCleanup job_worker;
};

// The stop order, one step a line, read top-down. The job worker closes before the clients
// its jobs use, the Zeebe client among them, so that every running job still reports to the
// gateway.
void Stop(StartedSteps& steps) {
  steps.http_server.Run();  // graceful shutdown within HTTP.ShutdownTimeout
  // The job worker stops before the clients its jobs use: it activates no more jobs, lets the
  // running ones finish and report to the gateway (a job finished but never completed would
  // be handed out again and written twice), then closes the cached connections.
  steps.job_worker.Run();
  // The platform client, the key-value client (and the Redis check's thread), the Zeebe
  // client, the scheduler, the preview threads, the write pools: Injector::Close.
  steps.injector->Close();
  // Logging has nothing to release: a log file stays open until the process ends.
}

}  // namespace

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

Result<ScopedCleanup> Init(const Context& ctx, const std::vector<Option>& opts) {
  options o;
  for (const auto& opt : opts) opt(o);

  config::MustLoad({o.ConfigFile});
  config::PrintWithJSON();
  const auto& c = config::C;

  log::WithContext(ctx).Logf(log::kInfo, "服务启动，运行模式：{}，版本号：{}，进程号：{}",
                             c.RunMode, o.Version, static_cast<int>(getpid()));

  if (Error err = log::NewLogger(LogSettingsFrom(c.Log))) return err;

  auto script_settings = ScriptSettingsFrom(ProcessEnv());
  if (!script_settings.ok()) return script_settings.error();
  // The script engine is set up once, here on the main thread, before the job handlers run.
  flow::InitScriptEngine();

  auto injector = BuildInjector(*script_settings);
  if (!injector.ok()) return injector.error();

  auto steps = std::make_shared<StartedSteps>();
  auto http_server = http::InitHTTPServer(ctx, ServerSettingsFrom(c.HTTP), (*injector)->Engine,
                                          EndProcessOnServerFailure(ctx));
  if (!http_server.ok()) return http_server.error();
  steps->http_server = std::move(*http_server);

  // The injector lives until the process ends: threads of its objects may still be winding
  // down while the process exits. The static keeps it reachable, so it is no leak.
  static Injector* kept = nullptr;
  kept = injector->release();
  steps->injector = kept;

  steps->job_worker = ScopedCleanup(kept->DBClientBll->Start());
  return ScopedCleanup([steps] { Stop(*steps); });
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

  cleanup->Run();
  entry.Log(log::kInfo, "服务退出");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(nullptr);
  std::exit(0);
}

}  // namespace vandrel::app
