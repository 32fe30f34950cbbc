// The write connection across server outages: a data source that is down at its first use
// is not cached and is opened by a later job; a cached connection survives a restart of its
// server. The server here is a private PostgreSQL instance of this test on a free port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "db/statement_log.h"
#include "db/table_write.h"
#include "db/writer_cache.h"
#include "db_admin.h"
#include "support/process.h"

namespace vandrel::db {
namespace {

namespace fs = std::filesystem;
using testing::DbAdmin;
using testing::DbTarget;
using testing::Process;
using testing::Tag;
using testing::Tags;
using testing::TempDir;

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

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

std::string PostgresBin() {
  std::string best;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = entry.path() / "bin";
    if (fs::exists(bin + "/initdb") && bin > best) best = bin;
  }
  return best;
}

// A PostgreSQL server of this test alone. PostgreSQL refuses to run as root, so its commands
// run as the postgres user, which owns the data directory.
class PrivatePostgres {
 public:
  PrivatePostgres(std::string bin, int port) : bin_(std::move(bin)), port_(port) {
    const passwd* pw = getpwnam("postgres");
    if (pw != nullptr) (void)!chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid);
  }
  ~PrivatePostgres() { As("pg_ctl -D " + Data() + " -m immediate -w stop"); }

  bool Init() {
    return As("initdb -D " + Data() + " -U postgres --no-sync -A trust -E UTF8 --locale=C.UTF-8");
  }
  bool Start() {
    return As("pg_ctl -D " + Data() + " -l " + dir_.path() +
              "/server.log -w -o \"-h 127.0.0.1 -p " + std::to_string(port_) + " -k " +
              dir_.path() + " -c fsync=off\" start");
  }
  bool Stop() { return As("pg_ctl -D " + Data() + " -m fast -w stop"); }

 private:
  std::string Data() const { return dir_.path() + "/data"; }
  bool As(const std::string& command) {
    Process p({"su", "postgres", "-s", "/bin/sh", "-c", bin_ + "/" + command});
    auto status = p.Wait(std::chrono::seconds(60));
    if (status != 0) {
      std::cerr << command << ": " << p.Stdout() << p.Stderr() << "\n";
      return false;
    }
    return true;
  }

  TempDir dir_;
  const std::string bin_;
  const int port_;
};

TEST(RestartTest, UnreachableThenReachableAndRestartedServer) {
  const std::string bin = PostgresBin();
  if (geteuid() != 0 || getpwnam("postgres") == nullptr || bin.empty()) {
    GTEST_SKIP() << "needs root, the postgres user and the PostgreSQL server programs";
  }
  auto statements = std::make_shared<Capture>();
  SetStatementLogOutput(statements);

  DbTarget target{"postgres", "127.0.0.1", FreePort(), "postgres", "unused", "postgres"};
  ASSERT_NE(target.port, 0);
  const json::Value settings = testing::NodeSettings(target, "t", "insert", Tags({Tag(1, "n")}));
  DBClientSettings decoded;
  ASSERT_FALSE(json::DecodeRecord(settings, decoded));
  const std::string key = WriterDBCache::KeyOf(decoded);
  auto write = [&] { return writeRecord(Context(), "", settings); };

  // Down at first use: the job fails, nothing is cached.
  auto down = write();
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message().rfind("初始化消息队列客户端: ", 0), 0u);
  EXPECT_NE(down.error().message().find("Connection refused"), std::string::npos)
      << down.error().message();
  EXPECT_FALSE(DBClients().Contains(key));
  EXPECT_NE(statements->Text().find("failed to initialize database, got error "),
            std::string::npos);

  PrivatePostgres server(bin, target.port);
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
  EXPECT_TRUE(DBClients().Contains(key));

  // A restart ends the cached connection; later writes open a fresh one.
  ASSERT_TRUE(server.Stop());
  ASSERT_TRUE(server.Start());
  auto after_restart = write();
  ASSERT_TRUE(after_restart.ok()) << after_restart.error().message();
  EXPECT_EQ(count(), "2");

  // While the server is down the writes fail; the cached entry stays and serves again later.
  ASSERT_TRUE(server.Stop());
  EXPECT_FALSE(write().ok());
  EXPECT_TRUE(DBClients().Contains(key));
  ASSERT_TRUE(server.Start());
  auto back = write();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(count(), "3");

  CloseDBClients();
  SetStatementLogOutput(nullptr);
}

TEST(RestartTest, UnreachableMySQLIsNotCached) {
  DbTarget target{"mysql", "127.0.0.1", FreePort(), "root", "unused", "x"};
  const json::Value settings = testing::NodeSettings(target, "t", "insert", Tags({Tag(1, "n")}));
  DBClientSettings decoded;
  ASSERT_FALSE(json::DecodeRecord(settings, decoded));
  auto statements = std::make_shared<Capture>();
  SetStatementLogOutput(statements);
  auto res = writeRecord(Context(), "", settings);
  SetStatementLogOutput(nullptr);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message().rfind("初始化消息队列客户端: ", 0), 0u) << res.error().message();
  EXPECT_FALSE(DBClients().Contains(WriterDBCache::KeyOf(decoded)));
}

}  // namespace
}  // namespace vandrel::db
