// The MySQL connection opener shared by the write pool (mysql_conn.cpp) and the catalog reader
// (catalog_mysql.cpp), so both connect the same way (TCP, utf8mb4, one library start-up) and
// both work under the same time limits.
//
// Time limits are the client library's socket time-outs: the connect limit bounds the TCP
// connection and the wait for the server's greeting, the statement limit every later read and
// write (log-in included). Connector/C gives a read up after one time-out, without retrying.
// TCP keepalive is on, and unacknowledged data gives up after the statement limit.
//
// Thread safety: the functions may run on any thread at once; a connection is used by one
// thread at a time.
#pragma once

#include <mysql.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "db/connect_limits.h"
#include "db/settings.h"

namespace vandrel::db {

struct MySQLCloser {
  void operator()(MYSQL* db) const { mysql_close(db); }
};
using MySQLHandle = std::unique_ptr<MYSQL, MySQLCloser>;

// Opens a connection over TCP (also for "localhost") to HostAddr when it is set (the
// certificate check of verify-full then sees that address), else to Host, with the character
// set utf8mb4, from the
// settings' fields one by one (values with "@", ":", "/" or quotes reach the server as they
// are), with the TLS of limits.tls: none for disable (the library's default); TLS when offered
// for prefer; for require and verify-ca TLS or no connection (the library logs in without TLS
// when the server offers none, and the connection is closed then); verify-ca and verify-full
// check the certificate against the CA file (or the system's trust store), verify-full also
// the host name and refuses a server without TLS before logging in. Fails with the client
// library's text, its TLS part named as such (db/tls.h); when the server did not answer in time
// the text begins with "connect timed out after <limit>: ".
Result<MySQLHandle> ConnectMySQL(const DBClientSettings& settings, const ConnectLimits& limits);

// True for client error codes after which the connection cannot carry another statement.
bool IsMySQLConnectionError(unsigned int code);

// The error of a failed call that took `elapsed`: the client's text, preceded by
// "statement timed out after <limit>: " when it is a connection error that came at the limit
// (the library's read or write time-out).
Error MySQLCallError(unsigned int code, const char* text,
                     std::chrono::steady_clock::duration elapsed, std::chrono::milliseconds limit);

}  // namespace vandrel::db
