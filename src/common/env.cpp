/*
 * Each lookup reads the process environment afresh, caching nothing.
 */
#include "common/env.h"

#include <cstdlib>

namespace vandrel {

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // Only unset gives nullopt; an empty value stays a string.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace vandrel
