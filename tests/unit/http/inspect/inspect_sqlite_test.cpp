// The inspection endpoints on SQLite files, which need no database server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/process.h"
#include "unit/http/harness.h"

namespace vandrel::http::testing {
namespace {

using vandrel::testing::HttpSend;
using vandrel::testing::TempDir;

void MakeDatabase(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << err;
  sqlite3_free(err);
  sqlite3_close(db);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// While it lives, unblocks (after a grace period, and then every 100 ms) anything stuck in a
// blocking open() of the FIFO for reading, and records that it had to: a regression then fails
// the test instead of hanging it.
class FifoUnblocker {
 public:
  explicit FifoUnblocker(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, std::chrono::seconds(5), [this] { return stop_; })) return;
      while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; })) {
        const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);  // succeeds only for a reader
        if (fd >= 0) {
          fired_ = true;
          close(fd);
        }
      }
    });
  }
  ~FifoUnblocker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

class InspectSQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    good_ = dir_.path() + "/good.db";
    MakeDatabase(good_,
                 "CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, \"a<b\" TEXT, "
                 "  zeta VARCHAR(10) NOT NULL DEFAULT 'x, y', alpha REAL, "
                 "  CONSTRAINT u UNIQUE (zeta, alpha));"
                 "CREATE INDEX ix_orders ON orders (zeta DESC, \"a<b\");"
                 "CREATE TABLE Items (k TEXT, v BLOB, PRIMARY KEY (k));");
    bad_ = dir_.path() + "/bad.db";
    MakeDatabase(bad_,
                 "CREATE TABLE fine (id INTEGER);"
                 "CREATE TABLE people (id INTEGER, name TEXT);"
                 "CREATE INDEX ix_lower ON people (lower(name));");
  }

  std::string Columns(const std::string& file, const std::string& table, int* status,
                      const std::string& port = "0") {
    auto res = HttpSend(srv_.port(), "GET",
                        "/vandrel/columns?driverName=sqlite3&port=" + port + "&filepath=" + file +
                            "&tableName=" + table);
    *status = res.status;
    return res.body;
  }

  LogCapture log_;
  RunningServer srv_{TestEngine()};
  TempDir dir_;
  std::string good_, bad_;
};

TEST_F(InspectSQLiteTest, Columns) {
  struct Case {
    std::string file, table;
    int status;
    std::string body;
  } cases[] = {
      // Declaration order; "<" written as \u003c; table constraints add no column.
      {good_, "orders", 200, R"(["id","a\u003cb","zeta","alpha"])"},
      {good_, "Items", 200, R"(["k","v"])"},
      {good_, "items", 400, R"({"code":400,"message":"未找到表"})"},
      {good_, "sqlite_sequence", 400, R"({"code":400,"message":"未找到表"})"},
      // Only the named table is read: an index on an expression fails that table alone.
      {bad_, "fine", 200, R"(["id"])"},
      {bad_, "people", 400,
       R"({"code":400,"message":"查询数据库信息失败:Unknown col lower(name) seq 0, in index )"
       R"(ix_lower of table people, columns [id name]"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    int status = 0;
    EXPECT_EQ(Columns(c.file, c.table, &status), c.body);
    EXPECT_EQ(status, c.status);
  }
  EXPECT_EQ(log_.Find("未找到表").size(), 2u);
  EXPECT_EQ(log_.Find("查询数据库信息失败:Unknown col").size(), 1u);
  EXPECT_FALSE(log_.Find("未找到表")[0].contains("version"));  // plain log functions
}

TEST_F(InspectSQLiteTest, ColumnsRequestErrors) {
  struct Case {
    std::string target, message;
  } cases[] = {
      {"/vandrel/columns?driverName=sqlite3&tableName=t",
       R"(端口转换失败:strconv.Atoi: parsing "": invalid syntax)"},
      {"/vandrel/columns?driverName=mysql&port=33o6",
       R"(端口转换失败:strconv.Atoi: parsing "33o6": invalid syntax)"},
      {"/vandrel/columns?driverName=mysql&port=99999999999",
       R"(端口转换失败:strconv.Atoi: parsing "99999999999": value out of range)"},
      {"/vandrel/columns?driverName=oracle&port=1521",
       R"(创建数据库连接失败:sql: unknown driver "goracle" (forgotten import?))"},
      {"/vandrel/columns?driverName=MySQL&port=%2B3306",
       R"(创建数据库连接失败:sql: unknown driver "" (forgotten import?))"},
      {"/vandrel/columns?driverName=sqlite3&port=-1&tableName=t", "未找到表"},  // no file: empty
      {"/vandrel/columns?driverName=sqlite3&port=0&filepath=/nonexistent/x.db&tableName=t",
       "ping数据库失败:unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = HttpSend(srv_.port(), "GET", c.target);
    EXPECT_EQ(res.status, 400);
    auto v = json::Value::parse(res.body);
    EXPECT_EQ(v["code"], 400);
    EXPECT_EQ(v["message"], c.message);
  }
  EXPECT_FALSE(Exists("/nonexistent/x.db"));
}

TEST_F(InspectSQLiteTest, Debug) {
  const std::string missing = dir_.path() + "/missing.db";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"driverName":"sqlite3","filepath":")" + good_ + R"("})", 200, R"({"status":"OK"})"},
      {R"({"driverName":"sqlite3"})", 200, R"({"status":"OK"})"},  // a private temporary database
      {R"({"DRIVERNAME":"sqlite3","filepath":")" + good_ + R"(","extra":[1]} trailing)", 200,
       R"({"status":"OK"})"},
      {R"({"driverName":"sqlite3","filepath":")" + missing + R"("})", 400,
       R"({"code":400,"message":"ping数据库失败:unable to open database file"})"},
      {R"({"driverName":"","port":1})", 400, R"({"code":400,"message":"未选择数据库类型"})"},
      {R"({"driverName":"oci8"})", 400,
       R"x({"code":400,"message":"创建数据库连接失败:sql: unknown driver \"oci8\" (forgotten import?)"})x"},
      {R"({"driverName":"sqlite3","port":"3306"})", 400,
       R"({"code":400,"message":"解析请求参数发生错误 - json: cannot unmarshal string into Go struct field DBClientSettings.port of type int"})"},
      {"", 400, R"({"code":400,"message":"解析请求参数发生错误 - EOF"})"},
      {"{\"driverName\":", 400,
       R"({"code":400,"message":"解析请求参数发生错误 - unexpected end of JSON input"})"},
      {"null", 500, R"({"code":500,"message":"服务器发生错误"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = HttpSend(
        srv_.port(), "POST", "/vandrel/debug",
        {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(c.body.size())}},
        c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
  }
  // A check never creates a database file.
  EXPECT_FALSE(Exists(missing));
  // Decoding failures are logged by the answer at warning level; the check's own failures by
  // the check at error level.
  auto decode = log_.Find("json: cannot unmarshal string");
  ASSERT_EQ(decode.size(), 1u);
  EXPECT_EQ(decode[0]["level"], "warning");
  EXPECT_EQ(log_.Find("ping数据库失败:unable to open database file")[0]["level"], "error");
  auto info = log_.Find("数据库链接池初始化成功:dirverName=sqlite3,dataSourceName=" + good_);
  EXPECT_FALSE(info.empty());
}

// Only regular files that begin like a SQLite database are opened. Everything else answers as
// a missing file does, at once: the answer tells nothing about files that are not databases,
// and nothing blocks in open().
TEST_F(InspectSQLiteTest, OnlyDatabaseFilesAreOpened) {
  const std::string fifo = dir_.path() + "/fifo.db";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FifoUnblocker unblocker(fifo);
  const std::string unable =
      R"({"code":400,"message":"ping数据库失败:unable to open database file"})";
  for (const std::string& path :
       {fifo, dir_.path(), std::string("/dev/zero"), dir_.Write("notes.txt", "no database\n"),
        dir_.Write("empty.db", ""), dir_.Write("short.db", "SQLite"),
        dir_.path() + "/missing.db"}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    auto debug =
        HttpSend(srv_.port(), "POST", "/vandrel/debug", {{"Content-Type", "application/json"}},
                 R"({"driverName":"sqlite3","filepath":")" + path + R"("})");
    EXPECT_EQ(debug.status, 400);
    EXPECT_EQ(debug.body, unable);
    int status = 0;
    EXPECT_EQ(Columns(path, "orders", &status), unable);
    EXPECT_EQ(status, 400);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  EXPECT_FALSE(unblocker.fired());
  // A database file still answers.
  int status = 0;
  EXPECT_EQ(Columns(good_, "Items", &status), R"(["k","v"])");
  EXPECT_EQ(status, 200);
}

// Past the check, SQLite's own open() in this process never waits either: a file swapped for
// a FIFO after the check is refused, not waited on.
TEST_F(InspectSQLiteTest, SQLiteNeverWaitsInOpenForAFifo) {
  // The first inspection of a SQLite file sets up how SQLite opens files in this process.
  int status = 0;
  Columns(good_, "Items", &status);
  ASSERT_EQ(status, 200);
  const std::string fifo = dir_.path() + "/swapped.db";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FifoUnblocker unblocker(fifo);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(fifo.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  int read = SQLITE_OK;
  if (rc == SQLITE_OK) {
    read = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  EXPECT_TRUE(rc != SQLITE_OK || read != SQLITE_OK);
  EXPECT_FALSE(unblocker.fired());
}

}  // namespace
}  // namespace vandrel::http::testing
