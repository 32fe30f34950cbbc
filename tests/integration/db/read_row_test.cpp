// What the write pool reads, against the real MariaDB and PostgreSQL test servers: ReadRow
// gives the first row as text (NULL kept apart from an empty text, keys beyond 2^53 and long
// texts whole), drops the other rows so the connection serves the next statement, rolls back
// whatever the statement did, fails with the server's text or at the statement limit; and
// Transactional tells a MySQL table whose engine cannot roll back, asking once per table.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "client_settings.h"
#include "db/table_write.h"
#include "db/writer_cache.h"
#include "db/writer_db.h"
#include "db_admin.h"
#include "server_test_base.h"

namespace vandrel::db {
namespace {

using testing::NodeSettings;
using testing::Tag;
using testing::Tags;
using Rows = std::vector<std::vector<std::string>>;
using TextRow = Conn::TextRow;

class ReadRowTest : public testing::ServerTestBase {
 protected:
  void TearDown() override {
    for (auto& pool : pools_) (void)pool->Close();
    pools_.clear();
    ServerTestBase::TearDown();
  }

  Dialect dialect() const { return mysql() ? Dialect::kMySQL : Dialect::kPostgres; }
  std::string Q(const std::string& name) const { return QuoteName(dialect(), name); }

  // A pool of its own on the test server.
  WriterDB& Pool(ConnectLimits connect = {}) {
    PoolLimits limits;
    limits.connect = connect;
    auto pool =
        GetWriterDB(testing::ClientSettingsOf(target_), std::make_shared<PoolGroup>(limits));
    EXPECT_TRUE(pool.ok()) << pool.error().message();
    pools_.push_back(std::move(*pool));
    return *pools_.back();
  }

  // `sql` with each "?" taking the next of `params`, in the dialect's placeholders.
  Statement St(const std::string& sql, std::vector<Param> params = {}) const {
    StatementBuilder b(dialect());
    size_t next = 0, from = 0;
    for (size_t at = sql.find('?'); at != std::string::npos; at = sql.find('?', from)) {
      b.Text(sql.substr(from, at - from));
      b.Placeholder(params.at(next++));
      from = at + 1;
    }
    b.Text(sql.substr(from));
    return b.Take();
  }

  // A table of this test, dropped at the end.
  std::string Table(const std::string& columns, const std::string& options = "") {
    const std::string name = testing::UniqueTestName("vrr", "t");
    EXPECT_EQ(admin_->Exec("CREATE TABLE " + Q(name) + " (" + columns + ")" + options), "");
    Drop("DROP TABLE IF EXISTS " + Q(name));
    return name;
  }

  std::vector<std::shared_ptr<WriterDB>> pools_;
};

INSTANTIATE_TEST_SUITE_P(Servers, ReadRowTest, ::testing::Values("mysql", "postgres"));

TEST_P(ReadRowTest, FirstRowAsTextTheRestDropped) {
  const std::string text = mysql() ? "LONGTEXT" : "TEXT";
  const std::string t = Table("k BIGINT PRIMARY KEY, s " + text + ", n INT NULL",
                              mysql() ? " DEFAULT CHARSET=utf8mb4" : "");
  // Longer than any first buffer a client would guess, with characters of every width.
  std::string long_text;
  while (long_text.size() < 100000) long_text += "温度；sensor🌡";
  ASSERT_EQ(
      admin_->Exec("INSERT INTO " + Q(t) + " (k, s, n) VALUES (9007199254740993, '" + long_text +
                   "', NULL), (9007199254740994, 'second', 7), " + "(9007199254740995, '', -1)"),
      "");
  WriterDB& pool = Pool();
  const std::string rows = "SELECT k, s, n FROM " + Q(t);
  struct Case {
    const char* name;
    Statement statement;
    std::optional<TextRow> want;
  } cases[] = {
      {"FirstOfThree", St(rows + " WHERE k >= ? ORDER BY k", {int64_t{9007199254740993}}),
       TextRow{"9007199254740993", long_text, std::nullopt}},
      {"FirstOfTwo", St(rows + " WHERE k > ? ORDER BY k", {int64_t{9007199254740993}}),
       TextRow{"9007199254740994", "second", "7"}},
      {"EmptyTextIsNoNull", St(rows + " WHERE s = ?", {std::string()}),
       TextRow{"9007199254740995", "", "-1"}},
      {"NoRow", St(rows + " WHERE k < ?", {int64_t{0}}), std::nullopt},
      {"NoTable", St("SELECT NULL, 'x', 1.5, ?", {std::string("写")}),
       TextRow{std::nullopt, "x", "1.5", "写"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pool.ReadRow(c.statement);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Each read handed its connection back free: one connection served them all.
  EXPECT_EQ(pool.OpenCount(), 1);
  EXPECT_EQ(statements_->Count("[rows:1]"), 4u) << statements_->Text();
  EXPECT_EQ(statements_->Count("[rows:0]"), 1u);
  auto write = pool.Write(St("DELETE FROM " + Q(t) + " WHERE k = ?", {int64_t{9007199254740995}}));
  ASSERT_TRUE(write.ok()) << write.error().message();
  EXPECT_EQ(*write, 1);
}

// A read is its own transaction, rolled back: what the statement changed does not stay.
TEST_P(ReadRowTest, ReadsAreRolledBack) {
  const std::string t = Table("k BIGINT PRIMARY KEY");
  WriterDB& pool = Pool();
  for (int64_t k : {1, 2}) {
    auto got = pool.ReadRow(St("INSERT INTO " + Q(t) + " (k) VALUES (?) RETURNING k", {k}));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, (TextRow{std::to_string(k)}));
  }
  // A write on the same connection commits only its own row: no transaction of a read was
  // left open for it to commit.
  ASSERT_TRUE(pool.Write(St("INSERT INTO " + Q(t) + " (k) VALUES (?)", {int64_t{3}})).ok());
  EXPECT_EQ(pool.OpenCount(), 1);
  EXPECT_EQ(admin_->Query("SELECT k FROM " + Q(t)), (Rows{{"3"}}));
}

TEST_P(ReadRowTest, FailuresLeaveThePoolUsable) {
  const std::string t = Table("k BIGINT PRIMARY KEY");
  ASSERT_EQ(admin_->Exec("INSERT INTO " + Q(t) + " (k) VALUES (1)"), "");
  WriterDB& pool = Pool();
  struct Case {
    const char* name;
    Statement statement;
    std::string error_part;
  } cases[] = {
      {"NoSuchTable", St("SELECT k FROM " + Q(t + "_missing") + " WHERE k = ?", {int64_t{1}}),
       mysql() ? "doesn't exist" : "does not exist"},
      {"NoSuchColumn", St("SELECT nope FROM " + Q(t)), mysql() ? "Unknown column" : "nope"},
      // A statement without rows is refused, and what it did is not kept.
      {"NoRows", St("DELETE FROM " + Q(t) + " WHERE k = ?", {int64_t{1}}),
       "the statement returns no rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pool.ReadRow(c.statement);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find(c.error_part), std::string::npos) << got.error().message();
    EXPECT_FALSE(got.error().transient());
    EXPECT_NE(statements_->Text().find(got.error().message()), std::string::npos)
        << statements_->Text();
    auto after = pool.ReadRow(St("SELECT k FROM " + Q(t)));
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(*after, (TextRow{"1"}));
  }
  EXPECT_EQ(pool.OpenCount(), 1);
}

// The server keeps a limit a little under the client's: it ends the statement itself and
// answers, so the read fails before the client's limit and the connection stays usable.
TEST_P(ReadRowTest, ReadEndsAtTheServersLimitBeforeTheClients) {
  WriterDB& pool = Pool({.statement_timeout = std::chrono::seconds(1)});
  const auto start = std::chrono::steady_clock::now();
  auto got = pool.ReadRow(St(mysql() ? "SELECT SLEEP(5)" : "SELECT pg_sleep(5)"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::kContention) << got.error().message();
  EXPECT_FALSE(IsTimedOut(got.error())) << got.error().message();
  EXPECT_TRUE(got.error().transient());
  EXPECT_LT(took, std::chrono::seconds(1));
  auto next = pool.ReadRow(St("SELECT 1"));
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(*next, (TextRow{"1"}));
  EXPECT_EQ(pool.OpenCount(), 1);
}

// Which tables' writes can be rolled back, asked of MariaDB once per table name; PostgreSQL
// is not asked.
TEST_P(ReadRowTest, TransactionalTablesAskedOnce) {
  WriterDB& pool = Pool();
  auto asked = [this] { return statements_->Count("information_schema.TABLES"); };
  if (!mysql()) {
    const std::string t = Table("k INT");
    for (const std::string& name : {t, std::string("no_such_table"), "public." + t}) {
      auto got = pool.Transactional(name);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(*got);
    }
    EXPECT_EQ(statements_->Text(), "");
    return;
  }
  struct Case {
    std::string table;
    bool want;
  };
  std::vector<Case> cases;
  for (const auto& [options, want] : std::vector<std::pair<std::string, bool>>{
           {" ENGINE=InnoDB", true},
           {" ENGINE=MyISAM", false},
           {" ENGINE=MEMORY", false},
           // Aria keeps changes at a rollback, with or without TRANSACTIONAL=1 (which makes it
           // crash-safe one statement at a time).
           {" ENGINE=Aria TRANSACTIONAL=1", false},
           {" ENGINE=Aria TRANSACTIONAL=0", false},
       }) {
    cases.push_back({Table("k INT", options), want});
  }
  const std::string myisam = cases[1].table;
  const std::string view = testing::UniqueTestName("vrr", "v");
  ASSERT_EQ(admin_->Exec("CREATE VIEW " + Q(view) + " AS SELECT k FROM " + Q(myisam)), "");
  Drop("DROP VIEW IF EXISTS " + Q(view));
  cases.push_back({target_.db + "." + myisam, false});  // in a named database
  cases.push_back({"no_such_db." + myisam, true});      // not there
  cases.push_back({"no_such_table", true});             // the write will say so
  cases.push_back({view, true});                        // a view has no engine of its own
  cases.push_back({"a.b.c", true});                     // no table name MySQL reads

  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.table);
      auto got = pool.Transactional(c.table);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
    // The first round asks once per name (but the one no table can have); the second, never.
    EXPECT_EQ(asked(), cases.size() - 1) << statements_->Text();
  }
  // Aria with TRANSACTIONAL=1 indeed keeps what a rolled-back transaction wrote.
  auto aria = pool.WriteSteps({WriteStep{St("INSERT INTO " + Q(cases[3].table) + " VALUES (1)")},
                               WriteStep{St("SELECT no_such_column")}});
  ASSERT_FALSE(aria.ok());
  EXPECT_EQ(admin_->Query("SELECT COUNT(*) FROM " + Q(cases[3].table)), (Rows{{"1"}}));

  // The names kept are bounded: once full, all are forgotten and asked again.
  const size_t before = asked();
  for (size_t i = 0; i < WriterDB::kMaxKnownEngines; ++i) {
    ASSERT_TRUE(pool.Transactional("no_such_" + std::to_string(i)).ok());
  }
  EXPECT_EQ(asked(), before + WriterDB::kMaxKnownEngines);
  auto again = pool.Transactional(myisam);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(asked(), before + WriterDB::kMaxKnownEngines + 1);
}

// The table write asks for its table's engine once per pool; rows of a table that cannot roll
// back are written as the others are.
TEST_P(ReadRowTest, TableWriteAsksForTheEngineOnce) {
  const std::string options = mysql() ? " ENGINE=MyISAM" : "";
  const std::string t = Table("n VARCHAR(20)", options);
  WriterDBCache cache{PoolLimits{}};
  for (const char* value : {"a", "b"}) {
    auto res = writeRecord(Context(), "",
                           NodeSettings(target_, t, "insert", Tags({Tag(value, "n")})), cache);
    ASSERT_TRUE(res.ok()) << res.error().message();
  }
  EXPECT_EQ(admin_->Query("SELECT n FROM " + Q(t) + " ORDER BY n"), (Rows{{"a"}, {"b"}}));
  EXPECT_EQ(statements_->Count("information_schema.TABLES"), mysql() ? 1u : 0u)
      << statements_->Text();
  cache.CloseAll();
}

}  // namespace
}  // namespace vandrel::db
