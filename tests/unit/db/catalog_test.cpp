// The catalog pieces that need no server: type normalisation, the known set, index checks and
// the parsing of stored SQLite and PostgreSQL definitions.
#include "db/catalog.h"

#include <gtest/gtest.h>

namespace vandrel::db {
namespace {

// Normalising drops lengths and moves `unsigned` to the front, so `int(10) unsigned` becomes
// `UNSIGNED INT`. With `zerofill` the sign word is lost, and the word inside an enum's value list
// does not count. A normalised name may still be outside the known set, as `UNSIGNED DOUBLE` is.
TEST(CatalogTypes, Normalisation) {
  struct Case {
    std::string kind, written, normalised;
    bool known;
  } cases[] = {
      {"mysql", "int(10) unsigned", "UNSIGNED INT", true},
      {"mysql", "bigint unsigned", "UNSIGNED BIGINT", true},
      {"mysql", "double unsigned", "UNSIGNED DOUBLE", false},
      {"mysql", "decimal(10,2) unsigned", "UNSIGNED DECIMAL", false},
      {"mysql", "bigint(20) unsigned zerofill", "BIGINT", true},
      {"mysql", "varchar(255)", "VARCHAR", true},
      {"mysql", "enum('a','b c','unsigned')", "ENUM", true},
      {"mysql", "geometry", "GEOMETRY", false},
      {"mysql", "datetime /* mariadb-5.3 */", "DATETIME", true},
      {"postgres", "character varying", "VARCHAR", true},
      {"postgres", "timestamp with time zone", "TIMESTAMPZ", true},
      {"postgres", "timestamp without time zone", "DATETIME", true},
      {"postgres", "double precision", "DOUBLE", true},
      {"postgres", "ARRAY", "ARRAY", true},
      {"postgres", "integer", "INTEGER", true},
      {"postgres", "USER-DEFINED", "USER-DEFINED", false},
      {"postgres", "inet", "INET", false},
      {"sqlserver", "image", "VARBINARY", true},
      {"sqlserver", "datetime2", "DATETIME", true},
      {"sqlserver", "datetimeoffset", "TIMESTAMPZ", true},
      {"sqlserver", "uniqueidentifier", "UNIQUEIDENTIFIER", true},
      {"sqlserver", "hierarchyid", "HIERARCHYID", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.written);
    // A kind other than mysql or postgres falls through to the SQL Server rules, so a misspelt
    // kind in a new row would be tested against those.
    const std::string got = c.kind == "mysql"      ? NormalizeMySQLType(c.written)
                            : c.kind == "postgres" ? NormalizePostgresType(c.written)
                                                   : NormalizeSQLServerType(c.written);
    EXPECT_EQ(got, c.normalised);
    // The lookup takes the normaliser's output, not the written type, so the two functions are
    // checked as a chain.
    EXPECT_EQ(IsKnownSQLType(got), c.known);
  }
}

TEST(CatalogIndexes, CheckNamesEveryColumn) {
  CatalogTable t;
  t.Name = "people";
  t.Columns.resize(2);
  t.Columns[0].Name = "id";
  t.Columns[1].Name = "Name";
  // Column names match without regard to case: `name` finds `Name` and `ID` finds `id`. A false
  // Error means that the check passed.
  EXPECT_FALSE(CheckIndexes(t, {{"ix", false, {{"name", "name", false}, {"ID", "ID", false}}}}));
  // The valid first index must not hide the bad second one. The message quotes the first string of
  // the index column, `expr DESC`, and lists the table's columns in their own spelling.
  Error err = CheckIndexes(t, {{"ix_ok", false, {{"id", "id", false}}},
                               {"ix_bad", true, {{"expr DESC", "expr", true}}}});
  EXPECT_EQ(err.message(),
            "Unknown col expr DESC seq 1, in index ix_bad of table people, columns [id Name]");
}

// Commas inside quotes, brackets or parentheses must not split the column list, and table
// constraints must not appear as columns.
TEST(CatalogSQLite, CreateTableTexts) {
  struct Case {
    std::string sql;
    std::vector<std::string> names;
    std::vector<std::string> primary;
  } cases[] = {
      {"CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL)",
       {"id", "name"},
       {"id"}},
      {"CREATE TABLE t (a, b VARCHAR(10, 2) DEFAULT 'x, y', PRIMARY KEY (b, a))",
       {"a", "b"},
       {"a", "b"}},
      {"CREATE TABLE \"odd, name\" (\"col, 1\" INT, [col 2] TEXT, `c3` REAL, "
       "CONSTRAINT pk PRIMARY KEY (\"col, 1\"), UNIQUE (c3), CHECK (c3 > 0), "
       "FOREIGN KEY (c3) REFERENCES x(y))",
       {"col, 1", "col 2", "c3"},
       {"col, 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::vector<std::string> names, primary;
    for (const auto& col : ParseSQLiteCreateTable(c.sql)) {
      names.push_back(col.Name);
      // Key columns are gathered in table order, not key order, so `PRIMARY KEY (b, a)` on columns
      // a, b yields a, b.
      if (col.IsPrimaryKey) primary.push_back(col.Name);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(primary, c.primary);
  }
}

TEST(CatalogSQLite, CreateIndexTexts) {
  // One statement combines a schema prefix, a quoted name with a space, a collation, a direction,
  // an expression and a partial-index condition. Only the name, uniqueness and three key parts
  // should remain; `d > 0` adds no column.
  auto index = ParseSQLiteCreateIndex(
      "CREATE UNIQUE INDEX IF NOT EXISTS main.\"ix a\" ON t (\"a b\" COLLATE NOCASE DESC, "
      "lower(c), d) WHERE d > 0");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->Name, "ix a");
  EXPECT_TRUE(index->Unique);
  // Must stop the test on a wrong count, because the lines below index up to element 2.
  ASSERT_EQ(index->Columns.size(), 3u);
  EXPECT_EQ(index->Columns[0].Name, "a b");
  EXPECT_TRUE(index->Columns[0].Descending);
  EXPECT_EQ(index->Columns[1].Name, "lower(c)");  // an expression names no column
  EXPECT_EQ(index->Columns[2].Name, "d");
  // Text that is not a CREATE INDEX gives an empty result rather than an index without columns.
  EXPECT_FALSE(ParseSQLiteCreateIndex("CREATE TABLE t (a)"));
}

// Only the key list counts, in index order: `INCLUDE (w)` adds nothing and `DESC` is stripped. A
// doubled quote inside a quoted name becomes one, so `"Q""x"` reads as `Q"x`. The parenthesis in
// `"we(ird"` belongs to the table name and must not be taken for the start of the list.
TEST(CatalogPostgres, IndexDefinitions) {
  struct Case {
    std::string def;
    std::vector<std::string> names;
  } cases[] = {
      {"CREATE UNIQUE INDEX orders_pkey ON public.orders USING btree (id)", {"id"}},
      {"CREATE INDEX ix ON public.t USING btree (zeta DESC, \"a<b\", \"Q\"\"x\") INCLUDE (w)",
       {"zeta", "a<b", "Q\"x"}},
      {"CREATE INDEX ix ON public.t USING btree (lower((name)::text))", {"lower((name)::text)"}},
      {"CREATE INDEX ix ON public.\"we(ird\" USING gin (tags)", {"tags"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    std::vector<std::string> names;
    for (const auto& col : ParsePostgresIndexColumns(c.def)) names.push_back(col.Name);
    EXPECT_EQ(names, c.names);
  }
}

TEST(CatalogOpen, UnknownDrivers) {
  // Driver names are matched exactly, so the capitals in `MySQL` make it unknown. The empty name
  // is refused with the same message, showing empty quotes.
  for (const char* driver : {"", "goracle", "oci8", "MySQL"}) {
    auto db = OpenCatalogDB(driver, DBClientSettings{}, ConnectLimits{});
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().message(),
              std::string("sql: unknown driver \"") + driver + "\" (forgotten import?)");
  }
  // SQL Server: no server can run here; the driver's own text comes back from the ping.
  DBClientSettings s;
  s.Host = "127.0.0.1";
  s.Username = "sa";
  auto mssql = OpenCatalogDB("mssql", s, ConnectLimits{});
  // Opening succeeds with nothing listening, so the connection failure has to surface at Ping. The
  // test therefore depends on no local server accepting this login.
  ASSERT_TRUE(mssql.ok());
  Error err = (*mssql)->Ping();
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.message().empty());
}

}  // namespace
}  // namespace vandrel::db
