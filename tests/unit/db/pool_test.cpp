// The write pool and the connection cache over scripted connections: reuse, transactions,
// broken connections after a server restart, the statement log, concurrent misses of one
// data source, and closing.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "db/statement_log.h"
#include "db/writer_cache.h"
#include "db/writer_db.h"
#include "log/log.h"

namespace vandrel::db {
namespace {

class Capture : public log::Writer {
 public:
  Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// What the scripted server does, shared by its connections.
struct Server {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<bool> restarted{false};  // connections opened before now die at their next use
  std::atomic<int> generation{0};
  std::string fail_execute;      // error text of every statement, when set
  bool lose_on_execute = false;  // the connection drops while the statement runs
  bool fail_close = false;
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  void Call(std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  }
};

class FakeConn : public Conn {
 public:
  explicit FakeConn(Server* s) : s_(s), generation_(s->generation.load()) {}
  Error Ping() override { return {}; }
  Error Begin() override {
    if (generation_ != s_->generation.load()) {
      broken_ = true;
      return Error("server closed the connection unexpectedly");
    }
    s_->Call("BEGIN");
    return {};
  }
  Result<int64_t> Execute(const Statement& st) override {
    s_->Call(st.sql);
    if (s_->lose_on_execute) {
      broken_ = true;
      return Error("connection lost");
    }
    if (!s_->fail_execute.empty()) return Error(s_->fail_execute);
    return 1;
  }
  Error Commit() override {
    s_->Call("COMMIT");
    return {};
  }
  Error Rollback() override {
    s_->Call("ROLLBACK");
    return {};
  }
  bool Broken() const override { return broken_; }
  Error Close() override {
    ++s_->closed;
    return s_->fail_close ? Error("boom") : Error();
  }

 private:
  Server* s_;
  int generation_;
  bool broken_ = false;
};

std::unique_ptr<WriterDB> NewPool(Server& s) {
  auto open = [&s]() -> Result<std::unique_ptr<Conn>> {
    ++s.opened;
    return std::unique_ptr<Conn>(std::make_unique<FakeConn>(&s));
  };
  ++s.opened;
  return std::make_unique<WriterDB>(Dialect::kMySQL, open, std::make_unique<FakeConn>(&s));
}

Statement Insert() { return *BuildInsert(Dialect::kMySQL, "t", {{"a", std::string("x")}}); }

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<Capture>();
    SetStatementLogOutput(capture_);
  }
  void TearDown() override { SetStatementLogOutput(nullptr); }
  std::shared_ptr<Capture> capture_;
};

TEST_F(PoolTest, WritesInATransactionAndReusesTheConnection) {
  Server s;
  auto db = NewPool(s);
  for (int i = 0; i < 3; ++i) {
    auto rows = db->Write(Insert());
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    EXPECT_EQ(*rows, 1);
  }
  EXPECT_EQ(s.opened, 1);
  EXPECT_EQ(s.calls[0], "BEGIN");
  EXPECT_EQ(s.calls[1], "INSERT INTO `t` (`a`) VALUES (?)");
  EXPECT_EQ(s.calls[2], "COMMIT");
  // One record per statement: source line, time with three decimals, rows, values written in.
  const std::regex record(
      "\r\n\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \x1b\\[32m[^\n]*pool_test\\.cpp:\\d+\n"
      "\x1b\\[0m\x1b\\[33m\\[\\d+\\.\\d{3}ms\\] \x1b\\[34;1m\\[rows:1\\]\x1b\\[0m "
      "INSERT INTO `t` \\(`a`\\) VALUES \\('x'\\)\n");
  const std::string text = capture_->Text();
  EXPECT_EQ(
      std::distance(std::sregex_iterator(text.begin(), text.end(), record), std::sregex_iterator()),
      3)
      << text;
}

TEST_F(PoolTest, FailedStatementIsRolledBackAndReturnedAsIs) {
  Server s;
  s.fail_execute = "Duplicate entry '1' for key 'PRIMARY'";
  auto db = NewPool(s);
  auto rows = db->Write(Insert());
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "Duplicate entry '1' for key 'PRIMARY'");
  EXPECT_EQ(s.calls.back(), "ROLLBACK");
  EXPECT_EQ(db->IdleCount(), 1u);  // the connection itself is fine
  EXPECT_NE(capture_->Text().find("\x1b[35;1mDuplicate entry '1' for key 'PRIMARY'\n"),
            std::string::npos);
  EXPECT_NE(capture_->Text().find("[rows:0]"), std::string::npos);
}

TEST_F(PoolTest, StaleConnectionsAfterARestartAreReplaced) {
  Server s;
  auto db = NewPool(s);
  // Two connections in the pool, both from before the restart.
  std::barrier both(2);
  std::thread other([&] {
    both.arrive_and_wait();
    ASSERT_TRUE(db->Write(Insert()).ok());
  });
  both.arrive_and_wait();
  ASSERT_TRUE(db->Write(Insert()).ok());
  other.join();
  const int before = s.opened;
  ++s.generation;
  auto rows = db->Write(Insert());
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(s.opened, before + 1);  // one fresh connection
  EXPECT_EQ(s.closed, before);      // every stale one dropped
  EXPECT_EQ(db->IdleCount(), 1u);
}

TEST_F(PoolTest, ConnectionLostDuringTheStatementFailsTheWriteAndIsDropped) {
  Server s;
  s.lose_on_execute = true;
  auto db = NewPool(s);
  auto rows = db->Write(Insert());
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "connection lost");  // not retried: it may have run
  EXPECT_EQ(s.closed, 1);
  EXPECT_EQ(db->IdleCount(), 0u);
  s.lose_on_execute = false;
  EXPECT_TRUE(db->Write(Insert()).ok());
  EXPECT_EQ(s.opened, 2);
}

TEST_F(PoolTest, ConcurrentWritesShareAFewConnections) {
  Server s;
  auto db = NewPool(s);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) ok += db->Write(Insert()).ok();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 800);
  EXPECT_LE(s.opened, 4);
  EXPECT_EQ(static_cast<int>(db->IdleCount()), s.opened.load());
}

TEST_F(PoolTest, CloseEndsEveryConnectionAndLaterWritesFail) {
  Server s;
  auto db = NewPool(s);
  EXPECT_FALSE(db->Close());
  EXPECT_EQ(s.closed, 1);
  EXPECT_FALSE(db->Write(Insert()).ok());
  EXPECT_EQ(s.opened, 1);
}

// ---- Cache ----

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<Capture>();
    log::SetOutput(capture_);
    log::SetFormatter("text");
  }
  void TearDown() override { log::SetOutput(nullptr); }
  std::shared_ptr<Capture> capture_;
};

DBClientSettings Settings(std::string password) {
  DBClientSettings s;
  s.DriverName = "mysql";
  s.Host = "127.0.0.1";
  s.Port = 3306;
  s.Password = std::move(password);
  return s;
}

using CacheTest = LogCapture;

TEST_F(CacheTest, TwoMissesAtOnceKeepOneConnectionAndCloseTheOther) {
  Server s;
  std::barrier both(2);
  WriterDBCache cache([&](const DBClientSettings&) -> Result<std::shared_ptr<WriterDB>> {
    both.arrive_and_wait();  // both jobs are past the lookup before either inserts
    return std::shared_ptr<WriterDB>(NewPool(s));
  });
  std::shared_ptr<WriterDB> got[2];
  std::thread a([&] { got[0] = *cache.Get(Settings("p")); });
  std::thread b([&] { got[1] = *cache.Get(Settings("p")); });
  a.join();
  b.join();
  EXPECT_EQ(s.opened, 2);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(s.closed, 1);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.Contains(WriterDBCache::KeyOf(Settings("p"))));
}

TEST_F(CacheTest, FailuresAndKindsWithoutConnectionAreNotCached) {
  int calls = 0;
  bool fail = true;
  Server s;
  WriterDBCache cache([&](const DBClientSettings& settings) -> Result<std::shared_ptr<WriterDB>> {
    ++calls;
    if (settings.DriverName == "sqlite3") return std::shared_ptr<WriterDB>();
    if (fail) return Error("connection refused");
    return std::shared_ptr<WriterDB>(NewPool(s));
  });
  auto first = cache.Get(Settings("p"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "connection refused");
  fail = false;
  ASSERT_TRUE(cache.Get(Settings("p")).ok());  // tried again
  ASSERT_TRUE(cache.Get(Settings("p")).ok());  // cached now
  EXPECT_EQ(calls, 2);

  DBClientSettings lite;
  lite.DriverName = "sqlite3";
  auto none = cache.Get(lite);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(CacheTest, CloseAllClosesEveryEntryAndLogsFailures) {
  Server good, bad;
  bad.fail_close = true;
  WriterDBCache cache([&](const DBClientSettings& settings) -> Result<std::shared_ptr<WriterDB>> {
    return std::shared_ptr<WriterDB>(NewPool(settings.Password == "bad" ? bad : good));
  });
  ASSERT_TRUE(cache.Get(Settings("bad")).ok());
  ASSERT_TRUE(cache.Get(Settings("good")).ok());
  ASSERT_TRUE(cache.Get(Settings("good2")).ok());
  EXPECT_EQ(cache.size(), 3u);
  cache.CloseAll();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(good.closed, 2);
  EXPECT_EQ(bad.closed, 1);
  const std::string text = capture_->Text();
  EXPECT_NE(text.find("level=error"), std::string::npos) << text;
  EXPECT_NE(text.find("关闭数控连接错误, boom"), std::string::npos) << text;
  CloseDB(nullptr);  // nothing to close, nothing logged
  EXPECT_EQ(capture_->Text(), text);
}

}  // namespace
}  // namespace vandrel::db
