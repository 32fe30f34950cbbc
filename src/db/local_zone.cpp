#include "db/local_zone.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "db/pg_handle.h"
#include "db/transient.h"

namespace vandrel::db {
namespace {

// "Asia/Shanghai" for a path such as /usr/share/zoneinfo/Asia/Shanghai (also through links);
// empty when the path lies in no zone folder.
std::string ZoneOfFile(const std::string& path) {
  std::string target = path;
  char buf[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n > 0) target.assign(buf, static_cast<size_t>(n));
  constexpr std::string_view kFolder = "zoneinfo/";
  const size_t at = target.rfind(kFolder);
  if (at == std::string::npos) return {};
  std::string name = target.substr(at + kFolder.size());
  // The "posix/" and "right/" trees hold the same zones under the same names.
  for (std::string_view tree : {"posix/", "right/"}) {
    if (name.starts_with(tree)) name.erase(0, tree.size());
  }
  return name;
}

// SQLSTATE invalid_parameter_value: the server does not know the zone.
constexpr std::string_view kUnknownZone = "22023";

// Runs set_config('TimeZone', zone). `*unknown` tells that the server does not know the zone;
// any other failure is classified as the connection's failures are (a lost connection, a
// server shutting down: transient).
Error SetZone(PGconn* conn, const std::string& zone, std::chrono::milliseconds limit,
              bool* unknown) {
  *unknown = false;
  bool lost = false;
  const std::vector<const char*> params = {zone.c_str()};
  auto res = PgRun(conn, "SELECT set_config('TimeZone', $1, false)", params, limit, &lost);
  if (!res.ok()) return res.error();
  if (PQresultStatus(res->get()) == PGRES_TUPLES_OK) return {};
  const char* code = PQresultErrorField(res->get(), PG_DIAG_SQLSTATE);
  std::string text = PgTrimmed(PQresultErrorMessage(res->get()));
  if (code == nullptr || PQstatus(conn) != CONNECTION_OK || IsTransientSqlState(code)) {
    return Error::Transient(std::move(text));
  }
  *unknown = code == kUnknownZone;
  return Error(std::move(text));
}

}  // namespace

std::string LocalZoneName() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string name = tz;
    if (name.empty()) return "UTC";
    if (name.front() == ':') name.erase(0, 1);
    if (!name.empty() && name.front() == '/') return ZoneOfFile(name);
    return name;
  }
  if (std::string name = ZoneOfFile("/etc/localtime"); !name.empty()) return name;
  std::ifstream in("/etc/timezone");
  std::string line;
  if (std::getline(in, line)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
  }
  return {};
}

std::string FixedOffsetZone(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  const long east = local.tm_gmtoff;  // seconds east of UTC
  const long abs = east < 0 ? -east : east;
  const long hours = abs / 3600, minutes = abs % 3600 / 60;
  // POSIX counts offsets west of UTC as positive; the bracketed name is only a label.
  return fmt::format("<{}{:02}{:02}>{}{:02}:{:02}", east < 0 ? '-' : '+', hours, minutes,
                     east < 0 ? '+' : '-', hours, minutes);
}

Error SetSessionTimeZone(pg_conn* conn, std::chrono::milliseconds limit) {
  bool unknown = true;
  if (const std::string name = LocalZoneName(); !name.empty()) {
    Error err = SetZone(conn, name, limit, &unknown);
    if (!unknown) return err;
  }
  return SetZone(conn, FixedOffsetZone(std::time(nullptr)), limit, &unknown);
}

}  // namespace vandrel::db
