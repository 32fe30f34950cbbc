/*
 * Turns a configuration file into the process-wide record C, and C into printable JSON. Load runs
 * its steps in order and stops at the first failure: find the file, read it, parse it by its
 * format, lay the environment over the tree, decode the tree into a Config. MustLoad wraps Load
 * and is the one place here that assigns C or ends the process. PrintWithJSON reads C, so it must
 * run after MustLoad to show loaded values. RenderJSON masks a copy of the record, which Printer
 * then walks through Visit.
 */
#include "config/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <type_traits>

#include "config/decode.h"
#include "config/readers.h"
#include "config/search.h"
#include "json/codec.h"

namespace vandrel::config {

Config C;

namespace {

// The system's error text the way the other services write it ("no such file or directory").
std::string SystemError(int errnum) {
  std::string text = std::strerror(errnum);
  // Lowers the first letter only when the second character sorts after 'Z', as a lowercase letter
  // does: "Is a directory" becomes "is a directory", while "I/O error" keeps its capital.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Error("open " + path + ": " + SystemError(errno));
  std::string text;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart. errno is
  // copied next because fclose may overwrite it.
  const bool failed = std::ferror(f) != 0;
  const int errnum = errno;
  std::fclose(f);
  if (failed) return Error("read " + path + ": " + SystemError(errnum));
  return text;
}

Result<Node> Parse(Format format, std::string_view text) {
  switch (format) {
    case Format::kJSON:
      return ReadJSON(text);
    case Format::kYAML:
      return ReadYAML(text);
    case Format::kTOML:
      return ReadTOML(text);
  }
  return ReadJSON(text);
}

// The file-level failures and the decoding failure are written as two operands of one line,
// hence the space after each colon.
Error FileError(const std::string& why) { return Error("Fatal error config file:  " + why); }

// Record and Value call each other to follow nested records; depth_ is the current nesting level
// and must be back at its old value when either returns.
class Printer {
 public:
  template <class R>
  void Record(R& record) {
    out_ += '{';
    ++depth_;
    bool first = true;
    record.Visit([&](std::string_view name, auto& field) {
      if (!first) out_ += ',';
      first = false;
      Newline();
      json::AppendQuoted(out_, name);
      out_ += ": ";
      Value(field);
    });
    // Lowered before the line break, so the closing brace lines up with the line that opened the
    // record.
    --depth_;
    Newline();
    out_ += '}';
  }

  std::string& out() { return out_; }

 private:
  void Newline() {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth_), ' ');
  }

  template <class T>
  void Value(T& v) {
    // bool has to be tested before the integral types, since it is one of them and would otherwise
    // print as 1 or 0.
    if constexpr (std::is_same_v<T, std::string>) {
      json::AppendQuoted(out_, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      out_ += std::to_string(v);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (v.empty()) {
        out_ += "null";
        return;
      }
      out_ += '[';
      ++depth_;
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out_ += ',';
        Newline();
        json::AppendQuoted(out_, v[i]);
      }
      --depth_;
      Newline();
      out_ += ']';
    } else {
      Record(v);
    }
  }

  std::string out_;
  int depth_ = 0;
};

}  // namespace

Result<Config> Load(const std::vector<std::string>& paths, const EnvLookup& env,
                    const std::string& cwd) {
  Result<FoundFile> found = FindConfigFile(paths, cwd);
  if (!found.ok()) return FileError(found.error().message());
  Result<std::string> text = ReadFile(found->path);
  if (!text.ok()) return FileError(text.error().message());

  Result<Node> tree = Parse(found->format, *text);
  if (!tree.ok()) return FileError("While parsing config: " + tree.error().message());

  // Overrides go into the tree, not the record, so their values pass through the same conversions
  // and error reports as the file's.
  ApplyEnvOverrides(*tree, env);
  // Starts from the member initializers, so a key absent from the file keeps its default, such as
  // 900000 for Retry.TransientBudgetMs.
  Config config;
  if (Error err = DecodeConfig(*tree, config)) {
    return Error("unable to decode into struct:  " + err.message());
  }
  return config;
}

std::string FatalLine(std::string_view message, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // A stamp with a four-digit year takes 20 characters and the terminating zero.
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(message);
  line += '\n';
  return line;
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  // Concurrent callers block here until the first one has finished, so each returns with C filled.
  std::call_once(once, [&] {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    Result<Config> loaded = Load(paths, ProcessEnv(), cwd);
    if (!loaded.ok()) {
      const std::string line = FatalLine(loaded.error().message(), std::time(nullptr));
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      std::exit(1);
    }
    C = std::move(loaded).value();
  });
}

bool LooksLikeFileContents(std::string_view value) {
  return value.find("-----BEGIN") != std::string_view::npos ||
         value.find_first_of("\r\n") != std::string_view::npos;
}

std::string RenderJSON(const Config& config) {
  // Masking must not reach the live password, hence the copy; it also gives Printer the mutable
  // record that the non-const Visit needs.
  Config shown = config;
  if (!shown.Redis.Password.empty()) {
    shown.Redis.Password = std::string(kPasswordMask);
  } else if (!shown.Redis.PasswordFile.empty()) {
    shown.Redis.Password = "(from file " + shown.Redis.PasswordFile + ")";
  }
  for (std::string* path : {&shown.Database.TLS.KeyFile, &shown.HTTP.AuthTokenFile}) {
    if (LooksLikeFileContents(*path)) *path = std::string(kPasswordMask);
  }
  Printer p;
  p.Record(shown);
  return std::move(p.out());
}

// Every field is a text, an integer, a boolean or a list of texts, and texts with invalid
// UTF-8 are written with U+FFFD, so encoding cannot fail.
void PrintWithJSON() {
  if (!C.PrintConfig) return;
  std::string text = RenderJSON(C);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vandrel::config
