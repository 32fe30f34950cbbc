// PlatformMetrics: requests to the platform's services, counted by the HTTP status of the
// answer ("error" when no answer came).
//
// The start sequence creates it on the service's registry and gives it to the platform client
// (Options::metrics) as a nullable pointer (null: nothing counted).
//
// Thread safety: Request may be called from any thread; a status seen for the first time makes
// its child under the family's mutex, later ones are a lock-free lookup and an atomic add.
#pragma once

#include <memory>

#include "common/error.h"
#include "metrics/registry.h"

namespace vandrel::platform {

class PlatformMetrics {
 public:
  // Adds the platform family to `registry`. Errors: a name already taken there.
  // REQUIRES: `registry` outlives the result.
  static Result<std::unique_ptr<PlatformMetrics>> Create(metrics::Registry& registry);
  PlatformMetrics(const PlatformMetrics&) = delete;
  PlatformMetrics& operator=(const PlatformMetrics&) = delete;

  // `status` is the HTTP status of the answer; 0 when no answer came.
  void Request(int status);

 private:
  explicit PlatformMetrics(metrics::Family<metrics::Counter>* requests) : requests_(requests) {}

  metrics::Family<metrics::Counter>* const requests_;
};

}  // namespace vandrel::platform
