#include "flow/envelope.h"

#include <charconv>
#include <cmath>
#include <map>

#include "flow/detailed.h"
#include "flow/envelope_metrics.h"
#include "flow/template.h"
#include "log/log.h"
#include "metrics/stopwatch.h"

namespace vandrel::worker {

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

Error flowHandler(const Context& ctx, JobClient& client, const Job& job, platform::Client* api,
                  const flow::ScriptRunner& scripts, const Handler& handler, Stage* failed_at) {
  Stage ignored = Stage::kHeader;
  Stage& stage = failed_at != nullptr ? *failed_at : ignored;
  const int64_t key = job.Key;

  stage = Stage::kHeader;

  auto header_doc = json::Unmarshal(job.CustomHeaders);
  std::map<std::string, std::string> headers;
  if (header_doc.ok()) {
    if (Error err = json::internal::DecodeInto(*header_doc, headers, "", "")) {
      header_doc = err;
    }
  }
  if (!header_doc.ok()) return Error("获取header错误," + header_doc.error().message());
  const auto config = headers.find("config");
  if (config == headers.end()) return Error("未找到配置字段");
  // The debug lines hold whole headers and variables (megabytes for a large job): they are
  // built only when they will be written.
  const bool debug = log::Enabled(log::kDebug);
  if (debug) log::Debugf("流程 [{}] 头数据: {}", job.BpmnProcessId, FormatDetailed(headers));

  stage = Stage::kVariables;
  auto vars_doc = json::Unmarshal(job.Variables);
  if (vars_doc.ok() && !vars_doc->is_object() && !vars_doc->is_null()) {
    vars_doc = json::internal::TypeError(*vars_doc, "map[string]interface {}", "", "");
  }
  if (!vars_doc.ok()) return Error("获取变量错误," + vars_doc.error().message());
  json::Value variables = std::move(*vars_doc);
  if (debug) {
    log::Debugf("流程 [{}] 变量数据: {}", job.BpmnProcessId,
                variables.is_null() ? std::string("map[]") : FormatDetailed(variables));
  }

  auto variables_text = json::Marshal(variables);
  if (!variables_text.ok()) return variables_text.error();
  const auto project = variables.is_object() ? variables.find("#project") : variables.end();
  if (!variables.is_object() || project == variables.end()) return Error("未找到项目ID");
  const std::string project_id = ProjectIdText(*project);

  stage = Stage::kHeader;  // the settings are the "config" header's text
  auto settings = json::Unmarshal(config->second);
  if (!settings.ok()) return Error("转换配置信息错误," + settings.error().message());

  stage = Stage::kTemplate;
  auto resolved = flow::ConvertVariable(ctx, api, scripts, *variables_text, *settings);
  if (!resolved.ok()) return resolved.error().Prefixed("变量替换错误,");
  if (debug) log::Debugf("处理后的数据: {}", FormatDetailed(*resolved));

  stage = Stage::kHandler;
  auto result = handler(ctx, job, project_id, *resolved);
  if (!result.ok()) return result.error().Prefixed("处理结果错误,");
  if (result->is_object() && !result->empty()) variables[job.ElementId] = std::move(*result);

  stage = Stage::kComplete;
  auto complete_text = json::Marshal(variables);
  if (!complete_text.ok()) return Error("创建请求错误," + complete_text.error().message());
  if (Error err = client.CompleteJob(ctx, key, *complete_text)) {
    return Error("发请求错误," + err.message());
  }
  return {};
}

void Flow(const Context& ctx, JobClient& client, const Job& job, platform::Client* api,
          const flow::ScriptRunner& scripts, const Handler& handler, EnvelopeMetrics* metrics,
          OutageTracker* platform_outages) {
  const metrics::Stopwatch watch(metrics);
  Stage stage = Stage::kHeader;
  Error err = flowHandler(ctx, client, job, api, scripts, handler, &stage);
  if (platform_outages != nullptr) {
    static const std::string kPlatform = "platform";
    if (stage == Stage::kTemplate && err.transient() && !err.retry_back_off()) {
      err = platform_outages->Failed(kPlatform, err, false).error;
    } else if (stage != Stage::kHeader && stage != Stage::kVariables &&
               stage != Stage::kTemplate) {
      platform_outages->Succeeded(kPlatform);  // the templates were resolved
    }
  }
  if (!err) {
    log::Debugf("执行任务 [{}] 成功", job.BpmnProcessId);
    if (metrics != nullptr) metrics->JobCompleted(watch.Seconds());
    return;
  }
  log::Errorf("流程 [{}] {}", job.BpmnProcessId, err.message());
  const Error fail = err.retry_back_off()
                         ? FailJobWithBackOff(ctx, client, job, err.message(), *err.retry_back_off())
                         : FailJob(ctx, client, job, err.message());
  if (fail) {
    log::Errorf("流程 [{}] 失败请求错误,{}", job.BpmnProcessId, fail.message());
  }
  if (metrics != nullptr) metrics->JobFailed(stage, watch.Seconds());
}

}  // namespace vandrel::worker
