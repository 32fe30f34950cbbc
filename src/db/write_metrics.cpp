/*
 * Registers the table write's histograms and the cache's gauges, and records into the histograms.
 * Create resolves each child once and keeps raw pointers into the registry, so Written and
 * GroupWritten need no lookup by label. The gauges store nothing: their callbacks ask the cache
 * for its current numbers when they are called.
 */
#include "db/write_metrics.h"

#include <string_view>
#include <vector>

#include "db/writer_cache.h"

namespace vandrel::db {
namespace {

// A row write takes milliseconds on a near database to seconds on a loaded one.
const std::vector<double> kWriteBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                           0.25,  0.5,    1,     2.5,  5,     10,   30};

// A group holds 1 to Database.BatchRows rows (at most 1,000).
const std::vector<double> kGroupBuckets = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1000};

std::string_view KindLabel(Dialect dialect) {
  switch (dialect) {
    case Dialect::kMySQL:
      return "mysql";
    case Dialect::kPostgres:
      return "postgres";
    case Dialect::kSQLServer:
      return "sqlserver";
  }
  return "unknown";
}

}  // namespace

Result<std::unique_ptr<WriteMetrics>> WriteMetrics::Create(metrics::Registry& registry) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<WriteMetrics> m(new WriteMetrics());
  auto duration = registry.AddHistogram(
      "vandrel_db_write_duration_seconds",
      "Time of one row write (begin, statement, commit), by kind.", {"kind"}, kWriteBuckets);
  if (!duration.ok()) return duration.error();
  for (Dialect d : {Dialect::kMySQL, Dialect::kPostgres, Dialect::kSQLServer}) {
    // The enum value is the array index, here and in Written, so a new Dialect needs a larger
    // kDialectCount, an entry in this loop and a label in KindLabel.
    m->duration_[static_cast<int>(d)] = &(*duration)->With({KindLabel(d)});
  }
  auto group_rows = registry.AddHistogram(
      "vandrel_db_group_rows", "Rows written by one transaction of a write pool (group commit).",
      {}, kGroupBuckets);
  if (!group_rows.ok()) return group_rows.error();
  m->group_rows_ = &(*group_rows)->With({});
  return m;
}

// The table write calls this for failed rows too, so the histogram is not limited to successful
// writes.
void WriteMetrics::Written(Dialect dialect, double seconds) {
  duration_[static_cast<int>(dialect)]->Observe(seconds);
}

// The table write calls this only for a successful outcome with counts_group set, not for every
// row.
void WriteMetrics::GroupWritten(size_t rows) { group_rows_->Observe(static_cast<double>(rows)); }

Error AddCacheGauges(metrics::Registry& registry, const WriterDBCache& cache) {
  // The callbacks capture the cache by reference, and the second gauge is added only if the first
  // was accepted.
  if (Error err = registry.AddGaugeFunc(
          "vandrel_db_cached_connections",
          "Write connections (one pool per data source) held in the table write's cache.",
          [&cache] { return static_cast<double>(cache.size()); })) {
    return err;
  }
  return registry.AddGaugeFunc(
      "vandrel_db_open_connections",
      "Database connections the table write holds open, over all data sources.",
      [&cache] { return static_cast<double>(cache.OpenConnections()); });
}

}  // namespace vandrel::db
