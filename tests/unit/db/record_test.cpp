// The row a node writes: how each kind of mapped value binds, what is left out, which mapping
// fails first, and which statement each mode builds from it.
#include "db/record.h"

#include <gtest/gtest.h>

namespace vandrel::db {
namespace {

DBClientSettingTag Tag(json::Value src, std::string dest, bool key = false) {
  return {std::move(src), std::move(dest), key};
}

TEST(RecordTest, EachKindOfValueBinds) {
  // Numbers arrive as the codec reads them: every one a double.
  const json::Value big = json::Unmarshal("9007199254740993").value();
  struct Case {
    json::Value value;
    bool key;
    Param bound;  // monostate: left out
  } cases[] = {
      {"温度 'x'", false, std::string("温度 'x'")},
      {21.5, false, 21.5},
      {-0.125, false, -0.125},
      // Whole numbers bind as integers, as far as 64 bits hold them.
      {42.0, false, int64_t{42}},
      {-7.0, false, int64_t{-7}},
      {big, false, int64_t{9007199254740992}},                // 2^53 + 1 reads as 2^53
      {9223372036854775807.0, false, 9223372036854775808.0},  // 2^63 is beyond int64
      {-9223372036854775808.0, false, int64_t{INT64_MIN}},
      {1e21, false, 1e21},
      {json::Value::parse(R"({"b":[1,2],"a":"<&>"})"), false,
       std::string(R"({"a":"\u003c\u0026\u003e","b":[1,2]})")},
      {json::Value::parse(R"([{"y":1,"x":2},"s"])"), false, std::string(R"([{"x":2,"y":1},"s"])")},
      {json::Value::object(), false, std::string("{}")},
      {true, false, Param()},
      {false, false, Param()},
      {true, true, true},  // a key binds a boolean
      {7, true, int64_t{7}},
      {json::Value::parse(R"({"id":7})"), true, std::string(R"({"id":7})")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MappingParam(c.value, c.key), c.bound) << c.value.dump() << " key " << c.key;
  }
}

TEST(RecordTest, BuildsRowAndKeyInListOrder) {
  std::vector<std::string> notes;
  auto record =
      BuildRecord({Tag("a", "n"), Tag(true, "flag"), Tag(1, "id", true), Tag("b", "n"),
                   Tag(json::Value::array({1}), "list"), Tag(2, "id", true), Tag(3, "id")},
                  [&](std::string_view text) { notes.emplace_back(text); });
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->row,
            (Row{{"n", std::string("b")}, {"list", std::string("[1]")}, {"id", int64_t{3}}}));
  EXPECT_EQ(record->key_column, "id");
  EXPECT_EQ(record->key_value, Param(int64_t{2}));
  EXPECT_EQ(notes, std::vector<std::string>{"未知的数据类型"});
}

TEST(RecordTest, FirstBadMappingFails) {
  struct Case {
    std::vector<DBClientSettingTag> tags;
    std::string error;
    std::vector<std::string> notes;  // in order, the error's own last
  } cases[] = {
      {{Tag(false, "a"), Tag("x", "")}, "目标字段为空", {"未知的数据类型", "目标字段为空"}},
      {{Tag(json::Value(), "a")}, "数据字段为空", {"数据字段为空"}},
      {{Tag(json::Value(), "id", true), Tag("x", "")}, "数据字段为空", {"数据字段为空"}},
      {{Tag(json::Value(), "", true)}, "目标字段为空", {"目标字段为空"}},  // column first
  };
  for (const Case& c : cases) {
    std::vector<std::string> notes;
    auto record = BuildRecord(c.tags, [&](std::string_view text) { notes.emplace_back(text); });
    ASSERT_FALSE(record.ok()) << c.error;
    EXPECT_EQ(record.error().message(), c.error);
    EXPECT_EQ(notes, c.notes);
  }
}

TEST(RecordTest, StatementOfEachMode) {
  const Record record{{{"a", 1.0}}, "id", 7.0};
  struct Case {
    std::string mode;
    std::string sql;  // empty: fails with `error`
    std::string error;
  } cases[] = {
      {"insert", "INSERT INTO \"t\" (\"a\") VALUES ($1)", ""},
      {"update",
       "INSERT INTO \"t\" (\"a\",\"id\") VALUES ($1,$2) ON CONFLICT (\"id\") DO UPDATE SET "
       "\"a\"=\"excluded\".\"a\"",
       ""},
      {"Insert", "", "未支持的数据发送模式:Insert"},
      {"", "", "未支持的数据发送模式:"},
  };
  for (const Case& c : cases) {
    auto st = BuildWrite(Dialect::kPostgres, c.mode, "t", record);
    if (c.sql.empty()) {
      ASSERT_FALSE(st.ok()) << c.mode;
      EXPECT_EQ(st.error().message(), c.error);
    } else {
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(st->sql, c.sql);
    }
  }
  EXPECT_EQ(DialectOf("sqlserver"), Dialect::kSQLServer);
  EXPECT_EQ(DialectOf("MySQL"), std::nullopt);
  EXPECT_EQ(DialectOf("sqlite3"), std::nullopt);
}

}  // namespace
}  // namespace vandrel::db
