// Finding the configuration file named on the command line.
//
// A path is split at its last "/" into a directory (kept with the "/") and a file name, and the
// file name at its last "." into a base name and an extension. The directory, made absolute
// against the working directory and cleaned, is searched for the base name with each extension
// of kSearchExtensions in turn, then for the bare base name. The file found is read in the format
// named by the extension written in the path, whatever its own extension: a path to
// conf/config.yaml reads conf/config.json, as YAML, when that file exists.
//
// All functions are pure apart from looking at the file system; any thread may call them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vandrel::config {

enum class Format { kJSON, kYAML, kTOML };

inline constexpr std::array<std::string_view, 11> kSearchExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

struct FoundFile {
  std::string path;  // absolute
  Format format;
};

// Finds the file for `paths` (the service passes one; with several, the last base name and
// extension win and all directories are searched in order). `cwd` is the absolute working
// directory. Errors:
//   - a file name without an extension: no format is named, nothing is searched;
//   - "Config File \"<base>\" Not Found in [\"<dir>\" ...]" (an empty list, [], when no path
//     had a directory);
//   - "Unsupported Config Type \"<ext>\" ..." when the extension names no format this service
//     reads (json, yaml, yml, toml).
Result<FoundFile> FindConfigFile(const std::vector<std::string>& paths, const std::string& cwd);

// The lexically shortest path equivalent to `path` ("a//b/../c/" -> "a/c", "" -> ".").
std::string CleanPath(std::string_view path);

}  // namespace vandrel::config
