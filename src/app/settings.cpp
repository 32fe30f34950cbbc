#include "app/settings.h"

#include <chrono>

namespace vandrel::app {
namespace {

// Longer limits are taken as a day: the client libraries count some limits in milliseconds in
// 32 bits, and a longer wait is no limit at all.
constexpr int kMaxLimitSeconds = 24 * 60 * 60;

std::chrono::seconds Capped(int seconds) {
  return std::chrono::seconds(seconds > kMaxLimitSeconds ? kMaxLimitSeconds : seconds);
}

// `seconds` (capped at a day) when positive, otherwise the default.
template <class Duration>
std::chrono::milliseconds SecondsOr(int seconds, Duration fallback) {
  if (seconds <= 0) return std::chrono::duration_cast<std::chrono::milliseconds>(fallback);
  return Capped(seconds);
}

}  // namespace

db::ConnectLimits ConnectLimitsFrom(const config::Database& database) {
  db::ConnectLimits limits;
  if (database.ConnectTimeout > 0) limits.connect_timeout = Capped(database.ConnectTimeout);
  if (database.StatementTimeout > 0) limits.statement_timeout = Capped(database.StatementTimeout);
  return limits;
}

db::PoolLimits PoolLimitsFrom(const config::Database& database, int per_source) {
  db::PoolLimits limits;
  if (database.MaxOpenConns > 0) limits.max_open = database.MaxOpenConns;
  if (per_source > 0) limits.max_per_source = per_source;
  limits.idle_timeout = SecondsOr(database.IdleTimeout, db::kDefaultIdleTimeout);
  limits.max_lifetime = SecondsOr(database.MaxLifetime, db::kDefaultMaxLifetime);
  limits.wait_timeout = SecondsOr(database.WaitTimeout, db::kDefaultWaitTimeout);
  limits.connect = ConnectLimitsFrom(database);
  return limits;
}

}  // namespace vandrel::app
