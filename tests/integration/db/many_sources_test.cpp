// More data sources than the database has connection slots: 150 roles on a PostgreSQL that
// takes 100 connections (97 for roles that are not superusers). The table write's cache stays
// within its cap and gives up idle connections of other data sources, so every write goes
// through and the server keeps room for its other clients. The server is a private instance
// of this test, since it is limited and filled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "db/statement_log.h"
#include "db/table_write.h"
#include "db/writer_cache.h"
#include "db_admin.h"
#include "support/log_capture.h"
#include "support/private_db.h"

namespace vandrel::db {
namespace {

using testing::DbAdmin;
using testing::DbTarget;
using testing::PrivatePostgres;
using testing::Tag;
using testing::Tags;

constexpr int kSources = 150;
constexpr int kRounds = 2;
constexpr int kHandlers = 4;  // the job worker's handler threads
// Connections the server takes from roles that are not superusers: max_connections less
// the reserved superuser_reserved_connections (3).
constexpr int kRoleSlots = 97;

std::string Role(int i) { return "vsrc_" + std::to_string(i); }

TEST(ManySourcesTest, MoreDataSourcesThanServerSlotsAllWriteWithinTheCap) {
  if (std::string why = PrivatePostgres::MissingReason(); !why.empty()) GTEST_SKIP() << why;
  PrivatePostgres server({"max_connections=100"});
  ASSERT_TRUE(server.Init());
  ASSERT_TRUE(server.Start());
  const DbTarget target = server.target();
  auto admin = DbAdmin::Connect(target);
  ASSERT_NE(admin, nullptr);
  ASSERT_EQ(admin->Query("SHOW max_connections"), (std::vector<std::vector<std::string>>{{"100"}}));
  ASSERT_EQ(admin->Exec("CREATE TABLE t (src TEXT, n INT)"), "");
  ASSERT_EQ(admin->Exec("GRANT INSERT ON t TO PUBLIC"), "");
  ASSERT_EQ(admin->Exec("DO $$ BEGIN FOR i IN 0.." + std::to_string(kSources - 1) +
                        " LOOP EXECUTE format('CREATE ROLE vsrc_%s LOGIN', i); END LOOP; END $$"),
            "");
  SetStatementLogOutput(std::make_shared<testing::DiscardLog>());

  const PoolLimits limits;  // MaxOpenConns at its default, one per handler for each source
  ASSERT_EQ(limits.max_open, 64);
  WriterDBCache cache(limits);

  // Watches the cache's count and, on a connection of its own, the server's.
  std::atomic<bool> done{false};
  std::atomic<int> most_open{0}, most_at_server{0};
  std::thread watch([&] {
    auto own = DbAdmin::Connect(target);
    if (!own) return;
    auto last_query = std::chrono::steady_clock::time_point();
    while (!done) {
      most_open = std::max(most_open.load(), cache.OpenConnections());
      if (std::chrono::steady_clock::now() - last_query > std::chrono::milliseconds(20)) {
        auto rows =
            own->Query("SELECT COUNT(*) FROM pg_stat_activity WHERE usename LIKE 'vsrc\\_%'");
        most_at_server = std::max(most_at_server.load(), std::stoi(rows.at(0).at(0)));
        last_query = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  std::vector<std::thread> handlers;
  for (int h = 0; h < kHandlers; ++h) {
    handlers.emplace_back([&, h] {
      for (int job = h; job < kSources * kRounds; job += kHandlers) {
        DbTarget as_role = target;
        as_role.user = Role(job % kSources);
        auto res =
            writeRecord(Context(), "",
                        testing::NodeSettings(as_role, "t", "insert",
                                              Tags({Tag(as_role.user, "src"), Tag(job, "n")})),
                        cache);
        if (!res.ok()) {
          std::lock_guard lock(mu);
          failures.push_back(as_role.user + ": " + res.error().message());
        }
      }
    });
  }
  for (auto& handler : handlers) handler.join();
  done = true;
  watch.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_EQ(admin->Query("SELECT COUNT(*), COUNT(DISTINCT src) FROM t"),
            (std::vector<std::vector<std::string>>{
                {std::to_string(kSources * kRounds), std::to_string(kSources)}}));
  EXPECT_GT(most_open, 0);
  EXPECT_LE(most_open, limits.max_open);
  // A backend outlives its client's hang-up by a moment, so the server may list a few more
  // than the cache holds; it stays well under the slots the roles have.
  EXPECT_GT(most_at_server, 0);
  EXPECT_LT(most_at_server, kRoleSlots);
  // Room is left for the database's other clients.
  auto other = DbAdmin::Connect(target);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->Query("SELECT 1"), (std::vector<std::vector<std::string>>{{"1"}}));

  const size_t pools_after_writes = cache.size();
  // Pools whose connections went to other data sources leave the cache with the timer.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (cache.size() > static_cast<size_t>(limits.max_open) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(cache.size(), static_cast<size_t>(limits.max_open));

  std::printf(
      "%d data sources, %d writes: open write connections at most %d (cap %d), %d at "
      "the end; at the server at most %d; pools cached %zu after the writes, %zu after "
      "the timer\n",
      kSources, kSources * kRounds, most_open.load(), limits.max_open, cache.OpenConnections(),
      most_at_server.load(), pools_after_writes, cache.size());
  cache.CloseAll();
  EXPECT_EQ(cache.OpenConnections(), 0);
  SetStatementLogOutput(nullptr);
}

}  // namespace
}  // namespace vandrel::db
