/*
 * Turns a request's settings and variables into the row and statement a job would write, then
 * compares the row's columns with the target table. The route handler calls PreviewBll::Preview,
 * which queues BuildPreview for a worker thread and blocks on a future. CheckColumns then runs on
 * the caller's own thread, and only when the draft says a row would be written. Both stages add to
 * the same PreviewResult: a failed build ends the request with an error, while a failed column
 * check adds one warning. The queue and the stop flag are shared under mu_.
 */
#include "http/preview/preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <future>

#include "db/catalog.h"
#include "flow/template.h"
#include "http/response.h"

namespace vandrel::http {
namespace {

// A value as the writer binds it, in JSON.
json::Value ParamValue(const db::Param& p) {
  if (const auto* text = std::get_if<std::string>(&p)) return *text;
  if (const auto* number = std::get_if<double>(&p)) return *number;
  if (const auto* flag = std::get_if<bool>(&p)) return *flag;
  if (const auto* whole = std::get_if<int64_t>(&p)) return *whole;
  // Any other alternative of the parameter becomes JSON null.
  return nullptr;
}

std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

// A JSON text given where a value is expected is read as the job reads its own.
Result<json::Value> Decoded(const json::Value& value, std::string_view failure) {
  if (!value.is_string()) return value;
  // Decoding goes one level deep: a text that holds a quoted JSON string yields a string, which is
  // not decoded again.
  auto decoded = json::Unmarshal(value.get_ref<const std::string&>());
  if (!decoded.ok()) return decoded.error().Prefixed(failure);
  return decoded;
}

// The four-iterator form of std::equal makes texts of different length unequal without reading
// past the shorter one. Letters are compared byte by byte, and the cast matters because
// std::tolower is undefined for a negative char.
bool EqualsFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Closes the handle however the check ends.
struct CloseOnExit {
  // Not owned: the handle must outlive this guard.
  db::CatalogDB* db;
  ~CloseOnExit() {
    if (db != nullptr) (void)db->Close();
  }
};

// Shorter time limits; the rest (TLS) as configured.
db::ConnectLimits CatalogLimits(const db::ConnectLimits& configured) {
  db::ConnectLimits limits = db::Effective(configured);
  // The smaller limit wins: a configured 10 s becomes 3 s, while 1 s stays 1 s. The type is
  // spelled out because std::min cannot deduce one type from milliseconds and the constant's
  // seconds.
  limits.connect_timeout =
      std::min<std::chrono::milliseconds>(limits.connect_timeout, kPreviewConnectLimit);
  limits.statement_timeout =
      std::min<std::chrono::milliseconds>(limits.statement_timeout, kPreviewQueryLimit);
  return limits;
}

}  // namespace

json::Value PreviewAnswer(const PreviewResult& result) {
  return {{"data", result.Data},
          {"sql", result.SQL},
          {"unknownColumns", json::Value(result.UnknownColumns)},
          {"warnings", json::Value(result.Warnings)}};
}

Result<PreviewDraft> BuildPreview(const Context& ctx, const flow::ScriptRunner& scripts,
                                  const json::Value& config, const json::Value& variables) {
  PreviewDraft draft;
  std::vector<std::string>& warnings = draft.result.Warnings;

  // The envelope's steps: the settings and the variables text.
  if (config.is_null()) return Error("未找到配置字段");
  auto settings = Decoded(config, "转换配置信息错误,");
  if (!settings.ok()) return settings.error();
  auto vars = Decoded(variables, "获取变量错误,");
  if (!vars.ok()) return vars.error();
  // Absent variables count as an empty set, so the preview goes on and only the warning about
  // "#project" follows.
  if (vars->is_null()) *vars = json::Value::object();
  if (!vars->is_object()) {
    return json::internal::TypeError(*vars, "map[string]interface {}", "", "")
        .Prefixed("获取变量错误,");
  }
  if (!vars->contains("#project")) {
    warnings.push_back(
        "the variables hold no \"#project\": a job without it fails with 未找到项目ID");
  }
  // The variables go back to text because ConvertVariable takes them as JSON text; this also
  // brings an object and a JSON text in the request to one form.
  auto variables_text = json::Marshal(*vars);
  if (!variables_text.ok()) return variables_text.error();

  // Collects the paths that stay unresolved. It lists some by name and counts the rest in more(),
  // so the warnings below need both.
  flow::UnresolvedPaths left;
  auto resolved = flow::ConvertVariable(ctx, nullptr, scripts, *variables_text, *settings, &left);
  if (!resolved.ok()) return resolved.error().Prefixed("变量替换错误,");
  for (const std::string& path : left.paths()) {
    warnings.push_back(fmt::format(
        "platform-backed reference {} is left as written: a preview does not resolve it",
        Quoted(path)));
  }
  if (left.more() > 0) {
    warnings.push_back(
        fmt::format("{} more platform-backed references are left as written", left.more()));
  }

  // The table write's steps, up to the statement.
  constexpr std::string_view kFailed = "处理结果错误,";
  db::DBClientSettings& s = draft.settings;
  // From here on failures carry the kFailed prefix, and the order of the checks decides which text
  // the caller sees when several things are wrong: format, table name, database type, then the
  // mappings.
  if (Error err = json::CopyByJson(s, &*resolved)) {
    return Error(std::string(kFailed) + "转换格式错误: " + err.message());
  }
  if (s.TableName.empty()) return Error(std::string(kFailed) + "表名为空");
  const std::optional<db::Dialect> dialect = db::DialectOf(s.DriverName);
  if (!dialect) return Error(std::string(kFailed) + "未支持的数据库类型:" + s.DriverName);
  auto record = db::BuildRecord(s.Tags);
  if (!record.ok()) return record.error().Prefixed(kFailed);
  for (const db::DBClientSettingTag& tag : s.Tags) {
    // A key mapping is exempt from this warning. For other mappings a literal true or false as the
    // source gives no column, which would otherwise go unnoticed in the answer.
    if (!tag.IsPrimaryKey && tag.SrcField.is_boolean()) {
      warnings.push_back(
          fmt::format("column {}: {} is not written (未知的数据类型); the mapping is left out",
                      Quoted(tag.DestField), tag.SrcField.get<bool>() ? "true" : "false"));
    }
  }
  if (record->row.empty()) {
    warnings.push_back("nothing to write (insertData为空): a job completes without writing a row");
    // `writes` is still false here, so Preview skips the catalog check and the answer keeps an
    // empty "sql" and {} as "data".
    return draft;
  }
  auto statement = db::BuildWrite(*dialect, s.SendType, s.TableName, *record);
  if (!statement.ok()) return statement.error().Prefixed(kFailed);

  // Set only once the statement exists; Preview relies on it to decide whether the data source is
  // contacted.
  draft.writes = true;
  draft.result.SQL = std::move(statement->explained);
  for (const auto& [column, value] : record->row) draft.result.Data[column] = ParamValue(value);
  const std::string& key = record->key_column;
  if (s.SendType == "insert" && !key.empty()) {
    warnings.push_back(
        fmt::format("an insert does not write the key mapping's column {}", Quoted(key)));
  } else if (s.SendType == "update" && key.empty()) {
    warnings.push_back(
        "\"update\" without a key mapping: the database rejects the statement (no key column)");
  } else if (s.SendType == "update") {
    // The key is held apart from the row, so it is added here for the answer and for CheckColumns,
    // which looks at Data alone. If an ordinary mapping names the same column, the key's value
    // replaces that one in the answer.
    draft.result.Data[key] = ParamValue(record->key_value);
    // A row whose single column is the key leaves no other column to set.
    if (record->row.size() == 1 && record->row.contains(key)) {
      warnings.push_back(fmt::format(
          "every column is the key {}: a row with that key is left as it is", Quoted(key)));
    }
  }
  return draft;
}

void CheckColumns(const Context& ctx, const TargetGuard* guard,
                  const db::DBClientSettings& settings, const db::ConnectLimits& limits,
                  PreviewResult& result) {
  // Each early exit goes through this helper and returns at once, so a check that could not be
  // made leaves exactly one warning and no unknown columns.
  const auto not_checked = [&result](std::string why) {
    result.Warnings.push_back("columns not checked: " + why);
  };
  CatalogOpening opening = OpenCatalog(ctx, guard, settings, limits);
  switch (opening.failure) {
    case CatalogOpening::Failure::kNone:
      break;
    case CatalogOpening::Failure::kRefused:
      // A refusal's text is passed on as it stands; the other failures get the prefix of the step
      // that failed.
      return not_checked(opening.text);
    case CatalogOpening::Failure::kOpen:
      return not_checked("创建数据库连接失败:" + opening.text);
    case CatalogOpening::Failure::kUnresolved:
    case CatalogOpening::Failure::kPing:
      return not_checked("ping数据库失败:" + opening.text);
  }
  std::unique_ptr<db::CatalogDB> handle = std::move(opening.handle);
  // Declared after `handle`, so it is destroyed first and Close() runs while the database object
  // still exists. Swapping the two lines would close a destroyed object.
  CloseOnExit close{handle.get()};
  auto table = handle->ReadTable(settings.TableName);
  if (!table.ok()) return not_checked("查询数据库信息失败:" + table.error().message());
  // A read that succeeds may still hold no table, which is told apart from the failed read above.
  if (!*table) return not_checked("未找到表 " + Quoted(settings.TableName));

  // PostgreSQL keeps a quoted name's letter case; MySQL and SQL Server match column names
  // without regard to it.
  const bool exact = settings.DriverName == "postgres";
  for (const auto& [column, value] : result.Data.items()) {
    const bool known = std::any_of((*table)->Columns.begin(), (*table)->Columns.end(),
                                   [&](const db::CatalogColumn& c) {
                                     // With a table column "name" and a row column "Name",
                                     // PostgreSQL reports "Name" as unknown, while the other
                                     // databases accept it.
                                     return exact ? c.Name == column : EqualsFold(c.Name, column);
                                   });
    if (!known) result.UnknownColumns.push_back(column);
  }
}

PreviewBll::PreviewBll(PreviewSettings settings, std::shared_ptr<const TargetGuard> guard)
    : scripts_(std::move(settings.scripts)),
      catalog_limits_(CatalogLimits(settings.database)),
      guard_(std::move(guard)),
      max_waiting_(settings.max_waiting) {
  // A thread count of zero or less still gives one thread; with none, callers would wait on their
  // futures forever.
  const int n = std::max(settings.threads, 1);
  threads_.reserve(n);
  // Threads start in the constructor's body, once the mutex, queue and stop flag that Run uses are
  // initialised.
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
}

// The threads must be joined before the members go, since they use them, and destroying a joinable
// std::thread ends the process.
PreviewBll::~PreviewBll() { Close(); }

void PreviewBll::Close() {
  {
    // The flag changes under the lock so that a thread between testing its wait condition and
    // going to sleep cannot miss the wake-up.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    // After an explicit Close the destructor calls it again; the threads are no longer joinable
    // then, and the second call does nothing.
    if (t.joinable()) t.join();
  }
}

bool PreviewBll::Submit(std::function<void()> task) const {
  {
    std::lock_guard lock(mu_);
    // Running tasks have left the queue and do not count: with 2 threads and max_waiting 6, up to
    // 8 previews are in hand at once. After the stop flag is set nothing new enters, so the queue
    // can drain.
    if (stopping_ || queue_.size() >= max_waiting_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void PreviewBll::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Stopping alone does not end the loop: the thread returns once the queue is empty as well, so
    // each accepted task runs and its caller's future is fulfilled.
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    // The task runs unlocked; holding mu_ would block Submit and let only one preview run at a
    // time.
    lock.unlock();
    task();
    lock.lock();
  }
}

std::optional<ResponseError> PreviewBll::Preview(const Context& ctx, const json::Value& config,
                                                 const json::Value& variables,
                                                 PreviewResult* out) const {
  // Shared, since a queued task must be copyable; the caller waits for it in any case.
  auto task = std::make_shared<std::packaged_task<Result<PreviewDraft>()>>(
      [this, ctx, config, variables] { return BuildPreview(ctx, scripts_, config, variables); });
  // The future must be taken before the task is queued and run. It also carries an exception from
  // BuildPreview, which done.get() raises again on the caller's thread instead of ending the
  // worker.
  std::future<Result<PreviewDraft>> done = task->get_future();
  if (!Submit([task] { (*task)(); })) return ErrTooManyRequests;
  Result<PreviewDraft> draft = done.get();
  if (!draft.ok()) {
    const std::string text = draft.error().message();
    // The text is passed as an argument, not as the format, so a percent sign in it is not read as
    // a format directive.
    return Wrap400Response(draft.error(), "%s", text);
  }
  if (draft->writes) {
    // Runs here rather than on a preview thread, so a slow database does not hold up template work
    // for others.
    CheckColumns(ctx, guard_.get(), draft->settings, catalog_limits_, draft->result);
  }
  *out = std::move(draft->result);
  return std::nullopt;
}

void RegisterPreview(Engine& engine, std::shared_ptr<const PreviewBll> bll) {
  // The handler keeps a shared reference, so the PreviewBll lives at least as long as the route's
  // handler.
  engine.Group("/vandrel").POST("/preview", [bll = std::move(bll)](Request& r) {
    std::optional<PreviewRequest> body;
    if (auto err = ParseJSON(r, body)) {
      ResError(r, *err);
      return;
    }
    if (!body) body.emplace();  // the literal null asks for nothing: no "config"
    PreviewResult result;
    if (auto err = bll->Preview(r.ctx(), body->Config, body->Variables, &result)) {
      ResError(r, *err);
      return;
    }
    ResJSON(r, 200, PreviewAnswer(result));
  }, RouteKind::kWaits);  // waits for a preview thread and the catalog's database
}

}  // namespace vandrel::http
