// The key-value client against the real servers: the single Redis in VANDREL_TEST_REDIS, the
// three-node cluster in VANDREL_TEST_REDIS_CLUSTER, and private redis-server processes this
// test starts for the password cases. Keys are our own (prefixed with this process id); the
// slot moves of the cluster cases are undone before each case ends.
#include "kv/redisdb.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kv/connection.h"
#include "kv/slot.h"
#include "log/log.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/servers.h"

namespace vandrel::kv {
namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << name << " is not set; run eval \"$(scripts/test-servers env)\" first";
    return {};
  }
  return v;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

std::string Prefix() { return "vandrel-kv-test:" + std::to_string(getpid()) + ":"; }

// NewRedisDB's answer, taken apart. The clean-up runs (at the latest) before the client goes.
struct Built {
  std::unique_ptr<Client> client;
  ScopedCleanup cleanup;
  Error error;
};

Built Build(std::string type, std::vector<std::string> addrs, std::string password = {},
            int pool_size = 4) {
  RedisSettings cfg;
  cfg.type = std::move(type);
  cfg.addrs = std::move(addrs);
  cfg.password = std::move(password);
  cfg.pool_size = pool_size;
  auto made = NewRedisDB(cfg);
  if (!made.ok()) return Built{nullptr, ScopedCleanup(), made.error()};
  return Built{std::move(made->object), std::move(made->cleanup), Error()};
}

// A direct connection for setting up and inspecting servers behind the client's back.
std::unique_ptr<Connection> Direct(const std::string& addr) {
  Result<std::unique_ptr<Connection>> c = Connection::Open(addr, {});
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(c).value() : nullptr;
}

Reply MustRun(Connection& conn, const Args& args) {
  Result<Reply> r = ServerErrorAsError(conn.Command(args));
  EXPECT_TRUE(r.ok()) << args[0] << " on " << conn.addr() << ": " << r.error().message();
  return r.ok() ? *r : Reply{};
}

// Collects the log lines written while it lives.
// ---- single server -------------------------------------------------------------------------

TEST(RedisClientTest, OperationsOnASingleServer) {
  Built b = Build("", {Env("VANDREL_TEST_REDIS")});
  ASSERT_FALSE(b.error) << b.error.message();
  Client& c = *b.client;
  const Context ctx;
  const std::string hash = Prefix() + "hash", key = Prefix() + "key";
  EXPECT_TRUE(c.Del(ctx, {hash, key}).ok());

  // Absent values.
  Result<std::string> absent = c.HGet(ctx, hash, "nobody");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "redis: nil");
  EXPECT_TRUE(IsNil(absent.error()));
  Result<std::map<std::string, std::string>> all = c.HGetAll(ctx, hash);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(IsNil(c.Get(ctx, key).error()));

  // Hash writes and reads.
  EXPECT_EQ(*c.HSet(ctx, hash, {{"a", "1"}, {"b", "two words"}}), 2);
  EXPECT_EQ(*c.HSet(ctx, hash, {{"a", "one"}}), 0);  // replaced, not created
  EXPECT_TRUE(*c.HMSet(ctx, hash, {{"c", std::string("bin\0ary", 7)}}));
  EXPECT_TRUE(*c.HSetNX(ctx, hash, "d", "4"));
  EXPECT_FALSE(*c.HSetNX(ctx, hash, "d", "5"));
  EXPECT_EQ(*c.HGet(ctx, hash, "b"), "two words");
  EXPECT_EQ(*c.HGet(ctx, hash, "c"), std::string("bin\0ary", 7));
  Result<std::vector<std::optional<std::string>>> some = c.HMGet(ctx, hash, {"a", "x", "d"});
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, (std::vector<std::optional<std::string>>{"one", std::nullopt, "4"}));
  EXPECT_EQ(c.HGetAll(ctx, hash)->size(), 4u);
  EXPECT_EQ(*c.HDel(ctx, hash, {"a", "x"}), 1);

  // Plain keys with and without expiration.
  EXPECT_EQ(*c.Set(ctx, key, "v", 0ms), "OK");
  EXPECT_EQ(*c.Get(ctx, key), "v");
  EXPECT_FALSE(*c.SetNX(ctx, key, "w", 0ms));
  EXPECT_FALSE(*c.SetNX(ctx, key, "w", 5s));
  EXPECT_EQ(*c.Exists(ctx, {key, hash, Prefix() + "none"}), 2);
  EXPECT_EQ(*c.Del(ctx, {key}), 1);
  EXPECT_TRUE(*c.SetNX(ctx, key, "w", 1500ms));
  Result<Reply> ttl = c.Do(ctx, {"PTTL", key});
  ASSERT_TRUE(ttl.ok());
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 1500);

  // A server error reply is an error carrying the server's text.
  Result<std::string> wrong = c.HGet(ctx, key, "f");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message().rfind("WRONGTYPE", 0), 0u) << wrong.error().message();

  EXPECT_EQ(*c.Del(ctx, {hash, key}), 2);
  b.cleanup.Run();
}

TEST(RedisClientTest, PipelinesSendQueuedCommandsTogether) {
  Built b = Build("single", {Env("VANDREL_TEST_REDIS")});
  ASSERT_FALSE(b.error) << b.error.message();
  const std::string key = Prefix() + "pipe", counter = Prefix() + "counter";

  std::unique_ptr<Pipeliner> p = b.client->Pipeline();
  p->Queue({"SET", key, "1"});
  p->Queue({"HGET", key, "f"});  // wrong type: only this command fails
  p->Queue({"GET", key});
  std::vector<Result<Reply>> r = p->Exec();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0].ok());
  EXPECT_FALSE(r[1].ok());
  ASSERT_TRUE(r[2].ok());
  EXPECT_EQ(r[2]->str, "1");
  EXPECT_EQ(p->Len(), 0u);

  std::unique_ptr<Pipeliner> tx = b.client->TxPipeline();
  tx->Queue({"INCR", counter});
  tx->Queue({"INCRBY", counter, "10"});
  r = tx->Exec();
  ASSERT_EQ(r.size(), 2u);
  ASSERT_TRUE(r[1].ok()) << r[1].error().message();
  EXPECT_EQ(r[1]->integer, 11);

  // A command the server refuses to queue aborts the whole transaction.
  tx->Queue({"INCR", counter});
  tx->Queue({"NOSUCHCOMMAND"});
  r = tx->Exec();
  EXPECT_FALSE(r[0].ok());
  EXPECT_FALSE(r[1].ok());
  EXPECT_EQ(*b.client->Get(Context(), counter), "11");

  EXPECT_TRUE(b.client->Del(Context(), {key, counter}).ok());
  b.cleanup.Run();
}

// A listening socket that only counts the connections that reach it.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~Listener() { close(fd_); }
  const std::string& addr() const { return addr_; }
  int Accepted() {
    int n = 0;
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; ++n) close(c);
    return n;
  }

 private:
  int fd_;
  std::string addr_;
};

TEST(RedisClientTest, OnlyTheFirstAddressIsContacted) {
  Listener second;
  Built b = Build("", {Env("VANDREL_TEST_REDIS"), second.addr()});
  ASSERT_FALSE(b.error) << b.error.message();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(b.client->Exists(Context(), {Prefix() + "x"}).ok());
  EXPECT_EQ(second.Accepted(), 0);
  b.cleanup.Run();
}

TEST(RedisClientTest, TypeSelectsTheClientWithoutRegardToCase) {
  const std::string single = Env("VANDREL_TEST_REDIS");
  const std::vector<std::string> cluster = Split(Env("VANDREL_TEST_REDIS_CLUSTER"));
  struct Case {
    std::string type;
    bool cluster;
  };
  const Case cases[] = {{"cluster", true}, {"Cluster", true},   {"CLUSTER", true}, {"", false},
                        {"single", false}, {"clusters", false}, {"Redis", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Built b = Build(c.type, c.cluster ? cluster : std::vector<std::string>{single});
    ASSERT_FALSE(b.error) << b.error.message();
    EXPECT_EQ(dynamic_cast<RedisClusterClient*>(b.client.get()) != nullptr, c.cluster);
    EXPECT_EQ(dynamic_cast<RedisClient*>(b.client.get()) != nullptr, !c.cluster);
    b.cleanup.Run();
  }
  // The cluster client really speaks cluster: a plain server refuses CLUSTER SLOTS.
  Built wrong = Build("cluster", {single});
  ASSERT_TRUE(wrong.error);
  EXPECT_NE(wrong.error.message().find("cluster support disabled"), std::string::npos)
      << wrong.error.message();
}

TEST(NewRedisDBTest, StartFailuresReturnTheErrorAndCloseQuietly) {
  auto capture = std::make_shared<testing::CapturedLog>();
  log::SetOutput(capture);
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    std::string type;
    std::vector<std::string> addrs;
    std::string want;  // the whole error text
  };
  const Case cases[] = {
      {"", {closed}, "Redis客户端Ping错误: redis " + closed + ": dial: Connection refused"},
      {"cluster", {closed}, "Redis客户端Ping错误: redis " + closed + ": dial: Connection refused"},
      {"", {}, "Redis客户端配置错误: Addrs为空，至少需要一个Redis地址"},
      {"cluster", {}, "Redis客户端Ping错误: redis: cluster has no nodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.addrs.size()));
    Built b = Build(c.type, c.addrs);
    EXPECT_EQ(b.client, nullptr);
    EXPECT_EQ(b.error.message(), c.want);
  }
  // The client that never connected was closed before the error came back, without complaint.
  EXPECT_EQ(capture->Text(), "");

  // The clean-up closes the client for good and runs once: a second Run closes nothing twice.
  Built b = Build("", {Env("VANDREL_TEST_REDIS")});
  ASSERT_FALSE(b.error);
  b.cleanup.Run();
  b.cleanup.Run();
  EXPECT_EQ(b.client->Get(Context(), Prefix() + "k").error().message(), "redis: client is closed");
  EXPECT_EQ(capture->Text(), "");
  log::SetOutput(nullptr);
}

TEST(NewRedisDBTest, PasswordIsSentWhenConnecting) {
  if (auto why = testing::PrivateRedis::MissingReason(); !why.empty()) GTEST_SKIP() << why;
  testing::PrivateRedis server({"--requirepass", "s3cret pass"});
  ASSERT_TRUE(server.Start());
  Built good = Build("", {server.address()}, "s3cret pass");
  ASSERT_FALSE(good.error) << good.error.message();
  EXPECT_EQ(*good.client->Set(Context(), "k", "v", 0ms), "OK");
  good.cleanup.Run();

  Built wrong = Build("", {server.address()}, "guess");
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ(wrong.error.message().rfind("Redis客户端Ping错误: WRONGPASS", 0), 0u)
      << wrong.error.message();
  EXPECT_EQ(wrong.error.message().find("guess"), std::string::npos);  // never echoed

  Built none = Build("", {server.address()});
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error.message().rfind("Redis客户端Ping错误: NOAUTH", 0), 0u)
      << none.error.message();
}

// Threads outnumber the pooled connections: they wait for one and every command lands once.
void HammerWithThreads(Client& c, const std::string& counter) {
  EXPECT_TRUE(c.Del(Context(), {counter}).ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string key = counter + ":" + std::to_string(t);
        if (!c.Do(Context(), {"INCR", counter}).ok()) ++failures;
        if (!c.Set(Context(), key, std::to_string(i), 0ms).ok()) ++failures;
        Result<std::string> got = c.Get(Context(), key);
        if (!got.ok() || *got != std::to_string(i)) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*c.Get(Context(), counter), "800");
  std::vector<std::string> keys{counter};
  for (int t = 0; t < 8; ++t) keys.push_back(counter + ":" + std::to_string(t));
  for (const std::string& key : keys) EXPECT_TRUE(c.Del(Context(), {key}).ok());
}

TEST(RedisClientTest, ThreadsShareTheConnectionPool) {
  RedisSettings cfg;
  cfg.addrs = {Env("VANDREL_TEST_REDIS")};
  cfg.pool_size = 2;
  auto made = NewRedisDB(cfg);
  ASSERT_TRUE(made.ok()) << made.error().message();
  HammerWithThreads(*made->object, Prefix() + "counter");
}

// ---- cluster -------------------------------------------------------------------------------

// The test cluster seen from outside: node ids and addresses, slot owners.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seeds_ = Split(Env("VANDREL_TEST_REDIS_CLUSTER"));
    ASSERT_EQ(seeds_.size(), 3u);
    for (const std::string& addr : seeds_) {
      std::unique_ptr<Connection> c = Direct(addr);
      ASSERT_NE(c, nullptr);
      ids_[addr] = MustRun(*c, {"CLUSTER", "MYID"}).str;
      nodes_[addr] = std::move(c);
    }
    // One connection per node: following a redirection must never wait for a connection
    // the same command still holds.
    Built b = Build("cluster", seeds_, "", 1);
    ASSERT_FALSE(b.error) << b.error.message();
    client_ = std::move(b.client);
    cleanup_ = std::move(b.cleanup);
  }
  void TearDown() override {
    if (restore_slot_ >= 0) Restore(restore_slot_, restore_owner_);
    cleanup_.Run();
  }

  // Puts `slot` back on `owner` and empties it of our keys, whatever state a case left it in.
  void RestoreAtEnd(int slot, const std::string& owner) {
    restore_slot_ = slot;
    restore_owner_ = owner;
  }
  void Restore(int slot, const std::string& owner) {
    for (const std::string& addr : seeds_) {
      Reply keys =
          MustRun(*nodes_[addr], {"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), "1000"});
      for (const Reply& key : keys.elements) {
        if (key.str.find(Prefix()) == std::string::npos) continue;
        nodes_[addr]->Pipeline({{"ASKING"}, {"DEL", key.str}});
      }
    }
    for (const std::string& addr : seeds_) {
      MustRun(*nodes_[addr], {"CLUSTER", "SETSLOT", std::to_string(slot), "STABLE"});
    }
    const std::string now = Owner(slot);
    if (now != owner) {
      // The slot is empty now; moving it the regular way lets the owner claim a new epoch.
      MustRun(*nodes_[owner], {"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", ids_[now]});
      MustRun(*nodes_[now], {"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", ids_[owner]});
      AssignSlot(slot, owner);
    }
    EXPECT_EQ(Owner(slot), owner);
  }

  // The address of the master that owns `slot`, asked of the first node.
  std::string Owner(int slot) {
    Reply slots = MustRun(*nodes_[seeds_[0]], {"CLUSTER", "SLOTS"});
    for (const Reply& range : slots.elements) {
      if (range.elements[0].integer <= slot && slot <= range.elements[1].integer) {
        return range.elements[2].elements[0].str + ":" +
               std::to_string(range.elements[2].elements[1].integer);
      }
    }
    return {};
  }

  // A hash tag of our own whose slot holds no key of anybody else.
  std::string EmptyTag() {
    for (int i = 0;; ++i) {
      const std::string tag = std::string("{").append(Prefix()) + std::to_string(i) + "}";
      const int slot = KeySlot(tag);
      Reply n = MustRun(*nodes_[Owner(slot)], {"CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)});
      if (n.integer == 0) return tag;
    }
  }

  // Tells every node that `slot` belongs to `to` (the target first, as resharding does).
  void AssignSlot(int slot, const std::string& to) {
    MustRun(*nodes_[to], {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", ids_[to]});
    for (const std::string& addr : seeds_) {
      if (addr != to) {
        MustRun(*nodes_[addr], {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", ids_[to]});
      }
    }
  }

  std::string Other(const std::string& addr) { return addr == seeds_[0] ? seeds_[1] : seeds_[0]; }

  std::vector<std::string> seeds_;
  std::map<std::string, std::string> ids_;
  std::map<std::string, std::unique_ptr<Connection>> nodes_;
  std::unique_ptr<Client> client_;
  ScopedCleanup cleanup_;
  int restore_slot_ = -1;
  std::string restore_owner_;
};

TEST_F(ClusterTest, CommandsGoToTheMasterOfTheKeySlot) {
  const Context ctx;
  std::map<std::string, int> per_node;
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) {
    const std::string key = Prefix() + "spread:" + std::to_string(i);
    keys.push_back(key);
    ASSERT_TRUE(client_->Set(ctx, key, std::to_string(i), 0ms).ok());
    // The value sits on the owner itself: asked directly, the owner answers without MOVED.
    const std::string owner = Owner(KeySlot(key));
    Reply direct = MustRun(*nodes_[owner], {"GET", key});
    EXPECT_EQ(direct.str, std::to_string(i));
    ++per_node[owner];
  }
  EXPECT_EQ(per_node.size(), 3u);  // thirty keys reach every master

  // Keys sharing a hash tag share a slot, so multi-key commands and transactions work.
  const std::string tag = std::string("{").append(Prefix()) + "tagged}";
  EXPECT_EQ(KeySlot(tag + "a"), KeySlot(tag + "b"));
  std::unique_ptr<Pipeliner> tx = client_->TxPipeline();
  tx->Queue({"SET", tag + "a", "1"});
  tx->Queue({"SET", tag + "b", "2"});
  tx->Queue({"SET", keys[0], "first"});  // another slot: its own transaction
  for (const Result<Reply>& r : tx->Exec()) EXPECT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*client_->Exists(ctx, {tag + "a", tag + "b"}), 2);

  std::unique_ptr<Pipeliner> p = client_->Pipeline();
  for (const std::string& key : keys) p->Queue({"GET", key});
  std::vector<Result<Reply>> got = p->Exec();
  ASSERT_EQ(got.size(), keys.size());
  EXPECT_EQ(got[0]->str, "first");
  EXPECT_EQ(got[29]->str, "29");

  EXPECT_EQ(*client_->Del(ctx, {tag + "a", tag + "b"}), 2);
  for (const std::string& key : keys) EXPECT_TRUE(client_->Del(ctx, {key}).ok());
}

TEST_F(ClusterTest, ThreadsShareTheConnectionPools) {
  HammerWithThreads(*client_, Prefix() + "counter");
}

TEST_F(ClusterTest, FollowsMovedAfterResharding) {
  const Context ctx;
  const std::string tag = EmptyTag();
  const int slot = KeySlot(tag);
  const std::string source = Owner(slot), target = Other(source);
  const std::string key = tag + "moved", hash = tag + "hash";
  RestoreAtEnd(slot, source);
  ASSERT_TRUE(client_->Set(ctx, key, "before", 0ms).ok());  // the client now knows the table
  ASSERT_TRUE(client_->HSet(ctx, hash, {{"f", "v"}}).ok());

  // Reshard the slot to another master behind the client's back, keys included.
  const auto [target_host, target_port] = *SplitAddress(target);
  MustRun(*nodes_[target], {"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", ids_[source]});
  MustRun(*nodes_[source], {"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", ids_[target]});
  MustRun(*nodes_[source], {"MIGRATE", target_host, std::to_string(target_port), "", "0", "5000",
                            "KEYS", key, hash});
  AssignSlot(slot, target);

  // The old owner answers MOVED; the client follows it, and keeps going to the new owner.
  Result<std::string> got = client_->Get(ctx, key);
  EXPECT_TRUE(got.ok() && *got == "before") << (got.ok() ? *got : got.error().message());
  EXPECT_EQ(*client_->HGet(ctx, hash, "f"), "v");
  EXPECT_EQ(*client_->Set(ctx, key, "after", 0ms), "OK");
  EXPECT_EQ(MustRun(*nodes_[target], {"GET", key}).str, "after");

  // Move the slot back, emptied; the client follows the move back too.
  Restore(slot, source);
  EXPECT_TRUE(*client_->SetNX(ctx, key, "back", 0ms));
  EXPECT_EQ(MustRun(*nodes_[source], {"GET", key}).str, "back");
}

TEST_F(ClusterTest, FollowsAskDuringAMigration) {
  const Context ctx;
  const std::string tag = EmptyTag();
  const int slot = KeySlot(tag);
  const std::string source = Owner(slot), target = Other(source);
  const std::string moved = tag + "already-moved", stays = tag + "not-yet", fresh = tag + "new";
  RestoreAtEnd(slot, source);
  ASSERT_TRUE(client_->Set(ctx, moved, "m", 0ms).ok());
  ASSERT_TRUE(client_->Set(ctx, stays, "s", 0ms).ok());

  // Half-way through a migration: one key is on the target, the other still on the source.
  const auto [target_host, target_port] = *SplitAddress(target);
  MustRun(*nodes_[target], {"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", ids_[source]});
  MustRun(*nodes_[source], {"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", ids_[target]});
  MustRun(*nodes_[source],
          {"MIGRATE", target_host, std::to_string(target_port), "", "0", "5000", "KEYS", moved});

  EXPECT_EQ(*client_->Get(ctx, moved), "m");             // ASK, then ASKING + GET on the target
  EXPECT_EQ(*client_->Get(ctx, stays), "s");             // still served by the source
  EXPECT_EQ(*client_->Set(ctx, fresh, "n", 0ms), "OK");  // a new key is created on the target
  std::vector<Result<Reply>> on_target = nodes_[target]->Pipeline({{"ASKING"}, {"EXISTS", fresh}});
  ASSERT_TRUE(on_target[1].ok());
  EXPECT_EQ(on_target[1]->integer, 1);

  // A pipeline goes to the source; the commands it answers with ASK are re-sent one by one.
  std::unique_ptr<Pipeliner> p = client_->Pipeline();
  p->Queue({"DEL", moved});
  p->Queue({"DEL", stays});
  p->Queue({"DEL", fresh});
  for (const Result<Reply>& r : p->Exec()) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->integer, 1);
  }
}

}  // namespace
}  // namespace vandrel::kv
