#include "flow/script_metrics.h"

#include <vector>

namespace vandrel::flow {
namespace {

// An expression that uses neither library takes a fraction of a millisecond; the first use of
// moment or Lodash on a thread takes milliseconds; the watchdog ends one at its time limit.
const std::vector<double> kScriptBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                            0.025,  0.05,    0.1,    0.25,  1,      2.5,   10};

}  // namespace

Result<std::unique_ptr<ScriptMetrics>> ScriptMetrics::Create(metrics::Registry& registry) {
  std::unique_ptr<ScriptMetrics> m(new ScriptMetrics());
  auto evaluations = registry.AddCounter("vandrel_script_evaluations_total",
                                         "Script expressions evaluated, by result.", {"result"});
  if (!evaluations.ok()) return evaluations.error();
  m->ok_ = &(*evaluations)->With({"ok"});
  m->error_ = &(*evaluations)->With({"error"});

  auto duration = registry.AddHistogram("vandrel_script_duration_seconds",
                                        "Time to run one script expression.", {}, kScriptBuckets);
  if (!duration.ok()) return duration.error();
  m->duration_ = &(*duration)->With({});
  return m;
}

void ScriptMetrics::Evaluated(bool ok, double seconds) {
  (ok ? ok_ : error_)->Inc();
  duration_->Observe(seconds);
}

}  // namespace vandrel::flow
