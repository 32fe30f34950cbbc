// The resource operations: the rows of operations.inc turned into methods, and the four
// operations with their own request handling.
#include <fmt/format.h>

#include "json/path.h"
#include "platform/client.h"

namespace vandrel::platform {

// Run turns each value into the client call of the same name; only kPost, kPut and kPatch pass a
// body on.
enum class Method { kGet, kPost, kPut, kPatch, kDelete };

// The fixed half of a call. The macro below makes one constexpr instance for each row, so path,
// being a view, has to refer to text with static storage such as a string literal.
struct Client::Operation {
  Method method;
  Service service;
  std::string_view path;  // template with {id}, {tableName}, {typeName}
};

// The half that differs from call to call. The views and the two pointers refer to the caller's
// data, which has to live until Run returns; table_name owns its text, so a name computed for the
// call can be put here. An absent archive, a null query and a null data each mean "not given".
struct Client::OperationArgs {
  std::string_view id{};
  std::string table_name{};
  std::string_view type_name{};
  std::optional<bool> archive{};
  const Query* query = nullptr;
  const Body* data = nullptr;
};

namespace {

// An identifier as one escaped path segment. "." and ".." would be resolved as dot segments by
// the server and lead to another resource, so they are refused.
Result<std::string> Segment(std::string_view id) {
  // SegmentEscape leaves dots as they are, so escaping would not change these two. Only the exact
  // texts are refused: "..." and "a..b" pass.
  if (id == "." || id == "..") {
    return Error(fmt::format("platform: \"{}\" cannot be used as a path segment", id));
  }
  return SegmentEscape(id);
}

// The escaped path of a template with its places filled.
Result<std::string> ExpandPath(std::string_view path, std::string_view id,
                               std::string_view table_name, std::string_view type_name) {
  std::string out;
  while (true) {
    // Each round copies the literal text before a place, then the value, and cuts both off the
    // template. With "a/{id}/b" and the id "x/y", out grows to "a/" and "a/x%2Fy", and the rest,
    // "/b", is added after the loop. Values are not searched again, so a brace inside an id stays
    // plain data. Each "{" in a template needs its "}", because the cut relies on close.
    const size_t open = path.find('{');
    if (open == std::string_view::npos) break;
    const size_t close = path.find('}', open);
    out += PathEscape(path.substr(0, open));
    const std::string_view place = path.substr(open + 1, close - open - 1);
    // Any place other than id and tableName takes type_name, so a further kind of place needs its
    // own branch here.
    const std::string_view value = place == "id"          ? id
                                   : place == "tableName" ? table_name
                                                          : type_name;
    Result<std::string> segment = Segment(value);
    if (!segment.ok()) return segment.error();
    out += *segment;
    path.remove_prefix(close + 1);
  }
  out += PathEscape(path);
  return out;
}

// The text form of a table name given as any value.
std::string TextForm(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::string:
      return value.get<std::string>();
    case json::Value::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::Value::value_t::null:
      // A null still yields a text, not an empty name; escaped as a path segment it reads
      // "%3Cnil%3E".
      return "<nil>";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return value.dump();
    case json::Value::value_t::number_float:
      return json::FormatPlainFloat(value.get<double>());
    default: {
      // Objects and arrays become their JSON text. When Marshal refuses the value, dump() supplies
      // the text, so this function has no error to return.
      Result<std::string> text = json::Marshal(value);
      return text.ok() ? *text : value.dump();
    }
  }
}

}  // namespace

Error Client::Run(const Operation& op, Headers& headers, const OperationArgs& args, Target result) {
  // The path and the query are both finished before the switch, so a refused id ends the call with
  // no request made.
  Result<std::string> path = ExpandPath(op.path, args.id, args.table_name, args.type_name);
  if (!path.ok()) return path.error();
  QueryParams params;
  // Three cases: true sends archive=true, false sends archive=false, and an absent value leaves
  // the parameter out.
  if (args.archive) params["archive"] = *args.archive ? "true" : "false";
  if (args.query != nullptr) {
    Result<std::string> text = args.query->Encode();
    if (!text.ok()) return text.error();  // nothing is sent
    params["query"] = std::move(text).value();
  }
  const std::string url = URL(op.service, *path, params);
  // data is a reference and cannot bind to null, so operations without a body share this one empty
  // Body; being static, it also outlives the call.
  static const Body kNoBody;
  const Body& data = args.data != nullptr ? *args.data : kNoBody;
  switch (op.method) {
    case Method::kGet:
      return Get(url, headers, result);
    case Method::kPost:
      return Post(url, headers, data, result);
    case Method::kPut:
      return Put(url, headers, data, result);
    case Method::kPatch:
      return Patch(url, headers, data, result);
    case Method::kDelete:
      return Delete(url, headers, result);
  }
  return Error("platform: unknown method");
}

// Turns a row of operations.inc into a Client method. The shape is pasted into two macro names,
// one giving the parameter list and one the initializer of OperationArgs, so a new shape needs
// both and their names have to agree. The path is part of a constexpr object and is therefore
// fixed at compile time.
#define VANDREL_PLATFORM_OPERATION(name, shape, method, service, path)                    \
  Error Client::name(Headers& headers, VANDREL_PLATFORM_PARAMS_##shape, Target result) {  \
    static constexpr Operation kOperation{Method::method, Service::service, path};        \
    return Run(kOperation, headers, OperationArgs VANDREL_PLATFORM_ARGS_##shape, result); \
  }
#include "platform/operations.inc"
#undef VANDREL_PLATFORM_OPERATION

// A failure before an answer is there is reported as 400 with its error, so a caller cannot tell
// it by the status alone from a 400 sent by the service.
StatusResult Client::FindFlowTaskById(Headers& headers, std::string_view id, Target result) {
  Result<std::string> segment = Segment(id);
  if (!segment.ok()) return {400, segment.error()};
  const std::string url = URL(Service::kFlow, "flow/flowTask/" + *segment);
  if (Error err = Complete(headers, Defaults::kFillAbsent)) return {400, err};
  Exchange ex = Send("GET", url, headers, nullptr, &result, std::chrono::seconds(cfg_.timeout));
  if (ex.error) return {400, ex.error};
  // The response is optional and is read only after ex.error has been ruled out.
  const int status = ex.response->status;
  // Both ends count as success: 204 is returned without an error, while 205 or 302 is returned
  // with the trimmed body as the error.
  if (status >= 200 && status <= 204) return {status, Error()};
  return {status, Error(ex.response->TrimmedBody())};
}

// Failures on this side carry two statuses: 400 when the query cannot be encoded or the token
// lookup fails, 500 when the exchange itself fails. Of the service's answers only 200 is a
// success, so a 204 comes back with an error, unlike in FindFlowTaskById.
StatusResult Client::FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout,
                                      const Query& query, Target result) {
  // Encoded ahead of the token lookup, so a query that cannot be written is an error even when
  // there is no base token.
  Result<std::string> text = query.Encode();
  if (!text.ok()) return {400, text.error()};
  const std::string url = URL(Service::kProject, "spm/project", {{"query", *text}});
  Result<std::shared_ptr<const AuthToken>> token = FindToken("baseToken");
  if (!token.ok()) {
    // Without a base token there is nothing to ask: an empty answer, not a failure.
    if (kv::IsNil(token.error())) return {200, Error()};
    return {400, token.error()};
  }
  // The caller's headers go as they are: no project and no default headers.
  headers["Authorization"] = (*token)->TokenType + " " + (*token)->AccessToken;
  Exchange ex = Send("GET", url, headers, nullptr, &result, timeout);
  if (ex.error) return {500, ex.error};
  const int status = ex.response->status;
  if (status == 200) return {200, Error()};
  return {status, Error(ex.response->TrimmedBody())};
}

// Returns the body as undecoded text, which is why Send gets no target. The two ids are escaped
// one by one, so a "/" inside either cannot shift the boundary between them.
Result<std::string> Client::DriverConfig(Headers& headers, std::string_view driverId,
                                         std::string_view serviceId) {
  Result<std::string> driver = Segment(driverId);
  if (!driver.ok()) return driver.error();
  Result<std::string> service = Segment(serviceId);
  if (!service.ok()) return service.error();
  const std::string url =
      URL(Service::kDriver, "driver/driver/" + *driver + "/" + *service + "/config");
  if (Error err = Complete(headers, Defaults::kReplace)) return err;
  Exchange ex = Send("GET", url, headers, nullptr, nullptr, std::chrono::seconds(cfg_.timeout));
  if (ex.error) return ex.error;
  if (ex.response->status == 200) return std::move(ex.response->body);
  return Error(fmt::format("请求状态:{},响应:{}", ex.response->status, ex.response->TrimmedBody()));
}

// Hands back the whole exchange instead of a decoded value, so the caller can read the status and
// the body itself.
Exchange Client::DataSourceProxy(Headers& headers, std::string_view opName, const Body& data) {
  Result<std::string> op = Segment(opName);
  if (!op.ok()) return Exchange{std::nullopt, op.error()};
  const std::string url = URL(Service::kDataSource, "/ds/p/" + *op);
  if (Error err = Complete(headers, Defaults::kFillAbsent)) return Exchange{std::nullopt, err};
  // No time limit of its own: a data-source operation may run as long as the service needs.
  Exchange ex = Send("POST", url, headers, &data, nullptr, std::chrono::milliseconds(0));
  // The response stays in place beside the error: after a 404 the caller has both the message and
  // the status. Anything below 400, redirects included, leaves the error empty.
  if (!ex.error && ex.response->status >= 400) ex.error = Error(ex.response->TrimmedBody());
  return ex;
}

}  // namespace vandrel::platform
