// Test helpers: a temporary directory removed with its contents, and environment lookups that
// leave the process environment alone.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "config/config.h"

namespace vandrel::config::testing {

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/vandrel-config-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `text` to `relative` (parent directories created) and returns the absolute path.
  std::string Write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path p = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline EnvLookup NoEnv() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

inline EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Loads `text` written to a fresh directory under the file name `file`.
inline Result<Config> LoadText(const std::string& file, const std::string& text,
                               const EnvLookup& env = NoEnv()) {
  TempDir dir;
  return Load({dir.Write(file, text)}, env, "/");
}

}  // namespace vandrel::config::testing
