// The start and stop sequence of the service.
//
// Run subscribes to the stop signals, calls Init (configuration, logging, the application
// objects, the HTTP server, the job worker), waits for a stop signal and then runs the
// combined clean-up: HTTP server, job worker (no more activations; the running jobs finish
// and report to the gateway, then the cached database connections close), injector
// (key-value client, Zeebe client, scheduler). Everything here runs on the main thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/cleanup.h"
#include "common/error.h"
#include "log/context.h"

namespace vandrel::app {

// Start options.
struct options {
  std::string ConfigFile;
  std::string Version;
};

using Option = std::function<void(options&)>;
Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// Runs the service. Returns only when a start step fails; after a stop signal it ends the
// process with status 0.
Error Run(const Context& ctx, const std::vector<Option>& opts);

// Starts everything and returns the combined clean-up (the stop sequence). A failure to
// configure logging or to build the application objects is returned, the objects built so far
// released; a failure of the HTTP server after it has started ends the process with status 1.
Result<ScopedCleanup> Init(const Context& ctx, const std::vector<Option>& opts);

}  // namespace vandrel::app
