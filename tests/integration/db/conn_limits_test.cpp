// Database connections under their time limits: an opener facing a peer that accepts and never
// answers gives up at the connect limit; a write pool whose server freezes mid-use fails the
// write within its limits, drops the connection, and writes again once the server is back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "db/conn.h"
#include "db/connect_limits.h"
#include "db/mysql_conn.h"
#include "db/odbc_conn.h"
#include "db/pg_conn.h"
#include "db/writer_db.h"
#include "integration/db/client_settings.h"
#include "integration/db/db_admin.h"
#include "support/private_db.h"
#include "support/silent_listener.h"

namespace vandrel::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ClientSettingsOf;
using testing::DbAdmin;
using testing::DbTarget;
using testing::PrivateMariadb;
using testing::PrivatePostgres;
using testing::SilentListener;

// Slow machines and loaded CI hosts: a limit is kept when the call ends within it plus this.
constexpr auto kMargin = 3s;

Result<std::unique_ptr<Conn>> Open(const std::string& kind, const DBClientSettings& s,
                                   const ConnectLimits& limits) {
  if (kind == "sqlserver") return OpenSQLServer(s, limits);
  return kind == "mysql" ? OpenMySQL(s, limits) : OpenPostgres(s, limits);
}

TEST(ConnLimitsTest, OpenersGiveUpOnPeersThatNeverAnswer) {
  const ConnectLimits limits{1s, 1s};
  struct Case {
    const char* kind;
    SilentListener::Mode mode;
  } cases[] = {
      {"postgres", SilentListener::Mode::kSilent},
      {"postgres", SilentListener::Mode::kReadForever},
      {"mysql", SilentListener::Mode::kSilent},
      {"mysql", SilentListener::Mode::kReadForever},
      {"sqlserver", SilentListener::Mode::kSilent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) +
                 (c.mode == SilentListener::Mode::kSilent ? " silent" : " reading"));
    SilentListener peer(c.mode);
    DBClientSettings s = ClientSettingsOf({c.kind, "127.0.0.1", peer.port(), "u", "p", "d"});
    // SQL Server's port is not a setting of its own; FreeTDS reads it from the host.
    if (std::string(c.kind) == "sqlserver") s.Host += "," + std::to_string(peer.port());
    const auto start = Clock::now();
    auto conn = Open(c.kind, s, limits);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message().rfind("connect timed out after 1s", 0), 0u)
        << conn.error().message();
    EXPECT_LT(elapsed, limits.connect_timeout + kMargin);
    EXPECT_GE(peer.accepted(), 1);  // the peer was reached: the limit ended the wait
  }
}

// Starts the private server of the kind; an empty target when it cannot run here.
class FrozenServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const bool pg = GetParam() == "postgres";
    const std::string missing =
        pg ? PrivatePostgres::MissingReason() : PrivateMariadb::MissingReason();
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (pg) {
      pg_ = std::make_unique<PrivatePostgres>();
      ASSERT_TRUE(pg_->Init() && pg_->Start());
      target_ = pg_->target();
    } else {
      my_ = std::make_unique<PrivateMariadb>();
      ASSERT_TRUE(my_->Init());
      target_ = my_->target();
    }
    auto admin = DbAdmin::Connect(target_);
    ASSERT_TRUE(admin);
    ASSERT_EQ(admin->Exec("CREATE TABLE frozen (k varchar(32))"), "");
  }

  bool Freeze() { return pg_ ? pg_->Freeze() : my_->Freeze(); }
  bool Thaw() { return pg_ ? pg_->Thaw() : my_->Thaw(); }
  Dialect dialect() const { return pg_ ? Dialect::kPostgres : Dialect::kMySQL; }

  // Rows written with the key.
  int Rows(const std::string& key) {
    auto admin = DbAdmin::Connect(target_);
    return std::stoi(
        admin->Query("SELECT COUNT(*) FROM frozen WHERE k = '" + key + "'").at(0).at(0));
  }

  Statement Insert(const std::string& key) {
    auto st = BuildInsert(dialect(), "frozen", Row{{"k", key}});
    EXPECT_TRUE(st.ok());
    return *st;
  }

  std::unique_ptr<PrivatePostgres> pg_;
  std::unique_ptr<PrivateMariadb> my_;
  DbTarget target_;
};

TEST_P(FrozenServerTest, StatementFailsWithinTheLimitAndThePoolRecovers) {
  const ConnectLimits limits{2s, 1s};
  const DBClientSettings s = ClientSettingsOf(target_);
  const std::string kind = GetParam();

  // One connection on its own: a statement to a frozen server ends at the statement limit
  // and leaves the connection marked broken.
  auto conn = Open(kind, s, limits);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  ASSERT_TRUE(Freeze());
  auto start = Clock::now();
  auto rows = (*conn)->Execute(Insert("alone"));
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(rows.ok());
  EXPECT_NE(rows.error().message().find("statement timed out after 1s"), std::string::npos)
      << rows.error().message();
  EXPECT_LT(elapsed, limits.statement_timeout + kMargin);
  EXPECT_TRUE((*conn)->Broken());
  (void)(*conn)->Close();
  ASSERT_TRUE(Thaw());

  // The pool: the reused connection times out on its first statement and is dropped, and the
  // write fails then, without trying a fresh connection to the stopped host.
  WriterDB pool(
      dialect(), [&] { return Open(kind, s, limits); }, std::unique_ptr<Conn>());
  ASSERT_TRUE(pool.Write(Insert("before")).ok());
  ASSERT_EQ(pool.IdleCount(), 1u);
  ASSERT_TRUE(Freeze());
  start = Clock::now();
  auto frozen = pool.Write(Insert("frozen"));
  elapsed = Clock::now() - start;
  ASSERT_FALSE(frozen.ok());
  EXPECT_NE(frozen.error().message().find("timed out after"), std::string::npos)
      << frozen.error().message();
  EXPECT_LT(elapsed, limits.statement_timeout + kMargin);
  EXPECT_EQ(pool.IdleCount(), 0u);
  ASSERT_TRUE(Thaw());

  // The same pool writes again, and the write that failed left no row: its transaction never
  // committed. (The lone statement above ran outside a transaction: the server may carry it
  // out once it runs again, which is why a timed-out write is never retried.)
  auto after = pool.Write(Insert("after"));
  EXPECT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(Rows("before"), 1);
  EXPECT_EQ(Rows("frozen"), 0);
  EXPECT_EQ(Rows("after"), 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FrozenServerTest, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vandrel::db
