#include "db/table_write.h"

#include <chrono>

#include "db/settings.h"
#include "db/statement.h"
#include "db/writer_cache.h"
#include "log/log.h"

namespace vandrel::db {
namespace {

// A key may be of any JSON kind. Texts, numbers and booleans bind as themselves; objects and
// lists have no column type of their own and bind as their JSON text.
Param KeyParam(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>();
  auto text = json::Marshal(value);
  return text.ok() ? Param(*text) : Param(value.dump());
}

metrics::Instruments::DBKind KindOf(Dialect dialect) {
  switch (dialect) {
    case Dialect::kMySQL:
      return metrics::Instruments::DBKind::kMySQL;
    case Dialect::kPostgres:
      return metrics::Instruments::DBKind::kPostgres;
    case Dialect::kSQLServer:
      return metrics::Instruments::DBKind::kSQLServer;
  }
  return metrics::Instruments::DBKind::kMySQL;
}

}  // namespace

Result<json::Value> writeRecord(const Context& /*ctx*/, const std::string& /*project_id*/,
                                const json::Value& resolved, WriterDBCache& cache,
                                metrics::Instruments* metrics, const JobMark* job,
                                bool* already_written) {
  if (already_written != nullptr) *already_written = false;
  DBClientSettings settings;
  if (Error err = json::CopyByJson(settings, &resolved)) {
    return Error("转换格式错误: " + err.message());
  }
  // Checked before connecting, so a node without table leaves nothing behind.
  if (settings.TableName.empty()) return Error("表名为空");

  auto db = cache.Get(settings);
  if (!db.ok()) return Error("初始化消息队列客户端: " + db.error().message());
  if (!*db) return Error("未支持的数据库类型:" + settings.DriverName);

  Row row;
  std::string key_column;
  Param key_value;  // null until a key mapping is met
  for (const DBClientSettingTag& tag : settings.Tags) {
    if (tag.DestField.empty()) {
      log::Errorln({"目标字段为空"});
      return Error("目标字段为空");
    }
    if (tag.SrcField.is_null()) {
      log::Errorln({"数据字段为空"});
      return Error("数据字段为空");
    }
    if (tag.IsPrimaryKey) {
      key_column = tag.DestField;
      key_value = KeyParam(tag.SrcField);
      continue;
    }
    if (tag.SrcField.is_string()) {
      row[tag.DestField] = tag.SrcField.get<std::string>();
    } else if (tag.SrcField.is_number()) {
      row[tag.DestField] = tag.SrcField.get<double>();
    } else {
      log::Errorln({"未知的数据类型"});
    }
  }
  if (row.empty()) {
    log::Errorln({"insertData为空"});
    return json::Value();
  }
  if (settings.SendType != "insert" && settings.SendType != "update") {
    log::Errorln({"未支持的数据发送模式:", settings.SendType});
    return Error("未支持的数据发送模式:" + settings.SendType);
  }

  const Dialect dialect = (*db)->dialect();
  Result<Statement> statement = [&]() -> Result<Statement> {
    if (settings.SendType == "insert") return BuildInsert(dialect, settings.TableName, row);
    // Without a key mapping the key column is empty and the database rejects the statement.
    return BuildUpsert(dialect, settings.TableName, row, key_column, key_value);
  }();
  if (!statement.ok()) return statement.error();
  // With the ledger, the job's entry runs first in the row's transaction.
  const JobMark* ledger_job = cache.ledger().enable ? job : nullptr;
  auto write = [&](bool* no_connection) -> Result<int64_t> {
    const auto where = std::source_location::current();
    if (ledger_job == nullptr) return (*db)->Write(*statement, where, no_connection);
    return WriteOnce(cache, settings, **db, *statement, *ledger_job, where, no_connection,
                     already_written);
  };

  const auto start = metrics != nullptr ? std::chrono::steady_clock::now()
                                        : std::chrono::steady_clock::time_point();
  bool no_connection = false;
  auto written = write(&no_connection);
  if (metrics != nullptr) {
    metrics->DBWrite(KindOf(dialect), metrics::Instruments::SecondsSince(start));
  }
  // Failing to get a connection reads the same whether it happens at the pool's first use
  // or later (the pool was emptied by the idle timer or by a busier data source).
  if (!written.ok() && no_connection) {
    return Error("初始化消息队列客户端: " + written.error().message());
  }
  if (!written.ok()) return written.error();
  return json::Value();
}

}  // namespace vandrel::db
