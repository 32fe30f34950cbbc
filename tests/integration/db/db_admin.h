// Test helpers for the table-write tests: where the test servers are (from the
// VANDREL_TEST_* variables), a direct administrative connection to look at what was
// written, and node settings as the flow designer writes them.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.h"

namespace vandrel::testing {

struct DbTarget {
  std::string kind;  // "mysql" or "postgres"
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string db;
};

// The shared test server of the kind, when the environment names it.
std::optional<DbTarget> TestTarget(const std::string& kind);

// A plain connection outside the code under test. Failures end the test with a message.
class DbAdmin {
 public:
  static std::unique_ptr<DbAdmin> Connect(const DbTarget& target);
  virtual ~DbAdmin() = default;
  // Runs statements; returns the server's error text, empty on success.
  virtual std::string Exec(const std::string& sql) = 0;
  // Rows as texts; SQL NULL reads "NULL".
  virtual std::vector<std::vector<std::string>> Query(const std::string& sql) = 0;
  // The name quoted for this server's dialect.
  virtual std::string Quote(const std::string& name) const = 0;
};

// Node settings for `target` with the given table, mode and mappings.
json::Value NodeSettings(const DbTarget& target, const std::string& table,
                         const std::string& send_type, json::Value tags);
// One mapping.
json::Value Tag(json::Value src, const std::string& dest, bool key = false);
// A list of mappings (a braced list of one object would read as that object).
json::Value Tags(std::initializer_list<json::Value> tags);

}  // namespace vandrel::testing
