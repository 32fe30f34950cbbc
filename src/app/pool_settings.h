// PoolLimitsFrom: the bounds of the table write's connection cache, taken from the Database
// section of the configuration. A value of zero or less stands for the default.
//
// Thread safety: a pure function.
#pragma once

#include "config/config.h"
#include "db/writer_db.h"

namespace vandrel::app {

// MaxOpenConns (64), IdleTimeout (300 s), MaxLifetime (3600 s), WaitTimeout (10 s),
// ConnectTimeout (10 s) and StatementTimeout (30 s); `per_source` is the cap of one data
// source, the number of jobs that can write at once.
db::PoolLimits PoolLimitsFrom(const config::Database& section, int per_source);

}  // namespace vandrel::app
