// The table write against other sessions of the real MariaDB and PostgreSQL test servers: a
// row lock held by another client, and two instances upserting the same keys at once. A job
// that loses to another session fails with its retries kept, leaves no session of the service
// waiting on the server, and does not close the data source for other jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/outage.h"
#include "db/table_write.h"
#include "db/writer_cache.h"
#include "db_admin.h"
#include "server_test_base.h"

namespace vandrel::db {
namespace {

using namespace std::chrono_literals;
using testing::NodeSettings;
using testing::Tag;
using testing::Tags;
using Rows = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

class ContentionTest : public testing::ServerTestBase {
 protected:
  std::string Q(const std::string& name) const { return admin_->Quote(name); }

  std::string Table() {
    const std::string name = testing::UniqueTestName("vct", "t");
    const std::string text = mysql() ? "VARCHAR(100)" : "TEXT";
    EXPECT_EQ(admin_->Exec("CREATE TABLE " + Q(name) + " (id INT PRIMARY KEY, n " + text + ")"),
              "");
    Drop("DROP TABLE IF EXISTS " + Q(name));
    return name;
  }

  std::unique_ptr<WriterDBCache> NewCache(const std::string& ledger_table, int batch_rows,
                                          std::chrono::milliseconds statement_timeout) {
    LedgerSettings ledger;
    ledger.enable = true;
    ledger.table = ledger_table;
    ledger.retention_hours = 168;
    PoolLimits limits;
    limits.batch_rows = batch_rows;
    limits.connect.statement_timeout = statement_timeout;
    return std::make_unique<WriterDBCache>(limits, ledger);
  }

  json::Value Upsert(const std::string& table, int id, const std::string& n) {
    return NodeSettings(target_, table, "update", Tags({Tag(id, "id", true), Tag(n, "n")}));
  }

  // Sessions waiting for a lock in a statement naming one of `tables`: other tests running at
  // the same time against the same database have lock waits of their own.
  int WaitingSessions(const std::vector<std::string>& tables) {
    std::string named;
    for (const std::string& table : tables) {
      named += std::string(named.empty() ? "" : " OR ") + (mysql() ? "trx_query" : "query") +
               " LIKE '%" + table + "%'";
    }
    const std::string sql =
        mysql() ? "SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK "
                  "WAIT' AND (" +
                      named + ")"
                : "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                  "datname = current_database() AND pid <> pg_backend_pid() AND (" +
                      named + ")";
    return std::stoi(admin_->Query(sql)[0][0]);
  }
};

INSTANTIATE_TEST_SUITE_P(Servers, ContentionTest, ::testing::Values("mysql", "postgres"));

// A key held FOR UPDATE by another client: the job for it fails a little before the client's
// limit, ended by the server, with its retries kept (a back-off); no session of the service
// stays waiting, a retry meets the same lock rather than its own earlier ledger entry, the data
// source stays open for other tables, and once the lock goes the job writes its row once.
TEST_P(ContentionTest, AHeldLockFailsOnlyItsJobAndLeavesNoSessionBehind) {
  const std::string t = Table();
  const std::string other = Table();
  const std::string ledger = testing::UniqueTestName("vct", "ledger");
  Drop("DROP TABLE IF EXISTS " + Q(ledger));
  ASSERT_EQ(admin_->Exec("INSERT INTO " + Q(t) + " (id, n) VALUES (1, 'a'), (2, 'b')"), "");
  const auto limit = 2s;
  auto cache = NewCache(ledger, 32, limit);
  OutageTracker outages(RetrySettings{});
  const JobMark job{7001, 1, "e"};

  auto locker = testing::DbAdmin::Connect(target_);
  ASSERT_NE(locker, nullptr);
  ASSERT_EQ(locker->Exec(mysql() ? "START TRANSACTION" : "BEGIN"), "");
  ASSERT_EQ(locker->Query("SELECT id FROM " + Q(t) + " WHERE id = 2 FOR UPDATE"), (Rows{{"2"}}));

  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto start = Clock::now();
    auto result = writeRecord(Context(), "", Upsert(t, 2, "held"), *cache,
                              {.outages = &outages, .job = &job});
    const auto took = Clock::now() - start;
    ASSERT_FALSE(result.ok());
    const Error& err = result.error();
    EXPECT_EQ(err.kind(), ErrorKind::kContention) << err.message();
    EXPECT_TRUE(err.retry_back_off().has_value()) << err.message();
    // The server ended the statement (the client's own limit reads "statement timed out"), a
    // little before the client's limit; the bound leaves room for a loaded machine.
    EXPECT_EQ(err.message().find("timed out"), std::string::npos) << err.message();
    EXPECT_LT(took, 2 * limit) << err.message();
    EXPECT_EQ(outages.open_count(), 0u);
    // A second later nothing of the service waits on the server any more.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(WaitingSessions({t, ledger}), 0);
  }

  // Another table of the same data source is written at once.
  const JobMark other_job{7002, 1, "e"};
  auto written = writeRecord(Context(), "", Upsert(other, 1, "x"), *cache,
                             {.outages = &outages, .job = &other_job});
  EXPECT_TRUE(written.ok()) << written.error().message();

  ASSERT_EQ(locker->Exec("COMMIT"), "");
  bool already = false;
  auto retried = writeRecord(Context(), "", Upsert(t, 2, "held"), *cache,
                             {.outages = &outages, .job = &job, .already_written = &already});
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  EXPECT_FALSE(already);
  EXPECT_EQ(admin_->Query("SELECT n FROM " + Q(t) + " WHERE id = 2"), (Rows{{"held"}}));
  EXPECT_EQ(admin_->Query("SELECT COUNT(*) FROM " + Q(ledger) + " WHERE job_key = 7001"),
            (Rows{{"1"}}));
}

// Two instances (two caches, as two processes would have) upsert the same five keys, one in
// ascending and one in descending order, keeping jobs in flight; a job that fails is tried
// again, as the gateway would hand it back (VANDREL_CONTENTION_SECONDS sets how long each
// setting runs; 4 s by default). Grouped writes take the keys in one order, so they
// meet no more deadlocks than one row per transaction does; every job ends written once.
TEST_P(ContentionTest, TwoInstancesUpsertingTheSameKeysCompleteEveryJob) {
  const char* seconds_text = std::getenv("VANDREL_CONTENTION_SECONDS");
  const auto run_for = std::chrono::seconds(seconds_text ? std::atoi(seconds_text) : 4);
  constexpr int kKeys = 5;
  constexpr int kInFlight = 8;  // jobs each instance keeps going

  struct Run {
    int64_t completed = 0;
    int64_t deadlocks = 0;
    int64_t other_failures = 0;
  };
  auto run = [&](int batch_rows) {
    const std::string t = Table();
    const std::string ledger = testing::UniqueTestName("vct", "ledger");
    Drop("DROP TABLE IF EXISTS " + Q(ledger));
    std::unique_ptr<WriterDBCache> caches[2] = {NewCache(ledger, batch_rows, 10s),
                                                NewCache(ledger, batch_rows, 10s)};
    std::mutex mu;
    Run r;
    std::atomic<int64_t> next_job{1};
    const auto stop_at = Clock::now() + run_for;
    // Each thread is a job slot of its instance: one job after the other, each tried until
    // it is written or fails for good.
    auto slot = [&](int instance, int64_t turn) {
      for (; Clock::now() < stop_at; turn += kInFlight) {
        const JobMark mark{(instance + 1) * 100000000LL + next_job++, 1, "e"};
        const int k = static_cast<int>(turn % kKeys);
        const int id = instance == 0 ? k + 1 : kKeys - k;
        const json::Value settings = Upsert(t, id, std::to_string(mark.key));
        for (;;) {
          auto result = writeRecord(Context(), "", settings, *caches[instance], {.job = &mark});
          std::lock_guard lock(mu);
          if (result.ok()) {
            ++r.completed;
            break;
          }
          const bool deadlock = result.error().message().find("eadlock") != std::string::npos;
          ++(deadlock ? r.deadlocks : r.other_failures);
          if (!result.error().transient()) return;
        }
      }
    };
    std::vector<std::thread> threads;
    for (int instance = 0; instance < 2; ++instance) {
      for (int64_t turn = 0; turn < kInFlight; ++turn) threads.emplace_back(slot, instance, turn);
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(admin_->Query("SELECT COUNT(*) FROM " + Q(t)), (Rows{{std::to_string(kKeys)}}));
    EXPECT_EQ(admin_->Query("SELECT COUNT(*) FROM " + Q(ledger)),
              (Rows{{std::to_string(r.completed)}}));
    return r;
  };

  const Run alone = run(1);
  const Run grouped = run(32);
  std::printf(
      "%s, %lld s each: one row per transaction: %lld jobs, %lld deadlocks, %lld other "
      "failures; grouped: %lld jobs, %lld deadlocks, %lld other failures\n",
      GetParam().c_str(), static_cast<long long>(run_for.count()),
      static_cast<long long>(alone.completed), static_cast<long long>(alone.deadlocks),
      static_cast<long long>(alone.other_failures), static_cast<long long>(grouped.completed),
      static_cast<long long>(grouped.deadlocks), static_cast<long long>(grouped.other_failures));
  EXPECT_GT(alone.completed, 0);
  EXPECT_GT(grouped.completed, 0);
  EXPECT_EQ(alone.other_failures, 0);
  EXPECT_EQ(grouped.other_failures, 0);
  EXPECT_LE(grouped.deadlocks, alone.deadlocks);
}

}  // namespace
}  // namespace vandrel::db
