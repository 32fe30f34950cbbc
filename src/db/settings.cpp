/*
 * Compares DriverName with the known kinds one by one and returns from the first match with the
 * settings formatted for that driver; without a match, control reaches the empty pair at the end.
 */
#include "db/settings.h"

#include <fmt/format.h>

namespace vandrel::db {

DataSourceInfo GetDataSourceInfo(const DBClientSettings& s, TlsMode tls) {
  const std::string& kind = s.DriverName;
  if (kind == "mysql") {
    return {"mysql", fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8", s.Username, s.Password, s.Host,
                                 s.Port, s.DbName)};
  }
  if (kind == "postgres") {
    // The TLS mode is part of this text, so one server under two modes gives two distinct
    // identities.
    return {"postgres",
            fmt::format("host={} port={} user={} password={} dbname={} sslmode={}", s.Host, s.Port,
                        s.Username, s.Password, s.DbName, TlsModeName(tls))};
  }
  if (kind == "sqlserver") {
    // SQL Server is reached on its default port: the port setting does not enter the name.
    return {"mssql", fmt::format("server={};user id={};password={};database={}", s.Host, s.Username,
                                 s.Password, s.DbName)};
  }
  if (kind == "sqlite3") return {"sqlite3", s.Filepath};
  if (kind == "oracle") {
    return {"goracle", fmt::format("oracle://{}:{}@{}:{}/{}", s.Username, s.Password, s.Host,
                                   s.Port, s.DbName)};
  }
  if (kind == "oci8") {
    // No scheme here, and a slash between user and password: u/p@h:1521/d.
    return {"oci8",
            fmt::format("{}/{}@{}:{}/{}", s.Username, s.Password, s.Host, s.Port, s.DbName)};
  }
  return {};
}

}  // namespace vandrel::db
