// FakeEnv: an environment lookup over a fixed map, for code that takes an EnvLookup (the
// configuration loader, the settings translations, the configuration check). Header-only.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/env.h"

namespace vandrel::testing {

inline EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace vandrel::testing
