// The process-wide structured logger. Every log line of the service goes through it, either
// through an Entry made from a Context (WithContext: adds "version" and the context's
// trace_id, user_id, tag and stack fields) or through the plain functions Debugf, Infof,
// Errorf and Errorln, which add no fields at all.
//
// Thread safety: all functions may be called from any thread. The level is atomic, whole
// lines are written under the logger's lock, and the rotating file writer has a lock of its own.
//
// Before NewLogger runs, lines at level info and above are written to standard error in the
// text format.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "log/context.h"
#include "log/writer.h"

namespace vandrel::log {

// Level numbers as the configuration and callers use them. A line is written when its level
// number is at most the configured level.
enum Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// The logger's level, line format and destination.
struct Settings {
  int level = kPanic;
  std::string format;       // "json" or text
  std::string output;       // "stdout", "stderr" or "file"; anything else keeps the current one
  std::string output_file;  // used when output is "file"; empty keeps the current destination
  // Rotating files (see log/rotating_writer.h): zero leaves a rule off.
  int max_age_minutes = 0;
  int rotation_minutes = 0;
  int64_t rotation_size = 0;
  uint64_t rotation_count = 0;
};

// Applies `settings`: level, line format and destination (with rotating files when output is
// "file" and output_file is set). Returns an error, e.g. "options MaxAge and RotationCount
// cannot be both set". There is nothing to clean up afterwards: a log file stays open until
// the process ends, so that the stop sequence's own lines still reach it.
vandrel::Error NewLogger(const Settings& settings);
// The error NewLogger would return for `settings`, applying nothing and opening no file.
vandrel::Error CheckSettings(const Settings& settings);

// Sets the process-wide version text written as "version" by every WithContext line.
void SetVersion(std::string version);
void SetLevel(int level);
// True when lines of `level` are written. Callers check it before building an expensive
// message (a job's whole variables) that would otherwise be formatted and thrown away.
bool Enabled(int level);
// "json" selects the JSON line format; any other text the text format.
void SetFormatter(std::string_view format);
// Sends whole lines to `out` from now on (NewLogger uses it; tests capture lines with it).
// A null writer selects standard error.
void SetOutput(std::shared_ptr<Writer> out);

// A field value as written in a line: text, integer, floating point or boolean.
using FieldValue = std::variant<std::string, int64_t, double, bool>;

// Entry: a line under construction with its fields. Cheap to copy.
class Entry {
 public:
  Entry() = default;
  Entry WithField(std::string key, FieldValue value) const;

  void Log(int level, std::string_view msg) const;
  template <class... Args>
  void Logf(int level, fmt::format_string<Args...> format, Args&&... args) const {
    Log(level, fmt::format(format, std::forward<Args>(args)...));
  }

  const std::map<std::string, FieldValue>& fields() const { return fields_; }

 private:
  std::map<std::string, FieldValue> fields_;
};

// An entry carrying "version" and the context's non-empty values.
Entry WithContext(const Context& ctx);

// Plain functions: no fields, not even "version".
void Debug(std::string_view msg);
void Info(std::string_view msg);
void Error(std::string_view msg);
template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  Debug(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  Info(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error(fmt::format(format, std::forward<Args>(args)...));
}
// Arguments joined by single blanks.
void Errorln(const std::vector<std::string>& args);

}  // namespace vandrel::log
