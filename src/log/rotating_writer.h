// RotatingWriter: writes log lines into files that change with time and size, keeps a
// symbolic link at the configured path pointing at the file written now, and removes old
// files in the background.
//
// Names: the configured path, ".", and the start of the current period as YYYYMMDDhhmm in
// local time (logs/app.log.202112010800). Periods are aligned to the local wall clock, so a
// period that divides a day evenly starts its first period of the day at local midnight;
// with no period set every minute has a name of its own. When a size limit is set and the
// current file has reached it, the next write opens the same name plus ".1", ".2", ...
// (skipping names that exist); the numbering starts again with the next period.
//
// After each switch to a new file, a marker file (new name + "_lock") is created exclusively,
// the link is made as new name + "_symlink" and renamed over the configured path, and old
// files (configured path + "." + anything, except "_lock"/"_symlink" names) are removed by a
// background thread: by age (modified more than max_age_minutes ago) or by count (all but the
// last rotation_count in name order; symbolic links are neither counted nor removed). The file
// being written is never removed. The marker is removed when that clean-up has finished.
// Failures of the marker or the link are reported on standard error and writing goes on.
//
// Thread safety: Write may be called from several threads; a lock of the writer's own
// serialises writes and switches. The background thread only lists and removes files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "log/writer.h"

namespace vandrel::log {

struct RotationOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  std::string path;           // the link's path and the prefix of every file name
  int rotation_minutes = 0;   // period length; 0 or less: every minute its own name
  int64_t rotation_size = 0;  // bytes; 0 or less: no size rotation
  int max_age_minutes = 0;    // negative counts as 0
  uint64_t rotation_count = 0;
  Clock clock;  // empty: the system clock
};

class RotatingWriter : public Writer {
 public:
  // Fails with "options MaxAge and RotationCount cannot be both set" when both are above 0.
  // With neither set, files older than 7 days are removed. Opens no file yet: the first
  // write does.
  static Result<std::unique_ptr<RotatingWriter>> Create(RotationOptions options);

  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;
  // Waits for the background removal, then closes the file.
  ~RotatingWriter() override;

  vandrel::Error Write(std::string_view line) override;

  // The file written now; empty before the first write.
  std::string CurrentFile() const;

  // Waits until every removal scheduled so far has finished.
  void WaitForCleanup();

  // Lets the scheduled removals finish and ends the background thread; removals after this run
  // in the writing thread. Called at process exit so that no thread is left running.
  void StopCleanup();

 private:
  class Janitor;

  explicit RotatingWriter(RotationOptions options);

  // The name of the period `now` falls in, without generation suffix.
  std::string PeriodName(std::chrono::system_clock::time_point now) const;
  // Makes sure the file for a write at `now` is open. REQUIRES: mu_ held.
  vandrel::Error Prepare(std::chrono::system_clock::time_point now);
  // Opens `name` and makes it current. REQUIRES: mu_ held.
  vandrel::Error Switch(const std::string& name, const std::string& period, int generation,
                        std::chrono::system_clock::time_point now);
  // Marker, link and scheduling of the removal after a switch. REQUIRES: mu_ held.
  void AfterSwitch(const std::string& name, std::chrono::system_clock::time_point now);

  const RotationOptions options_;
  const std::unique_ptr<Janitor> janitor_;

  mutable std::mutex mu_;  // guards everything below
  int fd_ = -1;
  std::string period_;   // period name of the open file
  int generation_ = 0;   // 0: no suffix
  std::string current_;  // full name of the open file
};

}  // namespace vandrel::log
