// The service's local time zone, as the database sessions of the table write take it.
//
// Times the service writes as text without an offset (the "#$time" form, "YYYY-MM-DD HH:mm:ss"
// from a script) are in the service's local zone. A PostgreSQL timestamptz column reads such a
// text in the session's TimeZone, which is the server's default unless the client sets it; so
// every PostgreSQL write connection sets its session to the service's zone, and a local time
// stored there is the instant the service meant. Texts with an offset ("2021-12-01T08:05:09+08:00",
// moment's default format) mean their own instant whatever the session's zone.
//
// Thread safety: the functions read the process environment and the file system only; they
// may run on any thread.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "common/error.h"

// libpq's connection (PGconn).
struct pg_conn;

namespace vandrel::db {

// The name of the zone this process keeps local time in, as the C library finds it: TZ when it
// is set (a zone name or POSIX rule, with a leading ":" dropped; a zone file's path becomes the
// name below "zoneinfo/"; set but empty means "UTC"), else the zone file that /etc/localtime
// links to, else the first line of /etc/timezone. Empty when none of these tells.
std::string LocalZoneName();

// The zone's offset at `when` as a POSIX rule PostgreSQL reads ("<+0545>-05:45" for UTC+5:45);
// the fall-back when the zone has no name the server knows. Without the zone's rules, a time
// across a daylight-saving change is read with the offset of `when`.
std::string FixedOffsetZone(std::time_t when);

// Sets the session's TimeZone to LocalZoneName(), or, when the server does not know that name
// (or there is none), to FixedOffsetZone(now). Each attempt is one statement bounded by
// `limit`. Fails when the connection is lost, times out or the server is going away
// (transient), or when the server refuses the statement for another reason.
Error SetSessionTimeZone(pg_conn* conn, std::chrono::milliseconds limit);

}  // namespace vandrel::db
