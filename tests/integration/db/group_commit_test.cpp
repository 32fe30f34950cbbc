// Group commit against the real MariaDB and PostgreSQL test servers: rows that jobs of one
// data source write at the same time share a transaction, and each job still gets its own
// outcome. The table is held locked from a connection of the test, so the first write waits
// at the lock and the others gather behind it; releasing the lock lets the group go.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "client_settings.h"
#include "db/table_write.h"
#include "db/writer_cache.h"
#include "db_admin.h"
#include "server_test_base.h"

namespace vandrel::db {
namespace {

using testing::DbAdmin;
using testing::NodeSettings;
using testing::Tag;
using testing::Tags;
using Rows = std::vector<std::vector<std::string>>;

// One job of a group: its node's mode and mappings, and its ledger mark.
struct GroupJob {
  std::string mode;
  json::Value tags;
  JobMark mark;
  std::string table = "";  // another table than the group's
};

struct JobOutcome {
  Result<json::Value> result = json::Value();
  bool already_written = false;
};

class GroupCommitTest : public testing::ServerTestBase {
 protected:
  std::string Q(const std::string& name) const { return admin_->Quote(name); }

  // A table (id INT PRIMARY KEY, n <n_type>), by default a short text.
  std::string Table(std::string n_type = "") {
    const std::string name = testing::UniqueTestName("vgc", "t");
    const std::string text = !n_type.empty() ? n_type : mysql() ? "VARCHAR(100)" : "TEXT";
    const std::string options = mysql() ? " DEFAULT CHARSET=utf8mb4" : "";
    EXPECT_EQ(admin_->Exec("CREATE TABLE " + Q(name) + " (id INT PRIMARY KEY, n " + text + ")" +
                           options),
              "");
    Drop("DROP TABLE IF EXISTS " + Q(name));
    return name;
  }

  WriterDBCache& Cache(bool ledger_on, PoolLimits limits = {}) {
    LedgerSettings ledger;
    ledger.enable = ledger_on;
    ledger.table = testing::UniqueTestName("vgc", "ledger");
    ledger.retention_hours = 168;
    if (ledger_on) Drop("DROP TABLE IF EXISTS " + Q(ledger.table));
    cache_ = std::make_unique<WriterDBCache>(limits, ledger);
    return *cache_;
  }

  JobOutcome Write(const std::string& table, const GroupJob& job) {
    JobOutcome out;
    out.result = writeRecord(Context(), "",
                             NodeSettings(target_, job.table.empty() ? table : job.table,
                                          job.mode, job.tags),
                             *cache_, {.job = &job.mark, .already_written = &out.already_written});
    return out;
  }

  // Polls `done` for up to ten seconds.
  template <class Done>
  bool Eventually(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Writes `first` and then `group` on threads of their own while `table` is locked, so that
  // `group` gathers behind `first` and is written as one group once the lock is released.
  // Returns the outcomes of `group`.
  std::vector<JobOutcome> WriteGroup(const std::string& table, const GroupJob& first,
                                     const std::vector<GroupJob>& group) {
    auto locker = DbAdmin::Connect(target_);
    EXPECT_NE(locker, nullptr);
    if (mysql()) {
      EXPECT_EQ(locker->Exec("LOCK TABLES " + Q(table) + " WRITE"), "");
    } else {
      EXPECT_EQ(locker->Exec("BEGIN"), "");
      EXPECT_EQ(locker->Exec("LOCK TABLE " + Q(table) + " IN ACCESS EXCLUSIVE MODE"), "");
    }
    JobOutcome first_outcome;
    std::thread leader([&] { first_outcome = Write(table, first); });
    const std::string blocked =
        mysql() ? "SELECT COUNT(*) FROM information_schema.processlist WHERE state LIKE "
                  "'Waiting for table metadata lock%'"
                : "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type='Lock' AND "
                  "datname=current_database()";
    EXPECT_TRUE(Eventually([&] { return admin_->Query(blocked)[0][0] != "0"; }));
    auto pool = cache_->Get(testing::ClientSettingsOf(target_));
    EXPECT_TRUE(pool.ok() && *pool != nullptr);

    std::vector<JobOutcome> outcomes(group.size());
    std::vector<std::thread> threads;
    // One after the other, so that the group holds the rows in the order given.
    for (size_t i = 0; i < group.size(); ++i) {
      threads.emplace_back([&, i] { outcomes[i] = Write(table, group[i]); });
      EXPECT_TRUE(Eventually([&] { return (*pool)->WaitingRows() == i + 1; }));
    }
    EXPECT_EQ(locker->Exec(mysql() ? "UNLOCK TABLES" : "COMMIT"), "");
    leader.join();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(first_outcome.result.ok()) << first_outcome.result.error().message();
    return outcomes;
  }

  Rows Select(const std::string& table) {
    return admin_->Query("SELECT id, n FROM " + Q(table) + " ORDER BY id");
  }
  // Insert statements of the statement log that wrote more than one row.
  size_t MultiRowInserts(const std::string& table) {
    size_t n = 0;
    const std::string text = statements_->Text();
    const std::string head = "INSERT INTO " + Q(table);
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
      const size_t end = text.find('\n', at);
      if (text.substr(at, end - at).find("),(") != std::string::npos) ++n;
    }
    return n;
  }

  std::unique_ptr<WriterDBCache> cache_;
};

INSTANTIATE_TEST_SUITE_P(Servers, GroupCommitTest, ::testing::Values("mysql", "postgres"));

GroupJob Insert(int id, const std::string& n, int64_t key = 0) {
  return {"insert", Tags({Tag(id, "id"), Tag(n, "n")}), JobMark{key ? key : id, 1, "e"}};
}
GroupJob Update(int id, const std::string& n, int64_t key) {
  return {"update", Tags({Tag(id, "id", true), Tag(n, "n")}), JobMark{key, 1, "e"}};
}

// A group that commits writes every row once, in as few statements as its shapes allow; a
// row the database refuses takes the group apart and each row is written on its own, so only
// that job fails, with the database's own text.
TEST_P(GroupCommitTest, EachJobOfAGroupGetsItsOwnOutcome) {
  const std::string duplicate = mysql() ? "Duplicate entry '3'" : "duplicate key value";
  struct Case {
    std::string name;
    std::vector<GroupJob> group;
    std::vector<std::string> errors;  // per job: "" for success, else a part of its error
    Rows rows;                        // the table afterwards (row 100 is the first write's)
  } cases[] = {
      {"all written together",
       {Insert(1, "a"), Insert(2, "b"), Insert(4, "d")},
       {"", "", ""},
       {{"1", "a"}, {"2", "b"}, {"3", "before"}, {"4", "d"}, {"100", "first"}}},
      {"one refused",
       {Insert(1, "a"), Insert(3, "again"), Insert(4, "d")},
       {"", duplicate, ""},
       {{"1", "a"}, {"3", "before"}, {"4", "d"}, {"100", "first"}}},
      {"one key twice runs in order",
       {Update(5, "x", 51), Update(5, "y", 52), Update(6, "z", 53)},
       {"", "", ""},
       {{"3", "before"}, {"5", "?"}, {"6", "z"}, {"100", "first"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = Table();
    Cache(false);
    ASSERT_EQ(admin_->Exec("INSERT INTO " + Q(t) + " (id, n) VALUES (3, 'before')"), "");
    const size_t multi_before = MultiRowInserts(t);
    auto outcomes = WriteGroup(t, Insert(100, "first"), c.group);
    for (size_t i = 0; i < outcomes.size(); ++i) {
      if (c.errors[i].empty()) {
        EXPECT_TRUE(outcomes[i].result.ok()) << i << ": " << outcomes[i].result.error().message();
      } else {
        ASSERT_FALSE(outcomes[i].result.ok()) << i;
        EXPECT_NE(outcomes[i].result.error().message().find(c.errors[i]), std::string::npos)
            << outcomes[i].result.error().message();
      }
    }
    Rows rows = Select(t);
    // Two writes of one key: either may have come first; the row holds one of them.
    for (auto& row : rows) {
      if (row[0] == "5" && (row[1] == "x" || row[1] == "y")) row[1] = "?";
    }
    EXPECT_EQ(rows, c.rows);
    // The group went out as one statement (refused or not) before anything else.
    EXPECT_EQ(MultiRowInserts(t) - multi_before, 1u) << statements_->Text();
  }
  // The upserts of one key went out in two statements, neither refused.
  EXPECT_EQ(statements_->Count("cannot affect row a second time"), 0u);
}

// With the job ledger, the group's entries go in one statement first; a job found there (a
// redelivery) takes the group apart, is told it was written before, and the others are written
// once.
TEST_P(GroupCommitTest, LedgerEntriesJoinTheGroup) {
  const std::string t = Table();
  WriterDBCache& cache = Cache(true);
  const std::string ledger = cache.ledger().table;
  auto before = Write(t, Insert(3, "before", 3003));
  ASSERT_TRUE(before.result.ok()) << before.result.error().message();

  auto together = WriteGroup(t, Insert(100, "first", 1100),
                             {Insert(1, "a", 1001), Insert(2, "b", 1002), Insert(4, "d", 1004)});
  for (const auto& o : together) {
    ASSERT_TRUE(o.result.ok()) << o.result.error().message();
    EXPECT_FALSE(o.already_written);
  }
  EXPECT_EQ(MultiRowInserts(ledger), 1u) << statements_->Text();

  auto again = WriteGroup(t, Insert(101, "first", 1101),
                          {Insert(5, "e", 1005), Insert(3, "redelivered", 3003), Insert(6, "f", 1006)});
  for (const auto& o : again) ASSERT_TRUE(o.result.ok()) << o.result.error().message();
  EXPECT_FALSE(again[0].already_written);
  EXPECT_TRUE(again[1].already_written);
  EXPECT_FALSE(again[2].already_written);
  EXPECT_EQ(Select(t), (Rows{{"1", "a"},
                             {"2", "b"},
                             {"3", "before"},
                             {"4", "d"},
                             {"5", "e"},
                             {"6", "f"},
                             {"100", "first"},
                             {"101", "first"}}));
  EXPECT_EQ(admin_->Query("SELECT COUNT(*) FROM " + Q(ledger)), (Rows{{"8"}}));
}

// A foreign key checked at COMMIT (DEFERRABLE INITIALLY DEFERRED, PostgreSQL): the COMMIT of
// the group is refused for one job's row; the group is taken apart, and only that job fails.
TEST_P(GroupCommitTest, ADeferredConstraintFailsOnlyItsJob) {
  if (mysql()) GTEST_SKIP() << "MariaDB checks foreign keys at once, never at COMMIT";
  const std::string parent = testing::UniqueTestName("vgc", "parent");
  ASSERT_EQ(admin_->Exec("CREATE TABLE " + Q(parent) + " (id INT PRIMARY KEY)"), "");
  Drop("DROP TABLE IF EXISTS " + Q(parent));
  ASSERT_EQ(admin_->Exec("INSERT INTO " + Q(parent) + " SELECT generate_series(1, 10)"), "");
  const std::string t = Table("INT REFERENCES " + Q(parent) +
                              " (id) DEFERRABLE INITIALLY DEFERRED");
  Cache(false);
  ASSERT_EQ(admin_->Exec("INSERT INTO " + Q(t) + " (id, n) VALUES (3, 3)"), "");

  std::vector<GroupJob> group;
  for (int id = 11; id <= 18; ++id) group.push_back(Insert(id, id == 15 ? "99" : "2"));
  auto outcomes = WriteGroup(t, Insert(100, "1"), group);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (group[i].mark.key == 15) {
      ASSERT_FALSE(outcomes[i].result.ok());
      EXPECT_NE(outcomes[i].result.error().message().find("foreign key"), std::string::npos)
          << outcomes[i].result.error().message();
      EXPECT_FALSE(outcomes[i].result.error().transient());
    } else {
      EXPECT_TRUE(outcomes[i].result.ok()) << i << ": " << outcomes[i].result.error().message();
    }
  }
  // The first job's row, the row there before and seven of the group.
  EXPECT_EQ(admin_->Query("SELECT COUNT(*) FROM " + Q(t)), (Rows{{"9"}}));
  EXPECT_EQ(admin_->Query("SELECT COUNT(*) FROM " + Q(t) + " WHERE id = 15"), (Rows{{"0"}}));
}

// A group larger than the server's max_allowed_packet: the statements are cut to the size the
// connection learned when it opened, so every row is written and no job fails.
TEST_P(GroupCommitTest, AGroupStaysUnderTheServersPacketLimit) {
  if (!mysql()) GTEST_SKIP() << "max_allowed_packet is MariaDB's";
  const std::string old = admin_->Query("SELECT @@GLOBAL.max_allowed_packet")[0][0];
  ASSERT_EQ(admin_->Exec("SET GLOBAL max_allowed_packet = 1048576"), "");
  Drop("SET GLOBAL max_allowed_packet = " + old);
  const std::string t = Table("LONGTEXT");
  Cache(false);  // its connections open now, under the 1 MiB limit

  std::vector<GroupJob> group;
  for (int id = 1; id <= 8; ++id) group.push_back(Insert(id, std::string(200 * 1000, 'a' + id)));
  auto outcomes = WriteGroup(t, Insert(100, "first"), group);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_TRUE(outcomes[i].result.ok()) << i << ": " << outcomes[i].result.error().message();
  }
  EXPECT_EQ(admin_->Query("SELECT COUNT(*), SUM(LENGTH(n)) FROM " + Q(t) + " WHERE id < 100"),
            (Rows{{"8", "1600000"}}));
  // Statements of more than one row went out, none over the limit.
  EXPECT_GE(MultiRowInserts(t), 1u) << statements_->Text();
  EXPECT_EQ(statements_->Count("max_allowed_packet"), 0u);
  EXPECT_EQ(statements_->Count("gone away"), 0u);
}

// A table without transactions (MyISAM) cannot take back what a group wrote before it failed:
// its rows are never grouped, so a group taken apart after they went writes none of them twice.
TEST_P(GroupCommitTest, RowsOfATableWithoutTransactionsAreWrittenOnce) {
  if (!mysql()) GTEST_SKIP() << "MyISAM is MariaDB's";
  const std::string t = Table();
  const std::string plain = testing::UniqueTestName("vgc", "myisam");
  ASSERT_EQ(admin_->Exec("CREATE TABLE " + Q(plain) + " (id INT, n VARCHAR(100)) ENGINE=MyISAM"),
            "");
  Drop("DROP TABLE IF EXISTS " + Q(plain));
  Cache(false);
  ASSERT_EQ(admin_->Exec("INSERT INTO " + Q(t) + " (id, n) VALUES (3, 'before')"), "");

  // The MyISAM rows come first, then a row the database refuses.
  std::vector<GroupJob> group;
  for (int id = 1; id <= 3; ++id) {
    GroupJob job = Insert(id, "m");
    job.table = plain;
    group.push_back(job);
  }
  group.push_back(Insert(1, "a"));
  group.push_back(Insert(3, "again"));
  auto outcomes = WriteGroup(t, Insert(100, "first"), group);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].result.ok(), i != 4)
        << i << ": " << (outcomes[i].result.ok() ? "" : outcomes[i].result.error().message());
  }
  EXPECT_EQ(admin_->Query("SELECT id, COUNT(*) FROM " + Q(plain) + " GROUP BY id ORDER BY id"),
            (Rows{{"1", "1"}, {"2", "1"}, {"3", "1"}}));
  EXPECT_EQ(Select(t), (Rows{{"1", "a"}, {"3", "before"}, {"100", "first"}}));
}

}  // namespace
}  // namespace vandrel::db
