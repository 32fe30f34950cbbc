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

}  // namespace

db::ConnectLimits ConnectLimitsFrom(const config::Database& database) {
  db::ConnectLimits limits;
  if (database.ConnectTimeout > 0) limits.connect_timeout = Capped(database.ConnectTimeout);
  if (database.StatementTimeout > 0) limits.statement_timeout = Capped(database.StatementTimeout);
  return limits;
}

}  // namespace vandrel::app
