// ClientSettingsOf: the data-source settings that reach `target`, for tests that open a
// connection through the service's own openers rather than through node settings. Header-only.
#pragma once

#include "db/settings.h"
#include "integration/db/db_admin.h"

namespace vandrel::testing {

inline db::DBClientSettings ClientSettingsOf(const DbTarget& t) {
  db::DBClientSettings s;
  s.DriverName = t.kind;
  s.Host = t.host;
  s.Port = t.port;
  s.Username = t.user;
  s.Password = t.password;
  s.DbName = t.db;
  return s;
}

}  // namespace vandrel::testing
