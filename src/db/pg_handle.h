// The PostgreSQL connection opener and statement runner shared by the write pool (pg_conn.cpp)
// and the catalog reader (catalog_postgres.cpp), so both connect the same way and both work
// under the same time limits.
//
// Opening runs libpq's non-blocking connection sequence against one deadline (the connect
// limit) covering TCP, log-in and the first answer. Statements are sent and their answers read
// in non-blocking mode against their own deadline (the statement limit): a server that stops
// answering costs the caller at most that limit, and the connection is then unusable. TCP
// keepalive is on, and unacknowledged data gives up after the statement limit.
//
// Host names are resolved by the system resolver inside libpq, outside these deadlines, unless
// HostAddr gives the address.
//
// Thread safety: the functions may run on any thread at once; a connection is used by one
// thread at a time.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "db/connect_limits.h"
#include "db/settings.h"

namespace vandrel::db {

struct PgConnCloser {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using PgHandle = std::unique_ptr<PGconn, PgConnCloser>;

struct PgResultClearer {
  void operator()(PGresult* res) const { PQclear(res); }
};
using PgResult = std::unique_ptr<PGresult, PgResultClearer>;

// Opens a connection with UTF8 as the client encoding (to HostAddr as libpq's hostaddr when it
// is set, host staying Host for the certificate check), from the settings' fields one by one
// (values with spaces, quotes, "=" or "@" reach the server as they are), with limits.tls as
// libpq's sslmode (the same five names), the CA file (or the system's trust store) as
// sslrootcert for verify-ca and verify-full, the client certificate and key as sslcert and
// sslkey. Fails with libpq's text, its TLS part named as such (db/tls.h), or with "connect timed
// out after <limit>" when the server has not let the client in within limits.connect_timeout.
Result<PgHandle> ConnectPostgres(const DBClientSettings& settings, const ConnectLimits& limits);

// Runs `sql` with `params` as untyped texts (none: the simple protocol, which also runs an
// empty statement) and returns the statement's result, whatever its status (an error result is
// the server's refusal). Fails with libpq's text when the connection is lost, and with
// "statement timed out after <limit>" when no full answer came within `limit`; in both cases
// *lost is set and the connection must not be used again.
Result<PgResult> PgRun(PGconn* conn, const std::string& sql, const std::vector<const char*>& params,
                       std::chrono::milliseconds limit, bool* lost);

// The answer of PgRunPipeline: the statement's result (an error result is the server's
// refusal, the first one met), and whether the statement was prepared on the way.
struct PgPipelineAnswer {
  PgResult answer;
  bool prepared = false;
};

// Runs the prepared statement `name` with `params` as untyped texts, in one pipeline (one round
// trip) preceded by BEGIN when `begin` and by the preparation of `*sql` as `name` when `sql`
// is not null. Failures as PgRun's.
Result<PgPipelineAnswer> PgRunPipeline(PGconn* conn, bool begin, const std::string* sql,
                                       const std::string& name,
                                       const std::vector<const char*>& params,
                                       std::chrono::milliseconds limit, bool* lost);

// libpq's text without its trailing line feed.
std::string PgTrimmed(const char* text);

}  // namespace vandrel::db
