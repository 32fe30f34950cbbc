/*
 * Registers the envelope's counters and duration histogram on a metrics registry and records job
 * outcomes in them. Create resolves every labelled child up front and keeps raw pointers to them,
 * so JobCompleted and JobFailed follow a pointer and look up no label. Each recording call updates
 * both an outcome counter and the histogram child of the same outcome.
 */
#include "flow/envelope_metrics.h"

#include <string_view>
#include <vector>

namespace vandrel::flow {
namespace {

// A job takes milliseconds (a template and a row write) to seconds (a slow database).
const std::vector<double> kJobBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                         0.25,  0.5,    1,     2.5,  5,     10,   30};

std::string_view StageLabel(Stage stage) {
  switch (stage) {
    case Stage::kHeader:
      return "header";
    case Stage::kVariables:
      return "variables";
    case Stage::kTemplate:
      return "template";
    case Stage::kHandler:
      return "handler";
    case Stage::kComplete:
      return "complete";
  }
  return "unknown";
}

}  // namespace

Result<std::unique_ptr<EnvelopeMetrics>> EnvelopeMetrics::Create(metrics::Registry& registry) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<EnvelopeMetrics> m(new EnvelopeMetrics());

  auto completed = registry.AddCounter("vandrel_jobs_completed_total", "Jobs completed.");
  if (!completed.ok()) return completed.error();
  m->completed_ = &(*completed)->With({});

  auto failed = registry.AddCounter("vandrel_jobs_failed_total",
                                    "Jobs failed, by the envelope step that failed.", {"stage"});
  if (!failed.ok()) return failed.error();
  // The index is the Stage value, which JobFailed uses to pick its counter: kTemplate is 2 and
  // counts under "template". A new Stage needs kStageCount raised, or its index would fall outside
  // `failed_`.
  for (int i = 0; i < kStageCount; ++i) {
    m->failed_[i] = &(*failed)->With({StageLabel(static_cast<Stage>(i))});
  }

  auto duration =
      registry.AddHistogram("vandrel_job_duration_seconds",
                            "Time from a job reaching its handler thread to its complete or fail "
                            "command.",
                            {"outcome"}, kJobBuckets);
  if (!duration.ok()) return duration.error();
  m->duration_completed_ = &(*duration)->With({"completed"});
  m->duration_failed_ = &(*duration)->With({"failed"});
  return m;
}

void EnvelopeMetrics::JobCompleted(double seconds) {
  completed_->Inc();
  duration_completed_->Observe(seconds);
}

void EnvelopeMetrics::JobFailed(Stage stage, double seconds) {
  failed_[static_cast<int>(stage)]->Inc();
  duration_failed_->Observe(seconds);
}

}  // namespace vandrel::flow
