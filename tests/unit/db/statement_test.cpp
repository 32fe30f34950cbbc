// Statement building: the SQL text and ordered parameters of every dialect, with names that
// need quoting and values that must stay out of the SQL.
#include "db/statement.h"

#include <gtest/gtest.h>

namespace vandrel::db {
namespace {

// Feeds tables, rows and keys to BuildInsert and BuildUpsert and compares the exact SQL and the
// parameter list for MySQL, PostgreSQL and SQL Server. One parameterized test runs the table of
// cases, choosing the builder by the upsert flag. Two plain tests cover what the table does not:
// the explained text with its literals, and the inputs that must be refused. Text and parameters
// are checked together because they agree by position alone: the n-th placeholder takes the n-th
// parameter.
struct Case {
  // Becomes the last part of the reported test name, so it has to be unique and made of characters
  // GoogleTest accepts there, such as letters and digits; a space would be refused.
  const char* name;
  Dialect dialect;
  // Given unquoted. A dot separates schema and table, so dbo.t is expected as two quoted names and
  // not as one name containing a dot.
  std::string table;
  Row row;
  // Selects the builder. When it is false, key and key_value are not passed on, which is why the
  // insert cases leave them empty.
  bool upsert;
  std::string key;
  // An empty Param is a legal value here: in UpsertWithoutKey it still takes a placeholder and is
  // expected as the first parameter.
  Param key_value;
  std::string sql;
  // In the order of the columns in the SQL, not in the order in which the row lists them.
  std::vector<Param> params;
};

// Two mappings (t = 21.5, n = a text) and the key id = 7, as a flow node writes them.
const Row kRow = {{"t", 21.5}, {"n", std::string("北京")}};

// Has no members of its own; it exists to give TEST_P its parameter type.
class StatementTest : public ::testing::TestWithParam<Case> {};

TEST_P(StatementTest, BuildsSqlAndParameters) {
  const Case& c = GetParam();
  auto st = c.upsert ? BuildUpsert(c.dialect, c.table, c.row, c.key, c.key_value)
                     : BuildInsert(c.dialect, c.table, c.row);
  // Stops the case on an error, since the lines below dereference the result.
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->sql, c.sql);
  // kRow lists t before n, but the columns come out sorted as n, t, so the text is expected first
  // and 21.5 second. A builder that sorted the names without their values would pass the SQL check
  // and fail here.
  EXPECT_EQ(st->params, c.params);
}

// The placeholders differ by dialect: ? for MySQL, $1 for PostgreSQL, @p1 for SQL Server. In
// ByteOrder the key "a" with value 9 sorts third, after "B" and "_", so it binds to $3 and is
// missing from the update part. In KeyAlsoInRow the row's id = 1 gives way to the key value 5,
// leaving the parameters 2 and 5. MERGE binds its values once and refers to them through
// "excluded" afterwards; HOLDLOCK keeps two sessions from both finding no match and inserting the
// same key.
INSTANTIATE_TEST_SUITE_P(
    Dialects, StatementTest,
    ::testing::Values(
        Case{"MySQLInsert",
             Dialect::kMySQL,
             "t",
             kRow,
             false,
             "",
             {},
             "INSERT INTO `t` (`n`,`t`) VALUES (?,?)",
             {std::string("北京"), 21.5}},
        Case{"MySQLUpsert",
             Dialect::kMySQL,
             "t",
             {{"a", 1.0}, {"b", 2.0}},
             true,
             "id",
             7.0,
             "INSERT INTO `t` (`a`,`b`,`id`) VALUES (?,?,?) ON DUPLICATE KEY UPDATE "
             "`a`=VALUES(`a`),`b`=VALUES(`b`)",
             {1.0, 2.0, 7.0}},
        Case{"PostgresInsert",
             Dialect::kPostgres,
             "t",
             kRow,
             false,
             "",
             {},
             "INSERT INTO \"t\" (\"n\",\"t\") VALUES ($1,$2)",
             {std::string("北京"), 21.5}},
        Case{"PostgresUpsert",
             Dialect::kPostgres,
             "t",
             {{"a", 1.0}, {"b", 2.0}},
             true,
             "id",
             7.0,
             "INSERT INTO \"t\" (\"a\",\"b\",\"id\") VALUES ($1,$2,$3) ON CONFLICT (\"id\") DO "
             "UPDATE SET \"a\"=\"excluded\".\"a\",\"b\"=\"excluded\".\"b\"",
             {1.0, 2.0, 7.0}},
        Case{"SQLServerInsert",
             Dialect::kSQLServer,
             "t",
             kRow,
             false,
             "",
             {},
             "INSERT INTO \"t\" (\"n\",\"t\") VALUES (@p1,@p2)",
             {std::string("北京"), 21.5}},
        Case{"SQLServerMerge",
             Dialect::kSQLServer,
             "dbo.t",
             {{"a", 1.0}, {"b", 2.0}},
             true,
             "id",
             std::string("k-1"),
             "MERGE INTO \"dbo\".\"t\" WITH (UPDLOCK, HOLDLOCK) AS \"target\" USING (VALUES "
             "(@p1,@p2,@p3)) AS \"excluded\" (\"a\",\"b\",\"id\") ON "
             "\"target\".\"id\"=\"excluded\".\"id\" WHEN MATCHED THEN UPDATE SET "
             "\"a\"=\"excluded\".\"a\",\"b\"=\"excluded\".\"b\" WHEN NOT MATCHED THEN INSERT "
             "(\"a\",\"b\",\"id\") VALUES (\"excluded\".\"a\",\"excluded\".\"b\","
             "\"excluded\".\"id\");",
             {1.0, 2.0, std::string("k-1")}},
        // Columns in ascending byte order: upper case before lower case, "_" between them,
        // multi-byte UTF-8 last; the key sorts among them.
        Case{"ByteOrder",
             Dialect::kPostgres,
             "t",
             {{"b", 1.0}, {"_", 2.0}, {"B", 3.0}, {"温度", 4.0}},
             true,
             "a",
             9.0,
             "INSERT INTO \"t\" (\"B\",\"_\",\"a\",\"b\",\"温度\") VALUES ($1,$2,$3,$4,$5) ON "
             "CONFLICT (\"a\") DO UPDATE SET \"B\"=\"excluded\".\"B\",\"_\"=\"excluded\".\"_\","
             "\"b\"=\"excluded\".\"b\",\"温度\"=\"excluded\".\"温度\"",
             {3.0, 2.0, 9.0, 1.0, 4.0}},
        // A schema-qualified table addresses the schema's table.
        Case{"MySQLSchemaTable",
             Dialect::kMySQL,
             "shop.orders",
             {{"a", 1.0}},
             false,
             "",
             {},
             "INSERT INTO `shop`.`orders` (`a`) VALUES (?)",
             {1.0}},
        Case{"PostgresSchemaTable",
             Dialect::kPostgres,
             "public.orders",
             {{"a", 1.0}},
             false,
             "",
             {},
             "INSERT INTO \"public\".\"orders\" (\"a\") VALUES ($1)",
             {1.0}},
        // Quote characters inside names are doubled, so a name cannot close its quotes.
        Case{"MySQLQuoteInNames",
             Dialect::kMySQL,
             "t`; DROP TABLE x; --",
             {{"a`b", std::string("v")}},
             false,
             "",
             {},
             "INSERT INTO `t``; DROP TABLE x; --` (`a``b`) VALUES (?)",
             {std::string("v")}},
        Case{"PostgresQuoteInNames",
             Dialect::kPostgres,
             "t\"; DROP TABLE x; --",
             {{"a\"b", std::string("v")}},
             true,
             "k\"",
             1.0,
             "INSERT INTO \"t\"\"; DROP TABLE x; --\" (\"a\"\"b\",\"k\"\"\") VALUES ($1,$2) ON "
             "CONFLICT (\"k\"\"\") DO UPDATE SET \"a\"\"b\"=\"excluded\".\"a\"\"b\"",
             {std::string("v"), 1.0}},
        Case{"SQLServerQuoteInNames",
             Dialect::kSQLServer,
             "t\"x",
             {{"a\"", 1.0}},
             false,
             "",
             {},
             "INSERT INTO \"t\"\"x\" (\"a\"\"\") VALUES (@p1)",
             {1.0}},
        // Values never enter the SQL, whatever they hold.
        Case{"HostileValue",
             Dialect::kMySQL,
             "t",
             {{"a", std::string("x'); DROP TABLE t; --")}},
             false,
             "",
             {},
             "INSERT INTO `t` (`a`) VALUES (?)",
             {std::string("x'); DROP TABLE t; --")}},
        // "update" without key mapping: the empty key column reaches the database, which
        // rejects it.
        Case{"UpsertWithoutKey",
             Dialect::kMySQL,
             "t",
             {{"a", 1.0}},
             true,
             "",
             {},
             "INSERT INTO `t` (``,`a`) VALUES (?,?) ON DUPLICATE KEY UPDATE `a`=VALUES(`a`)",
             {Param{}, 1.0}},
        // A key column also mapped as a plain column takes the key's value and is not updated.
        Case{"KeyAlsoInRow",
             Dialect::kMySQL,
             "t",
             {{"id", 1.0}, {"a", 2.0}},
             true,
             "id",
             5.0,
             "INSERT INTO `t` (`a`,`id`) VALUES (?,?) ON DUPLICATE KEY UPDATE `a`=VALUES(`a`)",
             {2.0, 5.0}},
        Case{"PostgresKeyAlsoInRow",
             Dialect::kPostgres,
             "t",
             {{"id", 1.0}, {"a", 2.0}},
             true,
             "id",
             5.0,
             "INSERT INTO \"t\" (\"a\",\"id\") VALUES ($1,$2) ON CONFLICT (\"id\") DO UPDATE SET "
             "\"a\"=\"excluded\".\"a\"",
             {2.0, 5.0}},
        // Every column is the key: nothing is left to update, an existing row stays as it is.
        Case{"MySQLKeyOnly",
             Dialect::kMySQL,
             "t",
             {{"id", 1.0}},
             true,
             "id",
             5.0,
             "INSERT INTO `t` (`id`) VALUES (?) ON DUPLICATE KEY UPDATE `id`=`id`",
             {5.0}},
        Case{"PostgresKeyOnly",
             Dialect::kPostgres,
             "t",
             {{"id", 1.0}},
             true,
             "id",
             std::string("k"),
             "INSERT INTO \"t\" (\"id\") VALUES ($1) ON CONFLICT (\"id\") DO NOTHING",
             {std::string("k")}},
        Case{"SQLServerKeyOnly",
             Dialect::kSQLServer,
             "t",
             {{"id", 1.0}},
             true,
             "id",
             5.0,
             "MERGE INTO \"t\" WITH (UPDLOCK, HOLDLOCK) AS \"target\" USING (VALUES (@p1)) AS "
             "\"excluded\" (\"id\") ON \"target\".\"id\"=\"excluded\".\"id\" WHEN NOT MATCHED "
             "THEN INSERT (\"id\") VALUES (\"excluded\".\"id\");",
             {5.0}},
        Case{"SQLServerKeyAlsoInRow",
             Dialect::kSQLServer,
             "t",
             {{"id", 1.0}, {"a", 2.0}},
             true,
             "id",
             5.0,
             "MERGE INTO \"t\" WITH (UPDLOCK, HOLDLOCK) AS \"target\" USING (VALUES (@p1,@p2)) "
             "AS \"excluded\" (\"a\",\"id\") ON \"target\".\"id\"=\"excluded\".\"id\" WHEN "
             "MATCHED THEN UPDATE SET \"a\"=\"excluded\".\"a\" WHEN NOT MATCHED THEN INSERT "
             "(\"a\",\"id\") VALUES (\"excluded\".\"a\",\"excluded\".\"id\");",
             {2.0, 5.0}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The explained text is the same statement with literals in place of the placeholders: the quote
// in it's is doubled, 2.5 stays a bare number and the boolean key becomes true. The key sorts
// after a and b, so it is the third literal.
TEST(StatementTest, ExplainedTextWritesValuesAsLiterals) {
  auto st =
      BuildUpsert(Dialect::kPostgres, "t", {{"a", std::string("it's")}, {"b", 2.5}}, "id", true);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->explained,
            "INSERT INTO \"t\" (\"a\",\"b\",\"id\") VALUES ('it''s',2.5,true) ON CONFLICT "
            "(\"id\") DO UPDATE SET \"a\"=\"excluded\".\"a\",\"b\"=\"excluded\".\"b\"");
  // A name that looks like a placeholder is not mistaken for one.
  auto odd = BuildInsert(Dialect::kMySQL, "t?", {{"$1", 1e21}, {"@p1", Param{}}});
  // The names t?, $1 and @p1 each look like a placeholder of some dialect. Filling in values by
  // searching the finished SQL for ? would put 1e+21 into the table name.
  ASSERT_TRUE(odd.ok());
  // The first value is written in exponent form and the empty Param as NULL, while the names keep
  // their characters inside the backquotes.
  EXPECT_EQ(odd->explained, "INSERT INTO `t?` (`$1`,`@p1`) VALUES (1e+21,NULL)");
}

// These inputs must fail while the statement is being built, so no SQL comes back for them. The
// checks look at ok() alone and leave the wording of the errors open.
TEST(StatementTest, RejectsEmptyRowsAndNulInNames) {
  EXPECT_FALSE(BuildInsert(Dialect::kMySQL, "t", {}).ok());
  // A key does not make up for an empty row. The key-only cases in the table above succeed because
  // their row does hold a column, the key itself.
  EXPECT_FALSE(BuildUpsert(Dialect::kPostgres, "t", {}, "id", 1.0).ok());
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and become the valid name "t". The same holds for the column and key names below.
  EXPECT_FALSE(BuildInsert(Dialect::kPostgres, std::string("t\0x", 3), {{"a", 1.0}}).ok());
  // The table name is valid here, so the failure has to come from the check on column names.
  EXPECT_FALSE(BuildInsert(Dialect::kMySQL, "t", {{std::string("a\0b", 3), 1.0}}).ok());
  // Here the NUL is the last character of the key name, while the table and the row are valid. The
  // key is thus checked as well as the mapped columns, and a NUL at the end counts like one in the
  // middle.
  EXPECT_FALSE(
      BuildUpsert(Dialect::kSQLServer, "t", {{"a", 1.0}}, std::string("k\0", 2), 1.0).ok());
}

}  // namespace
}  // namespace vandrel::db
