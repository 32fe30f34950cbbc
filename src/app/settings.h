// Translations from the configuration record to the settings structs the clients take, so that
// the clients never read the configuration themselves.
//
// Thread safety: pure functions.
#pragma once

#include "config/config.h"
#include "db/connect_limits.h"
#include "db/writer_db.h"

namespace vandrel::app {

// The database time limits of the Database section: ConnectTimeout and StatementTimeout in
// seconds, zero or less meaning the defaults (10 s and 30 s), more than a day taken as a day.
db::ConnectLimits ConnectLimitsFrom(const config::Database& database);

// The bounds of the table write's connection cache: MaxOpenConns (64), IdleTimeout (300 s),
// MaxLifetime (3600 s), WaitTimeout (10 s), and the time limits above for each connection;
// `per_source` is the cap of one data source, the number of jobs that can write at once.
db::PoolLimits PoolLimitsFrom(const config::Database& database, int per_source);

}  // namespace vandrel::app
