#include "log/log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "log/line_format.h"
#include "log/rotating_writer.h"

namespace vandrel::log {
namespace {

// The process-wide logger state. It is never destroyed, so threads that still log while the
// process exits never touch a destroyed object.
class Logger {
 public:
  Logger() : out_(StandardError()) {}

  bool Enabled(int level) const { return level <= level_.load(std::memory_order_relaxed); }
  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  void SetJSON(bool json) { json_.store(json, std::memory_order_relaxed); }

  void SetOutput(std::shared_ptr<Writer> out) {
    if (!out) out = StandardError();
    std::shared_ptr<Writer> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = std::exchange(out_, std::move(out));
    }
    // `old` is released here, outside the lock: a file writer may wait for its background work.
  }

  void SetVersion(std::string version) {
    std::lock_guard<std::mutex> lock(version_mu_);
    version_ = std::move(version);
  }
  std::string Version() const {
    std::lock_guard<std::mutex> lock(version_mu_);
    return version_;
  }

  void Write(int level, std::string_view msg, const std::map<std::string, FieldValue>& fields) {
    if (!Enabled(level)) return;
    const Record record{std::chrono::system_clock::now(), level, msg, &fields};
    const std::string line =
        json_.load(std::memory_order_relaxed) ? FormatJSON(record) : FormatText(record);
    std::lock_guard<std::mutex> lock(mu_);
    if (vandrel::Error err = out_->Write(line)) {
      // Keep the line: a failing destination must not swallow it silently.
      const std::shared_ptr<Writer> console = StandardError();
      if (out_ != console) {
        // Standard error failing too leaves nowhere to say so.
        (void)console->Write("failed to write the log line: " + err.message() + "\n");
        (void)console->Write(line);
      }
    }
  }

 private:
  std::atomic<int> level_{kInfo};
  std::atomic<bool> json_{false};
  std::mutex mu_;  // guards out_ and serialises whole lines
  std::shared_ptr<Writer> out_;
  mutable std::mutex version_mu_;
  std::string version_;
};

Logger& TheLogger() {
  static Logger* const logger = new Logger();
  return *logger;
}

const std::map<std::string, FieldValue>& NoFields() {
  static const auto* const fields = new std::map<std::string, FieldValue>();
  return *fields;
}

// The rotating writer NewLogger installed last. At process exit its background removal is
// finished and its thread joined, so that no thread outlives main's return or exit().
std::mutex file_writer_mu;
std::shared_ptr<RotatingWriter>* file_writer = new std::shared_ptr<RotatingWriter>();

void StopFileCleanupAtExit() {
  std::shared_ptr<RotatingWriter> writer;
  {
    std::lock_guard<std::mutex> lock(file_writer_mu);
    writer = *file_writer;
  }
  if (writer) writer->StopCleanup();
}

void KeepFileWriter(std::shared_ptr<RotatingWriter> writer) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(StopFileCleanupAtExit); });
  std::lock_guard<std::mutex> lock(file_writer_mu);
  *file_writer = std::move(writer);
}

// The rotating files of `settings`, when it names some; none otherwise. Creating the writer
// opens no file yet.
Result<std::unique_ptr<RotatingWriter>> FileWriterFor(const Settings& settings) {
  if (settings.output != "file" || settings.output_file.empty()) {
    return std::unique_ptr<RotatingWriter>();
  }
  RotationOptions options;
  options.path = settings.output_file;
  options.rotation_minutes = settings.rotation_minutes;
  options.rotation_size = settings.rotation_size;
  options.max_age_minutes = settings.max_age_minutes;
  options.rotation_count = settings.rotation_count;
  return RotatingWriter::Create(std::move(options));
}

}  // namespace

vandrel::Error CheckSettings(const Settings& settings) {
  Result<std::unique_ptr<RotatingWriter>> writer = FileWriterFor(settings);
  return writer.ok() ? vandrel::Error() : writer.error();
}

vandrel::Error NewLogger(const Settings& settings) {
  std::shared_ptr<Writer> out;
  if (settings.output == "stdout") {
    out = StandardOutput();
  } else if (settings.output == "stderr") {
    out = StandardError();
  } else if (settings.output == "file" && !settings.output_file.empty()) {
    Result<std::unique_ptr<RotatingWriter>> writer = FileWriterFor(settings);
    if (!writer.ok()) return writer.error();
    std::shared_ptr<RotatingWriter> file = std::move(*writer);
    KeepFileWriter(file);
    out = std::move(file);
  }
  SetLevel(settings.level);
  SetFormatter(settings.format);
  // Any other destination leaves the current one in place.
  if (out) SetOutput(std::move(out));
  return {};
}

void SetVersion(std::string version) { TheLogger().SetVersion(std::move(version)); }
void SetLevel(int level) { TheLogger().SetLevel(level); }
bool Enabled(int level) { return TheLogger().Enabled(level); }
void SetFormatter(std::string_view format) { TheLogger().SetJSON(format == "json"); }
void SetOutput(std::shared_ptr<Writer> out) { TheLogger().SetOutput(std::move(out)); }

Entry Entry::WithField(std::string key, FieldValue value) const {
  Entry copy = *this;
  copy.fields_.insert_or_assign(std::move(key), std::move(value));
  return copy;
}

void Entry::Log(int level, std::string_view msg) const { TheLogger().Write(level, msg, fields_); }

Entry WithContext(const Context& ctx) {
  Entry entry = Entry().WithField("version", TheLogger().Version());
  if (!ctx.trace_id().empty()) entry = entry.WithField("trace_id", ctx.trace_id());
  if (!ctx.user_id().empty()) entry = entry.WithField("user_id", ctx.user_id());
  if (!ctx.tag().empty()) entry = entry.WithField("tag", ctx.tag());
  if (ctx.stack()) entry = entry.WithField("stack", *ctx.stack());
  return entry;
}

void Debug(std::string_view msg) { TheLogger().Write(kDebug, msg, NoFields()); }
void Info(std::string_view msg) { TheLogger().Write(kInfo, msg, NoFields()); }
void Error(std::string_view msg) { TheLogger().Write(kError, msg, NoFields()); }

void Errorln(const std::vector<std::string>& args) {
  std::string msg;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) msg += ' ';
    msg += args[i];
  }
  Error(msg);
}

}  // namespace vandrel::log
