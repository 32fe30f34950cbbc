// Platform-backed variables: the answer for a template path that names no process variable
// but holds "#$":
//   #$time[,date]                   the service's local date and time (or date alone);
//   [prefix.]#$systemVariable.<uid>  the value of a system variable of the job's project;
//   [prefix.]#$<ref>.<rest>          a member of the record (asset, user, model, department)
//                                    that the reference object at [prefix.]#$<ref> in the
//                                    variables names by "id" and "_tableName".
// The answer is a PathResult like a variables lookup, so it is used like a process variable.
// Nothing is cached: every lookup but the time form and the asset "uid" shortcut makes one
// platform request, with the project of "#project" in "x-request-project".
//
// Thread safety: keeps no state; concurrent calls share only the platform client, which is
// safe for concurrent use.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"
#include "json/path.h"
#include "log/context.h"

namespace vandrel::platform {
class Client;
}  // namespace vandrel::platform

namespace vandrel::flow {

// Answers `path` from outside the variables text `variables` (which supplies "#project"
// and the reference objects). `api` may be null when no platform client is configured; the
// forms that need a request then fail as a failed request would.
// REQUIRES: `path` holds "#$" and names no member of `variables`.
Result<json::PathResult> FindExtra(const Context& ctx, platform::Client* api, std::string_view path,
                                   std::string_view variables);

// The text of the time form at `when` in the host's local time zone: "2021-12-01 08:05:09",
// or "2021-12-01" when `date_only`.
std::string TimeVariableText(std::chrono::system_clock::time_point when, bool date_only);

}  // namespace vandrel::flow
