// Which database failures are transient: the peer could not be reached, went away, ran out of
// connections or time, or asked for the transaction to be tried again (deadlock, serialization,
// lock wait, a server that is starting, stopping or read-only after a fail-over). Everything
// about the data or the statement (a missing table or column, a type, a constraint) and
// refused credentials are permanent. The openers and connections mark their errors with
// Error::Transient accordingly. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vandrel::db {

// A PostgreSQL SQLSTATE (five characters).
bool IsTransientSqlState(std::string_view sqlstate);

// A MySQL / MariaDB error number, client (2000-2999) or server.
bool IsTransientMySQLError(unsigned int code);

// An ODBC SQLSTATE (SQL Server through FreeTDS), with the driver's native error number.
bool IsTransientOdbcState(std::string_view sqlstate, long native_error);

// A connection that could not be opened, from the client's text: transient unless the text
// says the credentials or the database were refused, which waiting does not mend.
bool IsTransientConnectFailure(std::string_view text);

// The error of an opening that failed with `text`, classified as above.
Error ConnectFailure(std::string text);

}  // namespace vandrel::db
