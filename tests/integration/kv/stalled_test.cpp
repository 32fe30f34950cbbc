// The key-value client when Redis stalls or a cluster is not usable, on private redis-server
// processes (the shared servers are never frozen), and its health check on the shared
// servers. A frozen server (SIGSTOP) still accepts connections in the kernel but answers
// nothing, which is how a hung Redis looks to its clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kv/cluster.h"
#include "kv/redisdb.h"
#include "kv/server.h"
#include "kv/slot.h"
#include "support/free_port.h"
#include "support/servers.h"

namespace vandrel::kv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::PrivateRedis;

// The time-outs of these clients. The margin allows for a loaded machine and stays below the
// limit, so callers failing one after another (at 2, 4, 6 s) cannot pass as "each within".
constexpr std::chrono::milliseconds kLimit = 2s;
constexpr std::chrono::milliseconds kMargin = 1500ms;

ConnectionOptions SmallTimeouts(std::chrono::milliseconds pool_timeout = 0ms) {
  ConnectionOptions options;
  options.dial_timeout = options.read_timeout = options.write_timeout = kLimit;
  options.pool_timeout = pool_timeout;
  return options;
}

struct Outcome {
  Error error;
  std::chrono::milliseconds took{};
};

// Runs `call(i)` for i in [0, n) on n threads started together.
std::vector<Outcome> AtOnce(int n, const std::function<Error(int)>& call) {
  std::vector<Outcome> out(n);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      out[i].error = call(i);
      out[i].took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    });
  }
  for (std::thread& t : threads) t.join();
  return out;
}

Error ErrorOf(const Result<std::string>& r) { return r.ok() ? Error() : r.error(); }

std::string TimeoutText(const PrivateRedis& redis) {
  return "redis " + redis.address() + ": read: i/o timeout";
}

class StalledRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PrivateRedis::MissingReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(StalledRedisTest, EachCallerFailsWithinItsOwnTimeLimit) {
  PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  // The pool size the service uses when PoolSize is left at 0.
  RedisClient client(std::make_shared<Server>(redis.address(), SmallTimeouts(), DefaultPoolSize()));
  ASSERT_TRUE(client.HSet(Context(), "authToken", {{"p1", "token"}}).ok());

  redis.Freeze();
  const std::vector<Outcome> got =
      AtOnce(4, [&](int) { return ErrorOf(client.HGet(Context(), "authToken", "p1")); });
  for (const Outcome& o : got) {
    EXPECT_EQ(o.error.message(), TimeoutText(redis));
    EXPECT_LT(o.took, kLimit + kMargin);
  }
  EXPECT_EQ(client.Health(Context()).message(), TimeoutText(redis));

  redis.Thaw();
  Result<std::string> again = client.HGet(Context(), "authToken", "p1");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, "token");
  EXPECT_FALSE(client.Health(Context()));
}

TEST_F(StalledRedisTest, WaitingForABusyPoolEndsAtThePoolTimeout) {
  PrivateRedis redis;
  ASSERT_TRUE(redis.Start());
  RedisClient client(std::make_shared<Server>(redis.address(), SmallTimeouts(300ms), 1));
  ASSERT_TRUE(client.Health(Context()).ok());

  redis.Freeze();
  // The first caller holds the only connection; the others must not wait out its read.
  const std::vector<Outcome> got = AtOnce(3, [&](int i) {
    if (i > 0) std::this_thread::sleep_for(200ms);
    return ErrorOf(client.Get(Context(), "k"));
  });
  EXPECT_EQ(got[0].error.message(), TimeoutText(redis));
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(got[i].error.message(), "redis: connection pool timeout");
    EXPECT_LT(got[i].took, 200ms + 300ms + kMargin);
  }
  redis.Thaw();
  Result<std::string> after = client.Get(Context(), "k");
  EXPECT_TRUE(after.ok() || IsNil(after.error())) << after.error().message();
}

// The first key (of the form "k<i>") whose slot lies in [first, last].
std::string KeyIn(int first, int last) {
  for (int i = 0;; ++i) {
    std::string key = "k";
    key += std::to_string(i);
    const int slot = KeySlot(key);
    if (slot >= first && slot <= last) return key;
  }
}

// Two private cluster nodes, each the master of half the slots.
TEST_F(StalledRedisTest, ClusterHealthAndAStalledMaster) {
  // A long node time-out: the healthy node keeps calling the cluster "ok" while the other is
  // frozen, so the client alone has to notice.
  // The cluster bus gets a free port of its own (the default, port + 10000, may not exist).
  const auto cluster_args = [](int bus_port) {
    return std::vector<std::string>{"--cluster-enabled",      "yes",
                                    "--cluster-node-timeout", "60000",
                                    "--cluster-port",         std::to_string(bus_port)};
  };
  const int b_bus = testing::FreePort();
  PrivateRedis a(cluster_args(testing::FreePort())), b(cluster_args(b_bus));
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());

  // A cluster node that serves no slot reports "fail"; the check names the state.
  {
    RedisClusterClient lone(
        std::make_shared<Cluster>(std::vector<std::string>{a.address()}, SmallTimeouts(), 2));
    EXPECT_EQ(lone.Health(Context()).message(), "redis " + a.address() + ": cluster_state:fail");
  }

  a.Cli({"CLUSTER", "ADDSLOTSRANGE", "0", "8191"});
  b.Cli({"CLUSTER", "ADDSLOTSRANGE", "8192", "16383"});
  a.Cli({"CLUSTER", "MEET", "127.0.0.1", std::to_string(b.port()), std::to_string(b_bus)});
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until &&
         (a.Cli({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos ||
          b.Cli({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos)) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_LT(Clock::now(), until) << "the two nodes did not form a cluster";

  RedisClusterClient client(std::make_shared<Cluster>(
      std::vector<std::string>{a.address(), b.address()}, SmallTimeouts(), DefaultPoolSize()));
  ASSERT_FALSE(client.Health(Context())) << client.Health(Context()).message();
  const std::string on_a = KeyIn(0, 8191), on_b = KeyIn(8192, 16383);
  ASSERT_TRUE(client.Set(Context(), on_a, "A", 0ms).ok());
  ASSERT_TRUE(client.Set(Context(), on_b, "B", 0ms).ok());

  a.Freeze();
  const std::vector<Outcome> got = AtOnce(4, [&](int i) {
    Result<std::string> r = client.Get(Context(), i % 2 == 0 ? on_a : on_b);
    if (r.ok() && *r != (i % 2 == 0 ? "A" : "B")) return Error("wrong value " + *r);
    return ErrorOf(r);
  });
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].error.message(), i % 2 == 0 ? TimeoutText(a) : "");
    EXPECT_LT(got[i].took, kLimit + kMargin);
  }
  // The failures made the slot table stale. Reading it again asks the healthy node first,
  // so commands for its slots do not wait out the frozen node's time-out.
  const auto start = Clock::now();
  Result<std::string> from_b = client.Get(Context(), on_b);
  EXPECT_LT(Clock::now() - start, kLimit);
  ASSERT_TRUE(from_b.ok()) << from_b.error().message();
  EXPECT_EQ(*from_b, "B");
  EXPECT_EQ(client.Health(Context()).message(), TimeoutText(a));

  a.Thaw();
  Result<std::string> from_a = client.Get(Context(), on_a);
  ASSERT_TRUE(from_a.ok()) << from_a.error().message();
  EXPECT_EQ(*from_a, "A");
  EXPECT_FALSE(client.Health(Context()));
}

TEST(RedisHealthTest, TheSharedServersAreHealthy) {
  const char* single = std::getenv("VANDREL_TEST_REDIS");
  const char* cluster = std::getenv("VANDREL_TEST_REDIS_CLUSTER");
  ASSERT_TRUE(single && cluster) << "run eval \"$(scripts/test-servers env)\" first";
  struct Case {
    std::string type, addrs;
  };
  for (const Case& c : {Case{"", single}, Case{"cluster", cluster}}) {
    SCOPED_TRACE(c.type);
    RedisSettings cfg;
    cfg.type = c.type;
    for (size_t from = 0; from <= c.addrs.size();) {
      const size_t comma = std::min(c.addrs.find(',', from), c.addrs.size());
      cfg.addrs.push_back(c.addrs.substr(from, comma - from));
      from = comma + 1;
    }
    auto made = NewRedisDB(cfg);
    ASSERT_TRUE(made.ok()) << made.error().message();
    const Error health = made->object->Health(Context());
    EXPECT_FALSE(health) << health.message();
  }
}

}  // namespace
}  // namespace vandrel::kv
