// The inspection endpoints against the MariaDB and PostgreSQL test servers: catalog order, which
// tables are listed, type and index failures, unreachable servers and servers that never
// answer, the check's body forms, one table among many, the allow-list's judged addresses, and
// that no connection to the inspected database stays open afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "db/catalog.h"
#include "integration/db/client_settings.h"
#include "integration/db/db_admin.h"
#include "integration/db/server_test_base.h"
#include "support/free_port.h"
#include "support/silent_listener.h"
#include "unit/http/harness.h"

namespace vandrel::http::testing {
namespace {

using vandrel::testing::DbAdmin;
using vandrel::testing::DbTarget;
using vandrel::testing::HttpSend;
using vandrel::testing::SilentListener;
using vandrel::testing::TestTarget;
using namespace std::chrono_literals;

// Percent-encodes a query value: ASCII letters, digits, '-', '_' and '.' pass through and other
// bytes become two hex digits, so "p@ss w" turns into "p%40ss%20w".
std::string Escape(const std::string& s) {
  std::string out;
  // The loop variable is unsigned because std::isalnum is undefined for negative values, which a
  // plain char can hold for bytes above 0x7F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// An empty user or password stands for the target's own one, so this helper cannot ask for a blank
// credential. Credentials and table name are escaped; kind, host and db go in raw and must already
// fit a query string, as "localhost" does.
std::string ColumnsTarget(const DbTarget& t, const std::string& db, const std::string& table,
                          const std::string& user = "", const std::string& password = "") {
  return "/vandrel/columns?driverName=" + t.kind + "&host=" + t.host +
         "&port=" + std::to_string(t.port) + "&username=" + Escape(user.empty() ? t.user : user) +
         "&password=" + Escape(password.empty() ? t.password : password) + "&dbName=" + db +
         "&tableName=" + Escape(table);
}

// The caller picks the spelling of the port's key, which lets a test send "port" or "Port" with
// the same value. The port stays a JSON number; a test that needs it as text has to write its body
// by hand.
std::string DebugBody(const DbTarget& t, const std::string& db, const std::string& port_member) {
  json::Value v = {{"driverName", t.kind},
                   {"host", t.host},
                   {"username", t.user},
                   {"password", t.password},
                   {"dbName", db}};
  v[port_member] = t.port;
  return v.dump();
}

// Runs each test once per server kind against two databases of its own: db_ holds tables the
// endpoints can describe, bad_db_ pairs a readable table with one whose type or index the catalog
// reader rejects. The process id in the names keeps test processes running at the same time on one
// host apart.
class InspectTest : public vandrel::testing::DbServerTest {
 protected:
  void SetUp() override {
    DbServerTest::SetUp();
    if (!Ready()) return;
    db_ = "http_inspect_" + std::to_string(getpid());
    bad_db_ = db_ + "_bad";
    for (const auto& name : {db_, bad_db_}) {
      // The drop clears what an earlier process with the same id may have left; without it the
      // CREATE would fail.
      Exec(admin_.get(), Drop(name));
      Exec(admin_.get(), "CREATE DATABASE " + name);
    }
    if (GetParam() == "mysql") {
      // One MySQL session reaches both databases through qualified names, so {0} is filled with
      // db_ and {1} with bad_db_. In bad_db_, "measures" has the column type the reader does not
      // know, and "fine" sits beside it to show that it can still be read.
      for (const char* sql : {
               "CREATE TABLE {0}.orders (id INT UNSIGNED AUTO_INCREMENT PRIMARY KEY, "
               "zeta VARCHAR(20) COMMENT 'z', `a<b` DECIMAL(10,2), created DATETIME, "
               "KEY ix_orders (zeta, `a<b`)) ENGINE=InnoDB",
               "CREATE TABLE {0}.Mixed (k INT) ENGINE=MyISAM",
               "CREATE TABLE {0}.mem (k INT) ENGINE=MEMORY",
               "CREATE VIEW {0}.v_orders AS SELECT id FROM {0}.orders",
               "CREATE TABLE {1}.fine (id INT)",
               "CREATE TABLE {1}.measures (id INT, v DOUBLE UNSIGNED)",
           }) {
        // The statement comes from a loop variable, not a constant expression, so fmt needs
        // fmt::runtime to accept it as a format string.
        Exec(admin_.get(), fmt::format(fmt::runtime(sql), db_, bad_db_));
      }
    } else {
      // A PostgreSQL session is bound to one database, so the statements are grouped by database.
      // Dropping "created" matters: PostgreSQL keeps a dropped column's entry in pg_attribute, and
      // the column list must go from "a<b" straight to "tags". The table in schema "other" and the
      // view must not be found, and the index on lower(name) is what makes "people" fail.
      for (const auto& [db, sqls] : std::vector<std::pair<std::string, std::vector<std::string>>>{
               {db_,
                {"CREATE TABLE orders (id SERIAL PRIMARY KEY, zeta VARCHAR(20) UNIQUE, "
                 "\"a<b\" NUMERIC(10,2), created TIMESTAMP, tags TEXT[])",
                 "CREATE INDEX ix_orders ON orders (zeta DESC, \"a<b\")",
                 "ALTER TABLE orders DROP COLUMN created", "CREATE TABLE \"Mixed\" (k INT)",
                 "CREATE SCHEMA other", "CREATE TABLE other.hidden (k INT)",
                 "CREATE VIEW v_orders AS SELECT id FROM orders"}},
               {bad_db_,
                {"CREATE TABLE fine (id INT)", "CREATE TABLE people (id INT, name TEXT)",
                 "CREATE INDEX ix_lower ON people (lower(name))"}}}) {
        DbTarget t = target_;
        t.db = db;
        // This connection lives for one round of the loop; kept longer, it would be counted by
        // OpenConnections.
        auto admin = DbAdmin::Connect(t);
        for (const auto& sql : sqls) Exec(admin.get(), sql);
      }
    }
  }

  // Without an admin connection there is nothing to drop. The members are destroyed after
  // TearDown, so srv_ is still running while the databases go.
  void TearDown() override {
    if (!admin_) return;
    for (const auto& name : {db_, bad_db_}) Exec(admin_.get(), Drop(name));
  }

  // PostgreSQL refuses to drop a database that has sessions, so FORCE ends them first and a
  // connection left by a failed test does not block the cleanup. MySQL drops the database
  // regardless of sessions using it.
  std::string Drop(const std::string& name) const {
    return GetParam() == "mysql" ? "DROP DATABASE IF EXISTS " + name
                                 : "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)";
  }

  // A failed ASSERT returns from this function only: the test is marked failed, but the caller
  // goes on with its next statement.
  static void Exec(DbAdmin* admin, const std::string& sql) {
    const std::string err = admin->Exec(sql);
    ASSERT_EQ(err, "") << sql;
  }

  // Connections the server has open to the inspected databases, waiting a little for closed
  // ones to go.
  int OpenConnections() {
    // The admin session was opened before these databases existed and uses qualified names, so it
    // does not count itself.
    const std::string sql =
        GetParam() == "mysql"
            ? "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB IN ('" + db_ + "', '" +
                  bad_db_ + "')"
            : "SELECT count(*) FROM pg_stat_activity WHERE datname IN ('" + db_ + "', '" + bad_db_ +
                  "')";
    // Polls up to 40 times with 50 ms between, about two seconds, because a server may list a
    // session briefly after the client has closed it. It stops at the first 0; otherwise the last
    // count is returned and the caller's comparison with 0 fails.
    int n = -1;
    for (int i = 0; i < 40; ++i) {
      n = std::stoi(admin_->Query(sql).at(0).at(0));
      if (n == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return n;
  }

  // Declared before srv_, so the capture is in place when the server starts and is destroyed after
  // it.
  LogCapture log_;
  RunningServer srv_{TestEngine()};
  std::string db_, bad_db_;
};

TEST_P(InspectTest, Columns) {
  const bool mysql = GetParam() == "mysql";
  const std::string not_found = R"({"code":400,"message":"未找到表"})";
  struct Case {
    std::string name, db, table;
    int status;
    std::string body;  // exact, or the beginning of the message when it ends in "*"
  } cases[] = {
      // Catalog order, not alphabetical; "<" written as \u003c.
      {"orders", db_, "orders", 200,
       mysql ? R"(["id","zeta","a\u003cb","created"])" : R"(["id","zeta","a\u003cb","tags"])"},
      {"exact case", db_, "Mixed", 200, R"(["k"])"},
      {"other case", db_, "mixed", 400, not_found},
      {"view", db_, "v_orders", 400, not_found},
      {"memory engine or other schema", db_, mysql ? "mem" : "hidden", 400, not_found},
      // Only the named table is read: a problem in another table does not fail the answer.
      {"beside a table that cannot be read", bad_db_, "fine", 200, R"(["id"])"},
      {"unknown type or expression index", bad_db_, mysql ? "measures" : "people", 400,
       mysql ? R"({"code":400,"message":"查询数据库信息失败:Unknown colType UNSIGNED DOUBLE"})"
             : R"({"code":400,"message":"查询数据库信息失败:Unknown col lower(name) seq 0, )"
               R"(in index ix_lower of table people, columns [id name]"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = HttpSend(srv_.port(), "GET", ColumnsTarget(target_, c.db, c.table));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  // Checked after the whole loop, so it covers the answers that failed as well as those that
  // succeeded.
  EXPECT_EQ(OpenConnections(), 0);
}

TEST_P(InspectTest, UnreachableAndRefused) {
  DbTarget closed = target_;
  closed.port = vandrel::testing::FreePort();
  // Only the beginning of the message is fixed, since the cause after it comes from the driver and
  // differs between servers.
  struct Case {
    std::string name, target, prefix;
  } cases[] = {
      {"nothing listens", ColumnsTarget(closed, db_, "orders"), "ping数据库失败:"},
      {"wrong password", ColumnsTarget(target_, db_, "orders", "", "wrong"), "ping数据库失败:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = HttpSend(srv_.port(), "GET", c.target);
    EXPECT_EQ(res.status, 400);
    const std::string message = json::Value::parse(res.body)["message"];
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with the prefix.
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    // A message longer than the prefix shows that the cause was passed on to the client.
    EXPECT_GT(message.size(), c.prefix.size());
    // The text the client gets must also be in the log at error level; at(0) throws, and so fails
    // the test, when no line is found.
    EXPECT_EQ(log_.Find(message).at(0)["level"], "error");
  }
  // The check: the same failure for a server that does not answer.
  auto res = HttpSend(srv_.port(), "POST", "/vandrel/debug", {}, DebugBody(closed, db_, "port"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(json::Value::parse(res.body)["message"].get<std::string>().rfind("ping数据库失败:", 0),
            0u);
  EXPECT_EQ(OpenConnections(), 0);
}

TEST_P(InspectTest, Debug) {
  // The first two cases differ just in the key's letter case and must both connect. The others
  // must be turned down with their own texts: a port of the wrong JSON type, an empty driver name,
  // and a body that is valid JSON but null, which is answered with 500 and not 400.
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  } cases[] = {
      {"reachable", DebugBody(target_, db_, "port"), 200, R"({"status":"OK"})"},
      {"Port member", DebugBody(target_, db_, "Port"), 200, R"({"status":"OK"})"},
      {"port as text",
       R"({"driverName":")" + GetParam() + R"(","port":")" + std::to_string(target_.port) + R"("})",
       400,
       R"({"code":400,"message":"解析请求参数发生错误 - json: cannot unmarshal string into Go )"
       R"(struct field DBClientSettings.port of type int"})"},
      {"empty driverName", R"({"driverName":"","host":"127.0.0.1"})", 400,
       R"({"code":400,"message":"未选择数据库类型"})"},
      {"null", "null", 500, R"({"code":500,"message":"服务器发生错误"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = HttpSend(srv_.port(), "POST", "/vandrel/debug",
                        {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
  }
  // The pool's info line shows the data-source name with the password masked.
  const std::string masked =
      GetParam() == "mysql"
          ? fmt::format(
                "数据库链接池初始化成功:dirverName=mysql,dataSourceName={}:***@tcp({}:{})/{}"
                "?charset=utf8",
                target_.user, target_.host, target_.port, db_)
          : fmt::format(
                "数据库链接池初始化成功:dirverName=postgres,dataSourceName=host={} port={} "
                "user={} password=*** dbname={} sslmode=disable",
                target_.host, target_.port, target_.user, db_);
  // Two lines, one for each of the two cases answered with 200; a request turned down earlier must
  // not add a third.
  EXPECT_EQ(log_.Find(masked).size(), 2u);
  // No captured line may hold the password in clear. The target's password has to be non-empty and
  // distinct from the user, host and database names, or the search would find it in lines that are
  // masked correctly.
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.dump().find(target_.password), std::string::npos) << line.dump();
  }
  EXPECT_EQ(OpenConnections(), 0);
}

TEST_P(InspectTest, CredentialsWithSeparatorsReachTheServerAsTheyAre) {
  const std::string user = "insp_" + std::to_string(getpid());
  // These characters separate parts of a URL, a MySQL data-source name or a PostgreSQL key=value
  // string, so one missing escape on the way would cut the password and the login would fail. In
  // the SQL below, the doubled quotes stand for the single ones here.
  const std::string password = "p@ss:w/rd; x='1' ?a=b";
  if (GetParam() == "mysql") {
    // Users and roles belong to the server, not to a database, so TearDown's drops do not remove
    // them; the test clears a leftover first and drops its own at the end.
    Exec(admin_.get(), "DROP USER IF EXISTS '" + user + "'@'%'");
    Exec(admin_.get(), "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'p@ss:w/rd; x=''1'' ?a=b'");
    // MySQL's information_schema shows a user only objects he has some privilege on, so without
    // this grant "Mixed" would not be found. PostgreSQL's system catalogs are readable by ordinary
    // roles, so the other branch needs no grant.
    Exec(admin_.get(), "GRANT SELECT ON " + db_ + ".* TO '" + user + "'@'%'");
  } else {
    Exec(admin_.get(), "DROP ROLE IF EXISTS " + user);
    Exec(admin_.get(), "CREATE ROLE " + user + " LOGIN PASSWORD 'p@ss:w/rd; x=''1'' ?a=b'");
  }
  auto res = HttpSend(srv_.port(), "GET", ColumnsTarget(target_, db_, "Mixed", user, password));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(OpenConnections(), 0);
  if (GetParam() == "mysql") {
    Exec(admin_.get(), "DROP USER '" + user + "'@'%'");
  } else {
    Exec(admin_.get(), "DROP ROLE " + user);
  }
}

TEST_P(InspectTest, OneTableAmongManyAnswersAsTheWholeCatalogDoes) {
  DbTarget t = target_;
  t.db = db_;
  auto admin = DbAdmin::Connect(t);
  ASSERT_TRUE(admin);
  // MyISAM tables are listed just as InnoDB ones are, as "Mixed" shows, so these count in the
  // total below.
  const std::string engine = GetParam() == "mysql" ? " ENGINE=MyISAM" : "";
  for (int i = 0; i < 300; ++i) {
    Exec(admin.get(),
         fmt::format("CREATE TABLE many_{0} (id INT, c_{0} VARCHAR(8), note TEXT){1}", i, engine));
  }
  // Closed now, since an open session on db_ would make the final OpenConnections check fail.
  admin.reset();
  // The answer of the whole catalog's walk, table by table.
  auto handle =
      db::OpenCatalogDB(t.kind, vandrel::testing::ClientSettingsOf(t), db::ConnectLimits{});
  ASSERT_TRUE(handle.ok());
  // Ping returns an error value that is false on success.
  ASSERT_FALSE((*handle)->Ping());
  auto all = (*handle)->ReadTables();
  ASSERT_TRUE(all.ok()) << all.error().message();
  (void)(*handle)->Close();
  // 300 created here plus two from SetUp. The view, the MEMORY table and the table in the other
  // schema must stay out, and a table listed twice would raise the count.
  EXPECT_EQ(all->size(), 302u);  // with orders and Mixed
  for (const std::string name : {"many_0", "many_150", "many_299", "orders"}) {
    SCOPED_TRACE(name);
    json::Value expected = json::Value::array();
    for (const auto& table : *all) {
      if (table.Name != name) continue;
      for (const auto& c : table.Columns) expected.push_back(c.Name);
    }
    // Makes sure the walk found the table, so that an empty list cannot be taken as the expected
    // answer.
    ASSERT_FALSE(expected.empty());
    auto res = HttpSend(srv_.port(), "GET", ColumnsTarget(target_, db_, name));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(json::Value::parse(res.body), expected);
  }
  EXPECT_EQ(OpenConnections(), 0);
}

// The inspection routes only, judged by `rules`.
class GuardedRoutes : public IRouter {
 public:
  // The empty first argument leaves the connect limits at their defaults. Building the guard can
  // fail, and value() takes success for granted, so the rules given here must be well formed.
  explicit GuardedRoutes(const TargetRules& rules)
      : router_(DBClient(DBClientBll({}, TargetGuard::New(rules, std::make_shared<SystemResolver>(
                                                                     SystemResolver::Settings{}))
                                             .value()))) {}
  // Both calls go straight to the wrapped router, so the routes under test are the regular ones
  // and only the guard differs.
  std::vector<std::string> Prefixes() const override { return router_.Prefixes(); }
  Error Register(Engine& engine) override { return router_.Register(engine); }

 private:
  Router router_;
};

// With an allow-list the drivers connect to the address the name was judged by: "localhost"
// allowed by name reaches the server through whichever of its addresses the server listens on
// (the test servers listen on 127.0.0.1; the name may resolve to ::1 first); the server's own
// address, which the name entry does not name, is refused without a connection; a range holding
// it lets it through.
TEST_P(InspectTest, AllowListReachesTheJudgedAddress) {
  const std::string port = std::to_string(target_.port);
  DbTarget by_name = target_;
  by_name.host = "localhost";
  struct Case {
    std::vector<std::string> entries;
    DbTarget target;
    int status;
  } cases[] = {
      {{"localhost:" + port}, by_name, 200},   {{"localhost:" + port}, target_, 403},
      {{"127.0.0.0/8:" + port}, target_, 200}, {{"127.0.0.0/8:" + port}, by_name, 200},
      {{"127.0.0.0/8:1"}, target_, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries[0] + " for " + c.target.host);
    // The rules are fixed when the routes are built, so each case gets its own engine. Declared
    // before srv, the routes outlive the server that uses them.
    GuardedRoutes routes({.database_hosts = c.entries});
    EngineSettings settings;
    settings.run_mode = "test";
    RunningServer srv(InitHTTPEngine(settings, routes).value());
    auto res = HttpSend(srv.port(), "GET", ColumnsTarget(c.target, db_, "Mixed"));
    EXPECT_EQ(res.status, c.status) << res.body;
    // The column list proves that the request reached the real table, not just that the guard let
    // it through.
    if (c.status == 200) {
      EXPECT_EQ(res.body, R"(["k"])");
    }
    // The check must give the same verdict as the column list, since both connect to a host the
    // client names.
    res = HttpSend(srv.port(), "POST", "/vandrel/debug", {{"Content-Type", "application/json"}},
                   DebugBody(c.target, db_, "port"));
    EXPECT_EQ(res.status, c.status) << res.body;
  }
  EXPECT_EQ(OpenConnections(), 0);
}

// The kind becomes the last part of the test's name. The tests compare with "mysql" alone, so a
// further value here would run the PostgreSQL branches.
INSTANTIATE_TEST_SUITE_P(Kinds, InspectTest, ::testing::Values("mysql", "postgres"),
                         [](const auto& info) { return info.param; });

// A database host that accepts connections and never answers costs a request at most the
// connect limit: the answer is 400 with the time-out, not a request held for minutes.
TEST(InspectLimitsTest, DatabaseThatNeverAnswersFailsWithinTheLimit) {
  LogCapture log;
  // One second is short enough for the twelve requests below (three kinds, two listener modes, two
  // endpoints) and is the figure the expected message ends in.
  const db::ConnectLimits limits{1s, 1s};
  Router router{DBClient(DBClientBll(limits))};
  EngineSettings settings;
  settings.run_mode = "test";
  auto engine = InitHTTPEngine(settings, router);
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  RunningServer srv(*engine);
  for (const std::string kind : {"mysql", "postgres", "sqlserver"}) {
    for (const auto mode : {SilentListener::Mode::kSilent, SilentListener::Mode::kReadForever}) {
      for (const bool columns : {true, false}) {
        SCOPED_TRACE(kind + (mode == SilentListener::Mode::kSilent ? " silent " : " reading ") +
                     (columns ? "columns" : "debug"));
        SilentListener peer(mode);
        // SQL Server's port is not a setting of its own; FreeTDS reads it from the host.
        const std::string host =
            kind == "sqlserver" ? "127.0.0.1," + std::to_string(peer.port()) : "127.0.0.1";
        const DbTarget t{kind, host, peer.port(), "u", "p", "d"};
        const auto start = std::chrono::steady_clock::now();
        auto res =
            columns ? HttpSend(srv.port(), "GET", ColumnsTarget(t, "d", "t"))
                    : HttpSend(srv.port(), "POST", "/vandrel/debug",
                               {{"Content-Type", "application/json"}}, DebugBody(t, "d", "port"));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(res.status, 400);
        const std::string message = json::Value::parse(res.body)["message"];
        EXPECT_EQ(message.rfind("ping数据库失败:connect timed out after 1s", 0), 0u) << message;
        // Three seconds of slack absorb a busy machine, so a request has to end in under four
        // seconds.
        EXPECT_LT(elapsed, limits.connect_timeout + 3s);
      }
    }
  }
}

}  // namespace
}  // namespace vandrel::http::testing
