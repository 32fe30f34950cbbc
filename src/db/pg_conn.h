// PostgreSQL connections for the write pool, through libpq. Connections are made from
// keyword and value arrays, so values with spaces, quotes, "=" or "@" reach the server as
// they are. Statements run with their parameters sent apart from the SQL text, as untyped
// text, so the server converts each to the type of its column.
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

// Opens one connection with the TLS of limits.tls, with UTF8 as the client encoding
// (ConnectPostgres). Errors are libpq's text.
Result<std::unique_ptr<Conn>> OpenPostgres(const DBClientSettings& settings,
                                           const ConnectLimits& limits);

}  // namespace vandrel::db
