/*
 * Maps the Database section onto the connection cache's limits, field by field; it rejects
 * nothing, so a value out of range silently becomes its default.
 */
#include "app/pool_settings.h"

namespace vandrel::app {
namespace {

// Takes whole seconds and gives milliseconds: 30 becomes 30000 ms, while 0 or -5 yields `fallback`
// converted to milliseconds.
template <class Duration>
std::chrono::milliseconds SecondsOr(int seconds, Duration fallback) {
  if (seconds <= 0) return std::chrono::duration_cast<std::chrono::milliseconds>(fallback);
  return std::chrono::seconds(seconds);
}

}  // namespace

db::PoolLimits PoolLimitsFrom(const config::Database& section, int per_source) {
  db::PoolLimits limits;
  if (section.MaxOpenConns > 0) limits.max_open = section.MaxOpenConns;
  if (per_source > 0) limits.max_per_source = per_source;
  limits.idle_timeout = SecondsOr(section.IdleTimeout, db::kDefaultIdleTimeout);
  limits.max_lifetime = SecondsOr(section.MaxLifetime, db::kDefaultMaxLifetime);
  limits.wait_timeout = SecondsOr(section.WaitTimeout, db::kDefaultWaitTimeout);
  limits.connect.connect_timeout = SecondsOr(section.ConnectTimeout, db::kDefaultConnectTimeout);
  limits.connect.statement_timeout =
      SecondsOr(section.StatementTimeout, db::kDefaultStatementTimeout);
  return limits;
}

}  // namespace vandrel::app
