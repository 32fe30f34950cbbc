/*
 * Locates the configuration file by probing the file system and decides its format. FindConfigFile
 * first reduces the given paths to one base name, one extension and a list of directories, then
 * takes the first candidate that IsFile accepts, and last maps the extension to a Format. As the
 * extension is judged after the search, a missing file is reported before an unsupported
 * extension. CleanPath works on the text alone and does not resolve symbolic links.
 */
#include "config/search.h"

#include <sys/stat.h>

#include "config/text_conv.h"

namespace vandrel::config {
namespace {

// A directory does not count as a file; anything else that can be looked at does.
bool IsFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a file counts and a dangling link does not.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string Join(const std::string& dir, const std::string& name) {
  return CleanPath(dir + "/" + name);
}

std::string QuoteList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += QuoteText(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it, unless that is itself a kept "..". With nothing to
      // cancel it is dropped under the root ("/../a" gives "/a") and kept in a relative path
      // ("a/../../b" gives "../b").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<FoundFile> FindConfigFile(const std::vector<std::string>& paths, const std::string& cwd) {
  std::string name = "config";
  std::string type;
  std::vector<std::string> dirs;
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot + 1 == file.size()) {
      return Error("configuration file " + QuoteText(path) +
                   " names no format: its name must end in .json, .yaml, .yml or .toml");
    }
    // A file name such as ".yaml" has no base name, so the one in hand stays, which is "config" at
    // first.
    if (dot > 0) name = file.substr(0, dot);
    type = file.substr(dot + 1);
    if (!dir.empty()) {
      const std::string abs = CleanPath(dir[0] == '/' ? dir : cwd + "/" + dir);
      bool known = false;
      // A directory given twice is searched, and listed in the error, only once.
      for (const auto& d : dirs) known = known || d == abs;
      if (!known) dirs.push_back(abs);
    }
  }

  std::string found;
  for (const std::string& dir : dirs) {
    for (std::string_view ext : kSearchExtensions) {
      const std::string candidate = Join(dir, name + "." + std::string(ext));
      if (IsFile(candidate)) {
        found = candidate;
        // Leaves the loop over extensions only; the test of found below ends the loop over
        // directories.
        break;
      }
    }
    if (found.empty() && IsFile(Join(dir, name))) found = Join(dir, name);
    if (!found.empty()) break;
  }
  if (found.empty()) {
    return Error("Config File " + QuoteText(name) + " Not Found in " + QuoteList(dirs));
  }

  if (type == "json") return FoundFile{found, Format::kJSON};
  if (type == "yaml" || type == "yml") return FoundFile{found, Format::kYAML};
  if (type == "toml") return FoundFile{found, Format::kTOML};
  return Error("Unsupported Config Type " + QuoteText(type) +
               " (configuration files are read as json, yaml, yml or toml)");
}

}  // namespace vandrel::config
