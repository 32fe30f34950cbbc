// ScriptMetrics: every script expression evaluated, by result ("ok" or "error"), and its
// running time.
//
// The start sequence creates it on the service's registry and gives it to the ScriptRunner as
// a nullable pointer (null: nothing recorded).
//
// Thread safety: Evaluated may be called from any thread; the children are looked up once in
// Create, so recording is a relaxed atomic add and a histogram observation.
#pragma once

#include <memory>

#include "common/error.h"
#include "metrics/registry.h"

namespace vandrel::flow {

class ScriptMetrics {
 public:
  // Adds the script families to `registry`. Errors: a name already taken there.
  // REQUIRES: `registry` outlives the result.
  static Result<std::unique_ptr<ScriptMetrics>> Create(metrics::Registry& registry);
  ScriptMetrics(const ScriptMetrics&) = delete;
  ScriptMetrics& operator=(const ScriptMetrics&) = delete;

  void Evaluated(bool ok, double seconds);

 private:
  ScriptMetrics() = default;

  metrics::Counter* ok_ = nullptr;
  metrics::Counter* error_ = nullptr;
  metrics::Histogram* duration_ = nullptr;
};

}  // namespace vandrel::flow
