// MySQL connections for the write pool, through MariaDB Connector/C. Connections are made
// from the settings' fields one by one (host, port, user, password, database), so values
// with "@", ":", "/" or quotes reach the server as they are. Statements run as server-side
// prepared statements with bound parameters; each connection keeps its prepared statements
// for reuse.
//
// Thread safety: connections may be opened from any thread; each connection is then used by
// one thread at a time (the pool's rule).
#pragma once

#include <memory>

#include "common/error.h"
#include "db/conn.h"
#include "db/connect_limits.h"
#include "db/settings.h"

namespace vandrel::db {

// Opens one connection over TCP with the character set utf8mb4. With `ask_version` the server
// is first asked for its version (SELECT VERSION()); a failure of that query is an opening
// error. Errors are the client library's text.
Result<std::unique_ptr<Conn>> OpenMySQL(const DBClientSettings& settings, bool ask_version,
                                        const ConnectLimits& limits);

}  // namespace vandrel::db
