// Translations from the configuration record to the settings structs the clients take, so that
// the clients never read the configuration themselves.
//
// Thread safety: pure functions.
#pragma once

#include "config/config.h"
#include "db/connect_limits.h"

namespace vandrel::app {

// The database time limits of the Database section: ConnectTimeout and StatementTimeout in
// seconds, zero or less meaning the defaults (10 s and 30 s), more than a day taken as a day.
db::ConnectLimits ConnectLimitsFrom(const config::Database& database);

}  // namespace vandrel::app
