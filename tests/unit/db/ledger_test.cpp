// The job ledger without a server: its statements in every dialect, the book of data sources,
// and the write and purge paths over scripted SQL Server connections (no SQL Server can run
// here): table creation and its fallback, entries found or refused, rows refused, purges in
// batches and their failures.
#include "db/ledger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "db/statement_log.h"
#include "db/table_write.h"
#include "log/log.h"
#include "support/log_capture.h"

namespace vandrel::db {
namespace {

using testing::CapturedLog;

// ---- Statements ----

struct StatementCase {
  const char* name;
  Dialect dialect;
  std::string table;
  std::vector<std::string> sql;  // the statements, in order
  std::vector<Param> params;     // of the last one
};

const JobMark kJob{9007199254740993, 2251799813685251, "Activity_写入", "plant-1"};  // 2^53 + 1

std::vector<StatementCase> CreateCases() {
  return {
      {"MySQL",
       Dialect::kMySQL,
       "job_ledger",
       {"CREATE TABLE IF NOT EXISTS `job_ledger` (`job_key` BIGINT NOT NULL,`written_at` "
        "DATETIME(6) NOT NULL,`process_instance_key` BIGINT NOT NULL,`element_id` VARCHAR(255) "
        "NOT NULL,`tenant_id` VARCHAR(255) NULL,PRIMARY KEY (`job_key`),KEY `written_at` (`written_at`)) ENGINE=InnoDB "
        "DEFAULT CHARSET=utf8mb4"},
       {}},
      {"PostgresQualified",
       Dialect::kPostgres,
       "audit.job\"ledger",
       {"SET LOCAL client_min_messages TO WARNING",
        "CREATE TABLE IF NOT EXISTS \"audit\".\"job\"\"ledger\" (\"job_key\" BIGINT NOT NULL "
        "PRIMARY KEY,\"written_at\" TIMESTAMP(6) NOT NULL,\"process_instance_key\" BIGINT NOT "
        "NULL,\"element_id\" VARCHAR(255) NOT NULL,\"tenant_id\" VARCHAR(255) NULL)",
        "CREATE INDEX IF NOT EXISTS \"job\"\"ledger_written_at\" ON \"audit\".\"job\"\"ledger\" "
        "(\"written_at\")"},
       {}},
      {"SQLServerQualified",
       Dialect::kSQLServer,
       "audit.job]ledger",
       {"IF OBJECT_ID(@p1,N'U') IS NULL BEGIN CREATE TABLE \"audit\".\"job]ledger\" (\"job_key\" "
        "BIGINT NOT NULL PRIMARY KEY,\"written_at\" DATETIME2(6) NOT NULL,\"process_instance_key\" "
        "BIGINT NOT NULL,\"element_id\" NVARCHAR(255) NOT NULL,\"tenant_id\" NVARCHAR(255) "
        "NULL);CREATE INDEX "
        "\"job]ledger_written_at\" ON \"audit\".\"job]ledger\" (\"written_at\");END"},
       {std::string("[audit].[job]]ledger]")}},
  };
}

std::vector<StatementCase> EntryCases() {
  const std::vector<Param> params = {kJob.key, kJob.process_instance_key, kJob.element_id,
                                     kJob.tenant_id};
  return {
      {"MySQL",
       Dialect::kMySQL,
       "l",
       {"INSERT INTO `l` (`job_key`,`written_at`,`process_instance_key`,`element_id`,`tenant_id`) "
        "VALUES (?,UTC_TIMESTAMP(6),?,?,?) ON DUPLICATE KEY UPDATE `job_key`=`job_key`"},
       params},
      {"Postgres",
       Dialect::kPostgres,
       "s.l",
       {"INSERT INTO \"s\".\"l\" (\"job_key\",\"written_at\",\"process_instance_key\","
        "\"element_id\",\"tenant_id\") VALUES ($1,(now() AT TIME ZONE 'UTC'),$2,$3,$4) ON CONFLICT "
        "(\"job_key\") DO NOTHING"},
       params},
      {"SQLServer",
       Dialect::kSQLServer,
       "l",
       {"MERGE INTO \"l\" WITH (UPDLOCK, HOLDLOCK) AS \"target\" USING (VALUES "
        "(@p1,@p2,@p3,@p4)) AS \"source\" (\"job_key\",\"process_instance_key\",\"element_id\","
        "\"tenant_id\") ON \"target\".\"job_key\"=\"source\".\"job_key\" WHEN NOT MATCHED THEN "
        "INSERT (\"job_key\",\"written_at\",\"process_instance_key\",\"element_id\",\"tenant_id\") "
        "VALUES (\"source\".\"job_key\",SYSUTCDATETIME(),\"source\".\"process_instance_key\","
        "\"source\".\"element_id\",\"source\".\"tenant_id\");"},
       params},
  };
}

std::vector<StatementCase> PurgeCases() {
  return {
      {"MySQL",
       Dialect::kMySQL,
       "l",
       {"DELETE FROM `l` WHERE `written_at`<UTC_TIMESTAMP(6)-INTERVAL ? HOUR LIMIT 500"},
       {int64_t{72}}},
      {"Postgres",
       Dialect::kPostgres,
       "s.l",
       {"DELETE FROM \"s\".\"l\" WHERE \"job_key\" IN (SELECT \"job_key\" FROM \"s\".\"l\" WHERE "
        "\"written_at\"<(now() AT TIME ZONE 'UTC')-$1*INTERVAL '1 hour' LIMIT 500)"},
       {int64_t{72}}},
      {"SQLServer",
       Dialect::kSQLServer,
       "l",
       {"DELETE TOP (500) FROM \"l\" WHERE \"written_at\"<DATEADD(HOUR,-CAST(@p1 AS "
        "INT),SYSUTCDATETIME())"},
       {int64_t{72}}},
  };
}

std::vector<StatementCase> ReadCases() {
  const std::vector<Param> params = {kJob.key};
  return {
      {"MySQL",
       Dialect::kMySQL,
       "audit.job`ledger",
       {"SELECT `process_instance_key`,`element_id`,`tenant_id` FROM `audit`.`job``ledger` WHERE "
        "`job_key`=?"},
       params},
      {"Postgres",
       Dialect::kPostgres,
       "s.l",
       {"SELECT \"process_instance_key\",\"element_id\",\"tenant_id\" FROM \"s\".\"l\" WHERE "
        "\"job_key\"=$1"},
       params},
      {"SQLServer",
       Dialect::kSQLServer,
       "audit.job]ledger",
       {"SELECT \"process_instance_key\",\"element_id\",\"tenant_id\" FROM \"audit\".\"job]ledger\" "
        "WHERE \"job_key\"=@p1"},
       params},
  };
}

TEST(LedgerStatementTest, CreateEntryReadAndPurgeInEveryDialect) {
  for (const auto& c : CreateCases()) {
    SCOPED_TRACE(std::string("create ") + c.name);
    auto got = BuildLedgerCreate(c.dialect, c.table);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_EQ(got->size(), c.sql.size());
    for (size_t i = 0; i < c.sql.size(); ++i) EXPECT_EQ((*got)[i].sql, c.sql[i]);
    EXPECT_EQ(got->back().params, c.params);
  }
  for (const auto& c : EntryCases()) {
    SCOPED_TRACE(std::string("entry ") + c.name);
    auto got = BuildLedgerEntry(c.dialect, c.table, kJob);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->sql, c.sql[0]);
    EXPECT_EQ(got->params, c.params);  // the key beyond 2^53 stays a whole number
  }
  for (const auto& c : ReadCases()) {
    SCOPED_TRACE(std::string("read ") + c.name);
    auto got = BuildLedgerRead(c.dialect, c.table, kJob.key);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->sql, c.sql[0]);
    EXPECT_EQ(got->params, c.params);  // the key beyond 2^53 stays a whole number
  }
  for (const auto& c : PurgeCases()) {
    SCOPED_TRACE(std::string("purge ") + c.name);
    auto got = BuildLedgerPurge(c.dialect, c.table, 72, 500);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->sql, c.sql[0]);
    EXPECT_EQ(got->params, c.params);
  }
}

TEST(LedgerStatementTest, ExplainedEntryAndBadNames) {
  auto entry = BuildLedgerEntry(Dialect::kPostgres, "l", kJob);
  ASSERT_TRUE(entry.ok());
  EXPECT_NE(entry->explained.find("VALUES (9007199254740993,(now() AT TIME ZONE 'UTC'),"
                                  "2251799813685251,'Activity_写入','plant-1')"),
            std::string::npos)
      << entry->explained;

  // An element id longer than its column is cut before the character that would not fit.
  JobMark long_id = kJob;
  long_id.element_id = std::string(254, 'a') + "写";  // 257 bytes
  entry = BuildLedgerEntry(Dialect::kMySQL, "l", long_id);
  ASSERT_TRUE(entry.ok());
  EXPECT_EQ(entry->params[2], Param(std::string(254, 'a')));

  for (const std::string& bad : {std::string(), std::string("l\0x", 3)}) {
    EXPECT_FALSE(BuildLedgerCreate(Dialect::kMySQL, bad).ok());
    EXPECT_FALSE(BuildLedgerEntry(Dialect::kPostgres, bad, kJob).ok());
    EXPECT_FALSE(BuildLedgerPurge(Dialect::kSQLServer, bad, 1, 1).ok());
    EXPECT_FALSE(BuildLedgerRead(Dialect::kMySQL, bad, 1).ok());
  }
  EXPECT_FALSE(BuildLedgerPurge(Dialect::kMySQL, "l", 1, 0).ok());
}

// ---- The book ----

TEST(LedgerBookTest, KeepsTheMostRecentlyUsedSourcesWithinItsCap) {
  LedgerBook book(2);
  DBClientSettings where;
  where.Tags.push_back({});
  EXPECT_EQ(book.Use("a", where), LedgerTable::kUnknown);
  book.Set("a", LedgerTable::kReady);
  EXPECT_EQ(book.Use("b", where), LedgerTable::kUnknown);
  book.Set("b", LedgerTable::kReady);
  EXPECT_EQ(book.Use("a", where), LedgerTable::kReady);  // a is now the most recent
  EXPECT_EQ(book.Use("c", where), LedgerTable::kUnknown);  // b goes
  EXPECT_EQ(book.size(), 2u);
  book.Set("c", LedgerTable::kWithoutTenant);  // there all the same: purged too
  EXPECT_EQ(book.Use("c", where), LedgerTable::kWithoutTenant);
  auto ready = book.ReadySources();
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_EQ(ready[0].key, "c");
  EXPECT_EQ(ready[1].key, "a");
  EXPECT_TRUE(ready[0].where.Tags.empty());  // mappings are not kept
  EXPECT_EQ(book.Use("b", where), LedgerTable::kUnknown);  // forgotten: looked for again
  book.Set("b", LedgerTable::kUnknown);
  EXPECT_EQ(book.ReadySources().size(), 1u);  // a went, b is not ready
}

// ---- Writes and purges over scripted SQL Server connections ----

// What the scripted server answers: a statement that starts with a prefix of `fail` fails
// with its text; one that starts with a prefix of `none` affects no row; purges affect the
// next number of `purged` (0 when none is left); a read answers `entry`.
struct Script {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> fail;
  std::vector<std::string> none;
  std::vector<int64_t> purged;
  std::optional<Conn::TextRow> entry;
  std::vector<std::string> calls;

  size_t Count(const std::string& prefix) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix);
    return n;
  }
};

class ScriptedConn : public Conn {
 public:
  explicit ScriptedConn(Script* s) : s_(s) {}
  Error Ping() override { return {}; }
  Error Begin() override { return Call("BEGIN"); }
  Error Commit() override { return Call("COMMIT"); }
  Error Rollback() override { return Call("ROLLBACK"); }
  bool Broken() const override { return false; }
  Error Close() override { return {}; }
  Result<int64_t> Execute(const Statement& st) override {
    if (Error err = Call(st.sql)) return err;
    std::lock_guard lock(s_->mu);
    for (const auto& prefix : s_->none) {
      if (st.sql.starts_with(prefix)) return int64_t{0};
    }
    if (st.sql.starts_with("DELETE TOP")) {
      if (s_->purged.empty()) return int64_t{0};
      const int64_t n = s_->purged.front();
      s_->purged.erase(s_->purged.begin());
      return n;
    }
    return int64_t{1};
  }
  Result<std::optional<TextRow>> QueryRow(const Statement& st) override {
    if (Error err = Call(st.sql)) return err;
    std::lock_guard lock(s_->mu);
    return s_->entry;
  }

 private:
  Error Call(const std::string& sql) {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back(sql);
    for (const auto& [prefix, text] : s_->fail) {
      if (sql.starts_with(prefix)) return Error(text);
    }
    return {};
  }
  Script* s_;
};

json::Value Node(const std::string& host, const std::string& password = "pw") {
  return {{"driverName", "sqlserver"},
          {"host", host},
          {"username", "sa"},
          {"password", password},
          {"dbName", "plant"},
          {"tableName", "readings"},
          {"sendType", "insert"},
          {"tags", json::Value::array({{{"srcField", 21.5}, {"destField", "t"}}})}};
}

class LedgerWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    statements_ = std::make_shared<CapturedLog>();
    log_ = std::make_shared<CapturedLog>();
    SetStatementLogOutput(statements_);
    log::SetOutput(log_);
    log::SetFormatter("text");
  }
  void TearDown() override {
    SetStatementLogOutput(nullptr);
    log::SetOutput(nullptr);
  }

  // A cache whose data sources are all scripted by `script` (one per host when given).
  std::unique_ptr<WriterDBCache> Cache(bool enable, std::map<std::string, Script*> by_host = {}) {
    LedgerSettings ledger;
    ledger.enable = enable;
    ledger.table = "audit.job_ledger";
    ledger.retention_hours = 48;
    return std::make_unique<WriterDBCache>(
        PoolLimits{}, ledger,
        [this, by_host](const DBClientSettings& s, const std::shared_ptr<PoolGroup>& group)
            -> Result<std::shared_ptr<WriterDB>> {
          Script* script = by_host.count(s.Host) ? by_host.at(s.Host) : &script_;
          WriterDB::Opener open = [script]() -> Result<std::unique_ptr<Conn>> {
            return std::unique_ptr<Conn>(std::make_unique<ScriptedConn>(script));
          };
          auto db = std::make_shared<WriterDB>(Dialect::kSQLServer, open, group);
          if (Error err = db->Connect(open)) return err;
          return db;
        });
  }

  Script script_;
  std::shared_ptr<CapturedLog> statements_, log_;
};

TEST_F(LedgerWriteTest, SecondDeliveryOfAJobIsNotWrittenAgain) {
  auto cache = Cache(true);
  const JobMark job{7, 3, "Task_1"};
  bool already = true;
  auto first = writeRecord(Context(), "", Node("h"), *cache, {.job = &job, .already_written = &already});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(already);
  ASSERT_EQ(script_.calls.size(), 10u);
  EXPECT_EQ(script_.calls,
            (std::vector<std::string>{
                "BEGIN", script_.calls[1], "COMMIT",  // the table, once
                "BEGIN",
                "DELETE FROM \"audit\".\"job_ledger\" WHERE 1=0 AND \"tenant_id\" IS NULL",
                "COMMIT",  // and its tenant column
                "BEGIN", script_.calls[7], script_.calls[8], "COMMIT"}));
  EXPECT_TRUE(script_.calls[1].starts_with("IF OBJECT_ID("));
  EXPECT_TRUE(script_.calls[7].starts_with("MERGE INTO \"audit\".\"job_ledger\""));  // entry first
  EXPECT_TRUE(script_.calls[8].starts_with("INSERT INTO \"readings\""));

  // The gateway hands the job out again: the entry is found and read back in a transaction
  // of its own; it is the job's, so the row is not written.
  script_.calls.clear();
  script_.none = {"MERGE"};
  script_.entry = Conn::TextRow{"3", "Task_1"};
  auto second = writeRecord(Context(), "", Node("h"), *cache, {.job = &job, .already_written = &already});
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_TRUE(already);
  EXPECT_EQ(script_.calls,
            (std::vector<std::string>{"BEGIN", script_.calls[1], "ROLLBACK", "BEGIN",
                                      "SELECT \"process_instance_key\",\"element_id\","
                                      "\"tenant_id\" FROM \"audit\".\"job_ledger\" WHERE "
                                      "\"job_key\"=@p1",
                                      "ROLLBACK"}));
  EXPECT_EQ(script_.Count("INSERT"), 0u);
  EXPECT_EQ(statements_->Count("job 7 already written (ledger audit.job_ledger)"), 1u)
      << statements_->Text();

  // Without a job, or with the ledger off, the write is the plain one.
  script_.calls.clear();
  ASSERT_TRUE(writeRecord(Context(), "", Node("h"), *cache).ok());
  auto off = Cache(false);
  ASSERT_TRUE(writeRecord(Context(), "", Node("h"), *off, {.job = &job, .already_written = &already}).ok());
  EXPECT_FALSE(already);
  EXPECT_EQ(script_.Count("MERGE"), 0u);
  EXPECT_EQ(script_.Count("IF OBJECT_ID"), 0u);
  EXPECT_EQ(script_.Count("INSERT INTO \"readings\""), 2u);
}

// A key found in the ledger is checked against the entry stored under it: job keys start
// again with a new cluster, and another cluster's job must not pass for this one.
TEST_F(LedgerWriteTest, KeyFoundInTheLedgerIsCheckedAgainstItsEntry) {
  const std::string long_element = std::string(254, 'a') + "写";  // stored cut to 254 bytes
  auto other = [](const std::string& instance, const std::string& element,
                  const std::string& tenants = "") {
    return "任务记录表[audit.job_ledger]中任务键7已属于另一任务(流程实例" + instance + ", 节点" +
           element + (tenants.empty() ? "), 与本任务(流程实例3, 节点Task_1)" : tenants) +
           "不符, 本行未写入";
  };
  auto other_tenant = [&other](const std::string& stored, const std::string& own) {
    return other("3", "Task_1",
                 ", 租户" + stored + "), 与本任务(流程实例3, 节点Task_1, 租户" + own + ")");
  };
  struct Case {
    const char* name;
    std::string element;                 // the job's element id
    std::optional<Conn::TextRow> entry;  // what the read answers
    std::string read_fails;              // the read's error text, when it fails
    std::string want_error;              // empty: already written
    bool transient = false;
    std::string tenant = "";             // the job's tenant
  } cases[] = {
      {"SameJob", "Task_1", Conn::TextRow{"3", "Task_1"}, "", ""},
      {"SameJobLongElementStoredCut", long_element, Conn::TextRow{"3", std::string(254, 'a')}, "",
       ""},
      {"EntryPurgedMeanwhile", "Task_1", std::nullopt, "", ""},
      {"OtherInstance", "Task_1", Conn::TextRow{"4", "Task_1"}, "", other("4", "Task_1")},
      {"OtherElement", "Task_1", Conn::TextRow{"3", "Task_2"}, "", other("3", "Task_2")},
      {"ElementDiffersByATrailingSpace", "Task_1", Conn::TextRow{"3", "Task_1 "}, "",
       other("3", "Task_1 ")},
      {"NullColumns", "Task_1", Conn::TextRow{std::nullopt, std::nullopt}, "",
       other("NULL", "NULL")},
      {"ReadFails", "Task_1", std::nullopt, "Lock request time out period exceeded.",
       "任务记录表[audit.job_ledger]中任务7的记录读取失败: Lock request time out period exceeded.",
       true},
      // Tenants are compared when the entry and the job both name one.
      {"SameTenant", "Task_1", Conn::TextRow{"3", "Task_1", "plant-1"}, "", "", false, "plant-1"},
      {"OtherTenant", "Task_1", Conn::TextRow{"3", "Task_1", "plant-2"}, "",
       other_tenant("plant-2", "plant-1"), false, "plant-1"},
      {"EntryOfAnEarlierVersionKnowsNoTenant", "Task_1",
       Conn::TextRow{"3", "Task_1", std::nullopt}, "", "", false, "plant-1"},
      {"EntryWithAnEmptyTenant", "Task_1", Conn::TextRow{"3", "Task_1", ""}, "", "", false,
       "plant-1"},
      {"JobOfAGatewayWithoutTenants", "Task_1", Conn::TextRow{"3", "Task_1", "plant-2"}, "", "",
       false, ""},
      {"OtherInstanceShowsTheTenantsKnown", "Task_1", Conn::TextRow{"4", "Task_1", std::nullopt},
       "", other("4", "Task_1", "), 与本任务(流程实例3, 节点Task_1, 租户plant-1)"), false,
       "plant-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = Cache(true);
    script_.calls.clear();
    script_.none = {"MERGE"};
    script_.entry = c.entry;
    script_.fail.clear();
    if (!c.read_fails.empty()) script_.fail = {{"SELECT", c.read_fails}};
    log_ = std::make_shared<CapturedLog>();
    log::SetOutput(log_);
    statements_ = std::make_shared<CapturedLog>();
    SetStatementLogOutput(statements_);
    const JobMark job{7, 3, c.element, c.tenant};
    bool already = false;
    auto res = writeRecord(Context(), "", Node("h", "pw-Case-1"), *cache,
                           {.job = &job, .already_written = &already});
    EXPECT_EQ(script_.Count("INSERT"), 0u);  // never written, whatever the entry says
    EXPECT_EQ(script_.Count("SELECT"), 1u);
    EXPECT_EQ(script_.calls.back(), "ROLLBACK");
    if (c.want_error.empty()) {
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_TRUE(already);
      EXPECT_EQ(log_->Count("另一任务"), 0u) << log_->Text();
      // The statement log names the job's tenant when it has one.
      EXPECT_EQ(statements_->Count(c.tenant.empty() ? "job 7 already written (ledger "
                                                    : "job 7 of tenant " + c.tenant +
                                                          " already written (ledger "),
                1u)
          << statements_->Text();
      continue;
    }
    ASSERT_FALSE(res.ok());
    EXPECT_FALSE(already);
    EXPECT_EQ(res.error().message(), c.want_error);
    EXPECT_EQ(res.error().transient(), c.transient);
    if (!c.transient) {
      EXPECT_EQ(log_->Count(c.want_error + "(sqlserver h:0/plant)"), 1u) << log_->Text();
    }
    EXPECT_EQ(log_->Text().find("pw-Case-1"), std::string::npos);
  }
}

// A ledger table of an earlier version has no tenant column: it gets one, and when the
// database refuses that the ledger goes on without the tenant on that data source, once
// warned. Either way the table is looked at once, not per job.
TEST_F(LedgerWriteTest, ATableWithoutTheTenantColumnIsCompletedOrUsedWithoutIt) {
  const std::string probe = "DELETE FROM \"audit\".\"job_ledger\" WHERE 1=0 AND \"tenant_id\"";
  const std::string no_column = "Invalid column name 'tenant_id'.";
  const std::string denied = "Cannot alter the table 'job_ledger', because it does not exist or "
                             "you do not have permission.";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fail;
    size_t alters;     // ALTER statements sent
    bool with_tenant;  // the entries name the tenant
  } cases[] = {
      {"ColumnThere", {}, 0, true},
      {"ColumnAdded", {{probe, no_column}}, 1, true},
      {"AddingRefused", {{probe, no_column}, {"ALTER TABLE", denied}}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_.calls.clear();
    script_.fail = c.fail;
    script_.none.clear();
    log_ = std::make_shared<CapturedLog>();
    log::SetOutput(log_);
    auto cache = Cache(true);
    const JobMark first{21, 3, "Task_1", "plant-1"};
    ASSERT_TRUE(writeRecord(Context(), "", Node("h", "pw-Tenant-1"), *cache, {.job = &first}).ok());
    // Added columns are not probed again: once the ALTER passed, the table has it.
    EXPECT_EQ(script_.Count("ALTER TABLE \"audit\".\"job_ledger\" ADD \"tenant_id\" NVARCHAR(255) "
                            "NULL"),
              c.alters);
    EXPECT_EQ(script_.Count(probe), c.fail.size() < 2 ? 1u : 2u);
    // A redelivery of the job, and another job: the table is not looked at again.
    script_.none = {"MERGE"};
    script_.entry = Conn::TextRow{"3", "Task_1"};
    bool already = false;
    ASSERT_TRUE(writeRecord(Context(), "", Node("h", "pw-Tenant-1"), *cache,
                            {.job = &first, .already_written = &already})
                    .ok());
    EXPECT_TRUE(already);
    script_.none.clear();
    const JobMark second{22, 3, "Task_1", "plant-1"};
    ASSERT_TRUE(writeRecord(Context(), "", Node("h", "pw-Tenant-1"), *cache, {.job = &second}).ok());
    EXPECT_EQ(script_.Count("IF OBJECT_ID"), 1u);
    EXPECT_EQ(script_.Count("ALTER TABLE"), c.alters);

    const size_t merges = script_.Count("MERGE");
    ASSERT_EQ(merges, 3u);
    EXPECT_EQ(script_.Count("MERGE INTO \"audit\".\"job_ledger\" WITH (UPDLOCK, HOLDLOCK) AS "
                            "\"target\" USING (VALUES (@p1,@p2,@p3,@p4))"),
              c.with_tenant ? merges : 0u);
    EXPECT_EQ(script_.Count("SELECT \"process_instance_key\",\"element_id\","
                            "\"tenant_id\" FROM"),
              c.with_tenant ? 1u : 0u);
    EXPECT_EQ(script_.Count("SELECT \"process_instance_key\",\"element_id\" FROM"),
              c.with_tenant ? 0u : 1u);
    const std::string warning = "任务记录表[audit.job_ledger]缺少tenant_id列且无法添加, "
                                "其记录不含租户(sqlserver h:0/plant): " +
                                denied;
    EXPECT_EQ(log_->Count(warning), c.with_tenant ? 0u : 1u) << log_->Text();
    EXPECT_EQ(log_->Count("level=warning"), c.with_tenant ? 0u : 1u) << log_->Text();
    EXPECT_EQ(log_->Text().find("pw-Tenant-1"), std::string::npos);
  }
}

TEST_F(LedgerWriteTest, LedgerFailuresNameTheTable) {
  const std::string denied_create = "CREATE TABLE permission denied in database 'plant'.";
  const std::string denied_insert = "The INSERT permission was denied on the object 'job_ledger'.";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fail;
    std::string want_error;  // empty: the row is written
  } cases[] = {
      // An operator made the table and granted no right to create: it is used as it is.
      {"CreateRefusedTableUsable", {{"IF OBJECT_ID", denied_create}}, ""},
      {"CreateRefusedNoTable",
       {{"IF OBJECT_ID", denied_create},
        {"DELETE FROM", "Invalid object name 'audit.job_ledger'."}},
       "任务记录表[audit.job_ledger]不可用: " + denied_create},
      {"EntryRefused",
       {{"MERGE", denied_insert}},
       "任务记录表[audit.job_ledger]不可用: " + denied_insert},
      // The row's own failure stays the database's text; the entry goes back with it.
      {"RowRefused", {{"INSERT", "Invalid column name 't'."}}, "Invalid column name 't'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_.calls.clear();
    script_.fail = c.fail;
    auto cache = Cache(true);
    const JobMark job{11, 3, "Task_1"};
    auto res = writeRecord(Context(), "", Node("h"), *cache, {.job = &job});
    if (c.want_error.empty()) {
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(script_.calls.back(), "COMMIT");
      EXPECT_EQ(script_.Count("INSERT"), 1u);
      continue;
    }
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), c.want_error);
    EXPECT_EQ(script_.calls.back(), "ROLLBACK");
    // A failed entry or table is looked for again at the next job; a failed row is not.
    const size_t looked = script_.Count("IF OBJECT_ID");
    script_.fail.clear();
    ASSERT_TRUE(writeRecord(Context(), "", Node("h"), *cache, {.job = &job}).ok());
    const bool again = std::string(c.name) != "RowRefused";
    EXPECT_EQ(script_.Count("IF OBJECT_ID"), looked + (again ? 1 : 0));
  }
}

TEST_F(LedgerWriteTest, PurgeRunsInBoundedBatchesAndGoesOnAfterAFailure) {
  Script down, busy;
  auto cache = Cache(true, {{"down", &down}, {"busy", &busy}});
  const JobMark job{1, 1, "e"};
  ASSERT_TRUE(writeRecord(Context(), "", Node("down", "s3cret-pw"), *cache, {.job = &job}).ok());
  ASSERT_TRUE(writeRecord(Context(), "", Node("busy"), *cache, {.job = &job}).ok());
  down.fail = {{"DELETE TOP", "Lock request time out period exceeded."}};
  busy.purged = {3, 3, 3, 3, 3, 2};  // a full batch, and so on: more than one run's worth

  Error err = PurgeLedgers(*cache, PurgeBounds{3, 4});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "Lock request time out period exceeded.");
  EXPECT_EQ(down.Count("DELETE TOP (3) FROM \"audit\".\"job_ledger\""), 1u);
  EXPECT_EQ(busy.Count("DELETE TOP (3) FROM \"audit\".\"job_ledger\""), 4u);  // the cap
  EXPECT_EQ(log_->Count("任务记录表[audit.job_ledger]清理失败(sqlserver down:0/plant): Lock "
                        "request time out period exceeded."),
            1u)
      << log_->Text();
  EXPECT_EQ(log_->Text().find("s3cret-pw"), std::string::npos);

  // The next run ends with the batch that is not full.
  down.fail.clear();
  EXPECT_TRUE(PurgeLedgers(*cache, PurgeBounds{3, 4}).ok());
  EXPECT_EQ(busy.Count("DELETE TOP"), 6u);

  auto off = Cache(false);
  EXPECT_TRUE(PurgeLedgers(*off).ok());
}

}  // namespace
}  // namespace vandrel::db
