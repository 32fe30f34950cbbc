// The table write's failures that come before any server is reached: settings that do not
// decode, a missing table, and kinds without a write connection. Nothing may be cached.
#include "db/table_write.h"

#include <gtest/gtest.h>

#include "db/writer_cache.h"

namespace vandrel::db {
namespace {

json::Value Settings(json::Value changes) {
  json::Value s = {{"driverName", "sqlite3"},
                   {"filepath", "/tmp/x.db"},
                   {"host", "127.0.0.1"},
                   {"port", 1},
                   {"tableName", "t"},
                   {"sendType", "insert"},
                   {"tags", json::Value::array({{{"srcField", "v"}, {"destField", "n"}}})}};
  s.update(changes);
  return s;
}

TEST(TableWriteTest, FailsWithoutWritingOrCaching) {
  struct Case {
    json::Value settings;
    std::string error;
  } cases[] = {
      {json::Value(), "转换格式错误: src cannot be nil"},
      {Settings({{"port", "3306"}}),
       "转换格式错误: unable to unmarshal into dst: json: cannot unmarshal string into Go struct "
       "field DBClientSettings.port of type int"},
      {json::Value("text"),
       "转换格式错误: unable to unmarshal into dst: json: cannot unmarshal string into Go value "
       "of type DBClientSettings"},
      {Settings({{"driverName", "mysql"}, {"tableName", ""}}), "表名为空"},
      {Settings({{"driverName", "sqlite3"}}), "未支持的数据库类型:sqlite3"},
      {Settings({{"driverName", "oracle"}}), "未支持的数据库类型:oracle"},
      {Settings({{"driverName", "oci8"}}), "未支持的数据库类型:oci8"},
      {Settings({{"driverName", "MySQL"}}), "未支持的数据库类型:MySQL"},
      {Settings({{"driverName", ""}}), "未支持的数据库类型:"},
  };
  WriterDBCache cache{PoolLimits{}};
  for (const Case& c : cases) {
    auto res = writeRecord(Context(), "p", c.settings, cache);
    ASSERT_FALSE(res.ok()) << c.settings.dump();
    EXPECT_EQ(res.error().message(), c.error);
  }
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.OpenConnections(), 0);
}

}  // namespace
}  // namespace vandrel::db
