/*
 * Appends log lines to a file named after the current wall-clock period and moves to another file
 * when the period changes or the size limit is reached. Write holds mu_ throughout: Prepare works
 * out which file the line belongs in, Switch opens it when it is not the open one, and AfterSwitch
 * sees to the link and queues the removal of old files. That removal runs as a job on the
 * Janitor's thread, or in the writing thread once the Janitor has stopped, so it works on copied
 * values and must not take mu_.
 */
#include "log/rotating_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

namespace vandrel::log {
namespace {

constexpr int kDefaultMaxAgeMinutes = 7 * 24 * 60;
// Seconds from 0001-01-01 to 1970-01-01. Periods are counted from the former, so that periods
// of whole weeks start on a Monday.
constexpr int64_t kYearOneToEpoch = 62135596800;

std::string ErrnoText(int err) { return std::strerror(err); }

// Standard error failing too leaves nowhere to say so.
void Report(const std::string& text) { (void)StandardError()->Write(text + "\n"); }

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Splits "dir/name" into ("dir", "name"); a path without "/" lies in ".".
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  // "/app.log" gives ("/", "app.log"), as an empty directory part would no longer mean the root.
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link still counts as a taken name.
  return ::lstat(path.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  // A file that is missing or cannot be examined counts as empty, so Prepare takes its name as
  // having room.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Creates `dir` and its missing parents with mode rwxr-xr-x.
vandrel::Error MakeDirs(const std::string& dir) {
  // These ends stop the recursion: "logs/a" asks for "logs", which asks for ".".
  if (dir.empty() || dir == "." || dir == "/") return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return vandrel::Error(fmt::format("cannot create directory {}: not a directory", dir));
  }
  if (vandrel::Error err = MakeDirs(SplitPath(dir).first)) return err;
  // EEXIST is accepted because another process may create the directory between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return vandrel::Error(fmt::format("cannot create directory {}: {}", dir, ErrnoText(errno)));
  }
  return {};
}

// Removes old log files. Runs on the background thread, or in the writing thread after
// StopCleanup. Touches only the file system.
void RemoveOldFiles(const std::string& path, const std::string& current, int max_age_minutes,
                    uint64_t rotation_count, std::chrono::system_clock::time_point now) {
  const auto [dir, base] = SplitPath(path);
  const std::string current_name = SplitPath(current).second;
  // The dot keeps the link itself out of the matches: "app.log" does not begin with "app.log.".
  const std::string prefix = base + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> candidates;
  const std::time_t cutoff =
      std::chrono::system_clock::to_time_t(now - std::chrono::minutes(max_age_minutes));
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // Markers and temporary links belong to a switch that may still be under way, so they are left
    // to the code that made them.
    if (name.substr(0, prefix.size()) != prefix || EndsWith(name, "_lock") ||
        EndsWith(name, "_symlink")) {
      continue;
    }
    const std::string full = JoinPath(dir, std::string(name));
    struct stat lst;
    if (::lstat(full.c_str(), &lst) != 0 || S_ISDIR(lst.st_mode)) continue;
    if (max_age_minutes > 0) {
      // stat follows links, so a link is judged by the age of its target, and a dangling one is
      // kept.
      struct stat st;
      if (::stat(full.c_str(), &st) != 0 || st.st_mtime > cutoff) continue;
    }
    if (rotation_count > 0 && S_ISLNK(lst.st_mode)) continue;
    candidates.push_back(std::string(name));
  }
  ::closedir(d);
  std::sort(candidates.begin(), candidates.end());
  if (rotation_count > 0) {
    // Besides having nothing to remove, this return keeps the unsigned subtraction below from
    // wrapping.
    if (candidates.size() <= rotation_count) return;
    // Cuts the kept names off the end: with 5 candidates and a count of 3, the first 2 in name
    // order remain for removal.
    candidates.resize(candidates.size() - rotation_count);
  }
  for (const std::string& name : candidates) {
    if (name != current_name) ::unlink(JoinPath(dir, name).c_str());
  }
}

}  // namespace

// A single background thread that runs clean-up jobs in order. It starts with the first job
// and is joined by Stop (or the destructor). Shared state is guarded by mu_.
class RotatingWriter::Janitor {
 public:
  Janitor() = default;
  ~Janitor() { Stop(); }

  void Post(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mu_);
    // Once stopping, no thread can be relied on to take the job, so the caller runs it, with mu_
    // released first.
    if (stopping_) {
      lock.unlock();
      job();
      return;
    }
    jobs_.push_back(std::move(job));
    // The new thread blocks on mu_ in Run until this call releases it, and by then the job is
    // queued.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    wake_.notify_one();
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    // An empty queue is not enough, since Run takes a job off the queue before running it; busy_
    // covers that gap.
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }

  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      // The thread is moved out under the lock but joined after its release: Run needs mu_ to
      // finish, so joining with it held would deadlock. A later Stop, such as the destructor's,
      // finds nothing to join.
      thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and everything posted has run
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      // Jobs run without the lock, so Post can queue more while a slow removal goes on.
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      if (jobs_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  // Not joinable before the first job, which is how Post knows to start it.
  std::thread thread_;
};

Result<std::unique_ptr<RotatingWriter>> RotatingWriter::Create(RotationOptions options) {
  // Clamping comes before the checks, so an age of -5 with a count of 3 is accepted as removal by
  // count.
  options.max_age_minutes = std::max(options.max_age_minutes, 0);
  if (options.max_age_minutes > 0 && options.rotation_count > 0) {
    return vandrel::Error("options MaxAge and RotationCount cannot be both set");
  }
  if (options.max_age_minutes == 0 && options.rotation_count == 0) {
    options.max_age_minutes = kDefaultMaxAgeMinutes;
  }
  // Filled in here because options_ is const afterwards and Write calls the clock without testing
  // it.
  if (!options.clock) options.clock = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<RotatingWriter>(new RotatingWriter(std::move(options)));
}

RotatingWriter::RotatingWriter(RotationOptions options)
    : options_(std::move(options)), janitor_(std::make_unique<Janitor>()) {}

RotatingWriter::~RotatingWriter() {
  // Stop runs the queued removals to their end before the members are destroyed.
  janitor_->Stop();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::PeriodName(std::chrono::system_clock::time_point now) const {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // The wall-clock reading as if it were UTC, so that periods follow the local clock.
  const int64_t wall = ::timegm(&local);
  const int64_t period =
      options_.rotation_minutes > 0 ? int64_t{options_.rotation_minutes} * 60 : 60;
  // Rounds down to the period's start. With 480 minutes, 22:30 gives 16:00. With a week, the
  // offset of 719162 days leaves 3 over, so Thursday 1970-01-01 falls in the week of Monday
  // 1969-12-29.
  const std::time_t start = static_cast<std::time_t>(wall - (wall + kYearOneToEpoch) % period);
  std::tm tm{};
  // The value already carries the local offset; localtime_r would apply it a second time.
  gmtime_r(&start, &tm);
  // Zero-padded fields of fixed width make name order follow the periods' start, which removal by
  // count depends on.
  return fmt::format("{}.{:04}{:02}{:02}{:02}{:02}", options_.path, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

vandrel::Error RotatingWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  // If no file can be opened for this moment, the line is not written, even when an earlier file
  // is still open.
  if (vandrel::Error err = Prepare(options_.clock())) return err;
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return vandrel::Error(fmt::format("write {}: {}", current_, ErrnoText(errno)));
    }
    // write may take just part of the line; the loop goes on with the rest. An error after that
    // leaves the first part in the file.
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

vandrel::Error RotatingWriter::Prepare(std::chrono::system_clock::time_point now) {
  const int64_t limit = options_.rotation_size;
  const std::string period = PeriodName(now);
  int generation;
  if (fd_ < 0 || period != period_) {
    generation = 0;
    // A file left by an earlier run may already be full.
    if (limit > 0 && FileSize(period) >= limit) generation = 1;
  } else {
    struct stat st;
    // The size is tested before the write, so a line is not split between files: with a limit of
    // 100, a file of 90 bytes takes a 30-byte line and the next write switches. If fstat fails,
    // the open file stays in use.
    if (limit <= 0 || ::fstat(fd_, &st) != 0 || st.st_size < limit) return {};
    generation = generation_ + 1;
  }
  std::string name = period;
  // Counts up to the first free name: if ".1" is there from an earlier run, ".2" is taken.
  if (generation > 0) {
    while (Exists(name = fmt::format("{}.{}", period, generation))) ++generation;
  }
  return Switch(name, period, generation, now);
}

vandrel::Error RotatingWriter::Switch(const std::string& name, const std::string& period,
                                      int generation, std::chrono::system_clock::time_point now) {
  if (vandrel::Error err = MakeDirs(SplitPath(name).first)) return err;
  // O_APPEND lets a restarted process continue the period's file instead of overwriting it.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return vandrel::Error(fmt::format("open {}: {}", name, ErrnoText(errno)));
  // The old file is closed once the new one is open. A failure above leaves all state as it was,
  // so the next write tries the switch again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  period_ = period;
  generation_ = generation;
  current_ = name;
  AfterSwitch(name, now);
  return {};
}

void RotatingWriter::AfterSwitch(const std::string& name,
                                 std::chrono::system_clock::time_point now) {
  const std::string lock_name = name + "_lock";
  // O_EXCL makes this fail while the marker exists, so writers switching to the same name do not
  // replace the link at the same time.
  const int lock_fd = ::open(lock_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (lock_fd < 0) {
    // Another writer is cleaning up after a switch to this same name.
    Report(fmt::format("log rotation: cannot create {}: {}", lock_name, ErrnoText(errno)));
    return;
  }
  ::close(lock_fd);

  // A relative target keeps the link valid when the log directory is moved.
  const std::string link_tmp = name + "_symlink";
  const std::string& link = options_.path;
  struct stat st;
  // A missing path passes this test too, and the rename below then creates the link.
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    // Renaming over it would destroy whatever the operator keeps there.
    Report(fmt::format("log rotation: {} exists and is not a symbolic link; not replaced", link));
  } else if (::symlink(SplitPath(name).second.c_str(), link_tmp.c_str()) != 0) {
    // A link failure is only reported; control still reaches Post, whose job also removes the
    // marker.
    Report(fmt::format("log rotation: cannot create symbolic link {}: {}", link_tmp,
                       ErrnoText(errno)));
  } else if (::rename(link_tmp.c_str(), link.c_str()) != 0) {
    Report(
        fmt::format("log rotation: cannot rename {} to {}: {}", link_tmp, link, ErrnoText(errno)));
    ::unlink(link_tmp.c_str());
  }

  // Captures copies because the job may run after this call returns. It unlinks the marker last,
  // so the marker covers the whole removal.
  janitor_->Post([path = options_.path, current = name, lock_name,
                  max_age = options_.max_age_minutes, count = options_.rotation_count, now] {
    RemoveOldFiles(path, current, max_age, count, now);
    ::unlink(lock_name.c_str());
  });
}

std::string RotatingWriter::CurrentFile() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

void RotatingWriter::WaitForCleanup() { janitor_->Wait(); }

void RotatingWriter::StopCleanup() { janitor_->Stop(); }

}  // namespace vandrel::log
