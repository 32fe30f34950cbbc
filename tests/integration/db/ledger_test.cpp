// The job ledger against the real MariaDB and PostgreSQL test servers: a job handed out again
// is written once, also when deliveries race; the ledger table is created where it is named
// (schema-qualified too); refused rights fail the job naming the table, and a table made by an
// operator serves without the right to create; a table of an earlier version gets its tenant
// column, or serves without it when altering it is refused; the purge removes only old
// entries, in batches; with the ledger off nothing changes.
#include "db/ledger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "db/statement_log.h"
#include "db/table_write.h"
#include "db_admin.h"
#include "server_test_base.h"
#include "log/log.h"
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

std::string UniqueName(const std::string& stem) {
  return testing::UniqueTestName("vdl", stem);
}

class LedgerTest : public testing::ServerTestBase {
 protected:
  void TearDown() override {
    caches_.clear();  // sessions end before their users and tables go
    ServerTestBase::TearDown();
  }

  Dialect dialect() const { return mysql() ? Dialect::kMySQL : Dialect::kPostgres; }
  std::string Q(const std::string& name) const { return QuoteName(dialect(), name); }

  // A table for the rows (an automatic key and a text column n).
  std::string DataTable(const std::string& schema = "") {
    const std::string name = (schema.empty() ? "" : schema + ".") + UniqueName("t");
    const std::string columns = mysql() ? "id INT AUTO_INCREMENT PRIMARY KEY, n VARCHAR(100)"
                                        : "id SERIAL PRIMARY KEY, n TEXT";
    EXPECT_EQ(admin_->Exec("CREATE TABLE " + Q(name) + " (" + columns + ")"), "");
    Drop("DROP TABLE IF EXISTS " + Q(name));
    return name;
  }
  // A ledger table name of this test, dropped at the end.
  std::string LedgerName(const std::string& schema = "") {
    const std::string name = (schema.empty() ? "" : schema + ".") + UniqueName("ledger");
    Drop("DROP TABLE IF EXISTS " + Q(name));
    return name;
  }
  // A schema of this test (PostgreSQL); in MariaDB the test database itself.
  std::string Schema() {
    if (mysql()) return target_.db;
    const std::string name = UniqueName("s");
    EXPECT_EQ(admin_->Exec("CREATE SCHEMA " + Q(name)), "");
    Drop("DROP SCHEMA IF EXISTS " + Q(name) + " CASCADE");
    return name;
  }

  WriterDBCache& Cache(const std::string& ledger_table, bool enable = true) {
    LedgerSettings ledger;
    ledger.enable = enable;
    ledger.table = ledger_table;
    ledger.retention_hours = 168;
    caches_.push_back(std::make_unique<WriterDBCache>(PoolLimits{}, ledger));
    return *caches_.back();
  }

  Result<json::Value> Write(WriterDBCache& cache, const std::string& table, const JobMark& job,
                            bool* already = nullptr, const DbTarget* as = nullptr) {
    return writeRecord(Context(), "",
                       NodeSettings(as ? *as : target_, table, "insert", Tags({Tag("v", "n")})),
                       cache, {.job = &job, .already_written = already});
  }

  std::string Count(const std::string& table, const std::string& where = "1=1") {
    auto rows = admin_->Query("SELECT COUNT(*) FROM " + Q(table) + " WHERE " + where);
    return rows.empty() ? "" : rows[0][0];
  }
  bool Exists(const std::string& table) {
    const std::string sql =
        mysql() ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='" +
                      target_.db + "' AND table_name='" + table + "'"
                : "SELECT COUNT(*) FROM pg_class WHERE relname='" + table + "'";
    return admin_->Query(sql)[0][0] != "0";
  }
  // Entries with written_at `hours` before the database's UTC clock.
  void OldEntries(const std::string& ledger, int64_t first_key, int n, int hours) {
    const std::string at =
        mysql() ? "UTC_TIMESTAMP(6) - INTERVAL " + std::to_string(hours) + " HOUR"
                : "(now() AT TIME ZONE 'UTC') - INTERVAL '" + std::to_string(hours) + " hours'";
    std::string values;
    for (int i = 0; i < n; ++i) {
      values += i ? ",(" : "(";
      values += std::to_string(first_key + i);
      values += ",";
      values += at;
      values += ",1,'old')";
    }
    ASSERT_EQ(
        admin_->Exec("INSERT INTO " + Q(ledger) +
                     " (job_key, written_at, process_instance_key, element_id) VALUES " + values),
        "");
  }

  // A ledger table as the version before tenants made it, holding one entry (job 500 of
  // process instance 7, element "e").
  void EarlierLedger(const std::string& ledger) {
    const std::string columns =
        mysql() ? "job_key BIGINT NOT NULL, written_at DATETIME(6) NOT NULL, process_instance_key "
                  "BIGINT NOT NULL, element_id VARCHAR(255) NOT NULL, PRIMARY KEY (job_key)) "
                  "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"
                : "job_key BIGINT NOT NULL PRIMARY KEY, written_at TIMESTAMP(6) NOT NULL, "
                  "process_instance_key BIGINT NOT NULL, element_id VARCHAR(255) NOT NULL)";
    ASSERT_EQ(admin_->Exec("CREATE TABLE " + Q(ledger) + " (" + columns), "");
    OldEntries(ledger, 500, 1, 1);
    ASSERT_EQ(admin_->Exec("UPDATE " + Q(ledger) + " SET process_instance_key=7, element_id='e'"),
              "");
  }
  bool HasTenantColumn(const std::string& ledger) {
    const std::string own = ledger.substr(ledger.rfind('.') + 1);
    return admin_->Query("SELECT COUNT(*) FROM information_schema.columns WHERE table_name='" +
                         own + "' AND column_name='tenant_id'")[0][0] != "0";
  }
  // A user that may read and insert rows of `data` (in `schema`, PostgreSQL) and nothing else,
  // dropped at the end.
  DbTarget RowWriter(const std::string& schema, const std::string& data) {
    const std::string user = UniqueName("u"), password = "ledger-pw-1";
    grantee_ = mysql() ? "'" + user + "'@'%'" : Q(user);
    if (mysql()) {
      EXPECT_EQ(admin_->Exec("CREATE USER " + grantee_ + " IDENTIFIED BY '" + password + "'"), "");
      Drop("DROP USER IF EXISTS " + grantee_);
    } else {
      EXPECT_EQ(admin_->Exec("CREATE ROLE " + grantee_ + " LOGIN PASSWORD '" + password + "'"), "");
      Drop("DROP OWNED BY " + grantee_ + "; DROP ROLE " + grantee_);  // its grants go with it
      EXPECT_EQ(admin_->Exec("GRANT USAGE ON SCHEMA " + Q(schema) + " TO " + grantee_), "");
    }
    EXPECT_EQ(admin_->Exec("GRANT SELECT, INSERT ON " + Q(data) + " TO " + grantee_), "");
    if (!mysql()) {  // the automatic key
      EXPECT_EQ(
          admin_->Exec("GRANT USAGE ON ALL SEQUENCES IN SCHEMA " + Q(schema) + " TO " + grantee_),
          "");
    }
    DbTarget as_user = target_;
    as_user.user = user;
    as_user.password = password;
    return as_user;
  }

  std::vector<std::unique_ptr<WriterDBCache>> caches_;
  std::string grantee_;  // the user RowWriter made, as GRANT names it
};

INSTANTIATE_TEST_SUITE_P(Servers, LedgerTest, ::testing::Values("mysql", "postgres"));

// The table is made on first use, in the schema its name gives, with the key beyond what a
// double holds exactly and the time by the database's UTC clock.
TEST_P(LedgerTest, AJobHandedOutAgainIsWrittenOnce) {
  const std::string schema = Schema();
  const std::string data = DataTable(), ledger = LedgerName(schema);
  WriterDBCache& cache = Cache(ledger);
  const JobMark job{9007199254740993, 2251799813685251, "Activity_写入", "plant-1"};

  bool already = true;
  auto first = Write(cache, data, job, &already);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(already);
  auto second = Write(cache, data, job, &already);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_TRUE(already);
  EXPECT_EQ(Count(data), "1");
  EXPECT_EQ(statements_->Count("job 9007199254740993 of tenant plant-1 already written (ledger " +
                                ledger + ")"),
            1u)
      << statements_->Text();

  const std::string age = mysql()
                              ? "TIMESTAMPDIFF(SECOND, written_at, UTC_TIMESTAMP(6))"
                              : "EXTRACT(EPOCH FROM (now() AT TIME ZONE 'UTC') - written_at)::int";
  EXPECT_EQ(admin_->Query("SELECT job_key, process_instance_key, element_id, tenant_id, " + age +
                          " BETWEEN -5 AND 60 FROM " + Q(ledger)),
            (Rows{{"9007199254740993", "2251799813685251", "Activity_写入", "plant-1",
                   mysql() ? "1" : "t"}}));
  // The purge finds old entries by an index on the time.
  const std::string own = ledger.substr(ledger.rfind('.') + 1);
  const std::string indexed =
      mysql() ? "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema='" + schema +
                    "' AND table_name='" + own + "' AND column_name='written_at'"
              : "SELECT COUNT(*) FROM pg_indexes WHERE schemaname='" + schema +
                    "' AND tablename='" + own + "' AND indexdef LIKE '%(written_at)'";
  EXPECT_EQ(admin_->Query(indexed), (Rows{{"1"}}));

  // Another job is another row; a fresh cache (a restarted instance) finds the table.
  WriterDBCache& restarted = Cache(ledger);
  ASSERT_TRUE(Write(restarted, data, JobMark{5, 1, "e"}, &already).ok());
  EXPECT_FALSE(already);
  ASSERT_TRUE(Write(restarted, data, job, &already).ok());
  EXPECT_TRUE(already);
  EXPECT_EQ(Count(data), "2");
  EXPECT_EQ(Count(ledger), "2");
}

// Job keys start again with a new Zeebe cluster: a key found in the ledger is the same job only
// when its entry names the job's process instance and element; another job's key fails the
// job, writes no row and leaves the entry as it was. The element id is compared as the entry
// stores it (cut to 255 bytes, whole characters).
TEST_P(LedgerTest, AKeyOfAnotherJobFailsTheJob) {
  const std::string data = DataTable(), ledger = LedgerName();
  WriterDBCache& cache = Cache(ledger);
  const std::string long_element = std::string(250, 'a') + "写入节点";  // 262 bytes
  const std::string stored_element = std::string(250, 'a') + "写";      // 253 bytes
  const JobMark first{9007199254740993, 2251799813685251, long_element};
  ASSERT_TRUE(Write(cache, data, first).ok());
  const Rows entry = {{"9007199254740993", "2251799813685251", stored_element}};
  const std::string read_entry =
      "SELECT job_key, process_instance_key, element_id FROM " + Q(ledger);
  ASSERT_EQ(admin_->Query(read_entry), entry);

  const std::string other =
      "任务记录表[" + ledger +
      "]中任务键9007199254740993已属于另一任务(流程实例2251799813685251, 节点" + stored_element +
      "), 与本任务(流程实例";
  struct Case {
    const char* name;
    JobMark job;
    std::string want_error;  // empty: already written
  } cases[] = {
      {"SameJob", first, ""},
      {"OtherInstance",
       {first.key, 2251799813685252, long_element},
       other + "2251799813685252, 节点" + stored_element + ")不符, 本行未写入"},
      {"OtherElement",
       {first.key, first.process_instance_key, "Task_其他"},
       other + "2251799813685251, 节点Task_其他)不符, 本行未写入"},
      // Equal to the stored id under the server's collation (trailing spaces, case), but not
      // the same text.
      {"ElementDiffersInCase",
       {first.key, first.process_instance_key, std::string(250, 'A') + "写"},
       other + "2251799813685251, 节点" + std::string(250, 'A') + "写)不符, 本行未写入"},
      {"ElementWithATrailingSpace",
       {first.key, first.process_instance_key, stored_element + " "},
       other + "2251799813685251, 节点" + stored_element + " )不符, 本行未写入"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = std::make_shared<CapturedLog>();
    log::SetOutput(log_);
    bool already = !c.want_error.empty();
    auto res = Write(cache, data, c.job, &already);
    EXPECT_EQ(Count(data), "1");  // never a second row
    EXPECT_EQ(admin_->Query(read_entry), entry);
    if (c.want_error.empty()) {
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_TRUE(already);
      continue;
    }
    ASSERT_FALSE(res.ok());
    EXPECT_FALSE(already);
    EXPECT_EQ(res.error().message(), c.want_error);
    EXPECT_FALSE(res.error().transient());
    bool logged = false;
    for (const std::string& line : log_->Lines()) {
      logged |= line.find("level=error") != std::string::npos &&
                line.find(c.want_error) != std::string::npos;
    }
    EXPECT_TRUE(logged) << log_->Text();
    EXPECT_EQ(log_->Text().find(target_.password), std::string::npos);
  }
  // The statement log shows each entry read back; the entry's own job was told "already
  // written" once.
  EXPECT_EQ(statements_->Count("SELECT " + Q("process_instance_key")), std::size(cases))
      << statements_->Text();
  EXPECT_EQ(statements_->Count("job 9007199254740993 already written"), 1u);
}

// Deliveries of one job racing on four threads (two instances behave alike: each has its own
// connection) meet at the entry's key; the first round also races the table's creation.
TEST_P(LedgerTest, RacingDeliveriesWriteOneRow) {
  const std::string data = DataTable(), ledger = LedgerName();
  WriterDBCache& cache = Cache(ledger);
  constexpr int kThreads = 4, kRounds = 8;
  std::barrier start(kThreads);
  std::atomic<int> written{0}, skipped{0}, failed{0};
  std::mutex mu;
  std::string failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        start.arrive_and_wait();
        bool already = false;
        auto res = Write(cache, data, JobMark{1000 + round, 1, "e"}, &already);
        if (!res.ok()) {
          ++failed;
          std::lock_guard lock(mu);
          failures += res.error().message() + "\n";
        } else {
          ++(already ? skipped : written);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Count(data), std::to_string(kRounds));
  EXPECT_EQ(Count(ledger), std::to_string(kRounds));
  EXPECT_EQ(written.load(), kRounds);
  // A delivery that loses the race is told it was written before; one the database chose to
  // end instead (a deadlock victim) fails and is retried by the engine: still no second row.
  EXPECT_EQ(skipped + failed, kRounds * (kThreads - 1));
  EXPECT_EQ(failed.load(), 0) << failures;
}

// A user without the right to create tables: the job fails naming the ledger table, until an
// operator makes the table; then select, insert, update and delete on it are enough.
TEST_P(LedgerTest, RefusedRightsNameTheTable) {
  const std::string schema = Schema();
  const std::string data = DataTable(mysql() ? "" : schema);
  const std::string ledger = LedgerName(mysql() ? "" : schema);
  const std::string own = ledger.substr(ledger.rfind('.') + 1);
  const DbTarget as_user = RowWriter(schema, data);
  ASSERT_FALSE(HasFailure());
  const std::string& grantee = grantee_;
  const std::string& password = as_user.password;
  WriterDBCache& cache = Cache(ledger);
  const JobMark job{42, 1, "e"};
  const std::string prefix = "任务记录表[" + ledger + "]不可用: ";

  auto refused = Write(cache, data, job, nullptr, &as_user);
  ASSERT_FALSE(refused.ok());
  const std::string& create_text = refused.error().message();
  EXPECT_EQ(create_text.rfind(prefix, 0), 0u) << create_text;
  EXPECT_NE(create_text.find(mysql() ? "CREATE command denied" : "permission denied for schema"),
            std::string::npos)
      << create_text;
  EXPECT_FALSE(Exists(own));

  // The operator makes the table (here through a ledger write of the administrator) and
  // grants reading and purging but not inserting.
  ASSERT_TRUE(Write(Cache(ledger), data, JobMark{1, 1, "e"}).ok());
  ASSERT_EQ(admin_->Exec("GRANT SELECT, DELETE ON " + Q(ledger) + " TO " + grantee), "");
  auto no_insert = Write(cache, data, job, nullptr, &as_user);
  ASSERT_FALSE(no_insert.ok());
  EXPECT_EQ(no_insert.error().message().rfind(prefix, 0), 0u) << no_insert.error().message();
  EXPECT_NE(no_insert.error().message().find(mysql() ? "command denied"
                                                     : "permission denied for table " + own),
            std::string::npos)
      << no_insert.error().message();
  EXPECT_EQ(Count(data), "1");  // the administrator's row only

  ASSERT_EQ(admin_->Exec("GRANT INSERT, UPDATE ON " + Q(ledger) + " TO " + grantee), "");
  auto granted = Write(cache, data, job, nullptr, &as_user);
  ASSERT_TRUE(granted.ok()) << granted.error().message();
  EXPECT_EQ(Count(data), "2");
  bool already = false;
  ASSERT_TRUE(Write(cache, data, job, &already, &as_user).ok());
  EXPECT_TRUE(already);
  EXPECT_EQ(Count(data), "2");
  EXPECT_EQ(log_->Text().find(password), std::string::npos);
  EXPECT_EQ(statements_->Text().find(password), std::string::npos);
}

// A ledger table of the version before tenants gets the tenant column at the first write: its
// entries keep no tenant (NULL), which a redelivered job of theirs passes; new entries name
// theirs, which a job of another tenant with the same key does not pass.
TEST_P(LedgerTest, AnEarlierVersionsTableGetsTheTenantColumn) {
  const std::string data = DataTable(), ledger = LedgerName();
  EarlierLedger(ledger);
  ASSERT_FALSE(HasFailure());
  WriterDBCache& cache = Cache(ledger);
  bool already = true;
  ASSERT_TRUE(Write(cache, data, JobMark{501, 1, "e", "plant-1"}, &already).ok());
  EXPECT_FALSE(already);
  EXPECT_TRUE(HasTenantColumn(ledger));
  EXPECT_EQ(admin_->Query("SELECT job_key, tenant_id FROM " + Q(ledger) + " ORDER BY job_key"),
            (Rows{{"500", "NULL"}, {"501", "plant-1"}}));

  ASSERT_TRUE(Write(cache, data, JobMark{500, 7, "e", "plant-1"}, &already).ok());
  EXPECT_TRUE(already);
  auto other = Write(cache, data, JobMark{501, 1, "e", "plant-2"}, &already);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(),
            "任务记录表[" + ledger +
                "]中任务键501已属于另一任务(流程实例1, 节点e, 租户plant-1), 与本任务(流程实例1, "
                "节点e, 租户plant-2)不符, 本行未写入");
  EXPECT_EQ(Count(data), "1");
  EXPECT_FALSE(log_->Contains("level=warning")) << log_->Text();
}

// A user who may not alter the earlier version's table (the documented grants only): the ledger
// goes on without the tenant, says so once, and still writes each job once.
TEST_P(LedgerTest, AnEarlierVersionsTableServesWithoutTheRightToAlterIt) {
  const std::string schema = Schema();
  const std::string data = DataTable(mysql() ? "" : schema);
  const std::string ledger = LedgerName(mysql() ? "" : schema);
  EarlierLedger(ledger);
  const DbTarget as_user = RowWriter(schema, data);
  ASSERT_EQ(admin_->Exec("GRANT SELECT, INSERT, UPDATE, DELETE ON " + Q(ledger) + " TO " +
                         grantee_),
            "");
  ASSERT_FALSE(HasFailure());
  WriterDBCache& cache = Cache(ledger);
  bool already = true;
  auto first = Write(cache, data, JobMark{501, 1, "e", "plant-1"}, &already, &as_user);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(already);
  ASSERT_TRUE(Write(cache, data, JobMark{502, 1, "e", "plant-1"}, &already, &as_user).ok());
  for (const JobMark& again : {JobMark{500, 7, "e", "plant-1"}, JobMark{501, 1, "e", "plant-2"}}) {
    auto res = Write(cache, data, again, &already, &as_user);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_TRUE(already);  // the tenant is not stored, so not compared
  }
  EXPECT_EQ(Count(data), "2");
  EXPECT_FALSE(HasTenantColumn(ledger));
  EXPECT_EQ(admin_->Query("SELECT job_key FROM " + Q(ledger) + " ORDER BY job_key"),
            (Rows{{"500"}, {"501"}, {"502"}}));
  const std::string warning = "任务记录表[" + ledger + "]缺少tenant_id列且无法添加, 其记录不含租户(";
  EXPECT_EQ(log_->Count(warning), 1u) << log_->Text();
  EXPECT_EQ(log_->Count("level=warning"), 1u) << log_->Text();
  EXPECT_TRUE(log_->Contains(mysql() ? "ALTER command denied" : "must be owner of table"))
      << log_->Text();
  EXPECT_EQ(log_->Text().find(as_user.password), std::string::npos);
}

TEST_P(LedgerTest, PurgeRemovesOnlyOldEntriesInBatches) {
  const std::string data = DataTable(), ledger = LedgerName();
  WriterDBCache& cache = Cache(ledger);
  ASSERT_TRUE(Write(cache, data, JobMark{1, 1, "e"}).ok());  // the table, and a fresh entry
  OldEntries(ledger, 100, 25, 200);                          // past the 168 hours kept
  OldEntries(ledger, 200, 3, 100);                           // within them
  const std::string old = mysql()
                              ? "written_at < UTC_TIMESTAMP(6) - INTERVAL 168 HOUR"
                              : "written_at < (now() AT TIME ZONE 'UTC') - INTERVAL '168 hours'";

  // Two statements of ten: twenty go, five old ones wait for the next run.
  EXPECT_TRUE(PurgeLedgers(cache, PurgeBounds{10, 2}).ok());
  EXPECT_EQ(Count(ledger, old), "5");
  EXPECT_EQ(Count(ledger), "9");
  EXPECT_TRUE(PurgeLedgers(cache, PurgeBounds{10, 2}).ok());
  EXPECT_EQ(Count(ledger, old), "0");
  EXPECT_EQ(admin_->Query("SELECT job_key FROM " + Q(ledger) + " ORDER BY job_key"),
            (Rows{{"1"}, {"200"}, {"201"}, {"202"}}));
  EXPECT_EQ(Count(data), "1");  // the rows themselves are never touched
}

TEST_P(LedgerTest, LedgerOffWritesEveryDelivery) {
  const std::string data = DataTable(), ledger = LedgerName();
  WriterDBCache& cache = Cache(ledger, /*enable=*/false);
  const JobMark job{7, 1, "e"};
  for (int i = 0; i < 2; ++i) {
    bool already = true;
    ASSERT_TRUE(Write(cache, data, job, &already).ok());
    EXPECT_FALSE(already);
  }
  EXPECT_EQ(Count(data), "2");
  EXPECT_FALSE(Exists(ledger));
  EXPECT_TRUE(PurgeLedgers(cache).ok());
}

}  // namespace
}  // namespace vandrel::db
