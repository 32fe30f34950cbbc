// Process: a child process started by a test, with its standard output and standard error
// captured to files, so a test can run the real vandrel binary (or a test server) and look
// at what it printed, signal it and collect its exit status. Not thread-safe: one test
// thread drives one Process. The destructor kills a child that is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::testing {

class Process {
 public:
  // Starts argv[0] (searched in PATH) with the given arguments. `env` entries are added to
  // (or replace those of) the test's own environment; `cwd` empty means the test's own.
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
          std::string cwd = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;

  // Waits for the child to end; returns its exit status, 128+N for a death by signal N, or
  // nothing when it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // What the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until standard error (or output) contains `text`; false after `timeout`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

// Waits until every thread of every process is stopped (after SIGSTOP, which is delivered
// asynchronously): a process that answers once more after it was frozen makes tests flaky.
// A process that has ended counts as stopped, also while it waits as a zombie for its
// (stopped) parent to reap it. False when one still runs after 10 s.
bool WaitStopped(const std::vector<pid_t>& pids);

// The path of a file of the source tree or the build tree, from the variables the test
// runner sets (VANDREL_SOURCE_DIR, VANDREL_BINARY_DIR).
std::string SourcePath(const std::string& relative);
std::string BinaryPath(const std::string& relative);

// A fresh empty directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/name (creating folders) and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

namespace detail {
// The configuration file of a Vandrel, written before the process starts.
struct ConfigFile {
  explicit ConfigFile(const std::string& text) : path(dir.Write("vandrel.json", text)) {}
  TempDir dir;
  std::string path;
};
}  // namespace detail

// The built vandrel binary, run with the configuration `config` (JSON text, written to a
// folder of its own) and `env` added to its environment.
class Vandrel : private detail::ConfigFile, public Process {
 public:
  explicit Vandrel(const std::string& config, std::map<std::string, std::string> env = {})
      : ConfigFile(config), Process({BinaryPath("vandrel"), "-c", path}, std::move(env)) {}
  // Waits for its HTTP server's start line.
  bool WaitRunning(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return WaitForStderr("HTTP server is running", timeout);
  }
};

}  // namespace vandrel::testing
