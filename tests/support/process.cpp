/*
 * Starts a child with fork and exec and follows it by polling. Its output goes to files in a
 * temporary directory, so a talkative child does not block on a full pipe and its text can be read
 * while it runs. Wait collects the exit status and keeps it; the destructor kills and reaps a
 * child still running before it deletes the directory. TempDir shares the code that makes the
 * directory, and WaitStopped reads thread states from /proc.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vandrel::testing {
namespace fs = std::filesystem;

namespace {

// A missing or empty file gives "", so polling may begin before the child has created its output
// file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vandrel-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Looks before checking the time, so a zero timeout still gets one look. The end of the child is
// not noticed: without the text, the wait lasts the full timeout.
bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 std::string cwd)
    : dir_(MakeTempDir()) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);

  // The pointers lead into argv and env_strings, which must not change before exec. All of this is
  // built ahead of the fork because another thread may hold the allocator's lock at that moment,
  // and the child would wait on it forever.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // The child starts with no signals blocked, whatever the test runner's mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The program is looked up in the test's own PATH; a PATH in `env` only reaches the program
    // once started. A failed exec shows in Wait as status 127, a bad `cwd` as 126.
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
}

Process::~Process() {
  // Once status_ is set the child has been reaped, and its pid may belong to another process.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Process::Signal(int sig) const { kill(pid_, sig); }

namespace {

// The state letter of /proc/.../stat ("pid (comm) state ..."; comm may hold spaces and
// brackets); 0 when the file is gone.
char StateOf(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const size_t close = line.rfind(')');
  // In "812 (sh) S 800" the last bracket is at index 7 and the state S at 9.
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

bool Stopped(char state) {
  return state == 0 || state == 'T' || state == 't' || state == 'Z' || state == 'X';
}

}  // namespace

bool WaitStopped(const std::vector<pid_t>& pids) {
  using namespace std::chrono_literals;
  // One deadline covers the whole list, not 10 s for each process.
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (pid_t pid : pids) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (;;) {
      bool all = true;
      std::error_code ec;
      for (const auto& task : fs::directory_iterator(tasks, ec)) {
        if (!Stopped(StateOf(task.path() / "stat"))) all = false;
      }
      if (all) break;  // also when the process is gone
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  return true;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // SIGTERM is 15, so a child ended by it gives 143. The value is kept because waitpid hands
      // out a child's status only once.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_ + "/stderr"); }

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForText(dir_ + "/stderr", text, timeout);
}
bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForText(dir_ + "/stdout", text, timeout);
}

std::string SourcePath(const std::string& relative) {
  const char* dir = std::getenv("VANDREL_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

// Without the variable the path is relative to the current directory, as in "./vandrel".
std::string BinaryPath(const std::string& relative) {
  const char* dir = std::getenv("VANDREL_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/" + relative;
}

TempDir::TempDir() : path_(MakeTempDir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const fs::path p = fs::path(path_) / name;
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

}  // namespace vandrel::testing
