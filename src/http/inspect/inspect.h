// The database inspection endpoints of the flow designer:
//   GET  /vandrel/columns  the column names of one table of a data source given in the query;
//   POST /vandrel/debug    whether a data-source configuration (a JSON body) can be reached.
// Each request opens a connection of its own and closes it before answering, on every way
// out; the write connections' cache is never touched. The data source is first judged by the
// operator's limits (targets.h): one they do not allow answers 403 without any connection.
//
// Router is the route registrar handed to InitHTTPEngine; DBClient holds the HTTP handlers
// and DBClientBll the work behind them.
//
// Thread safety: the objects hold no state and serve any number of requests at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/connect_limits.h"
#include "db/settings.h"
#include "http/engine.h"
#include "http/request.h"
#include "http/inspect/targets.h"
#include "http/response_error.h"

namespace vandrel::http {

class DBClientBll {
 public:
  // Every connection a request opens works under `limits` (zero or negative: the defaults):
  // a database that does not answer costs a request at most the connect limit (a host name's
  // look-up included, when `guard` limits hosts) plus the statement limit for each query it
  // makes. `guard` judges every data source first; null: every one is reached, as named.
  explicit DBClientBll(db::ConnectLimits limits = {},
                       std::shared_ptr<const TargetGuard> guard = nullptr)
      : limits_(db::Effective(limits)), guard_(std::move(guard)) {}

  // Lists the columns of the query's "tableName" (compared byte for byte) in catalog order.
  // Reads "driverName", "host", "port", "username", "password", "dbName", "tableName", and
  // "filepath" for SQLite. Only that table's catalog is read: a problem in another table does
  // not fail the answer. A data source the guard refuses is a 403 response error naming it
  // (logged at warning level by the guard); every other error is a 400 response error with the
  // message the designer sees, and failures after the port check are also logged at error
  // level.
  std::optional<ResponseError> GetTableColumns(const Request& r,
                                               std::vector<std::string>* columns) const;

  // Opens the data source, pings it and closes it again; errors as GetTableColumns's. `ctx` is
  // the request's log context.
  std::optional<ResponseError> Ping(const Context& ctx, const db::DBClientSettings& settings) const;

 private:
  db::ConnectLimits limits_;
  std::shared_ptr<const TargetGuard> guard_;
};

class DBClient {
 public:
  explicit DBClient(DBClientBll bll) : DBClientBll_(bll) {}

  // GET /vandrel/columns: 200 with the JSON array of names, or the error.
  void GetTableColumns(Request& r) const;
  // POST /vandrel/debug: 200 {"status":"OK"}, or the error.
  void Debug(Request& r) const;

  const DBClientBll DBClientBll_;
};

// Mounts GET "/columns" and POST "/debug" in the route group "/vandrel".
void RegisterAPI(Engine& engine, const DBClient& client);

class Router : public IRouter {
 public:
  explicit Router(DBClient client) : DbClient(client) {}

  // {"/vandrel/"}
  std::vector<std::string> Prefixes() const override;
  Error Register(Engine& engine) override;

  const DBClient DbClient;
};

}  // namespace vandrel::http
