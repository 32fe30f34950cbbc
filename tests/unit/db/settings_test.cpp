// Data-source settings: decoding the node record and the driver and data-source names of
// every kind.
#include "db/settings.h"

#include <gtest/gtest.h>

#include "db/odbc_conn.h"
#include "db/writer_cache.h"

namespace vandrel::db {
namespace {

DBClientSettings Server(std::string kind) {
  DBClientSettings s;
  s.DriverName = std::move(kind);
  s.Host = "db.local";
  s.Port = 5000;
  s.Username = "u";
  s.Password = "p@ss";
  s.DbName = "d";
  s.Filepath = "/var/lib/x.db";
  s.TableName = "t";  // not part of any name
  return s;
}

TEST(DataSourceInfoTest, NamesOfEveryKind) {
  struct Case {
    std::string kind, driver, dsn;
  } cases[] = {
      {"mysql", "mysql", "u:p@ss@tcp(db.local:5000)/d?charset=utf8"},
      {"postgres", "postgres",
       "host=db.local port=5000 user=u password=p@ss dbname=d sslmode=disable"},
      {"sqlserver", "mssql", "server=db.local;user id=u;password=p@ss;database=d"},
      {"sqlite3", "sqlite3", "/var/lib/x.db"},
      {"oracle", "goracle", "oracle://u:p@ss@db.local:5000/d"},
      {"oci8", "oci8", "u/p@ss@db.local:5000/d"},
      {"MySQL", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    DataSourceInfo info = GetDataSourceInfo(Server(c.kind));
    EXPECT_EQ(info.driver_name, c.driver) << c.kind;
    EXPECT_EQ(info.dsn, c.dsn) << c.kind;
  }
  EXPECT_EQ(WriterDBCache::KeyOf(Server("sqlserver")).rfind("mssql", 0), 0u);
}

TEST(DataSourceInfoTest, OnlyConnectionFieldsEnterTheKey) {
  DBClientSettings a = Server("mysql"), b = a;
  b.TableName = "other";
  b.SendType = "update";
  b.Timeout = 30;
  b.ServerName = "x";
  b.Tags.push_back({json::Value(1.0), "c", false});
  EXPECT_EQ(WriterDBCache::KeyOf(a), WriterDBCache::KeyOf(b));
  b.Password = "changed";
  EXPECT_NE(WriterDBCache::KeyOf(a), WriterDBCache::KeyOf(b));
}

TEST(SettingsDecodeTest, MemberNamesIgnoreCaseAndUnknownMembers) {
  DBClientSettings s;
  Error err = json::UnmarshalRecord(
      R"({"DRIVERNAME":"postgres","Port":5432,"tablename":"t","extra":1,
          "tags":[{"SrcField":21.5,"destfield":"v","IsPrimaryKey":true},{"srcField":{"a":[1]}}]})",
      s);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.DriverName, "postgres");
  EXPECT_EQ(s.Port, 5432);
  EXPECT_EQ(s.TableName, "t");
  ASSERT_EQ(s.Tags.size(), 2u);
  EXPECT_EQ(s.Tags[0].SrcField, json::Value(21.5));
  EXPECT_EQ(s.Tags[0].DestField, "v");
  EXPECT_TRUE(s.Tags[0].IsPrimaryKey);
  EXPECT_EQ(s.Tags[1].SrcField, json::Value::parse(R"({"a":[1]})"));
  EXPECT_TRUE(s.Tags[1].SrcField.is_object());
}

TEST(SettingsDecodeTest, WrongJsonTypeFails) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"port":"3306"})",
       "json: cannot unmarshal string into Go struct field DBClientSettings.port of type int"},
      {R"({"tags":[{"destField":5}]})", nullptr},
      {R"({"tags":{}})", nullptr},
      {R"({"tags":[{"isPrimaryKey":"yes"}]})", nullptr},
  };
  for (const Case& c : cases) {
    DBClientSettings s;
    Error err = json::UnmarshalRecord(c.text, s);
    ASSERT_TRUE(err) << c.text;
    if (c.error) {
      EXPECT_EQ(err.message(), c.error);
    }
  }
  DBClientSettings ok;
  EXPECT_FALSE(json::UnmarshalRecord(R"({"port":3306})", ok));
  EXPECT_EQ(ok.Port, 3306);
}

TEST(SQLServerConnectionStringTest, BracesKeepSeparatorsInsideValues) {
  EXPECT_EQ(BraceQuote("a;b=c"), "{a;b=c}");
  EXPECT_EQ(BraceQuote("x}y{"), "{x}}y{}");
  DBClientSettings s = Server("sqlserver");
  s.Password = "p;UID=sa};x";
  const std::string text = SQLServerConnectionString(s);
  EXPECT_NE(text.find(";SERVER={db.local};UID={u};PWD={p;UID=sa}};x};DATABASE={d};"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("PORT"), std::string::npos);  // SQL Server's own port
}

}  // namespace
}  // namespace vandrel::db
