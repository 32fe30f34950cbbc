#include "db/table_write.h"

#include "db/record.h"
#include "db/row_batch.h"
#include "db/settings.h"
#include "db/statement.h"
#include "db/writer_cache.h"
#include "log/log.h"
#include "metrics/stopwatch.h"

namespace vandrel::db {
namespace {

// The table write after the settings are decoded. `reached` tells whether the data source
// was asked at all (a node whose settings are wrong fails before).
struct RowOutcome {
  Result<json::Value> result;
  bool reached = true;
};

RowOutcome WriteRow(const Context& /*ctx*/, const DBClientSettings& settings,
                    WriterDBCache& cache, const WriteOptions& options) {
  const auto refused = [](Error err) { return RowOutcome{std::move(err), false}; };
  auto db = cache.Get(settings);
  if (!db.ok()) return {db.error().Prefixed("初始化消息队列客户端: ")};
  if (!*db) return refused(Error("未支持的数据库类型:" + settings.DriverName));

  auto record =
      BuildRecord(settings.Tags, [](std::string_view text) { log::Errorln({std::string(text)}); });
  if (!record.ok()) return refused(record.error());
  const Row& row = record->row;
  if (row.empty()) {
    log::Errorln({"insertData为空"});
    return {json::Value(), false};
  }
  if (settings.SendType != "insert" && settings.SendType != "update") {
    log::Errorln({"未支持的数据发送模式:", settings.SendType});
    return refused(Error("未支持的数据发送模式:" + settings.SendType));
  }

  const Dialect dialect = (*db)->dialect();
  Result<Statement> statement = BuildWrite(dialect, settings.SendType, settings.TableName, *record);
  if (!statement.ok()) return refused(statement.error());
  // With the ledger, the job's entry runs first in the row's transaction.
  const JobMark* ledger_job = cache.ledger().enable ? options.job : nullptr;
  // Jobs of the data source that write at the same time share a transaction (writer_db.h).
  RowWrite row_write;
  row_write.table = settings.TableName;
  row_write.send_type = settings.SendType;
  row_write.record = &*record;
  row_write.alone.push_back(WriteStep{std::move(*statement)});
  auto write = [&](bool* no_connection) -> Result<int64_t> {
    const auto where = std::source_location::current();
    if (ledger_job != nullptr) {
      return WriteOnce(cache, settings, **db, std::move(row_write), *ledger_job, where,
                       no_connection, options.already_written);
    }
    WriteFault fault;
    auto outcome = (*db)->WriteRow(row_write, where, &fault);
    *no_connection = fault.no_connection;
    if (!outcome.ok()) return outcome.error();
    return outcome->rows;
  };

  const metrics::Stopwatch watch(options.metrics);
  bool no_connection = false;
  auto written = write(&no_connection);
  if (options.metrics != nullptr) options.metrics->Written(dialect, watch.Seconds());
  // Failing to get a connection reads the same whether it happens at the pool's first use
  // or later (the pool was emptied by the idle timer or by a busier data source).
  if (!written.ok() && no_connection) {
    return {written.error().Prefixed("初始化消息队列客户端: ")};
  }
  if (!written.ok()) return {written.error()};
  return {json::Value()};
}

// What an operator may read about a data source: kind, address and database, no credentials.
std::string SourceName(const DBClientSettings& s) {
  return s.DriverName + " " + s.Host + ":" + std::to_string(s.Port) + "/" + s.DbName;
}

}  // namespace

Result<json::Value> writeRecord(const Context& ctx, const std::string& project_id,
                                const json::Value& resolved, WriterDBCache& cache,
                                const WriteOptions& options) {
  if (options.already_written != nullptr) *options.already_written = false;
  DBClientSettings settings;
  if (Error err = json::CopyByJson(settings, &resolved)) {
    return Error("转换格式错误: " + err.message());
  }
  // Checked before connecting, so a node without table leaves nothing behind.
  if (settings.TableName.empty()) return Error("表名为空");
  OutageTracker* const outages = options.outages;
  if (outages == nullptr) return WriteRow(ctx, settings, cache, options).result;

  const std::string peer = WriterDBCache::KeyOf(settings);
  const OutageTracker::Admission admission = outages->Admit(peer);
  if (!admission.go) return admission.refusal;
  RowOutcome outcome = WriteRow(ctx, settings, cache, options);
  if (!outcome.reached) {
    outages->Abandon(peer);
    return outcome.result;
  }
  if (outcome.result.ok()) {
    if (outages->Succeeded(peer)) {
      log::Infof("数据源[{}]已恢复", SourceName(settings));
    }
    return outcome.result;
  }
  OutageTracker::Outcome failed = outages->Failed(peer, outcome.result.error(), admission.probe);
  if (failed.opened) {
    log::Errorf("数据源[{}]暂时不可用,其任务退避后重试: {}", SourceName(settings),
                outcome.result.error().message());
  }
  return failed.error;
}

}  // namespace vandrel::db
