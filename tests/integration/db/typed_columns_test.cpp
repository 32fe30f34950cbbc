// Values into typed columns of the real MariaDB and PostgreSQL: what each kind of mapped value
// becomes in each column type, and which combinations the database refuses (with its own text).
#include <gtest/gtest.h>

#include "db/table_write.h"
#include "db/writer_cache.h"
#include "server_test_base.h"

namespace vandrel::db {
namespace {

using testing::Tag;
using testing::Tags;

struct TypedCase {
  std::string type;   // the column's type as the server writes it
  json::Value value;  // the mapping's value after the templates
  std::string read;   // how the column is read back ("{}" stands for the column)
  std::string want;   // the text read back, or a part of the error text when `fails`
  bool fails = false;
};

// As the codec reads it from a job's variables: a double, 2^53 + 1 rounded to 2^53.
const json::Value kBig = json::Unmarshal("9007199254740993").value();
const json::Value kObject = json::Value::parse(R"({"b":1,"a":[1,"<x>"]})");

const std::vector<TypedCase> kPostgres = {
    {"jsonb", kObject, "{}::text", R"({"a": [1, "<x>"], "b": 1})"},
    {"jsonb", R"({"k": "v"})", "{}::text", R"({"k": "v"})"},
    {"jsonb", 21.5, "{}::text", "21.5"},
    {"jsonb", json::Value::parse(R"([1,{"x":null}])"), "{}::text", R"([1, {"x": null}])"},
    {"jsonb", "plain", "", "invalid input syntax for type json", true},
    // json keeps the text as written, the codec's escapes included.
    {"json", kObject, "{}::text", R"({"a":[1,"\u003cx\u003e"],"b":1})"},
    {"uuid", "0e37df36-f698-11e6-8dd4-cb9ced3df976", "{}::text",
     "0e37df36-f698-11e6-8dd4-cb9ced3df976"},
    {"uuid", "x", "", "invalid input syntax for type uuid", true},
    {"numeric", kBig, "{}::text", "9007199254740992"},
    {"numeric", 0.1, "{}::text", "0.1"},
    {"numeric", 1e21, "{}::text", "1000000000000000000000"},
    {"numeric", "12345678901234567890.123", "{}::text", "12345678901234567890.123"},
    {"numeric(10,2)", 21.555, "{}::text", "21.56"},
    {"bigint", kBig, "{}::text", "9007199254740992"},
    {"integer", 21.5, "", "invalid input syntax for type integer", true},
    {"double precision", 1e21, "{}::text", "1e+21"},
    {"boolean", "true", "{}::text", "true"},
    {"boolean", 1, "{}::text", "true"},
    {"boolean", 0, "{}::text", "false"},
    {"boolean", 2, "", "invalid input syntax for type boolean", true},
    {"integer[]", "{1,2,3}", "{}::text", "{1,2,3}"},
    {"text[]", R"({a,"b c"})", "{}::text", R"({a,"b c"})"},
    // A list is written as its JSON text, which PostgreSQL's arrays do not read.
    {"integer[]", json::Value::parse("[1,2,3]"), "", "malformed array literal", true},
    {"text", json::Value::parse(R"({"b":2,"a":1})"), "{}", R"({"a":1,"b":2})"},
    {"text", kBig, "{}", "9007199254740992"},
    {"text", 0.5, "{}", "0.5"},
    {"timestamptz", "2021-12-01T08:05:09+08:00", "extract(epoch from {})::bigint::text",
     "1638317109"},
};

const std::vector<TypedCase> kMySQL = {
    {"JSON", kObject, "{}", R"({"a":[1,"\u003cx\u003e"],"b":1})"},
    {"JSON", "[1, 2]", "{}", "[1, 2]"},
    {"JSON", 21.5, "{}", "21.5"},
    {"JSON", kBig, "{}", "9007199254740992"},
    {"JSON", "plain", "", "failed for", true},  // the column's JSON_VALID check
    {"DATETIME", "2021-12-01 08:05:09", "{}", "2021-12-01 08:05:09"},
    {"DATETIME", 20211201080509.0, "{}", "2021-12-01 08:05:09"},
    // An offset or a "Z" (moment's default format, toISOString) is not a DATETIME text.
    {"DATETIME", "2021-12-01T08:05:09+08:00", "", "Incorrect datetime value", true},
    {"DECIMAL(20,2)", 21.555, "{}", "21.56"},
    {"DECIMAL(30,20)", 0.1, "{}", "0.10000000000000000000"},
    {"DECIMAL(20,0)", kBig, "{}", "9007199254740992"},
    {"DECIMAL(30,3)", "12345678901234567890.123", "{}", "12345678901234567890.123"},
    {"BIGINT", kBig, "{}", "9007199254740992"},
    {"TINYINT(1)", 1, "{}", "1"},
    {"TINYINT(1)", "0", "{}", "0"},
    {"TINYINT(1)", "true", "", "Incorrect integer value", true},
    {"BIT(1)", 1, "{}+0", "1"},
    {"BIT(8)", 5, "{}+0", "5"},
    // A text is its characters' bytes to a BIT column: "1" is 0x31.
    {"BIT(1)", "1", "", "Data too long", true},
    {"VARCHAR(100)", kBig, "{}", "9007199254740992"},
    {"VARCHAR(100)", 0.5, "{}", "0.5"},
    {"TEXT", json::Value::parse(R"([{"y":1,"x":2}])"), "{}", R"([{"x":2,"y":1}])"},
};

class TypedColumnsTest : public testing::ServerTestBase {
 protected:
  WriterDBCache cache_{PoolLimits{}};
};

INSTANTIATE_TEST_SUITE_P(Servers, TypedColumnsTest, ::testing::Values("mysql", "postgres"));

TEST_P(TypedColumnsTest, EachValueInEachColumnType) {
  const std::vector<TypedCase>& cases = mysql() ? kMySQL : kPostgres;
  const std::string table = testing::UniqueTestName("vtc", "t");
  std::string columns = "id INT PRIMARY KEY";
  for (size_t i = 0; i < cases.size(); ++i) {
    columns += ", c" + std::to_string(i) + " " + cases[i].type;
  }
  const std::string options = mysql() ? " DEFAULT CHARSET=utf8mb4" : "";
  ASSERT_EQ(admin_->Exec("CREATE TABLE " + table + " (" + columns + ")" + options), "");
  Drop("DROP TABLE IF EXISTS " + table);

  for (size_t i = 0; i < cases.size(); ++i) {
    const TypedCase& c = cases[i];
    const std::string column = "c" + std::to_string(i);
    SCOPED_TRACE(c.type + " <- " + c.value.dump());
    auto res = writeRecord(
        Context(), "p",
        testing::NodeSettings(target_, table, "insert",
                              Tags({Tag(static_cast<int>(i), "id"), Tag(c.value, column)})),
        cache_);
    if (c.fails) {
      ASSERT_FALSE(res.ok());
      EXPECT_NE(res.error().message().find(c.want), std::string::npos) << res.error().message();
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error().message();
    std::string read = c.read;
    read.replace(read.find("{}"), 2, column);
    EXPECT_EQ(
        admin_->Query("SELECT " + read + " FROM " + table + " WHERE id = " + std::to_string(i)),
        (std::vector<std::vector<std::string>>{{c.want}}));
  }
  // A null value is refused before the database is asked, in every column.
  auto null = writeRecord(
      Context(), "p",
      testing::NodeSettings(target_, table, "insert", Tags({Tag(1000, "id"), Tag(nullptr, "c0")})),
      cache_);
  ASSERT_FALSE(null.ok());
  EXPECT_EQ(null.error().message(), "数据字段为空");
}

// An "update" node whose every column is the key: the row is inserted once, and a second job
// with the same key leaves it as it is (the statement's other forms would be refused or would
// rewrite the key).
TEST_P(TypedColumnsTest, UpdateWhoseEveryColumnIsTheKey) {
  const std::string table = testing::UniqueTestName("vtc", "k");
  ASSERT_EQ(admin_->Exec("CREATE TABLE " + table + " (id INT PRIMARY KEY, n INT)"), "");
  Drop("DROP TABLE IF EXISTS " + table);
  ASSERT_EQ(admin_->Exec("INSERT INTO " + table + " VALUES (1, 10)"), "");
  for (int id : {1, 2, 2}) {
    auto res = writeRecord(
        Context(), "p",
        testing::NodeSettings(target_, table, "update", Tags({Tag(id, "id"), Tag(id, "id", true)})),
        cache_);
    ASSERT_TRUE(res.ok()) << res.error().message();
  }
  EXPECT_EQ(admin_->Query("SELECT id, " + std::string(mysql() ? "IFNULL" : "COALESCE") +
                          "(n, -1) FROM " + table + " ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"1", "10"}, {"2", "-1"}}));
  const std::string tail = mysql() ? "ON DUPLICATE KEY UPDATE `id`=`id`" : "DO NOTHING";
  EXPECT_EQ(statements_->Count(tail), 3u) << statements_->Text();
}

}  // namespace
}  // namespace vandrel::db
