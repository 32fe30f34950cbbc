// SQL Server connections for the write pool, through ODBC with the FreeTDS driver. The
// connection string is built from the settings' fields with every value in braces (a "}"
// inside doubled), so values with ";", "=", spaces or quotes reach the server as they are.
// Statements run through sp_executesql with the statement text, the parameter declarations
// and the values all bound as parameters, so the server sees the "@p1".."@pn" placeholders
// of the statement text.
//
// Thread safety: connections may be opened from any thread; each connection is then used by
// one thread at a time (the pool's rule).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "db/conn.h"
#include "db/connect_limits.h"
#include "db/settings.h"

namespace vandrel::db {

// Opens one connection to Host on SQL Server's default port (Port is not used). Errors are
// the driver's diagnostic text.
Result<std::unique_ptr<Conn>> OpenSQLServer(const DBClientSettings& settings,
                                            const ConnectLimits& limits);

// The ODBC connection string for the settings (it holds the password: never log it).
std::string SQLServerConnectionString(const DBClientSettings& settings);

// `value` in ODBC braces: {value}, with "}" written "}}".
std::string BraceQuote(std::string_view value);

}  // namespace vandrel::db
