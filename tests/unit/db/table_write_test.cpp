// The table write's failures that come before any server is reached: settings that do not
// decode, a missing table, and kinds without a write connection. Nothing may be cached. And,
// over scripted MySQL connections, the look-up of the table's engine before the row: asked
// once, and its failures fail the job without writing.
#include "db/table_write.h"

#include <gtest/gtest.h>

#include <optional>

#include "db/statement_log.h"
#include "db/writer_cache.h"
#include "support/log_capture.h"

namespace vandrel::db {
namespace {

json::Value Settings(json::Value changes) {
  json::Value s = {{"driverName", "sqlite3"},
                   {"filepath", "/tmp/x.db"},
                   {"host", "127.0.0.1"},
                   {"port", 1},
                   {"tableName", "t"},
                   {"sendType", "insert"},
                   {"tags", json::Value::array({{{"srcField", "v"}, {"destField", "n"}}})}};
  s.update(changes);
  return s;
}

TEST(TableWriteTest, FailsWithoutWritingOrCaching) {
  struct Case {
    json::Value settings;
    std::string error;
  } cases[] = {
      {json::Value(), "转换格式错误: src cannot be nil"},
      {Settings({{"port", "3306"}}),
       "转换格式错误: unable to unmarshal into dst: json: cannot unmarshal string into Go struct "
       "field DBClientSettings.port of type int"},
      {json::Value("text"),
       "转换格式错误: unable to unmarshal into dst: json: cannot unmarshal string into Go value "
       "of type DBClientSettings"},
      {Settings({{"driverName", "mysql"}, {"tableName", ""}}), "表名为空"},
      {Settings({{"driverName", "sqlite3"}}), "未支持的数据库类型:sqlite3"},
      {Settings({{"driverName", "oracle"}}), "未支持的数据库类型:oracle"},
      {Settings({{"driverName", "oci8"}}), "未支持的数据库类型:oci8"},
      {Settings({{"driverName", "MySQL"}}), "未支持的数据库类型:MySQL"},
      {Settings({{"driverName", ""}}), "未支持的数据库类型:"},
  };
  WriterDBCache cache{PoolLimits{}};
  for (const Case& c : cases) {
    auto res = writeRecord(Context(), "p", c.settings, cache);
    ASSERT_FALSE(res.ok()) << c.settings.dump();
    EXPECT_EQ(res.error().message(), c.error);
  }
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.OpenConnections(), 0);
}

// What the scripted MySQL server does: the engine look-up answers `engine` or fails with
// `read_error`; after `opens_left` openings, opening fails; a stale connection is dropped.
struct EngineScript {
  std::optional<Error> read_error;
  Conn::TextRow engine{"NO"};
  int opens_left = 1;
  bool stale = false;
  int reads = 0, writes = 0;
};

class EngineConn : public Conn {
 public:
  explicit EngineConn(EngineScript* s) : s_(s) {}
  Error Ping() override { return {}; }
  Error Begin() override { return {}; }
  Error Commit() override { return {}; }
  Error Rollback() override { return {}; }
  bool Stale() override { return s_->stale; }
  bool Broken() const override { return s_->stale; }
  Error Close() override { return {}; }
  Result<int64_t> Execute(const Statement&) override {
    ++s_->writes;
    return int64_t{1};
  }
  Result<std::optional<TextRow>> QueryRow(const Statement&) override {
    ++s_->reads;
    if (s_->read_error) return *s_->read_error;
    return std::optional<TextRow>(s_->engine);
  }

 private:
  EngineScript* s_;
};

TEST(TableWriteTest, EngineLookUpIsAskedOnceAndItsFailuresFailTheJob) {
  auto statements = std::make_shared<vandrel::testing::CapturedLog>();
  SetStatementLogOutput(statements);
  struct Case {
    const char* name;
    std::optional<Error> read_error;
    bool stale = false;
    std::string want_error;  // empty: both rows written
    bool transient = false;
  } cases[] = {
      {"NoTransactions", std::nullopt, false, ""},
      {"Transient", Error::Transient("Lock wait timeout exceeded"), false,
       "读取表[readings]的存储引擎失败: Lock wait timeout exceeded", true},
      {"Refused", Error("SELECT command denied"), false,
       "读取表[readings]的存储引擎失败: SELECT command denied", false},
      // The pool's only connection went stale and no new one opens: read as for the row.
      {"NoConnection", std::nullopt, true, "初始化消息队列客户端: Can't connect", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineScript script;
    script.read_error = c.read_error;
    script.stale = c.stale;
    WriterDBCache cache(
        PoolLimits{},
        [&script](const DBClientSettings&,
                  const std::shared_ptr<PoolGroup>& group) -> Result<std::shared_ptr<WriterDB>> {
          WriterDB::Opener open = [&script]() -> Result<std::unique_ptr<Conn>> {
            if (script.opens_left-- <= 0) return Error::Transient("Can't connect");
            return std::unique_ptr<Conn>(std::make_unique<EngineConn>(&script));
          };
          auto db = std::make_shared<WriterDB>(Dialect::kMySQL, open, group);
          if (Error err = db->Connect(open)) return err;
          return db;
        });
    const json::Value settings = {
        {"driverName", "mysql"},
        {"host", "h"},
        {"port", 3306},
        {"tableName", "readings"},
        {"sendType", "insert"},
        {"tags", json::Value::array({{{"srcField", 1}, {"destField", "n"}}})}};
    for (int i = 0; i < 2; ++i) {
      auto res = writeRecord(Context(), "", settings, cache);
      if (c.want_error.empty()) {
        EXPECT_TRUE(res.ok()) << res.error().message();
        continue;
      }
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().message(), c.want_error);
      EXPECT_EQ(res.error().transient(), c.transient);
    }
    EXPECT_EQ(script.writes, c.want_error.empty() ? 2 : 0);
    // Known after the first write; a failed look-up is asked again by the next.
    EXPECT_EQ(script.reads, c.stale ? 0 : c.want_error.empty() ? 1 : 2);
    cache.CloseAll();
  }
  SetStatementLogOutput(nullptr);
}

}  // namespace
}  // namespace vandrel::db
