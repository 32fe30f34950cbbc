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

// Opens one connection over TCP with the character set utf8mb4 and autocommit off, sets the
// session's lock-wait limits (and MariaDB's statement limit) a little under the client's
// statement limit, and asks the server for its max_allowed_packet and version; a failure of
// either is an opening error. A statement that runs past the client's limit is ended on the
// server (KILL QUERY on a connection of its own) before the error is returned. Errors are the
// client library's text; deadlocks and lock waits the server ended are
// ErrorKind::kContention, packets the server refused as too large ErrorKind::kTooLarge.
Result<std::unique_ptr<Conn>> OpenMySQL(const DBClientSettings& settings,
                                        const ConnectLimits& limits);

}  // namespace vandrel::db
