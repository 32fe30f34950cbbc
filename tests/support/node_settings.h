// SharedServerSettings: node settings, as the flow designer writes them, that write into `table`
// of the database "vandrel" on the shared PostgreSQL ("postgres") or MariaDB ("mysql") test
// server named by VANDREL_TEST_PG / VANDREL_TEST_MYSQL. Header-only.
#pragma once

#include <string>
#include <utility>

#include "json/codec.h"
#include "support/servers.h"

namespace vandrel::testing {

inline json::Value SharedServerSettings(const std::string& kind, const std::string& table,
                                        json::Value tags, const std::string& mode = "insert") {
  const bool pg = kind == "postgres";
  return {{"driverName", kind},
          {"host", "127.0.0.1"},
          {"port", std::stoi(PortOf(Env(pg ? "VANDREL_TEST_PG" : "VANDREL_TEST_MYSQL")))},
          {"username", pg ? "postgres" : "root"},
          {"password", Env("VANDREL_TEST_DB_PASSWORD")},
          {"dbName", "vandrel"},
          {"tableName", table},
          {"sendType", mode},
          {"tags", std::move(tags)}};
}

}  // namespace vandrel::testing
