// The write pool and the connection cache over scripted connections: reuse, transactions,
// broken connections after a server restart, the statement log, concurrent misses of one
// data source, closing, and the bounds: the caps over all data sources and per data source,
// waiting at a cap, the idle timer and the connection lifetime.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "db/statement_log.h"
#include "db/writer_cache.h"
#include "db/writer_db.h"
#include "log/log.h"
#include "support/log_capture.h"

namespace vandrel::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the scripted server does, shared by its connections.
struct Server {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<bool> hold{false};       // statements wait while set
  std::atomic<int> executing{0};       // statements running now
  std::atomic<bool> restarted{false};  // connections opened before now die at their next use
  std::atomic<int> generation{0};
  std::atomic<bool> frozen{false};  // statements run out of time, as on a stopped host
  std::atomic<int> attempts{0};     // statements sent
  std::atomic<bool> goodbye{true};  // a restart leaves word on the old connections
  std::string fail_execute;         // error text of every statement, when set
  bool lose_on_execute = false;     // the connection drops while the statement runs
  bool fail_close = false;
  std::atomic<int> live{0};  // connections open at the server now
  std::atomic<int> peak{0};  // the most ever open at once
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  void Connected() {
    const int now = ++live;
    for (int was = peak; now > was && !peak.compare_exchange_weak(was, now);) {
    }
  }
  void Call(std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  }
};

class FakeConn : public Conn {
 public:
  explicit FakeConn(Server* s) : s_(s), generation_(s->generation.load()) { s_->Connected(); }
  Error Ping() override { return {}; }
  // As the real clients do, BEGIN goes out with the first statement.
  Error Begin() override {
    s_->Call("BEGIN");
    return {};
  }
  // A connection from before the restart has the server's goodbye waiting, unless the server
  // went without one.
  bool Stale() override {
    if (s_->goodbye && generation_ != s_->generation.load()) broken_ = true;
    return broken_;
  }
  Result<int64_t> Execute(const Statement& st) override {
    if (Error err = Arrive()) return err;
    ++s_->executing;
    while (s_->hold) std::this_thread::sleep_for(1ms);
    --s_->executing;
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
    --s_->live;
    ++s_->closed;
    return s_->fail_close ? Error("boom") : Error();
  }

 private:
  // What the server does with a command: nothing when frozen (the client's limit ends it), a
  // lost connection after a restart.
  Error Arrive() {
    ++s_->attempts;
    if (s_->frozen) {
      broken_ = true;
      return Error(StatementTimedOut(1s));
    }
    if (generation_ != s_->generation.load()) {
      broken_ = true;
      return Error("server closed the connection unexpectedly");
    }
    return {};
  }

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
    capture_ = std::make_shared<vandrel::testing::CapturedLog>();
    SetStatementLogOutput(capture_);
  }
  void TearDown() override { SetStatementLogOutput(nullptr); }
  std::shared_ptr<vandrel::testing::CapturedLog> capture_;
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

TEST_F(PoolTest, StepsRunInOneTransactionRolledBackWhenOneFails) {
  Server s;
  auto db = NewPool(s);
  const Statement second = *BuildInsert(Dialect::kMySQL, "u", {{"b", std::string("y")}});
  auto outcome = db->WriteSteps({WriteStep{Insert()}, WriteStep{second}});
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(s.calls, (std::vector<std::string>{"BEGIN", "INSERT INTO `t` (`a`) VALUES (?)",
                                               "INSERT INTO `u` (`b`) VALUES (?)", "COMMIT"}));
  s.calls.clear();
  s.fail_execute = "Table 'u' doesn't exist";
  WriteFault fault;
  outcome = db->WriteSteps({WriteStep{Insert()}, WriteStep{second}},
                           std::source_location::current(), &fault);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(fault.step, 0);
  EXPECT_EQ(s.calls.back(), "ROLLBACK");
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

  // A restart that left no word: the first statement finds the connection dead. Nothing of
  // its transaction could commit, so the next connection serves.
  s.goodbye = false;
  ++s.generation;
  rows = db->Write(Insert());
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(s.opened, before + 2);
  EXPECT_EQ(s.closed, before + 1);
}

// A peer that stopped answering is not a stale connection: the write fails after the one
// time-out instead of spending another on each idle connection to the same host.
TEST_F(PoolTest, TimedOutWriteIsNotRetriedOnOtherConnections) {
  Server s;
  auto db = NewPool(s);
  // Two connections in the pool: two writes held at the server at once.
  s.hold = true;
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&] { EXPECT_TRUE(db->Write(Insert()).ok()); });
  }
  while (s.executing < 2) std::this_thread::sleep_for(1ms);
  s.hold = false;
  for (auto& w : writers) w.join();
  ASSERT_EQ(db->IdleCount(), 2u);
  const int opened = s.opened;
  const int attempts = s.attempts;
  s.frozen = true;
  auto rows = db->Write(Insert());
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "statement timed out after 1s");
  EXPECT_EQ(s.attempts, attempts + 1);
  EXPECT_EQ(s.opened, opened);
  EXPECT_EQ(db->IdleCount(), 1u);  // the timed-out connection was dropped
}

// A connection lost during the transaction's statement took nothing with it (no COMMIT was
// sent): a reused one is given up for a fresh one, once; the fresh one's failure is the write's.
TEST_F(PoolTest, ConnectionLostDuringTheStatementIsDroppedAndTriedOnceAfresh) {
  Server s;
  s.lose_on_execute = true;
  auto db = NewPool(s);
  auto rows = db->Write(Insert());
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().message(), "connection lost");
  EXPECT_EQ(s.opened, 2);
  EXPECT_EQ(s.closed, 2);
  EXPECT_EQ(db->IdleCount(), 0u);
  s.lose_on_execute = false;
  EXPECT_TRUE(db->Write(Insert()).ok());
  EXPECT_EQ(s.opened, 3);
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
    capture_ = std::make_shared<vandrel::testing::CapturedLog>();
    log::SetOutput(capture_);
    log::SetFormatter("text");
  }
  void TearDown() override { log::SetOutput(nullptr); }
  std::shared_ptr<vandrel::testing::CapturedLog> capture_;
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

// A pool of `s` in `group`, opened as the cache opens one.
Result<std::shared_ptr<WriterDB>> OpenPool(Server& s, const std::shared_ptr<PoolGroup>& group) {
  WriterDB::Opener open = [&s]() -> Result<std::unique_ptr<Conn>> {
    ++s.opened;
    return std::unique_ptr<Conn>(std::make_unique<FakeConn>(&s));
  };
  auto db = std::make_shared<WriterDB>(Dialect::kMySQL, open, group);
  if (Error err = db->Connect(open)) return err;
  return db;
}

// A second job that misses while the first is connecting waits for that pool rather than
// taking a second connection slot of the server.
TEST_F(CacheTest, TwoMissesAtOnceOpenOnePool) {
  Server s;
  std::atomic<int> calls{0};
  std::atomic<bool> hold{true};
  WriterDBCache cache(PoolLimits{},
                      [&](const DBClientSettings&, const std::shared_ptr<PoolGroup>& group) {
                        ++calls;
                        while (hold) std::this_thread::sleep_for(1ms);
                        return OpenPool(s, group);
                      });
  std::shared_ptr<WriterDB> got[2];
  std::thread a([&] { got[0] = *cache.Get(Settings("p")); });
  while (calls == 0) std::this_thread::sleep_for(1ms);
  std::thread b([&] { got[1] = *cache.Get(Settings("p")); });
  std::this_thread::sleep_for(50ms);  // b is past the lookup by now
  hold = false;
  a.join();
  b.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.opened, 1);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.OpenConnections(), 1);
  EXPECT_TRUE(cache.Contains(WriterDBCache::KeyOf(Settings("p"))));
}

// When the first opening fails, the job that waited for it tries for itself.
TEST_F(CacheTest, AWaitingMissTriesAgainWhenTheFirstOpeningFails) {
  Server s;
  std::atomic<int> calls{0};
  std::atomic<bool> hold{true};
  WriterDBCache cache(
      PoolLimits{},
      [&](const DBClientSettings&,
          const std::shared_ptr<PoolGroup>& group) -> Result<std::shared_ptr<WriterDB>> {
        if (++calls == 1) {
          while (hold) std::this_thread::sleep_for(1ms);
          return Error("connection refused");
        }
        return OpenPool(s, group);
      });
  Result<std::shared_ptr<WriterDB>> first = Error("not run"), second = Error("not run");
  std::thread a([&] { first = cache.Get(Settings("p")); });
  while (calls == 0) std::this_thread::sleep_for(1ms);
  std::thread b([&] { second = cache.Get(Settings("p")); });
  std::this_thread::sleep_for(50ms);
  hold = false;
  a.join();
  b.join();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "connection refused");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_NE(*second, nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(CacheTest, FailuresAndKindsWithoutConnectionAreNotCached) {
  int calls = 0;
  bool fail = true;
  Server s;
  WriterDBCache cache(
      PoolLimits{},
      [&](const DBClientSettings& settings,
          const std::shared_ptr<PoolGroup>& group) -> Result<std::shared_ptr<WriterDB>> {
        ++calls;
        if (settings.DriverName == "sqlite3") return std::shared_ptr<WriterDB>();
        if (fail) return Error("connection refused");
        return OpenPool(s, group);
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
  WriterDBCache cache(
      PoolLimits{}, [&](const DBClientSettings& settings, const std::shared_ptr<PoolGroup>& group) {
        return OpenPool(settings.Password == "bad" ? bad : good, group);
      });
  ASSERT_TRUE(cache.Get(Settings("bad")).ok());
  ASSERT_TRUE(cache.Get(Settings("good")).ok());
  ASSERT_TRUE(cache.Get(Settings("good2")).ok());
  EXPECT_EQ(cache.size(), 3u);
  cache.CloseAll();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.OpenConnections(), 0);
  EXPECT_EQ(good.closed, 2);
  EXPECT_EQ(bad.closed, 1);
  const std::string text = capture_->Text();
  EXPECT_NE(text.find("level=error"), std::string::npos) << text;
  EXPECT_NE(text.find("关闭数控连接错误, boom"), std::string::npos) << text;
  CloseDB(nullptr);  // nothing to close, nothing logged
  EXPECT_EQ(capture_->Text(), text);
  // Closed for good: a job that comes too late gets an error, not a connection.
  auto late = cache.Get(Settings("good"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "写连接已关闭");
  EXPECT_EQ(good.opened, 2);
}

// ---- Bounds ----

// A cache over scripted servers, one per data source (told apart by the password).
class BoundsTest : public LogCapture {
 protected:
  void SetUp() override {
    LogCapture::SetUp();
    SetStatementLogOutput(capture_);
  }
  void TearDown() override {
    SetStatementLogOutput(nullptr);
    LogCapture::TearDown();
  }
  std::unique_ptr<WriterDBCache> Cache(PoolLimits limits) {
    return std::make_unique<WriterDBCache>(
        limits, [this](const DBClientSettings& settings, const std::shared_ptr<PoolGroup>& group) {
          return OpenPool(server(settings.Password), group);
        });
  }
  Server& server(const std::string& name) {
    std::lock_guard lock(mu_);
    auto& s = servers_[name];
    if (!s) s = std::make_unique<Server>();
    return *s;
  }
  // Writes one row to the data source `name`; the error text when it fails.
  static std::string Write(WriterDBCache& cache, const std::string& name) {
    auto db = cache.Get(Settings(name));
    if (!db.ok()) return db.error().message();
    auto rows = (*db)->Write(Insert());
    return rows.ok() ? "" : rows.error().message();
  }
  // Waits up to five seconds for `done`.
  static bool Eventually(const std::function<bool()>& done) {
    for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (done()) return true;
    }
    return done();
  }

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Server>> servers_;  // guarded by mu_
};

TEST_F(BoundsTest, FullCacheClosesTheLeastRecentlyUsedIdleConnectionOfAnotherSource) {
  PoolLimits limits;
  limits.max_open = 2;
  auto cache = Cache(limits);
  ASSERT_EQ(Write(*cache, "a"), "");
  ASSERT_EQ(Write(*cache, "b"), "");
  ASSERT_EQ(Write(*cache, "a"), "");  // b is now the least recently used
  ASSERT_EQ(Write(*cache, "c"), "");
  EXPECT_EQ(server("b").closed, 1);
  EXPECT_EQ(server("a").closed, 0);
  EXPECT_EQ(cache->OpenConnections(), 2);
  ASSERT_EQ(Write(*cache, "b"), "");  // b opens again, a (least recent now) gives way
  EXPECT_EQ(server("b").opened, 2);
  EXPECT_EQ(server("a").closed, 1);
  EXPECT_EQ(server("c").closed, 0);
  for (const char* name : {"a", "b", "c"}) EXPECT_LE(server(name).peak, 1) << name;
  // The pool left without a connection goes from the cache; the others stay.
  EXPECT_TRUE(Eventually([&] { return cache->size() == 2; }));
  EXPECT_FALSE(cache->Contains(WriterDBCache::KeyOf(Settings("a"))));
}

// A write at a full cap waits for a connection to be handed back, and fails after the wait
// time saying which cap was full.
TEST_F(BoundsTest, WriteAtAFullCapWaitsThenSucceedsOrFails) {
  struct Case {
    const char* name;
    int max_open, max_per_source;
    const char* second_source;  // the waiting write's data source (the busy one is "busy")
    std::string error;
  } cases[] = {
      {"per source", 8, 1, "busy", "等待写连接超时(300ms): 该数据源的1个写连接都在使用中"},
      {"over all sources", 1, 4, "other",
       "等待写连接超时(300ms): 全部数据源的写连接已达上限1个(MaxOpenConns)，且都在使用中"},
  };
  for (const Case& c : cases) {
    for (bool handed_back : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (handed_back ? ", handed back" : ", kept busy"));
      PoolLimits limits;
      limits.max_open = c.max_open;
      limits.max_per_source = c.max_per_source;
      limits.wait_timeout = 300ms;
      auto cache = Cache(limits);
      // The waiting write's pool, held so that it stays while it has no connection.
      auto db = cache->Get(Settings(c.second_source));
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE((*db)->Write(Insert()).ok());
      Server& busy = server("busy");
      busy.hold = true;
      std::thread holder([&] { EXPECT_EQ(Write(*cache, "busy"), ""); });
      ASSERT_TRUE(Eventually([&] { return busy.executing == 1; }));

      std::thread release;
      if (handed_back) {
        release = std::thread([&] {
          std::this_thread::sleep_for(100ms);
          busy.hold = false;
        });
      }
      const auto start = Clock::now();
      bool no_connection = false;
      auto rows = (*db)->Write(Insert(), std::source_location::current(), &no_connection);
      const auto waited = Clock::now() - start;
      if (handed_back) {
        EXPECT_TRUE(rows.ok()) << rows.error().message();
        EXPECT_GE(waited, 90ms);
        release.join();
      } else {
        ASSERT_FALSE(rows.ok());
        EXPECT_EQ(rows.error().message(), c.error);
        EXPECT_TRUE(no_connection);
        EXPECT_GE(waited, 300ms);
        EXPECT_LT(waited, 5s);
        busy.hold = false;
      }
      holder.join();
      EXPECT_LE(cache->OpenConnections(), c.max_open);
      EXPECT_LE(server("busy").peak, c.max_per_source);
      db->reset();
      cache.reset();  // before the servers its connections talk to
      servers_.clear();
    }
  }
}

TEST_F(BoundsTest, IdleConnectionsCloseAndTheEmptyPoolLeavesTheCache) {
  PoolLimits limits;
  limits.idle_timeout = 100ms;
  auto cache = Cache(limits);
  ASSERT_EQ(Write(*cache, "a"), "");
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_TRUE(Eventually([&] { return cache->size() == 0; }));
  EXPECT_EQ(server("a").closed, 1);
  EXPECT_EQ(server("a").live, 0);
  EXPECT_EQ(cache->OpenConnections(), 0);
  // A pool that a job still holds stays, even without connections.
  auto held = cache->Get(Settings("b"));
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(Eventually([&] { return (*held)->OpenCount() == 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(cache->Contains(WriterDBCache::KeyOf(Settings("b"))));
  EXPECT_TRUE((*held)->Write(Insert()).ok());  // and opens again
  EXPECT_EQ(server("b").opened, 2);
  // The next job of a dropped data source opens a new pool.
  ASSERT_EQ(Write(*cache, "a"), "");
  EXPECT_EQ(server("a").opened, 2);
}

TEST_F(BoundsTest, ConnectionsPastTheirLifetimeAreReplaced) {
  Server s;
  WriterDB::Opener open = [&s]() -> Result<std::unique_ptr<Conn>> {
    ++s.opened;
    return std::unique_ptr<Conn>(std::make_unique<FakeConn>(&s));
  };
  PoolLimits limits;
  limits.max_lifetime = 100ms;
  WriterDB db(Dialect::kMySQL, open, std::make_shared<PoolGroup>(limits));
  ASSERT_TRUE(db.Write(Insert()).ok());
  ASSERT_TRUE(db.Write(Insert()).ok());
  EXPECT_EQ(s.opened, 1);  // young: reused
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(db.Write(Insert()).ok());  // taken old: closed, a fresh one writes
  EXPECT_EQ(s.opened, 2);
  EXPECT_EQ(s.closed, 1);
  // Grown old during its write: closed when handed back instead of kept.
  s.hold = true;
  std::thread slow([&] { EXPECT_TRUE(db.Write(Insert()).ok()); });
  std::this_thread::sleep_for(150ms);
  s.hold = false;
  slow.join();
  EXPECT_EQ(s.closed, 2);
  EXPECT_EQ(db.IdleCount(), 0u);
  EXPECT_EQ(db.OpenCount(), 0);
}

TEST_F(BoundsTest, CloseAllWithTheTimerRunning) {
  PoolLimits limits;
  limits.idle_timeout = 20ms;  // the timer is busy closing and dropping meanwhile
  for (int round = 0; round < 20; ++round) {
    auto cache = Cache(limits);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Write(*cache, std::to_string(i)), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    cache->CloseAll();
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_EQ(cache->OpenConnections(), 0);
    for (int i = 0; i < 5; ++i) {
      Server& s = server(std::to_string(i));
      EXPECT_EQ(s.live, 0);
      EXPECT_EQ(s.opened, s.closed);
    }
    cache.reset();
    servers_.clear();
  }
}

// Many jobs over many data sources on a small cap: every write succeeds, and neither the
// cache nor any server ever sees more connections than the caps allow.
TEST_F(BoundsTest, ConcurrentWritesStayWithinTheCaps) {
  PoolLimits limits;
  limits.max_open = 5;
  limits.max_per_source = 2;
  auto cache = Cache(limits);
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  // Samples until the writes are over and once more then, so it has seen open connections
  // even if it got no turn while they ran (they leave their connections idle and open).
  std::thread watch([&] {
    const auto sample = [&] { most = std::max(most.load(), cache->OpenConnections()); };
    while (!done) {
      sample();
      std::this_thread::yield();
    }
    sample();
  });
  std::atomic<int> failed{0};
  std::vector<std::thread> jobs;
  for (int t = 0; t < 8; ++t) {
    jobs.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string error = Write(*cache, std::to_string((t * 7 + i) % 12));
        if (!error.empty()) {
          ++failed;
          ADD_FAILURE() << error;
        }
      }
    });
  }
  for (auto& job : jobs) job.join();
  done = true;
  watch.join();
  EXPECT_EQ(failed, 0);
  EXPECT_LE(most, 5);
  EXPECT_GT(most, 0);
  int live = 0;
  for (auto& [name, s] : servers_) {
    EXPECT_LE(s->peak, 2) << name;
    live += s->live;
  }
  EXPECT_EQ(live, cache->OpenConnections());
  EXPECT_LE(live, 5);
}

}  // namespace
}  // namespace vandrel::db
