// WriteMetrics: the table write's time per row write (begin, statement, commit) by database
// kind, and AddCacheGauges: how many write pools and connections the write-pool cache holds.
//
// The start sequence creates them on the service's registry and gives WriteMetrics to the
// table write as a nullable pointer (null: nothing recorded).
//
// Thread safety: Written may be called from any thread; the children are looked up once in
// Create, so recording is one histogram observation. The gauges read the cache (under its own
// locks) on the thread that renders the registry.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "common/error.h"
#include "db/statement.h"
#include "metrics/registry.h"

namespace vandrel::db {

class WriterDBCache;

class WriteMetrics {
 public:
  // Adds the write family to `registry`. Errors: a name already taken there.
  // REQUIRES: `registry` outlives the result.
  static Result<std::unique_ptr<WriteMetrics>> Create(metrics::Registry& registry);
  WriteMetrics(const WriteMetrics&) = delete;
  WriteMetrics& operator=(const WriteMetrics&) = delete;

  void Written(Dialect dialect, double seconds);
  // One transaction of a write pool ended, having written `rows` rows (1 for a row written
  // alone).
  void GroupWritten(size_t rows);

 private:
  WriteMetrics() = default;

  static constexpr int kDialectCount = 3;
  std::array<metrics::Histogram*, kDialectCount> duration_{};  // by Dialect
  metrics::Histogram* group_rows_ = nullptr;
};

// Adds the gauges of the cached write pools and their open connections to `registry`.
// Errors: a name already taken there.
// REQUIRES: `cache` outlives every rendering of `registry`.
Error AddCacheGauges(metrics::Registry& registry, const WriterDBCache& cache);

}  // namespace vandrel::db
