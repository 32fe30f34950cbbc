// The table write against the real MariaDB and PostgreSQL test servers: the rows it writes
// in both modes, what it leaves out, its failures, names and values that must not change the
// statement, and the connection cache.
#include "db/table_write.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "db/statement_log.h"
#include "db/writer_cache.h"
#include "db_admin.h"
#include "server_test_base.h"
#include "log/log.h"
#include "support/free_port.h"
#include "support/log_capture.h"

namespace vandrel::db {
namespace {

using testing::CapturedLog;
using testing::DbAdmin;
using testing::DbTarget;
using testing::NodeSettings;
using testing::Tag;
using testing::Tags;
using Rows = std::vector<std::vector<std::string>>;

// The stem "t" gives a name like "vdb_t_4711_3": process id, then a counter.
std::string UniqueName(const std::string& stem) {
  return testing::UniqueTestName("vdb", stem);
}

// Each test gets a fresh cache_, so its first write opens a connection of its own. The fixture's
// admin connection creates and reads the tables, which keeps the checks independent of the write
// path under test. Tables are dropped in TearDown, while cache_ still exists and may hold open
// connections.
class TableWriteTest : public testing::ServerTestBase {
 protected:
  // Creates a table of this test; `columns` in the server's own syntax.
  std::string Table(const std::string& columns, std::string name = "") {
    if (name.empty()) name = UniqueName("t");
    const std::string quoted = admin_->Quote(name);
    // MariaDB's default character set cannot hold Chinese text.
    const std::string options = mysql() ? " DEFAULT CHARSET=utf8mb4" : "";
    // EXPECT rather than ASSERT, since an ASSERT macro cannot return from a function that gives
    // back a value. After a failed CREATE the test goes on and fails again at its first use of the
    // table.
    EXPECT_EQ(admin_->Exec("CREATE TABLE " + quoted + " (" + columns + ")" + options), "");
    Drop("DROP TABLE IF EXISTS " + quoted);
    return name;
  }
  // Values come back as text, with SQL NULL shown as "NULL". The default order "1" means the first
  // selected column, which makes the row order predictable.
  Rows Select(const std::string& table, const std::string& what = "*",
              const std::string& order = "1") {
    return admin_->Query("SELECT " + what + " FROM " + admin_->Quote(table) + " ORDER BY " + order);
  }
  // Runs the whole write path from node settings to the database. All calls of a test share
  // cache_, so later writes to the same data source can reuse its connection.
  Result<json::Value> Write(const std::string& table, const std::string& mode, json::Value tags) {
    return writeRecord(Context(), "project-1", NodeSettings(target_, table, mode, tags), cache_);
  }
  std::string Text() const { return mysql() ? "VARCHAR(200)" : "TEXT"; }
  std::string Double() const { return mysql() ? "DOUBLE" : "DOUBLE PRECISION"; }
  std::string AutoKey() const {
    return mysql() ? "id INT AUTO_INCREMENT PRIMARY KEY" : "id SERIAL PRIMARY KEY";
  }

  WriterDBCache cache_{PoolLimits{}};
};

INSTANTIATE_TEST_SUITE_P(Servers, TableWriteTest, ::testing::Values("mysql", "postgres"));

// The key mapping carries 7, yet the row gets 1 from the server's own numbering: in "insert" mode
// a mapping marked as key is left out of the statement. Were it written, the row would start with
// 7.
TEST_P(TableWriteTest, InsertWritesTheMappedColumnsButNotTheKey) {
  const std::string t = Table(AutoKey() + ", n " + Text() + ", t " + Double());
  auto res =
      Write(t, "insert", Tags({Tag(21.5, "t"), Tag("北京，“引号” 'x'", "n"), Tag(7, "id", true)}));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_TRUE(res->is_null());
  EXPECT_EQ(Select(t), (Rows{{"1", "北京，“引号” 'x'", "21.5"}}));
  // The statement log shows the statement with its values, in sorted column order.
  const std::string q = mysql() ? "`" : "\"";
  // The tags come as t, then n, while the logged statement has n before t. The single quotes
  // inside the value are doubled in the log, so the logged text reads as valid SQL.
  EXPECT_NE(
      statements_->Text().find("[rows:1]\x1b[0m INSERT INTO " + q + t + q + " (" + q + "n" + q +
                               "," + q + "t" + q + ") VALUES ('北京，“引号” ''x''',21.5)\n"),
      std::string::npos)
      << statements_->Text();
}

// Key 7 is written twice and key 1 once in between, so three writes leave two rows: the third
// replaces both columns of row 7 and leaves row 1 alone. Row 1 has no mapping for t, so that
// column stays NULL.
TEST_P(TableWriteTest, UpdateInsertsThenUpdatesTheRowWithTheKey) {
  const std::string t = Table("id INT PRIMARY KEY, n " + Text() + ", t " + Double());
  ASSERT_TRUE(Write(t, "update", Tags({Tag(21.5, "t"), Tag("a", "n"), Tag(7, "id", true)})).ok());
  ASSERT_TRUE(Write(t, "update", Tags({Tag(1, "id", true), Tag("other", "n")})).ok());
  auto res = Write(t, "update", Tags({Tag(-3, "t"), Tag("b", "n"), Tag(7, "id", true)}));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(Select(t), (Rows{{"1", "other", "NULL"}, {"7", "b", "-3"}}));
}

TEST_P(TableWriteTest, ValuesOfEveryJsonKind) {
  const std::string t = Table(AutoKey() + ", s " + Text() + ", i " + Double() + ", f " + Double() +
                              ", big " + Double() + ", b " + Text() + ", o " + Text() + ", a " +
                              Text() + ", num_as_text " + Text());
  auto res =
      Write(t, "insert",
            Tags({Tag("温度；传感器🌡\n第二行", "s"), Tag(42, "i"), Tag(-0.125, "f"),
                  Tag(1e20, "big"), Tag(true, "b"), Tag(json::Value{{"x", 1}}, "o"),
                  Tag(json::Value::array({1, 2}), "a"), Tag(9.5, "num_as_text")}));
  ASSERT_TRUE(res.ok()) << res.error().message();
  // The object and the list are written as their JSON text.
  EXPECT_EQ(Select(t, "s, i, f, b, o, a, num_as_text"),
            (Rows{{"温度；传感器🌡\n第二行", "42", "-0.125", "NULL", R"({"x":1})",
                   "[1,2]", "9.5"}}));
  // Compared as a number, because servers may print 1e20 in different text forms.
  EXPECT_EQ(std::stod(Select(t, "big")[0][0]), 1e20);
  // true is left out with a log line.
  EXPECT_EQ(log_->Count("未知的数据类型"), 1u) << log_->Text();
}

TEST_P(TableWriteTest, NothingLeftToWriteCompletesWithoutWriting) {
  const std::string t = Table("id INT PRIMARY KEY, n " + Text());
  // Three ways to end up with no column to write: a key alone gives "update" nothing to set, an
  // empty list has no mappings, and booleans are skipped one by one until none is left. All of
  // them count as success with a null result.
  const std::vector<std::pair<std::string, json::Value>> cases = {
      {"update", Tags({Tag(1, "id", true)})},               // only a key mapping
      {"update", json::Value::array()},                     // no mappings at all
      {"insert", Tags({Tag(false, "n"), Tag(true, "n")})},  // only left-out kinds
  };
  for (const auto& [mode, tags] : cases) {
    auto res = Write(t, mode, tags);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_TRUE(res->is_null());
  }
  EXPECT_EQ(log_->Count("insertData为空"), cases.size());
  EXPECT_TRUE(Select(t).empty());
  // An empty log also rules out the engine look-up that a MySQL write makes, so these jobs end
  // before the table is asked about.
  EXPECT_EQ(statements_->Text(), "");  // no statement ran
}

// A single bad mapping fails the whole job, even next to a valid one. The fourth case matters for
// "insert": the key column would not be written in this mode, but its missing value is still an
// error. In the last case both column and value are bad, and the message about the column wins.
TEST_P(TableWriteTest, BadMappingsFailBeforeAnythingIsWritten) {
  const std::string t = Table("id INT PRIMARY KEY, n " + Text());
  const std::vector<std::pair<json::Value, std::string>> cases = {
      {Tags({Tag(1, "id"), Tag("x", "")}), "目标字段为空"},
      {Tags({Tag(1, "id"), Tag(nullptr, "n")}), "数据字段为空"},
      {Tags({Tag(1, "id"), json::Value{{"destField", "n"}}}), "数据字段为空"},  // no srcField
      {Tags({Tag(nullptr, "id", true), Tag("x", "n")}), "数据字段为空"},        // key checked too
      {Tags({Tag(nullptr, "", true)}), "目标字段为空"},  // column checked first
  };
  for (const auto& [tags, message] : cases) {
    auto res = Write(t, "insert", tags);
    ASSERT_FALSE(res.ok()) << tags.dump();
    EXPECT_EQ(res.error().message(), message);
  }
  // Of the five cases, the first and last complain about the column and the middle three about the
  // value, so the log holds one line for each failure.
  EXPECT_EQ(log_->Count("目标字段为空"), 2u);
  EXPECT_EQ(log_->Count("数据字段为空"), 3u);
  EXPECT_TRUE(Select(t).empty());
}

// Modes are case-sensitive, so "Insert" is as unknown as an empty mode. The mode is judged after
// the connection has been opened, which is why the pool is in the cache although both writes fail.
TEST_P(TableWriteTest, UnknownModeFailsAfterTheConnectionIsOpen) {
  const std::string t = Table("n " + Text());
  for (const std::string mode : {"Insert", ""}) {
    auto res = Write(t, mode, Tags({Tag("x", "n")}));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), "未支持的数据发送模式:" + mode);
  }
  EXPECT_NE(log_->Text().find("未支持的数据发送模式: Insert"), std::string::npos) << log_->Text();
  DBClientSettings settings;
  // The key is computed from settings without mappings and still finds the pool that the writes
  // opened, so the mappings play no part in it.
  ASSERT_FALSE(json::DecodeRecord(NodeSettings(target_, t, "", {}), settings));
  EXPECT_TRUE(cache_.Contains(WriterDBCache::KeyOf(settings)));
  EXPECT_TRUE(Select(t).empty());
}

TEST_P(TableWriteTest, DatabaseErrorsFailTheWriteWithTheDatabaseText) {
  const std::string t = Table("id INT PRIMARY KEY, n " + Text());
  ASSERT_TRUE(Write(t, "insert", Tags({Tag(1, "id"), Tag("first", "n")})).ok());
  // A duplicate key fails on every retry the engine makes.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto dup = Write(t, "insert", Tags({Tag(1, "id"), Tag("again", "n")}));
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().message().find(mysql() ? "Duplicate entry '1' for key"
                                                 : "duplicate key value violates unique"),
              std::string::npos)
        << dup.error().message();
  }
  // These cases ask for failure without comparing the text. The third maps id twice, with a number
  // and with a text no INT column takes; the fourth leaves the row without a value for its primary
  // key, which has no default.
  struct Case {
    std::string mode;
    json::Value tags;
    std::string table;
  } cases[] = {
      {"insert", Tags({Tag("x", "no_such_column")}), t},
      {"insert", Tags({Tag("x", "n")}), t + "_missing"},
      {"insert", Tags({Tag(2, "id"), Tag(1.5, "n"), Tag("not a number", "id")}), t},
      {"update", Tags({Tag("x", "n")}), t},  // "update" without key mapping
  };
  for (const Case& c : cases) {
    auto res = Write(c.table, c.mode, c.tags);
    EXPECT_FALSE(res.ok()) << c.tags.dump();
  }
  EXPECT_NE(statements_->Text().find("\x1b[35;1m"), std::string::npos);  // errors shown
  // The one row from the first write is unchanged, so none of the failed writes left anything
  // behind or overwrote it.
  EXPECT_EQ(Select(t), (Rows{{"1", "first"}}));
}

// Failures about the data are permanent: waiting does not mend them. A server that cannot be
// reached is transient: with an outage tracker its failure carries a back-off, and the next
// job for it fails at once with the same text instead of trying to connect again, while
// another data source is written as usual.
TEST_P(TableWriteTest, DataErrorsArePermanentAnUnreachableServerBacksOff) {
  const std::string t = Table("id INT PRIMARY KEY, n " + Text());
  // One tracker is passed to every write of this test, since what it learns from one job has to
  // reach the next. Write() passes none, so the other tests see no back-off.
  OutageTracker outages(RetrySettings{});
  const auto write = [&](const DbTarget& target, json::Value tags) {
    return writeRecord(Context(), "p", NodeSettings(target, t, "insert", std::move(tags)), cache_,
                       {.outages = &outages});
  };
  ASSERT_TRUE(write(target_, Tags({Tag(1, "id"), Tag("first", "n")})).ok());
  // A duplicate key and an unknown column are failures of a server that answers, so even with a
  // tracker they carry no back-off.
  for (json::Value tags : {Tags({Tag(1, "id"), Tag("again", "n")}),
                           Tags({Tag(2, "id"), Tag("x", "no_such_column")})}) {
    auto res = write(target_, tags);
    ASSERT_FALSE(res.ok());
    EXPECT_FALSE(res.error().transient()) << res.error().message();
    EXPECT_FALSE(res.error().retry_back_off().has_value());
  }

  // Only the port differs from the working target. That is enough to make it another data source,
  // and with nothing listening there the connection attempt fails.
  DbTarget gone = target_;
  gone.port = testing::FreePort();
  auto first = write(gone, Tags({Tag(3, "id"), Tag("x", "n")}));
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().message().starts_with("初始化消息队列客户端: ")) << first.error().message();
  EXPECT_TRUE(first.error().transient());
  EXPECT_EQ(first.error().retry_back_off(), std::chrono::milliseconds(1000));
  EXPECT_TRUE(log_->Contains("暂时不可用")) << log_->Text();
  // The number of logged attempts is remembered instead of being fixed at one: what counts is that
  // the next write adds none.
  const size_t attempts = statements_->Count("failed to initialize database");
  EXPECT_GE(attempts, 1u);

  auto fast = write(gone, Tags({Tag(4, "id"), Tag("x", "n")}));
  ASSERT_FALSE(fast.ok());
  EXPECT_EQ(fast.error().message(), first.error().message());
  // Still 1000 ms: a job turned away without an attempt does not lengthen the back-off.
  EXPECT_EQ(fast.error().retry_back_off(), std::chrono::milliseconds(1000));
  EXPECT_EQ(statements_->Count("failed to initialize database"), attempts) << "no new attempt";

  // The outage is kept per data source, so the working server is written at once. Ids 3 and 4 were
  // meant for the unreachable one and must not show up here.
  ASSERT_TRUE(write(target_, Tags({Tag(5, "id"), Tag("other source", "n")})).ok());
  EXPECT_EQ(Select(t), (Rows{{"1", "first"}, {"5", "other source"}}));
}

TEST_P(TableWriteTest, HostileNamesAndValuesAreStoredLiterallyOrRejected) {
  const std::string victim = Table("n " + Text());
  // The table name has both servers' identifier quotes, a semicolon and a comment mark, but no
  // dot, as a dot separates schema from table. Keep it short: with a seven-digit process id and
  // one-digit counters it has 53 characters, and PostgreSQL cuts names after 63 bytes.
  const std::string weird = Table(
      admin_->Quote("c\"1`;") + " " + Text() + ", " + admin_->Quote("c 2') --") + " " + Text(),
      UniqueName("we\"ird`; DROP TABLE " + victim + "; --"));
  const std::string v1 = "x'); DROP TABLE " + victim + "; --";
  // Holds placeholder spellings of several databases, which must not be taken for parameters, and
  // ends in a backslash, which MySQL would read as escaping the closing quote if the value were
  // pasted into the statement.
  const std::string v2 = "\\'\"`; $1 ? @p1 \\";
  auto res = Write(weird, "insert", Tags({Tag(v1, "c\"1`;"), Tag(v2, "c 2') --")}));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(Select(weird), (Rows{{v1, v2}}));

  // Names that try to end the statement address tables that do not exist.
  for (const std::string& table : {victim + "; DROP TABLE " + victim,
                                   victim + "` (n) VALUES ('a'); DROP TABLE " + victim + "; --",
                                   victim + "\" (n) VALUES ('a'); DROP TABLE " + victim + "; --"}) {
    // The three names try no quote, a backtick and a double quote, so each server meets its own
    // quote character. If quoted properly, each is one odd identifier and the write fails because
    // no such table exists.
    EXPECT_FALSE(Write(table, "insert", Tags({Tag("a", "n")})).ok()) << table;
  }
  // The same attempt through a column name, which takes another way into the statement than the
  // table name.
  EXPECT_FALSE(Write(victim, "insert", Tags({Tag("a", "n) VALUES ('b'); DROP TABLE x; --")})).ok());
  EXPECT_TRUE(Select(victim).empty());  // still there, still empty
}

TEST_P(TableWriteTest, SchemaQualifiedTableNames) {
  // For MySQL a schema is a database, so the test's own database serves as the qualifier.
  // PostgreSQL gets a separate schema, outside the default search path, so the row can arrive only
  // if the qualifier is honoured.
  std::string schema = target_.db;
  if (!mysql()) {
    schema = UniqueName("s");
    ASSERT_EQ(admin_->Exec("CREATE SCHEMA " + schema), "");
    Drop("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  }
  const std::string t = UniqueName("t");
  ASSERT_EQ(
      admin_->Exec("CREATE TABLE " + schema + "." + t + " (id INT PRIMARY KEY, n " + Text() + ")"),
      "");
  Drop("DROP TABLE IF EXISTS " + schema + "." + t);  // runs before the schema's
  // Schema and table have to be quoted as two identifiers. Quoted as one, the name would mean a
  // table with a dot in its name, which does not exist.
  ASSERT_TRUE(Write(schema + "." + t, "update", Tags({Tag(3, "id", true), Tag("s", "n")})).ok());
  EXPECT_EQ(admin_->Query("SELECT id, n FROM " + schema + "." + t), (Rows{{"3", "s"}}));
}

// Four threads upsert key 1 through one cache, 25 times each. The values differ (thread 2 at pass
// 6 writes 206), but which comes last is up to the database, so the test checks for a single row
// and no failures, not for the final value.
TEST_P(TableWriteTest, ConcurrentUpdatesOfOneKeyAreOrderedByTheDatabase) {
  const std::string t = Table("id INT PRIMARY KEY, n " + Double());
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        auto res = Write(t, "update", Tags({Tag(1, "id", true), Tag(w * 100 + i, "n")}));
        if (!res.ok()) {
          ++failed;
          ADD_FAILURE() << res.error().message();
        }
      }
    });
  }
  // The threads use locals of this test by reference, so they must have ended before the checks
  // read the results or the test returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(Select(t, "COUNT(*)"), (Rows{{"1"}}));
  // Each write is recorded once (MySQL's pool also records its one look-up of the engine).
  EXPECT_EQ(statements_->Count("\x1b[0m INSERT INTO "), 100u) << statements_->Text();
}

// For PostgreSQL alone: ON CONFLICT needs a unique index or constraint on the columns it names,
// and id has neither here. The write must fail rather than fall back to a plain insert, which
// would add a second row at the next update.
TEST(PostgresTableWriteTest, UpsertWithoutUniqueKeyIsRejected) {
  auto target = testing::TestTarget("postgres");
  if (!target) GTEST_SKIP() << "no postgres test server in the environment";
  auto admin = DbAdmin::Connect(*target);
  ASSERT_NE(admin, nullptr);
  const std::string t = UniqueName("t");
  ASSERT_EQ(admin->Exec("CREATE TABLE " + t + " (id INT, n TEXT)"), "");
  WriterDBCache cache{PoolLimits{}};
  auto res = writeRecord(
      Context(), "", NodeSettings(*target, t, "update", Tags({Tag(1, "id", true), Tag("x", "n")})),
      cache);
  // Dropped before the first check of the result, because a failed ASSERT returns at once and this
  // test has no fixture to clean up after it.
  admin->Exec("DROP TABLE " + t);
  ASSERT_FALSE(res.ok());
  // PostgreSQL's own text: no unique or exclusion constraint matches the ON CONFLICT target.
  const std::string& msg = res.error().message();
  EXPECT_EQ(
      msg.rfind("ERROR: there is no unique or exclusion constraint matching the ON CONFLICT", 0),
      0u)
      << msg;
  EXPECT_TRUE(msg.ends_with("(SQLSTATE 42P10)")) << msg;
}

// ---- The connection cache ----

class CacheTest : public TableWriteTest {};
// The derived class gives the cache tests a suite name of their own, which needs its own
// instantiation. The tests of TableWriteTest are not run again by it.
INSTANTIATE_TEST_SUITE_P(Servers, CacheTest, ::testing::Values("mysql", "postgres"));

// A user of our own whose passwords hold every separator a connection string knows.
TEST_P(CacheTest, OneEntryPerDataSourceAndANewOneForANewPassword) {
  const std::string a = Table("n " + Text()), b = Table("n " + Text());
  const std::string user = UniqueName("u");
  const std::string first = "p w'\"@:/;=}{x", second = "q w'\"@:/;=}{y";
  // Makes an SQL string literal by doubling single quotes: a'b becomes 'a''b'. That suffices for
  // both servers as neither password has a backslash, which MySQL would treat as an escape.
  auto literal = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  if (mysql()) {
    ASSERT_EQ(admin_->Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY " + literal(first)), "");
    ASSERT_EQ(admin_->Exec("GRANT ALL ON " + target_.db + ".* TO '" + user + "'@'%'"), "");
  } else {
    ASSERT_EQ(admin_->Exec("CREATE ROLE " + user + " LOGIN PASSWORD " + literal(first)), "");
    // Rights on the two tables are enough, since their one text column needs no sequence. The role
    // must lose these rights again before it can be dropped.
    ASSERT_EQ(admin_->Exec("GRANT ALL ON " + a + ", " + b + " TO " + user), "");
  }
  DbTarget as_user = target_;
  as_user.user = user;
  as_user.password = first;
  // Sets the password in the shared as_user on each call, so a write never inherits the password
  // of the one before it.
  auto write = [&](const std::string& table, const std::string& password) {
    as_user.password = password;
    return writeRecord(Context(), "", NodeSettings(as_user, table, "insert", Tags({Tag("v", "n")})),
                       cache_);
  };

  const size_t before = cache_.size();
  ASSERT_TRUE(write(a, first).ok());
  ASSERT_TRUE(write(b, first).ok());  // same data source, other table
  // Two tables, one entry: the table name is not part of the key, so jobs for different tables of
  // a data source share its connections.
  EXPECT_EQ(cache_.size(), before + 1);

  // A wrong password fails, is not cached, and shows nowhere.
  auto wrong = write(a, "wrong-pass-123");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message().rfind("初始化消息队列客户端: ", 0), 0u);
  EXPECT_EQ(wrong.error().message().find("wrong-pass-123"), std::string::npos);
  EXPECT_EQ(cache_.size(), before + 1);

  if (mysql()) {
    ASSERT_EQ(admin_->Exec("ALTER USER '" + user + "'@'%' IDENTIFIED BY " + literal(second)), "");
  } else {
    ASSERT_EQ(admin_->Exec("ALTER ROLE " + user + " PASSWORD " + literal(second)), "");
  }
  // The password belongs to the key, so the changed one opens a second entry instead of reusing
  // the pool opened with the old one.
  ASSERT_TRUE(write(a, second).ok());
  EXPECT_EQ(cache_.size(), before + 2);
  // The server has already replaced this password, but it checks passwords only when a connection
  // is opened. The write succeeds because the cached connection is still open; a new one would be
  // refused.
  ASSERT_TRUE(write(b, first).ok());  // the first connection stays cached and open
  // Table a was written with each of the two valid passwords and table b twice with the first,
  // which gives two rows each. The attempt with the wrong password added none.
  EXPECT_EQ(Select(a, "COUNT(*)"), (Rows{{"2"}}));
  EXPECT_EQ(Select(b, "COUNT(*)"), (Rows{{"2"}}));

  for (const std::string& text : {log_->Text(), statements_->Text()}) {
    EXPECT_EQ(text.find(first), std::string::npos);
    EXPECT_EQ(text.find("wrong-pass-123"), std::string::npos);
  }
  // Shows that the failed login did reach the log, so the absence of the passwords above is not
  // due to an empty log.
  EXPECT_NE(statements_->Text().find("failed to initialize database, got error "),
            std::string::npos);

  cache_.CloseAll();  // the user's sessions end before the user goes
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_EQ(cache_.OpenConnections(), 0);
  if (mysql()) {
    admin_->Exec("DROP USER '" + user + "'@'%'");
  } else {
    // PostgreSQL refuses to drop a role that still holds privileges, so they are revoked first.
    admin_->Exec("REVOKE ALL ON " + a + ", " + b + " FROM " + user);
    admin_->Exec("DROP ROLE " + user);
  }
}

// Needs no SQL Server; it relies on none answering on this machine. The password contains a
// semicolon, which separates the settings of an SQL Server connection string, and it must not
// appear in the error.
TEST(TableWriteKindsTest, SQLServerUnreachableFailsAndIsNotCached) {
  auto captured = std::make_shared<CapturedLog>();
  SetStatementLogOutput(captured);
  const json::Value settings = {{"driverName", "sqlserver"},
                                {"host", "127.0.0.1"},
                                {"username", "sa"},
                                {"password", "Secret;pw"},
                                {"dbName", "x"},
                                {"tableName", "t"},
                                {"sendType", "insert"},
                                {"tags", Tags({Tag("v", "n")})}};
  WriterDBCache cache{PoolLimits{}};
  auto res = writeRecord(Context(), "", settings, cache);
  // Reset before the checks, so that a failed ASSERT cannot leave later tests writing into this
  // test's log.
  SetStatementLogOutput(nullptr);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message().rfind("初始化消息队列客户端: ", 0), 0u) << res.error().message();
  EXPECT_EQ(res.error().message().find("Secret;pw"), std::string::npos);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.OpenConnections(), 0);
  EXPECT_NE(captured->Text().find("failed to initialize database, got error "), std::string::npos);
  std::cout << "SQL Server error: " << res.error().message() << "\n";
}

}  // namespace
}  // namespace vandrel::db
