#include "db/table_write.h"

#include <memory>

#include "common/await.h"
#include "db/record.h"
#include "db/row_batch.h"
#include "db/settings.h"
#include "db/statement.h"
#include "db/writer_cache.h"
#include "log/log.h"
#include "metrics/stopwatch.h"

namespace vandrel::db {
namespace {

// What an operator may read about a data source: kind, address and database, no credentials.
std::string SourceName(const DBClientSettings& s) {
  return s.DriverName + " " + s.Host + ":" + std::to_string(s.Port) + "/" + s.DbName;
}

// One write under way, from its settings to its outcome: what the row's group needs until it
// ends and what the outcome is read with.
struct PendingWrite {
  DBClientSettings settings;
  WriterDBCache* cache = nullptr;
  WriteOptions options;
  JobMark job;              // a copy of *options.job; options.job points here
  bool ledger = false;      // the job's ledger entry goes with the row
  std::string peer;         // the outage tracker's name of the data source
  bool probe = false;       // this write probes a data source whose circuit is open
  std::shared_ptr<WriterDB> db;
  Record record;
  RowWrite row;
  metrics::Stopwatch watch{false};
  std::source_location where;
  WriteDone done;
};

// Ends the write with `result`. `reached`: whether the data source was asked at all (a node
// whose settings are wrong fails before); only then does the outcome count for its circuit.
void Finish(PendingWrite& w, Result<json::Value> result, bool reached) {
  OutageTracker* const outages = w.options.outages;
  if (outages == nullptr) return w.done(std::move(result));
  if (!reached) {
    outages->Abandon(w.peer);
    return w.done(std::move(result));
  }
  if (result.ok()) {
    if (outages->Succeeded(w.peer)) log::Infof("数据源[{}]已恢复", SourceName(w.settings));
    return w.done(std::move(result));
  }
  OutageTracker::Outcome failed = outages->Failed(w.peer, result.error(), w.probe);
  if (failed.opened) {
    log::Errorf("数据源[{}]暂时不可用,其任务退避后重试: {}", SourceName(w.settings),
                result.error().message());
  }
  w.done(std::move(failed.error));
}

// Reads the row's outcome once its group has ended.
void Written(PendingWrite& w, Result<WriteOutcome> outcome, const WriteFault& fault) {
  if (WriteMetrics* const m = w.options.metrics) {
    m->Written(w.db->dialect(), w.watch.Seconds());
    if (outcome.ok() && outcome->counts_group) m->GroupWritten(outcome->group_rows);
  }
  bool no_connection = fault.no_connection;
  Error err;
  if (w.ledger) {
    bool already = false;
    auto rows = LedgerWriteOutcome(*w.cache, w.settings, *w.db, w.job, w.row.ledger_tenant,
                                   w.where, std::move(outcome), fault, &no_connection, &already);
    if (w.options.already_written != nullptr) *w.options.already_written = already;
    if (!rows.ok()) err = rows.error();
  } else if (!outcome.ok()) {
    err = outcome.error();
  }
  if (!err) return Finish(w, json::Value(), true);
  // Failing to get a connection reads the same whether it happens at the pool's first use
  // or later (the pool was emptied by the idle timer or by a busier data source).
  if (no_connection) err = err.Prefixed("初始化消息队列客户端: ");
  Finish(w, std::move(err), true);
}

// The table write after the settings are decoded and the data source admitted.
void WriteRow(std::shared_ptr<PendingWrite> w) {
  const auto refused = [&w](Error err) { Finish(*w, std::move(err), false); };
  auto db = w->cache->Get(w->settings);
  if (!db.ok()) return Finish(*w, db.error().Prefixed("初始化消息队列客户端: "), true);
  if (!*db) return refused(Error("未支持的数据库类型:" + w->settings.DriverName));
  w->db = std::move(*db);

  auto record = BuildRecord(w->settings.Tags,
                            [](std::string_view text) { log::Errorln({std::string(text)}); });
  if (!record.ok()) return refused(record.error());
  w->record = std::move(*record);
  if (w->record.row.empty()) {
    log::Errorln({"insertData为空"});
    return Finish(*w, json::Value(), false);
  }
  const std::string& mode = w->settings.SendType;
  if (mode != "insert" && mode != "update") {
    log::Errorln({"未支持的数据发送模式:", mode});
    return refused(Error("未支持的数据发送模式:" + mode));
  }
  Result<Statement> statement =
      BuildWrite(w->db->dialect(), mode, w->settings.TableName, w->record);
  if (!statement.ok()) return refused(statement.error());

  w->row.table = w->settings.TableName;
  w->row.send_type = mode;
  w->row.record = &w->record;
  w->row.alone.push_back(WriteStep{std::move(*statement)});
  // Rows of a table that cannot roll back never share a group commit (asked once per table).
  bool unreached = false;
  auto transactional = w->db->Transactional(w->settings.TableName, w->where, &unreached);
  if (!transactional.ok()) {
    // No connection reads as it does for the row itself.
    const std::string prefix = unreached ? std::string("初始化消息队列客户端: ")
                                         : "读取表[" + w->settings.TableName + "]的存储引擎失败: ";
    return Finish(*w, transactional.error().Prefixed(prefix), true);
  }
  w->row.alone_only = !*transactional;
  // With the ledger, the job's entry runs first in the row's transaction.
  w->watch = metrics::Stopwatch(w->options.metrics);
  if (w->ledger) {
    bool no_connection = false;
    if (Error err = AddLedgerEntry(*w->cache, w->settings, *w->db, w->row, w->job, w->where,
                                   &no_connection)) {
      if (no_connection) err = err.Prefixed("初始化消息队列客户端: ");
      return Finish(*w, std::move(err), true);
    }
  }
  // Jobs of the data source that write at the same time share a transaction (writer_db.h).
  WriterDB& pool = *w->db;
  pool.WriteRowAsync(
      w->row,
      [w](Result<WriteOutcome> outcome, const WriteFault& fault) {
        Written(*w, std::move(outcome), fault);
      },
      w->where);
}

}  // namespace

void writeRecordAsync(const Context& /*ctx*/, const std::string& /*project_id*/,
                      const json::Value& resolved, WriterDBCache& cache,
                      const WriteOptions& options, WriteDone done) {
  if (options.already_written != nullptr) *options.already_written = false;
  auto w = std::make_shared<PendingWrite>();
  w->cache = &cache;
  w->options = options;
  w->done = std::move(done);
  w->where = std::source_location::current();
  if (options.job != nullptr) {
    w->job = *options.job;
    w->options.job = &w->job;
    w->ledger = cache.ledger().enable;
  }
  if (Error err = json::CopyByJson(w->settings, &resolved)) {
    return w->done(Error("转换格式错误: " + err.message()));
  }
  // Checked before connecting, so a node without table leaves nothing behind.
  if (w->settings.TableName.empty()) return w->done(Error("表名为空"));
  if (OutageTracker* const outages = options.outages) {
    w->peer = WriterDBCache::KeyOf(w->settings);
    const OutageTracker::Admission admission = outages->Admit(w->peer);
    if (!admission.go) return w->done(admission.refusal);
    w->probe = admission.probe;
  }
  WriteRow(std::move(w));
}

Result<json::Value> writeRecord(const Context& ctx, const std::string& project_id,
                                const json::Value& resolved, WriterDBCache& cache,
                                const WriteOptions& options) {
  return Await<Result<json::Value>>([&](auto tell) {
    writeRecordAsync(ctx, project_id, resolved, cache, options,
                     [tell](Result<json::Value> result) { tell(std::move(result)); });
  });
}

}  // namespace vandrel::db
