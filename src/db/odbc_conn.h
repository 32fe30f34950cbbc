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
#include "db/tls.h"

namespace vandrel::db {

// Opens one connection to Host on SQL Server's default port (Port is not used), with the TLS
// of limits.tls as the driver supports it (SQLServerConnectionString); a mode that checks the
// server's certificate fails at once (SQLServerTlsUnsupported). Errors are the driver's
// diagnostic text, a failed TLS negotiation's named as such (db/tls.h).
Result<std::unique_ptr<Conn>> OpenSQLServer(const DBClientSettings& settings,
                                            const ConnectLimits& limits);

// The port SQL Server is reached on.
inline constexpr int kSQLServerPort = 1433;

// The ODBC connection string for the settings (it holds the password: never log it). SERVER
// is HostAddr with an explicit Port of kSQLServerPort when HostAddr is set, else Host. `tls`
// maps to FreeTDS's Encryption attribute: prefer "request", require "require" (the verify
// modes too, the closest the driver's connection string comes); disable adds nothing, which
// leaves the driver's own default (TLS when the server offers it, for TDS 7.1 and later).
std::string SQLServerConnectionString(const DBClientSettings& settings,
                                      TlsMode tls = TlsMode::kDisable);

// Fails for verify-ca and verify-full: FreeTDS's ODBC driver checks a certificate only against
// a CA file from freetds.conf, which its connection string cannot name. The text says so and
// names the modes SQL Server supports.
Error SQLServerTlsUnsupported(const TlsSettings& tls);

// `value` in ODBC braces: {value}, with "}" written "}}".
std::string BraceQuote(std::string_view value);

}  // namespace vandrel::db
