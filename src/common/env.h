// Environment variables: the one reader of the process environment, and the lookup function
// type through which the configuration loader, the Zeebe settings and the service's own
// settings read it (tests pass a lookup over a map instead).
//
// Thread safety: ProcessEnv's lookup reads the environment without locking; the service never
// changes its environment after start.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vandrel {

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup ProcessEnv();

}  // namespace vandrel
