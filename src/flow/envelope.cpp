/*
 * Takes a job from its raw header and variable texts to a complete or fail command. PrepareJob
 * decodes both texts and resolves the settings, a handler computes a result, and CompletionText
 * merges that result into the variables. PrepareCompletion and flowHandler run these steps in
 * sequence and return errors to the caller, while Flow sends the commands through callbacks and
 * reports failures itself. A Stage value is updated ahead of the steps, so after a failure it
 * tells which part of the work went wrong.
 */
#include "flow/envelope.h"

#include <charconv>
#include <cmath>
#include <map>

#include "flow/detailed.h"
#include "flow/envelope_metrics.h"
#include "flow/node_settings_cache.h"
#include "flow/template.h"
#include "log/log.h"
#include "metrics/stopwatch.h"

namespace vandrel::flow {

// Strings come back without quotes and null as an empty text. Floating-point ids are written
// without an exponent, so 1e21 becomes 1000000000000000000000 and 7.0 becomes 7.
std::string ProjectIdText(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return "";
    case json::Value::value_t::string:
      return value.get<std::string>();
    case json::Value::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::Value::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return value.dump();
      // Fixed notation can be long: the largest double has 309 digits before the point and the
      // smallest 324 places after it, so the buffer must not be shrunk to the size of ordinary
      // numbers.
      char buf[400];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, r.ptr - buf);
    }
    default: {
      auto text = json::Marshal(value);
      return text.ok() ? *text : value.dump();
    }
  }
}

namespace {

// A job read up to its handler: the variables, their text as the gateway gave them, the
// project id and the resolved settings.
struct PreparedJob {
  json::Value variables;
  // Encoded anew from `variables` in PrepareJob, before a result is added. It feeds the template
  // step and serves as the completion text when the handler gives no result.
  std::string variables_text;
  std::string project_id;
  json::Value resolved;
};

// Reads the headers of a job: the "config" header and the settings in it.
NodeSettings ReadHeaders(const std::string& text) {
  NodeSettings out;
  auto header_doc = json::Unmarshal(text);
  if (header_doc.ok()) {
    if (Error err = json::internal::DecodeInto(*header_doc, out.headers, "", "")) {
      // A document that decodes but does not fit the header map then fails with the same prefix as
      // unreadable text.
      header_doc = err;
    }
  }
  if (!header_doc.ok()) {
    out.headers_error = Error("获取header错误," + header_doc.error().message());
    return out;
  }
  const auto config = out.headers.find("config");
  if (config == out.headers.end()) {
    out.headers_error = Error("未找到配置字段");
    return out;
  }
  // A decoding failure stays inside `settings` and not in headers_error, so that PrepareJob checks
  // the variables before it reports bad settings.
  out.settings = json::Unmarshal(config->second);
  return out;
}

// The order of the checks decides which error a job with several faults reports: headers,
// variables, project id, settings, templates. On failure `stage` names the failing step; on
// success it is left at kHandler, ready for the caller's next step.
Result<PreparedJob> PrepareJob(const Context& ctx, const job::Job& job, platform::Client* api,
                               const ScriptRunner& scripts, NodeSettingsCache* cache,
                               Stage& stage) {
  stage = Stage::kHeader;
  // Holds the settings for the whole function, since `settings` below is a reference into this
  // object. Without a cache the headers are decoded afresh and owned here alone.
  std::shared_ptr<const NodeSettings> node;
  if (cache != nullptr) node = cache->Find(job.CustomHeaders);
  if (node == nullptr) {
    NodeSettings read = ReadHeaders(job.CustomHeaders);
    node = cache != nullptr ? cache->Keep(job.CustomHeaders, std::move(read))
                            : std::make_shared<const NodeSettings>(std::move(read));
  }
  if (node->headers_error) return node->headers_error;
  // The debug lines hold whole headers and variables (megabytes for a large job): they are
  // built only when they will be written.
  const bool debug = log::Enabled(log::kDebug);
  if (debug) log::Debugf("流程 [{}] 头数据: {}", job.BpmnProcessId, FormatDetailed(node->headers));

  stage = Stage::kVariables;
  auto vars_doc = json::Unmarshal(job.Variables);
  // Null passes this check and fails later for want of a project id, while a list such as [1] is a
  // type error here.
  if (vars_doc.ok() && !vars_doc->is_object() && !vars_doc->is_null()) {
    vars_doc = json::internal::TypeError(*vars_doc, "map[string]interface {}", "", "");
  }
  if (!vars_doc.ok()) return Error("获取变量错误," + vars_doc.error().message());
  PreparedJob p;
  p.variables = std::move(*vars_doc);
  if (debug) {
    log::Debugf("流程 [{}] 变量数据: {}", job.BpmnProcessId,
                p.variables.is_null() ? std::string("map[]") : FormatDetailed(p.variables));
  }

  auto variables_text = json::Marshal(p.variables);
  if (!variables_text.ok()) return variables_text.error();
  p.variables_text = std::move(*variables_text);
  // Only a missing "#project" is an error; one that is present but null goes on with an empty id.
  const auto project = p.variables.is_object() ? p.variables.find("#project") : p.variables.end();
  if (!p.variables.is_object() || project == p.variables.end()) return Error("未找到项目ID");
  p.project_id = ProjectIdText(*project);

  stage = Stage::kHeader;  // the settings are the "config" header's text
  const Result<json::Value>& settings = node->settings;
  if (!settings.ok()) return Error("转换配置信息错误," + settings.error().message());

  stage = Stage::kTemplate;
  auto resolved = ConvertVariable(ctx, api, scripts, p.variables_text, *settings);
  // Flow asks this error for transient() and retry_back_off(), so the wrapping must not lose them.
  if (!resolved.ok()) return resolved.error().Prefixed("变量替换错误,");
  if (debug) log::Debugf("处理后的数据: {}", FormatDetailed(*resolved));
  p.resolved = std::move(*resolved);
  stage = Stage::kHandler;
  return p;
}

// The variables to complete the job with once its handler returned `result`.
Result<std::string> CompletionText(PreparedJob& p, const std::string& element_id,
                                   Result<json::Value> result, Stage& stage) {
  stage = Stage::kHandler;
  if (!result.ok()) return result.error().Prefixed("处理结果错误,");
  // Without a result the variables go back as the gateway gave them, already as text.
  if (!result->is_object() || result->empty()) return std::move(p.variables_text);
  // Replaces an existing member of that name. With variables {"#project":7}, element "n1" and
  // result {"a":1}, the job completes with {"#project":7,"n1":{"a":1}}. PrepareJob has made sure
  // that the variables are an object.
  p.variables[element_id] = std::move(*result);

  stage = Stage::kComplete;
  auto complete_text = json::Marshal(p.variables);
  if (!complete_text.ok()) return Error("创建请求错误," + complete_text.error().message());
  return std::move(*complete_text);
}

}  // namespace

// The adapted handler calls `done` on the calling thread, before it returns.
AsyncHandler Asynchronous(Handler handler) {
  return [handler = std::move(handler)](const Context& ctx, const job::Job& job,
                                        const std::string& project_id, const json::Value& settings,
                                        HandlerDone done) {
    done(handler(ctx, job, project_id, settings));
  };
}

// Sends no command: the caller gets the completion text or the error. No settings cache is used,
// so the headers are decoded on each call.
Result<std::string> PrepareCompletion(const Context& ctx, const job::Job& job,
                                      platform::Client* api, const ScriptRunner& scripts,
                                      const Handler& handler, Stage* failed_at) {
  Stage ignored = Stage::kHeader;
  Stage& stage = failed_at != nullptr ? *failed_at : ignored;
  auto prepared = PrepareJob(ctx, job, api, scripts, nullptr, stage);
  if (!prepared.ok()) return prepared.error();
  auto result = handler(ctx, job, prepared->project_id, prepared->resolved);
  return CompletionText(*prepared, job.ElementId, std::move(result), stage);
}

// Sends the complete command but no fail command, which is left to the caller. `failed_at` also
// changes on the successful path, where it ends at kComplete, so it means something only when an
// error is returned.
Error flowHandler(const Context& ctx, job::JobClient& client, const job::Job& job,
                  platform::Client* api, const ScriptRunner& scripts, const Handler& handler,
                  Stage* failed_at) {
  Stage ignored = Stage::kHeader;
  Stage& stage = failed_at != nullptr ? *failed_at : ignored;
  auto complete = PrepareCompletion(ctx, job, api, scripts, handler, &stage);
  if (!complete.ok()) return complete.error();
  stage = Stage::kComplete;
  if (Error err = client.CompleteJob(ctx, job.Key, *complete)) {
    return Error("发请求错误," + err.message());
  }
  return {};
}

namespace {

// What the callbacks of a job's commands need once the handler thread has moved on.
struct Report {
  // A copy, because callbacks may run after Flow has returned and its reference parameters are
  // gone.
  Context ctx;
  job::Job job;  // the variables and headers are left out: only the identity and element are needed
  EnvelopeMetrics* metrics;
  metrics::Stopwatch watch;
  // Released with the last callback that shares this report, so it lasts until the final command
  // has been answered.
  job::JobHold hold;
};

// Logs `err` as the job's failure and sends the fail command: retries kept with the error's
// back-off when it carries one, otherwise lowered by one. The job is reported when the
// command has been answered.
void ReportFailure(job::JobClient& client, std::shared_ptr<Report> report, Stage stage, Error err) {
  log::Errorf("流程 [{}] {}", report->job.BpmnProcessId, err.message());
  // Copies the pointer and does not move it, because `job` below still reads through `report`. The
  // failure is counted even when the fail command itself is refused.
  auto sent = [report, stage](Error fail) {
    if (fail) {
      log::Errorf("流程 [{}] 失败请求错误,{}", report->job.BpmnProcessId, fail.message());
    }
    if (report->metrics != nullptr) report->metrics->JobFailed(stage, report->watch.Seconds());
  };
  const job::Job& job = report->job;
  if (err.retry_back_off()) {
    SendFailJobWithBackOff(report->ctx, client, job, err.message(), *err.retry_back_off(),
                           std::move(sent));
  } else {
    SendFailJob(report->ctx, client, job, err.message(), std::move(sent));
  }
}

}  // namespace

// Returns without waiting for the commands to be answered. `client` is captured by reference in
// the callbacks and so must outlive them, whereas the context and the needed job fields are copied
// into the report. The stopwatch starts before the preparation, so reported times include it.
void Flow(const Context& ctx, job::JobClient& client, const job::Job& job, platform::Client* api,
          const ScriptRunner& scripts, const AsyncHandler& handler, EnvelopeMetrics* metrics,
          OutageTracker* platform_outages, job::JobHold hold, NodeSettingsCache* settings_cache) {
  auto report = std::make_shared<Report>(
      Report{ctx, job::Job{}, metrics, metrics::Stopwatch(metrics), std::move(hold)});
  report->job.Key = job.Key;
  report->job.BpmnProcessId = job.BpmnProcessId;
  report->job.Retries = job.Retries;
  report->job.ElementId = job.ElementId;

  Stage stage = Stage::kHeader;
  auto prepared = PrepareJob(ctx, job, api, scripts, settings_cache, stage);
  // Only transient template errors without a back-off of their own count as an outage, and the
  // tracker's error then replaces the original. Bad headers or variables say nothing about the
  // platform and leave the tracker untouched.
  if (platform_outages != nullptr) {
    static const std::string kPlatform = "platform";
    if (prepared.ok()) {
      platform_outages->Succeeded(kPlatform);  // the templates were resolved
    } else if (stage == Stage::kTemplate && prepared.error().transient() &&
               !prepared.error().retry_back_off()) {
      prepared = platform_outages->Failed(kPlatform, prepared.error(), false).error;
    }
  }
  if (!prepared.ok()) {
    ReportFailure(client, std::move(report), stage, prepared.error());
    return;
  }
  auto shared = std::make_shared<PreparedJob>(std::move(*prepared));
  // The handler must call back only once, since the callback gives up `report` and `shared`. The
  // project id and settings are references into `shared`, so an asynchronous handler must not use
  // them after calling back.
  handler(ctx, job, shared->project_id, shared->resolved,
          [&client, report = std::move(report), shared](Result<json::Value> result) mutable {
            Stage at = Stage::kHandler;
            auto complete = CompletionText(*shared, report->job.ElementId, std::move(result), at);
            shared.reset();  // the variables are not needed any more
            if (!complete.ok()) {
              ReportFailure(client, std::move(report), at, complete.error());
              return;
            }
            // Both are read out first because `report` is moved into the callback within the same
            // call, and the order of evaluating arguments is not fixed. The reference stays valid,
            // as the Report itself does not move.
            const Context& ctx = report->ctx;
            const int64_t key = report->job.Key;
            client.SendCompleteJob(ctx, key, std::move(*complete),
                                   [&client, report = std::move(report)](Error sent) {
                                     if (!sent) {
                                       log::Debugf("执行任务 [{}] 成功", report->job.BpmnProcessId);
                                       if (report->metrics != nullptr) {
                                         report->metrics->JobCompleted(report->watch.Seconds());
                                       }
                                       return;
                                     }
                                     // A refused completion is followed by a fail command, and the
                                     // job is then counted as failed at kComplete.
                                     ReportFailure(client, report, Stage::kComplete,
                                                   Error("发请求错误," + sent.message()));
                                   });
          });
}

// The handler has finished by the time this overload returns, though the answer to the command may
// still be pending.
void Flow(const Context& ctx, job::JobClient& client, const job::Job& job, platform::Client* api,
          const ScriptRunner& scripts, const Handler& handler, EnvelopeMetrics* metrics,
          OutageTracker* platform_outages, job::JobHold hold) {
  Flow(ctx, client, job, api, scripts, Asynchronous(handler), metrics, platform_outages,
       std::move(hold));
}

}  // namespace vandrel::flow
