// The time-zone rule, end to end: with the service in a zone other than the database server's
// (Asia/Kathmandu, UTC+5:45, against the test servers' UTC), the time form and moment write the
// service's local time, a PostgreSQL timestamptz column stores the instant the service meant,
// and a MariaDB DATETIME column stores the local time as written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "db/table_write.h"
#include "db/writer_cache.h"
#include "flow/script.h"
#include "flow/template.h"
#include "server_test_base.h"
#include "support/process.h"

namespace vandrel::db {
namespace {

// Before anything reads the zone: the C library, the script engine, the connections.
const bool kZoneSet = [] {
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();
  return true;
}();

using testing::Tag;
using testing::Tags;

constexpr int64_t kInstant = 1638317109;  // 2021-12-01 00:05:09 UTC, 05:50:09 in Kathmandu

class TimeZoneTest : public testing::ServerTestBase {};
INSTANTIATE_TEST_SUITE_P(Servers, TimeZoneTest, ::testing::Values("mysql", "postgres"));

TEST_P(TimeZoneTest, LocalTimesAreTheServicesZone) {
  ASSERT_TRUE(kZoneSet);
  const std::string variables =
      json::Marshal(json::Value{{"#project", "p"}, {"ts", kInstant * 1000}}).value();
  const json::Value settings = json::Value::parse(R"({
    "local": "{#moment(${ts}).format('YYYY-MM-DD HH:mm:ss')#}",
    "offset": "{#moment(${ts}).format()#}",
    "now": "${#$time}"
  })");
  const std::time_t before = std::time(nullptr);
  auto resolved =
      flow::ConvertVariable(Context(), nullptr, flow::ScriptRunner(), variables, settings);
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_EQ((*resolved)["local"], "2021-12-01 05:50:09");
  EXPECT_EQ((*resolved)["offset"], "2021-12-01T05:50:09+05:45");
  const std::string now = (*resolved)["now"];

  const std::string table = testing::UniqueTestName("vtz", "t");
  const std::string type = mysql() ? "DATETIME" : "timestamptz";
  ASSERT_EQ(admin_->Exec("CREATE TABLE " + table + " (id INT PRIMARY KEY, v " + type + ")"), "");
  Drop("DROP TABLE IF EXISTS " + table);
  WriterDBCache cache{PoolLimits{}};
  // MariaDB's DATETIME takes no offset; the other texts go to both.
  std::vector<std::string> keys = {"local", "now"};
  if (!mysql()) keys.push_back("offset");
  for (size_t i = 0; i < keys.size(); ++i) {
    auto res =
        writeRecord(Context(), "p",
                    testing::NodeSettings(
                        target_, table, "insert",
                        Tags({Tag(static_cast<int>(i), "id"), Tag((*resolved)[keys[i]], "v")})),
                    cache);
    ASSERT_TRUE(res.ok()) << keys[i] << ": " << res.error().message();
  }

  const auto read = [&](size_t i) {
    const std::string what = mysql() ? "CAST(v AS CHAR)" : "extract(epoch from v)::bigint::text";
    return admin_->Query("SELECT " + what + " FROM " + table + " WHERE id = " + std::to_string(i))
        .at(0)
        .at(0);
  };
  if (mysql()) {
    EXPECT_EQ(read(0), "2021-12-01 05:50:09");
    EXPECT_EQ(read(1), now);
    return;
  }
  EXPECT_EQ(read(0), std::to_string(kInstant));
  EXPECT_EQ(read(2), std::to_string(kInstant));
  const int64_t stored_now = std::stoll(read(1));
  EXPECT_GE(stored_now, static_cast<int64_t>(before) - 1) << now;
  EXPECT_LE(stored_now, static_cast<int64_t>(after)) << now;
}

// A zone without a name the server knows gets the zone's offset: one read from a file outside
// any zone folder (an /etc/localtime copied in without /etc/timezone), or a name the server
// refuses (the C library reads an unknown name as UTC).
TEST(TimeZoneFallbackTest, ZoneWithoutKnownNameGetsItsOffset) {
  auto target = testing::TestTarget("postgres");
  if (!target) GTEST_SKIP() << "no postgres test server in the environment";
  auto admin = testing::DbAdmin::Connect(*target);
  ASSERT_NE(admin, nullptr);
  vandrel::testing::TempDir dir;
  const std::string copy = dir.path() + "/localtime";
  std::filesystem::copy_file("/usr/share/zoneinfo/Asia/Kathmandu", copy);
  const std::string restore = std::getenv("TZ") != nullptr ? std::getenv("TZ") : "";
  const std::string table = testing::UniqueTestName("vtz", "f");
  ASSERT_EQ(admin->Exec("CREATE TABLE " + table + " (id INT, v timestamptz)"), "");
  struct Case {
    std::string tz;
    std::string local;  // kInstant in that zone
  } cases[] = {{":" + copy, "2021-12-01 05:50:09"}, {"Nowhere/City", "2021-12-01 00:05:09"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    setenv("TZ", cases[i].tz.c_str(), 1);
    tzset();
    WriterDBCache cache{PoolLimits{}};
    auto res = writeRecord(
        Context(), "p",
        testing::NodeSettings(*target, table, "insert",
                              Tags({Tag(static_cast<int>(i), "id"), Tag(cases[i].local, "v")})),
        cache);
    cache.CloseAll();
    EXPECT_TRUE(res.ok()) << cases[i].tz << ": " << res.error().message();
  }
  setenv("TZ", restore.c_str(), 1);
  tzset();
  const auto rows =
      admin->Query("SELECT extract(epoch from v)::bigint::text FROM " + table + " ORDER BY id");
  admin->Exec("DROP TABLE " + table);
  const std::string want = std::to_string(kInstant);
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{want}, {want}}));
}

}  // namespace
}  // namespace vandrel::db
