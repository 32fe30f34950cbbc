// The Database section's time limits as the database clients receive them.
#include "app/settings.h"

#include <gtest/gtest.h>

namespace vandrel::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ConnectLimitsFromTest, SecondsWithDefaultsAndCap) {
  struct Case {
    int connect, statement;
    milliseconds want_connect, want_statement;
  } cases[] = {
      {0, 0, seconds(10), seconds(30)},  // unset: the defaults
      {-5, -1, seconds(10), seconds(30)},
      {2, 1, seconds(2), seconds(1)},
      {3, 0, seconds(3), seconds(30)},  // each falls back on its own
      {1 << 30, 86401, seconds(86400), seconds(86400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.connect) + "/" + std::to_string(c.statement));
    config::Database database;
    database.ConnectTimeout = c.connect;
    database.StatementTimeout = c.statement;
    const db::ConnectLimits limits = ConnectLimitsFrom(database);
    EXPECT_EQ(limits.connect_timeout, c.want_connect);
    EXPECT_EQ(limits.statement_timeout, c.want_statement);
  }
}

TEST(PoolLimitsFromTest, CapsAndTimesWithDefaults) {
  config::Database database;
  database.StatementTimeout = 2;
  db::PoolLimits unset = PoolLimitsFrom(database, 0);
  EXPECT_EQ(unset.max_open, 64);
  EXPECT_EQ(unset.max_per_source, 4);
  EXPECT_EQ(unset.idle_timeout, seconds(300));
  EXPECT_EQ(unset.max_lifetime, seconds(3600));
  EXPECT_EQ(unset.wait_timeout, seconds(10));
  EXPECT_EQ(unset.connect.statement_timeout, seconds(2));  // the connections' own limits too

  database = {1, 1, 8, 60, 120, 3};
  db::PoolLimits set = PoolLimitsFrom(database, 6);
  EXPECT_EQ(set.max_open, 8);
  EXPECT_EQ(set.max_per_source, 6);
  EXPECT_EQ(set.idle_timeout, seconds(60));
  EXPECT_EQ(set.max_lifetime, seconds(120));
  EXPECT_EQ(set.wait_timeout, seconds(3));
  EXPECT_EQ(set.connect.connect_timeout, seconds(1));
}

}  // namespace
}  // namespace vandrel::app
