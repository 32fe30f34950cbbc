#include "app/injector.h"

namespace vandrel::app {

Result<BuiltInjector> BuildInjector() {
  auto injector = std::make_unique<Injector>();

  auto [scheduler, cron_cleanup] = InitCron();
  injector->C = std::move(scheduler);

  // Reverse order of creation.
  Cleanup cleanup = [cron_cleanup = std::move(cron_cleanup)] { cron_cleanup(); };
  return BuiltInjector{std::move(injector), std::move(cleanup)};
}

}  // namespace vandrel::app
