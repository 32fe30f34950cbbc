// The preview endpoint of the flow designer:
//   POST /vandrel/preview  {"config": <node settings, as an object or as the JSON text of the
//                           job's "config" header>, "variables": <the flow's variables>}
// It runs a job's steps up to the write (decoding the settings, resolving their templates with
// the jobs' script limits, building the row and its statement) and writes nothing. The answer
// is the row as the writer binds it ("data"), the statement as the statement log shows it with
// its values ("sql"), the row's columns that the table lacks ("unknownColumns", read from the
// data source's catalog under short time limits) and what a job would do differently or could
// not be checked ("warnings"). A step that fails answers 400 with the text the job would fail
// with ("变量替换错误,...", "处理结果错误,目标字段为空").
//
// The catalog check's data source is judged first, as the inspection endpoints judge theirs
// (http/inspect/targets.h): one the operator's lists do not allow is never contacted, and a
// warning says so in place of the check; the rest of the answer is the same.
//
// Platform-backed references (paths holding "#$" that name no variable, the time form
// included) are left as written and named in the warnings: a preview asks neither the platform
// nor Redis, and never acts with a project's stored token for an HTTP caller.
//
// Templates are resolved on a few threads of the preview's own, each with its own script
// engine, so that previews never add engines to the HTTP handler threads; requests beyond
// what they run and hold waiting are refused with 429 "请求过于频繁".
//
// Thread safety: PreviewBll and PreviewAPI may serve any number of requests at once. The
// PreviewBll's threads end when it is closed or destroyed, after the previews in progress.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "db/connect_limits.h"
#include "db/record.h"
#include "db/settings.h"
#include "flow/script.h"
#include "http/engine.h"
#include "http/inspect/targets.h"
#include "http/request.h"
#include "http/response_error.h"
#include "json/codec.h"
#include "log/context.h"

namespace vandrel::http {

// The catalog check waits at most this long to connect and this long for each catalog query
// (less when the configured database limits are shorter).
inline constexpr std::chrono::seconds kPreviewConnectLimit{3};
inline constexpr std::chrono::seconds kPreviewQueryLimit{2};

struct PreviewSettings {
  flow::ScriptSettings scripts;  // the jobs' script limits
  db::ConnectLimits database;    // the configured database limits; the check keeps within them
  int threads = 2;               // template resolution threads, one script engine each
  // Previews held waiting for a thread; more are refused. Each waiting preview holds an HTTP
  // handler thread, so together with the running ones they take at most half of them.
  size_t max_waiting = 6;
};

// The request body.
struct PreviewRequest {
  static constexpr std::string_view kJsonName = "PreviewRequest";
  json::Value Config;     // the node settings, or the JSON text of them
  json::Value Variables;  // the flow's variables, or the JSON text of them

  template <class V>
  void Visit(V&& v) {
    v("config", Config);
    v("variables", Variables);
  }
};

// The answer (its JSON form: PreviewAnswer).
struct PreviewResult {
  // Column to value as the writer binds them: texts, numbers, and objects and lists as their
  // JSON text; the key column too in "update" mode. {} when nothing would be written.
  json::Value Data = json::Value::object();
  // The statement with its values written in, as the statement log shows it; empty when
  // nothing would be written.
  std::string SQL;
  std::vector<std::string> UnknownColumns;  // columns of `Data` the table does not have
  std::vector<std::string> Warnings;
};

// {"data": ..., "sql": ..., "unknownColumns": [...], "warnings": [...]}; the lists are
// written as [] when empty.
json::Value PreviewAnswer(const PreviewResult& result);

// What a preview builds before the catalog is asked.
struct PreviewDraft {
  PreviewResult result;
  db::DBClientSettings settings;  // the resolved settings, decoded
  bool writes = false;            // a statement was built (a row would be written)
};

// The steps of a job up to the write, on the calling thread (scripts run in its engine):
// decode `config` (a JSON text is decoded as the job decodes its "config" header), resolve its
// templates against `variables` with `scripts` (platform-backed paths left as written), decode
// the settings and build the row and its statement. Fails with the text the job would fail
// with. Asks no server.
Result<PreviewDraft> BuildPreview(const Context& ctx, const flow::ScriptRunner& scripts,
                                  const json::Value& config, const json::Value& variables);

// Reads the catalog of `settings.TableName` under `limits` and lists in `result` the columns
// of its Data that the table does not have (compared exactly for PostgreSQL, without regard
// to letter case for MySQL and SQL Server, as those servers match column names). The data
// source is first judged by `guard` (null: none), as the inspection endpoints judge theirs.
// When the guard refuses it, the catalog cannot be read in time, or has no such table, a
// warning says so instead ("columns not checked: <why>"). `ctx` is the request's log context.
void CheckColumns(const Context& ctx, const TargetGuard* guard,
                  const db::DBClientSettings& settings, const db::ConnectLimits& limits,
                  PreviewResult& result);

class PreviewBll {
 public:
  // `guard` judges the data source of every catalog check (null: none is refused).
  explicit PreviewBll(PreviewSettings settings, std::shared_ptr<const TargetGuard> guard = nullptr);
  ~PreviewBll();
  PreviewBll(const PreviewBll&) = delete;
  PreviewBll& operator=(const PreviewBll&) = delete;

  // BuildPreview on one of the preview threads (the caller waits), then CheckColumns on the
  // calling thread when a row would be written; the answer in `*out`. Fails with 429
  // "请求过于频繁" when every thread is busy and max_waiting previews wait already, else with a
  // 400 whose message is the job's failure text.
  std::optional<ResponseError> Preview(const Context& ctx, const json::Value& config,
                                       const json::Value& variables, PreviewResult* out) const;

  // The catalog check's limits: the configured ones, held to the preview's short limits.
  const db::ConnectLimits& catalog_limits() const { return catalog_limits_; }

  // Lets the previews already queued finish, then ends and joins the preview threads (and with
  // them their script engines); later previews are answered 429. Called by the stop sequence,
  // so that no thread running scripts is left when the process exits, and by the destructor.
  // REQUIRES: not called from a preview thread, nor at the same time as itself.
  void Close();

 private:
  // Runs `task` on a preview thread; false when the queue is full.
  bool Submit(std::function<void()> task) const;
  void Run();

  const flow::ScriptRunner scripts_;
  const db::ConnectLimits catalog_limits_;
  const std::shared_ptr<const TargetGuard> guard_;
  const size_t max_waiting_;
  mutable std::mutex mu_;
  mutable std::condition_variable wake_;
  mutable std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                            // guarded by mu_
  std::vector<std::thread> threads_;
};

// POST "/preview" in the route group "/vandrel": 200 with PreviewResult, or the error envelope.
// REQUIRES: `bll` is not null.
void RegisterPreview(Engine& engine, std::shared_ptr<const PreviewBll> bll);

}  // namespace vandrel::http
