// EnvelopeMetrics: the outcome of every job the envelope runs: jobs completed, jobs failed by
// the envelope step that failed (Stage), and the time from a job reaching its handler thread
// to its complete or fail command.
//
// The start sequence creates it on the service's registry and hands it to the job worker's
// DBClient as a nullable pointer (null: nothing recorded).
//
// Thread safety: every method may be called from any thread; the children are looked up once
// in Create, so recording is a relaxed atomic add and a histogram observation.
#pragma once

#include <array>
#include <memory>

#include "common/error.h"
#include "flow/envelope.h"
#include "metrics/registry.h"

namespace vandrel::flow {

class EnvelopeMetrics {
 public:
  // Adds the envelope's families to `registry`. Errors: a name already taken there.
  // REQUIRES: `registry` outlives the result.
  static Result<std::unique_ptr<EnvelopeMetrics>> Create(metrics::Registry& registry);
  EnvelopeMetrics(const EnvelopeMetrics&) = delete;
  EnvelopeMetrics& operator=(const EnvelopeMetrics&) = delete;

  void JobCompleted(double seconds);
  void JobFailed(Stage stage, double seconds);

 private:
  EnvelopeMetrics() = default;

  metrics::Counter* completed_ = nullptr;
  std::array<metrics::Counter*, kStageCount> failed_{};  // by Stage
  metrics::Histogram* duration_completed_ = nullptr;
  metrics::Histogram* duration_failed_ = nullptr;
};

}  // namespace vandrel::flow
