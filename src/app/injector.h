// Injector: the long-lived application objects, assembled once at start by BuildInjector in
// dependency order and released in reverse order by the clean-up it returns. Only the start
// sequence touches it; the objects themselves document their own thread safety.
#pragma once

#include <memory>

#include "app/cron.h"
#include "common/cleanup.h"
#include "common/error.h"

namespace vandrel::app {

struct Injector {
  std::unique_ptr<Scheduler> C;  // the job scheduler; no entries
};

// Builds the application objects from the process-wide configuration. On failure the steps
// already done are cleaned up in reverse order and the error is returned.
struct BuiltInjector {
  std::unique_ptr<Injector> injector;
  Cleanup cleanup;
};
Result<BuiltInjector> BuildInjector();

}  // namespace vandrel::app
