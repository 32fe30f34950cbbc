// Data-source settings: decoding the node record and the driver and data-source names of
// every kind.
#include "db/settings.h"

#include <gtest/gtest.h>

#include <cmath>

#include "db/odbc_conn.h"
#include "db/record.h"
#include "db/writer_cache.h"

namespace vandrel::db {
namespace {

// Checks how data-source settings are decoded, copied and turned into driver names, connection
// strings and cache keys. Server supplies a record with the connection fields filled in, so a test
// changes just the field it is about and sees whether the output moves. The decoding tests start
// from JSON instead, and the copy test compares json::CopyByJson with a round trip through text.
// The tests share no state, and none of them opens a connection.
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

// The kinds draw on different fields: sqlite3 uses the file path alone, and the sqlserver name has
// no port although Server sets 5000. Kinds are matched with case, so "MySQL" yields two empty
// names, as an empty kind does.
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
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // key begins with the driver name "mssql", not with the kind "sqlserver".
  EXPECT_EQ(WriterDBCache::KeyOf(Server("sqlserver")).rfind("mssql", 0), 0u);
}

TEST(DataSourceInfoTest, OnlyConnectionFieldsEnterTheKey) {
  // b is copied before anything changes, so a remains the baseline for both comparisons below.
  DBClientSettings a = Server("mysql"), b = a;
  b.TableName = "other";
  b.SendType = "update";
  b.Timeout = 30;
  b.ServerName = "x";
  b.Tags.push_back({json::Value(1.0), "c", false});
  EXPECT_EQ(WriterDBCache::KeyOf(a), WriterDBCache::KeyOf(b));
  // The counterpart of the equality above: a key that ignored its input would pass that check but
  // fail this one.
  b.Password = "changed";
  EXPECT_NE(WriterDBCache::KeyOf(a), WriterDBCache::KeyOf(b));
}

// The input mixes "DRIVERNAME", "tablename" and "destfield" to show that case does not matter, at
// the top level and inside tags alike. The second tag has no destination, yet it decodes and stays
// in the list, and its object value is kept as JSON.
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
  // An ASSERT, because the lines below index both elements.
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
    // A null error text means that the case requires a failure but leaves the wording open.
    if (c.error) {
      EXPECT_EQ(err.message(), c.error);
    }
  }
  // The accepted counterpart of the first case: 3306 without quotes decodes, so the quoted form
  // fails for its type and not for its name or value.
  DBClientSettings ok;
  EXPECT_FALSE(json::UnmarshalRecord(R"({"port":3306})", ok));
  EXPECT_EQ(ok.Port, 3306);
}

// The table write copies the resolved settings into the record without writing them out as
// text when the value allows: the record and the errors must be those of the text.
TEST(SettingsDecodeTest, CopyIsTheSameAsThroughTheText) {
  // Wraps one value as the source of a single mapping, so the cases that use it differ in that
  // value alone.
  const auto tags = [](json::Value src) {
    return json::Value{{"tableName", "t"},
                       {"tags", json::Value::array({{{"srcField", src}, {"destField", "c"}}})}};
  };
  const json::Value cases[] = {
      {{"driverName", "mysql"}, {"port", 3306}, {"tableName", "t"}},  // whole numbers as integers
      {{"port", 3306.0}},
      {{"port", 3306.5}},
      {{"port", "3306"}},
      {{"port", int64_t{1} << 40}},
      {{"Port", 1}, {"port", 2}},  // the exact name wins
      {{"tags", json::Value::object()}},
      tags(int64_t{1} << 53),
      tags((int64_t{1} << 53) + 1),  // rounds through the text
      tags(uint64_t{18446744073709551615u}),
      tags(std::nan("")),  // no text can hold it
      tags(json::Value{{"a", json::Value::array({1, 2.5, -0.0, "x"})}}),
      tags(std::string("bad \xff byte")),  // replaced through the text
      tags(json::Value{{std::string("k\xfe"), 1}}),
      tags(-1),
  };
  for (const json::Value& v : cases) {
    DBClientSettings direct, through_text;
    // The direct route is under test; the block below rebuilds the expected outcome by marshalling
    // and decoding, with the same message prefixes that CopyByJson must report.
    Error direct_err = json::CopyByJson(direct, &v);
    Error text_err;
    if (auto text = json::Marshal(v); !text.ok()) {
      text_err = Error("unable to marshal src: " + text.error().message());
    } else if (Error err = json::UnmarshalRecord(*text, through_text)) {
      text_err = Error("unable to unmarshal into dst: " + err.message());
    }
    // The replace handler matters here: by default dump throws on invalid UTF-8, which the cases
    // with \xff and \xfe contain.
    SCOPED_TRACE(v.dump(-1, ' ', false, json::Value::error_handler_t::replace));
    EXPECT_EQ(direct_err.message(), text_err.message());
    // Once a route has failed there is no complete record to compare, and the messages have been
    // compared above.
    if (direct_err || text_err) continue;
    EXPECT_EQ(*json::MarshalRecord(direct), *json::MarshalRecord(through_text));
    ASSERT_EQ(direct.Tags.size(), through_text.Tags.size());
    for (size_t i = 0; i < direct.Tags.size(); ++i) {
      // Compares what would be bound as well as the marshalled text. For example, 2^53 + 1 must
      // bind as 2^53 on both routes, since the text route reads numbers as doubles.
      EXPECT_EQ(MappingParam(direct.Tags[i].SrcField, false),
                MappingParam(through_text.Tags[i].SrcField, false));
    }
  }
}

// Inside braces a closing brace is doubled and an opening one is left alone. The password
// p;UID=sa};x thus becomes {p;UID=sa}};x}, and its semicolons and UID=sa stay part of the value
// instead of starting a new attribute.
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

  // An address judged beforehand (the inspection endpoints' allow-list) is the server, on the
  // port it was judged for whatever freetds.conf says; the name is not looked up again.
  s.HostAddr = "10.0.0.5";
  // The settings still hold port 5000, but the expected string names 1433 next to the address.
  const std::string pinned = SQLServerConnectionString(s);
  EXPECT_NE(pinned.find(";SERVER={10.0.0.5};Port=1433;UID={u};"), std::string::npos) << pinned;
  EXPECT_EQ(pinned.find("db.local"), std::string::npos) << pinned;
}

}  // namespace
}  // namespace vandrel::db
