// The SQL Server connection opener shared by the write pool (odbc_conn.cpp) and the catalog
// reader (catalog_sqlserver.cpp): one ODBC environment for the process, one connection string,
// the same time limits.
//
// Time limits are the driver's: the log-in time-out (the connect limit) bounds the opening,
// the connection time-out and each statement's query time-out (the statement limit) bound
// every later exchange. ODBC counts them in whole seconds; they are rounded up.
//
// Thread safety: the functions may run on any thread at once; a connection is used by one
// thread at a time.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>

#include "common/error.h"
#include "db/connect_limits.h"
#include "db/settings.h"

namespace vandrel::db {

// Opens a connection to Host on SQL Server's default port, with the TLS of limits.tls as the
// driver supports it (odbc_conn.h). Fails with the driver's diagnostic text. The caller owns the
// handle: SQLDisconnect, then SQLFreeHandle.
Result<SQLHDBC> ConnectSQLServer(const DBClientSettings& settings, const ConnectLimits& limits);

// Gives the statement handle the statement limit as its query time-out.
void SetQueryTimeout(SQLHSTMT statement, std::chrono::milliseconds limit);

}  // namespace vandrel::db
