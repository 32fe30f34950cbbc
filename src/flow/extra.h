// Platform-backed variables: the answer for a template path that names no process variable
// but holds "#$" (the current time, system variables, and records of users, assets, models
// and departments that the variables refer to by id).
//
// Thread safety: keeps no state; concurrent calls share only the platform client, which is
// safe for concurrent use.
#pragma once

#include <string_view>

#include "common/error.h"
#include "json/path.h"
#include "log/context.h"

namespace vandrel::platform {
class Client;
}  // namespace vandrel::platform

namespace vandrel::flow {

// Answers `path` from outside the variables text `variables` (which supplies "#project"
// and the reference objects). `api` may be null when no platform client is configured.
// REQUIRES: `path` holds "#$" and names no member of `variables`.
Result<json::PathResult> FindExtra(const Context& ctx, platform::Client* api,
                                   std::string_view path, std::string_view variables);

}  // namespace vandrel::flow
