/*
 * Answers template paths that hold "#$" from the clock, from the variables or from the platform.
 * FindExtra tries the time form first, then splits the path at its dots, finds the reference
 * component and passes the pieces to SystemVariableForm or RecordForm. Both turn the platform's
 * record into JSON text and read the wanted member out of it with json::GetPath, so the caller
 * gets the same kind of result as from a variables lookup. The errors of these two name the
 * project.
 */
#include "flow/extra.h"

#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "json/codec.h"
#include "platform/client.h"

namespace vandrel::flow {
namespace {

// The pieces are views into `s`, so the text behind it must outlive them. The result is never
// empty: an empty text gives one empty piece, and "a..b" gives "a", "" and "b".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Rejoins the components in [from, to). For "a.#$b.c.d" with the reference at index 1, Join(parts,
// 0, 2) gives "a.#$b" and Join(parts, 2, 4) gives "c.d".
std::string Join(const std::vector<std::string_view>& parts, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '.';
    out.append(parts[i]);
  }
  return out;
}

json::PathResult StringResult(std::string text) {
  json::PathResult r;
  r.kind = json::PathKind::kString;
  json::AppendQuoted(r.raw, text);
  r.str = std::move(text);
  return r;
}

Result<json::PathResult> TimeForm(std::string_view path) {
  const std::vector<std::string_view> pieces = Split(path, ',');
  // FindExtra compares only the first six characters, so "#$times" gets here and is refused. After
  // the comma only "date" has an effect; another word still gives date and time.
  if (pieces[0] != "#$time") return Error("系统时间变量格式不正确");
  const bool date_only = pieces.size() > 1 && pieces[1] == "date";
  return StringResult(TimeVariableText(std::chrono::system_clock::now(), date_only));
}

// Stands in for a request when the service runs without a platform client.
const Error kNoClient("平台客户端未配置");

Result<json::PathResult> SystemVariableForm(platform::Client* api, std::string_view path,
                                            const std::string& project, std::string_view uid) {
  platform::QueryOption query;
  query.Filter = {{"uid", std::string(uid)}};
  query.Project = {{"uid", 1}, {"type", 1}, {"value", 1}};
  platform::Headers headers{{"x-request-project", project}};
  std::vector<platform::SystemVariable> found;
  Error err = api != nullptr ? api->FindSystemVariableQuery(headers, query, found) : kNoClient;
  if (err) {
    return err.Prefixed(fmt::format("项目[{}]查询系统变量[{}]错误,", project, path));
  }
  if (found.empty()) return Error(fmt::format("项目[{}]系统变量[{}]未找到", project, uid));
  Result<std::string> text = json::MarshalRecord(found.front());
  if (!text.ok()) {
    return Error(
        fmt::format("项目[{}]系统变量[{}]值转字节错误,{}", project, path, text.error().message()));
  }
  json::PathResult value = json::GetPath(*text, "value");
  if (!value.Found()) return Error(fmt::format("项目[{}]系统变量[{}]变量不存在", project, path));
  return value;
}

Result<json::PathResult> RecordForm(platform::Client* api, std::string_view path,
                                    std::string_view variables, const std::string& project,
                                    const std::vector<std::string_view>& parts, size_t ref) {
  // The reference object sits in the job's own variables: for "#$b.name" its members are read from
  // "#$b.id" and "#$b._tableName". Both must have a non-empty text before a request is made.
  const std::string reference = Join(parts, 0, ref + 1);
  const json::PathResult id = json::GetPath(variables, reference + ".id");
  const json::PathResult table = json::GetPath(variables, reference + "._tableName");
  const std::string id_text = id.Text();
  if (id_text.empty()) return Error(fmt::format("项目[{}]变量[{}]ID变量为空", project, path));
  const std::string table_name = table.Text();
  if (table_name.empty()) {
    return Error(fmt::format("项目[{}]变量[{}]表名变量为空", project, path));
  }

  // An asset's uid is its id: answered without a request.
  if (table_name == "node" && parts[ref + 1] == "uid") return id;

  using Find = Error (platform::Client::*)(platform::Headers&, std::string_view, platform::Target);
  // Ties a "_tableName" value to the client method that fetches such a record and to the noun for
  // its error text. The table names in kKinds differ, so the loop makes at most one request.
  struct Kind {
    std::string_view table;
    Find find;
    std::string_view what;
  };
  static constexpr Kind kKinds[] = {
      {"node", &platform::Client::FindNodeById, "资产"},
      {"user", &platform::Client::FindUserById, "用户"},
      {"model", &platform::Client::FindModelById, "模型"},
      {"department", &platform::Client::FindDepartmentById, "部门"},
  };
  json::Value record;  // stays null for a kind of record the platform is not asked about
  for (const Kind& kind : kKinds) {
    if (kind.table != table_name) continue;
    platform::Headers headers{{"x-request-project", project}};
    Error err = api != nullptr ? (api->*kind.find)(headers, id_text, record) : kNoClient;
    if (err) {
      return err.Prefixed(fmt::format("项目[{}]变量[{}]查询{}错误,", project, path, kind.what));
    }
  }
  Result<std::string> text = json::Marshal(record);
  if (!text.ok()) {
    return Error(fmt::format("项目[{}]变量[{}]查询数据转字节错误,{}", project, path,
                             text.error().message()));
  }
  // Everything after the reference is one path into the record, so "#$b.c.d" reads "c.d". A record
  // left null has no members and ends in the not found error.
  json::PathResult value = json::GetPath(*text, Join(parts, ref + 1, parts.size()));
  if (!value.Found()) return Error(fmt::format("项目[{}]变量[{}]变量不存在", project, path));
  return value;
}

}  // namespace

std::string TimeVariableText(std::chrono::system_clock::time_point when, bool date_only) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // localtime_r fills the caller's own buffer; localtime would share one static buffer between the
  // jobs running at once.
  localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 121 and 11 give 2021 and 12.
  const std::string date =
      fmt::format("{:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  if (date_only) return date;
  return fmt::format("{} {:02d}:{:02d}:{:02d}", date, local.tm_hour, local.tm_min, local.tm_sec);
}

Result<json::PathResult> FindExtra(const Context& /*ctx*/, platform::Client* api,
                                   std::string_view path, std::string_view variables) {
  // Tested before the project is read, so the time form works without "#project". It must open the
  // path: "a.#$time" goes on to the split and fails there, as nothing follows the reference.
  if (path.substr(0, 6) == "#$time") return TimeForm(path);

  const std::vector<std::string_view> parts = Split(path, '.');
  size_t ref = 0;  // the first component that begins with "#$", else the first one
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].substr(0, 2) == "#$") {
      ref = i;
      break;
    }
  }
  // Guarantees that parts[ref + 1] exists, which the calls below read without a check of their
  // own.
  if (ref + 1 == parts.size()) return Error(fmt::format("变量[{}]配置格式不正确", path));

  const std::string project = json::GetPath(variables, "#project").Text();
  if (project.empty()) return Error("项目ID变量为空");

  if (parts[ref] == "#$systemVariable") {
    return SystemVariableForm(api, path, project, parts[ref + 1]);
  }
  return RecordForm(api, path, variables, project, parts, ref);
}

}  // namespace vandrel::flow
