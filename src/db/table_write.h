// The table write: the node handler of this service. Given a node's resolved settings (a
// DBClientSettings object), it writes one row into the node's table, either as a plain
// insert or as an insert that updates the row with the same key, in a transaction of its
// own on a connection of the data source's pool in the given cache.
//
// Thread safety: writeRecord may run on several handler threads at once; they share only
// the connection cache, which is safe for concurrent use.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "common/outage.h"
#include "db/ledger.h"
#include "db/write_metrics.h"
#include "db/writer_cache.h"
#include "json/codec.h"
#include "log/context.h"

namespace vandrel::db {

// The node handler, given the cache of write pools to use:
// (context, project id, resolved settings) -> result or error. The result is always null (no
// result), so the job completes with its variables unchanged. Errors (each fails the job):
//   "转换格式错误: <codec error>"        settings absent, null or not decodable
//   "表名为空"                           no table name
//   "初始化消息队列客户端: <error>"       no write connection can be had: opening fails, or
//                                       a connection cap stays full for the wait time
//   "未支持的数据库类型:<driverName>"     a kind without write connection
//   "目标字段为空" / "数据字段为空"        a mapping without column / without value
//   "未支持的数据发送模式:<sendType>"     a mode other than "insert" and "update"
//   the database's own text              the statement was rejected
//   "任务记录表[<table>]...: <text>"        the job ledger's table or entry, or a key of
//                                       another job (ledger.h)
//   "读取表[<table>]的存储引擎失败: <text>" a MySQL table's engine could not be looked up
//                                       (WriterDB::Transactional); transient when the
//                                       cause is
// Values bind as record.h says (an object or a list as its JSON text); a mapping whose value
// is true or false is left out ("未知的数据类型" is logged); when no column is left,
// "insertData为空" is logged and nothing is written.
// The project id is not used. With `options.metrics` given, the row write (begin, statement,
// commit) is also timed by database kind into it.
//
// With `options.outages` given, a data source that fails transiently (cannot be reached,
// restarts, runs out of connections or time, a deadlock) gets an open circuit there: its
// failures carry a retry back-off, so the job is handed back without using up a retry, and
// until the back-off has passed its next jobs fail at once with the same error instead of each
// waiting out a connect limit (one probe at a time goes ahead). Other data sources are not
// affected. The opening and closing of a circuit are logged, naming the data source without
// its credentials.
//
// A MySQL table's engine is asked once per pool (WriterDB::Transactional): the row of a table
// whose engine cannot roll back is marked to be written in a transaction of its own
// (RowWrite::alone_only), never in a group commit.
//
// With `options.job` given and the cache's job ledger on, the row is written once per job: the
// job's ledger entry goes first in the row's transaction (ledger.h). A job found in the ledger
// is not written again; the result is then a success like any other (the job completes), with
// `*options.already_written` (when given) set. Without `job` or with the ledger off the write
// is the plain one.
struct WriteOptions {
  WriteMetrics* metrics = nullptr;  // times the row write by database kind
  OutageTracker* outages = nullptr;
  const JobMark* job = nullptr;
  bool* already_written = nullptr;
};
// REQUIRES: `cache` and everything `options` points to outlive the call.
Result<json::Value> writeRecord(const Context& ctx, const std::string& project_id,
                                const json::Value& settings, WriterDBCache& cache,
                                const WriteOptions& options = {});

// writeRecord without waiting for the row: `done` is called once with what writeRecord would
// return, either before this returns (a failure before the write) or, once the row has been
// written, on the cache's completion executor (writer_db.h). The job mark is copied;
// `*options.already_written` is set before `done` runs.
// REQUIRES: `cache`, `*options.metrics`, `*options.outages` and `*options.already_written`
// outlive the call to `done`.
using WriteDone = std::function<void(Result<json::Value>)>;
void writeRecordAsync(const Context& ctx, const std::string& project_id,
                      const json::Value& settings, WriterDBCache& cache,
                      const WriteOptions& options, WriteDone done);

}  // namespace vandrel::db
