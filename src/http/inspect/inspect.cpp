#include "http/inspect/inspect.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "http/response.h"
#include "log/log.h"

namespace vandrel::http {
namespace {

// The quoted form of a text in conversion errors: "abc", with quotes and control bytes escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A decimal integer with an optional sign, in the words of the platform's conversion errors.
Result<int> ParsePort(const std::string& text) {
  const std::string prefix = "strconv.Atoi: parsing " + Quote(text) + ": ";
  size_t i = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
  if (i >= text.size()) return Error(prefix + "invalid syntax");
  for (size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return Error(prefix + "invalid syntax");
  }
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return Error(prefix + "value out of range");
  return static_cast<int>(v);
}

// Closes the handle however the request ends; a failure to close changes nothing.
struct CloseOnExit {
  db::CatalogDB* db;
  ~CloseOnExit() {
    if (db != nullptr) (void)db->Close();
  }
};

// The answer to a data source that could not be opened: 403 for one the operator's limits
// refuse (the guard has logged it), else 400 "创建数据库连接失败:..." or "ping数据库失败:...",
// logged at error level.
ResponseError OpeningFailure(const CatalogOpening& opening) {
  using Failure = CatalogOpening::Failure;
  if (opening.failure == Failure::kRefused) return NewResponse(403, 403, "%s", opening.text);
  const char* what = opening.failure == Failure::kOpen ? "创建数据库连接失败" : "ping数据库失败";
  log::Errorf("{}:{}", what, opening.text);
  return New400Response("%s:%s", what, opening.text);
}

}  // namespace

std::optional<ResponseError> DBClientBll::GetTableColumns(const Request& r,
                                                          std::vector<std::string>* columns) const {
  db::DBClientSettings s;
  s.DriverName = r.Query("driverName");
  s.Host = r.Query("host");
  auto port = ParsePort(r.Query("port"));
  if (!port.ok()) return New400Response("端口转换失败:%s", port.error().message());
  s.Port = *port;
  s.Username = r.Query("username");
  s.Password = r.Query("password");
  s.DbName = r.Query("dbName");
  s.TableName = r.Query("tableName");
  // A SQLite database is a file; the designer names it the way the node settings do.
  if (s.DriverName == "sqlite3") s.Filepath = r.Query("filepath");

  CatalogOpening opening = OpenCatalog(r.ctx(), guard_.get(), s, limits_);
  if (opening.failure != CatalogOpening::Failure::kNone) return OpeningFailure(opening);
  std::unique_ptr<db::CatalogDB> handle = std::move(opening.handle);
  CloseOnExit close{handle.get()};

  auto table = handle->ReadTable(s.TableName);
  if (!table.ok()) {
    log::Errorf("查询数据库信息失败:{}", table.error().message());
    return New400Response("查询数据库信息失败:%s", table.error().message());
  }
  if (!*table) {
    log::Errorln({"未找到表"});
    return New400Response("未找到表");
  }
  columns->clear();
  for (const db::CatalogColumn& c : (*table)->Columns) columns->push_back(c.Name);
  return std::nullopt;
}

std::optional<ResponseError> DBClientBll::Ping(const Context& ctx,
                                               const db::DBClientSettings& settings) const {
  if (settings.DriverName.empty()) return New400Response("未选择数据库类型");
  CatalogOpening opening = OpenCatalog(ctx, guard_.get(), settings, limits_);
  using Failure = CatalogOpening::Failure;
  if (opening.failure == Failure::kNone || opening.failure == Failure::kPing) {
    // The handle was made, whether or not the server then answered. The data-source name with
    // the password masked: it never reaches the log in clear.
    db::DBClientSettings masked = settings;
    masked.Password = "***";
    const db::DataSourceInfo info = db::GetDataSourceInfo(masked, limits_.tls.mode);
    log::Infof("数据库链接池初始化成功:dirverName={},dataSourceName={}", info.driver_name,
               info.dsn);
  }
  if (opening.failure != Failure::kNone) return OpeningFailure(opening);
  if (Error err = opening.handle->Close()) log::Errorf("关闭数据库连接失败:{}", err.message());
  return std::nullopt;
}

void DBClient::GetTableColumns(Request& r) const {
  std::vector<std::string> columns;
  if (auto err = DBClientBll_.GetTableColumns(r, &columns)) {
    ResError(r, *err);
    return;
  }
  ResJSON(r, 200, json::Value(columns));
}

void DBClient::Debug(Request& r) const {
  std::optional<db::DBClientSettings> settings;
  if (auto err = ParseJSON(r, settings)) {
    ResError(r, *err);
    return;
  }
  if (!settings) {
    // The body was the literal null: there is nothing to check.
    ResError(r);
    return;
  }
  if (auto err = DBClientBll_.Ping(r.ctx(), *settings)) {
    ResError(r, *err);
    return;
  }
  ResJSONRecord(r, 200, StatusResult{std::string(kStatusOK)});
}

void RegisterAPI(Engine& engine, const DBClient& client) {
  RouterGroup g = engine.Group("/vandrel");
  // Both open a connection to a database: they run on the server's pool for waiting routes.
  g.GET("/columns", [client](Request& r) { client.GetTableColumns(r); }, RouteKind::kWaits);
  g.POST("/debug", [client](Request& r) { client.Debug(r); }, RouteKind::kWaits);
}

std::vector<std::string> Router::Prefixes() const { return {"/vandrel/"}; }

Error Router::Register(Engine& engine) {
  RegisterAPI(engine, DbClient);
  return {};
}

}  // namespace vandrel::http
