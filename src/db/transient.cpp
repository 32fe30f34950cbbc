#include "db/transient.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace vandrel::db {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  const auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                              [](char a, char b) { return std::tolower(a) == std::tolower(b); });
  return it != text.end();
}

}  // namespace

bool IsTransientSqlState(std::string_view s) {
  if (s.size() != 5) return false;
  const std::string_view cls = s.substr(0, 2);
  if (cls == "08") return true;  // connection exception
  if (cls == "53") return true;  // insufficient resources: too many connections, disk, memory
  if (cls == "40") return true;  // transaction rollback: serialization failure, deadlock
  if (s == "57P01" || s == "57P02" || s == "57P03") return true;  // shutdown, crash, starting
  if (s == "57014") return true;  // cancelled (the server's own statement limit)
  if (s == "55P03") return true;  // lock not available
  if (s == "25006") return true;  // read-only transaction: a standby after a fail-over
  if (s == "58000" || s == "58030") return true;  // system or I/O error
  return false;
}

bool IsTransientMySQLError(unsigned int code) {
  if (code >= 2000 && code <= 2999) {
    // The client library's own errors: the connection could not be made or was lost. A few
    // are about the program's use of the library, which waiting does not mend.
    constexpr std::array kMisuse = {2014u /* commands out of sync */, 2030u /* not prepared */,
                                    2031u /* no data for parameter */,
                                    2034u /* invalid parameter number */,
                                    2036u /* unsupported parameter type */};
    return std::find(kMisuse.begin(), kMisuse.end(), code) == kMisuse.end();
  }
  switch (code) {
    case 1040:  // too many connections
    case 1041:  // out of memory
    case 1053:  // server shutdown in progress
    case 1152:  // aborted connection
    case 1158:  // network read error
    case 1159:  // network read time-out
    case 1160:  // network write error
    case 1161:  // network write time-out
    case 1205:  // lock wait time-out
    case 1213:  // deadlock
    case 1290:  // read-only (the --read-only option) after a fail-over
    case 1792:  // read-only transaction
    case 1836:  // read-only mode
    case 1927:  // connection killed
    case 1047:  // cluster node not ready (Galera)
    case 4031:  // disconnected for inactivity
      return true;
    default:
      return false;
  }
}

bool IsTransientOdbcState(std::string_view s, long native_error) {
  if (s.size() != 5) return false;
  if (s.substr(0, 2) == "08") return true;              // connection exception
  if (s == "HYT00" || s == "HYT01") return true;        // time-outs
  if (s == "40001" || s == "40003") return true;        // deadlock victim, unknown completion
  if (native_error == 1205 || native_error == 1222) return true;  // deadlock, lock time-out
  if (native_error == 3960 || native_error == 3906) return true;  // snapshot conflict, read-only
  return false;
}

bool IsTransientConnectFailure(std::string_view text) {
  constexpr std::array<std::string_view, 9> kRefused = {
      "password authentication failed",
      "authentication failed",
      "no pg_hba.conf entry",
      "does not exist",  // role or database (PostgreSQL)
      "Access denied",   // MySQL 1044/1045
      "Unknown database",
      "Login failed",  // SQL Server 18456
      "permission denied",
      "not permitted to log in",
  };
  return std::none_of(kRefused.begin(), kRefused.end(),
                      [text](std::string_view part) { return Contains(text, part); });
}

Error ConnectFailure(std::string text) {
  if (IsTransientConnectFailure(text)) return Error::Transient(std::move(text));
  return Error(std::move(text));
}

}  // namespace vandrel::db
