// LedgerSettings: the settings of the table write's job ledger (see ledger.h). A plain value,
// apart from the data-source settings so that it can be handed to the write-pool cache without
// the ledger's statements.
#pragma once

#include <string>
#include <string_view>

namespace vandrel::db {

inline constexpr std::string_view kDefaultLedgerTable = "vandrel_job_ledger";
inline constexpr int kDefaultLedgerRetentionHours = 168;

// The job ledger of the table write (see ledger.h): with `enable`, every write of a job also
// records the job's key in the table `table` of the same data source, in the same
// transaction, so a job the gateway hands out again is not written twice. Entries older than
// `retention_hours` are purged. An empty table or a retention of zero or less means the
// default.
struct LedgerSettings {
  bool enable = false;
  std::string table = std::string(kDefaultLedgerTable);  // may be schema-qualified: "s.t"
  int retention_hours = kDefaultLedgerRetentionHours;
};

// The settings with the defaults in place of an empty table and a retention of zero or less.
inline LedgerSettings Effective(LedgerSettings settings) {
  if (settings.table.empty()) settings.table = std::string(kDefaultLedgerTable);
  if (settings.retention_hours <= 0) settings.retention_hours = kDefaultLedgerRetentionHours;
  return settings;
}

}  // namespace vandrel::db
