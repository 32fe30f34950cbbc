// The write connection across server outages: a data source that is down at its first use
// is not cached and is opened by a later job; a cached connection survives a restart of its
// server. The server here is a private PostgreSQL instance of this test on a free port.
#include <gtest/gtest.h>


#include "db/statement_log.h"
#include "db/table_write.h"
#include "db/writer_cache.h"
#include "db_admin.h"
#include "support/log_capture.h"
#include "support/private_db.h"
#include "support/free_port.h"

namespace vandrel::db {
namespace {

using testing::DbAdmin;
using testing::DbTarget;
using testing::PrivatePostgres;
using testing::Tag;
using testing::Tags;

TEST(RestartTest, UnreachableThenReachableAndRestartedServer) {
  if (std::string why = PrivatePostgres::MissingReason(); !why.empty()) GTEST_SKIP() << why;
  auto statements = std::make_shared<testing::CapturedLog>();
  SetStatementLogOutput(statements);

  PrivatePostgres server;
  const DbTarget target = server.target();
  WriterDBCache cache{PoolLimits{}};
  const json::Value settings = testing::NodeSettings(target, "t", "insert", Tags({Tag(1, "n")}));
  DBClientSettings decoded;
  ASSERT_FALSE(json::DecodeRecord(settings, decoded));
  const std::string key = WriterDBCache::KeyOf(decoded);
  auto write = [&] { return writeRecord(Context(), "", settings, cache); };

  // Down at first use: the job fails, nothing is cached.
  auto down = write();
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message().rfind("初始化消息队列客户端: ", 0), 0u);
  EXPECT_NE(down.error().message().find("Connection refused"), std::string::npos)
      << down.error().message();
  EXPECT_FALSE(cache.Contains(key));
  EXPECT_NE(statements->Text().find("failed to initialize database, got error "),
            std::string::npos);

  ASSERT_TRUE(server.Init());
  ASSERT_TRUE(server.Start());
  auto count = [&] {
    auto admin = DbAdmin::Connect(target);
    return admin ? admin->Query("SELECT COUNT(*) FROM t")[0][0] : "no connection";
  };
  ASSERT_EQ(DbAdmin::Connect(target)->Exec("CREATE TABLE t (n INT)"), "");

  // Up now: the next job opens and caches the connection.
  auto up = write();
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_TRUE(cache.Contains(key));

  // A restart ends the cached connection; later writes open a fresh one.
  ASSERT_TRUE(server.Stop());
  ASSERT_TRUE(server.Start());
  auto after_restart = write();
  ASSERT_TRUE(after_restart.ok()) << after_restart.error().message();
  EXPECT_EQ(count(), "2");

  // While the server is down the writes fail and hold no connection (the emptied pool may
  // leave the cache); once it is back, writes go through again.
  ASSERT_TRUE(server.Stop());
  auto while_down = write();
  ASSERT_FALSE(while_down.ok());
  EXPECT_EQ(while_down.error().message().rfind("初始化消息队列客户端: ", 0), 0u)
      << while_down.error().message();
  EXPECT_EQ(cache.OpenConnections(), 0);
  ASSERT_TRUE(server.Start());
  auto back = write();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(count(), "3");

  cache.CloseAll();
  SetStatementLogOutput(nullptr);
}

TEST(RestartTest, UnreachableMySQLIsNotCached) {
  DbTarget target{"mysql", "127.0.0.1", testing::FreePort(), "root", "unused", "x"};
  const json::Value settings = testing::NodeSettings(target, "t", "insert", Tags({Tag(1, "n")}));
  DBClientSettings decoded;
  ASSERT_FALSE(json::DecodeRecord(settings, decoded));
  auto statements = std::make_shared<testing::CapturedLog>();
  SetStatementLogOutput(statements);
  WriterDBCache cache{PoolLimits{}};
  auto res = writeRecord(Context(), "", settings, cache);
  SetStatementLogOutput(nullptr);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message().rfind("初始化消息队列客户端: ", 0), 0u) << res.error().message();
  EXPECT_FALSE(cache.Contains(WriterDBCache::KeyOf(decoded)));
}

}  // namespace
}  // namespace vandrel::db
