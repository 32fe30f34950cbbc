// Data-source settings of a flow node: which database to reach, which table to write, how,
// and which job values go to which columns. The same record is the body of the inspection
// endpoints' check request, so it lives apart from the connections and the table write.
//
// GetDataSourceInfo turns the settings into a driver name and a data-source name (the
// connection string of that driver). The pair identifies a data source: the connection
// cache keys its entries by it. The data-source name holds the password in clear: it is an
// identity, never something to log or show.
//
// Everything here is a plain value or a pure function: use it from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/tls.h"
#include "json/codec.h"

namespace vandrel::db {

// One field mapping: the value `SrcField` (after template resolution) goes to the column
// `DestField`; `IsPrimaryKey` marks the column by which "update" finds the row.
struct DBClientSettingTag {
  static constexpr std::string_view kJsonName = "DBClientSettingTag";

  json::Value SrcField;  // any JSON value; null when absent
  std::string DestField;
  bool IsPrimaryKey = false;

  template <class V>
  void Visit(V&& v) {
    v("srcField", SrcField);
    v("destField", DestField);
    v("isPrimaryKey", IsPrimaryKey);
  }
};

// The node settings of the table write.
struct DBClientSettings {
  static constexpr std::string_view kJsonName = "DBClientSettings";

  int Timeout = 0;         // seconds; accepted, not used for connecting or writing
  std::string DriverName;  // "mysql", "postgres", "sqlserver", "sqlite3", "oracle", "oci8"
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string DbName;
  std::string Filepath;    // for "sqlite3"
  std::string ServerName;  // accepted, not used
  std::string TableName;
  std::string SendType;  // "insert" or "update"
  std::vector<DBClientSettingTag> Tags;
  // The IP address to connect to for Host, looked up and judged beforehand; empty: the client
  // library looks Host up itself. Set only by the inspection endpoints' guard
  // (http/inspect/targets.h), so that the connection goes to the address that was judged;
  // never part of the JSON form. PostgreSQL gets it as hostaddr beside host (the certificate
  // check of verify-full still sees Host); MySQL and SQL Server connect to it in place of Host.
  std::string HostAddr;

  template <class V>
  void Visit(V&& v) {
    v("timeout", Timeout);
    v("driverName", DriverName);
    v("host", Host);
    v("port", Port);
    v("username", Username);
    v("password", Password);
    v("dbName", DbName);
    v("filepath", Filepath);
    v("serverName", ServerName);
    v("tableName", TableName);
    v("sendType", SendType);
    v("tags", Tags);
  }
};

struct DataSourceInfo {
  std::string driver_name;  // may differ from DriverName: "mssql", "goracle"
  std::string dsn;          // the driver's connection string; holds the password
};

// Maps the settings to the driver name and data-source name of their kind. Reads only
// DriverName, Host, Port, Username, Password, DbName and Filepath; values go in unescaped.
// A PostgreSQL name carries `tls` as its sslmode (the service-wide TLS mode, the same for
// every data source). Never fails: an empty or unrecognised DriverName (the match is
// case-sensitive) gives two empty texts.
DataSourceInfo GetDataSourceInfo(const DBClientSettings& settings, TlsMode tls = TlsMode::kDisable);

}  // namespace vandrel::db
