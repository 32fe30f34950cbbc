// Helpers for tests that use the shared test servers (scripts/test-servers puts their
// addresses in VANDREL_TEST_* variables) or a Redis server of their own: command line clients
// run to their end, and a private redis-server that can be stopped and started again.
// Not thread-safe: one test thread drives these.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace vandrel::testing {

// The environment variable `name`, or "" when unset.
std::string Env(const char* name);

// The port part of "host:port".
std::string PortOf(const std::string& address);

// Runs a command line client to its end and returns what it wrote on standard output. A
// client that fails or runs longer than `timeout` is a test failure (with its standard error).
std::string RunClient(std::vector<std::string> argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The same without failing the test: nothing when the client failed or ran too long.
std::optional<std::string> TryClient(std::vector<std::string> argv,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60));

// True when `name` is a program found in PATH.
bool HaveProgram(const std::string& name);

// One statement (or several) in database "vandrel" of the shared PostgreSQL (psql, unaligned,
// tuples only, stopping at the first error) or MariaDB (batch mode, no column names).
std::string Psql(const std::string& sql);
std::string Mariadb(const std::string& sql);

// A redis-server of one test on a free loopback port, in a folder of its own. Its data
// survives a restart (append-only file written at every command), and it comes back on the
// same port, so a client configured with address() sees the same server again.
class PrivateRedis {
 public:
  // Why a private Redis cannot run here, or "" when it can.
  static std::string MissingReason();

  // `extra` is added to the server's command line (for example {"--cluster-enabled", "yes"}).
  explicit PrivateRedis(std::vector<std::string> extra = {});
  ~PrivateRedis();
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  // Starts the server and waits until it answers PING; false (with its output on standard
  // error) when it did not come up within 30 s.
  bool Start();
  // Stops it with SIGTERM; false when it had not ended after 30 s.
  bool Stop();
  // Freezes the process with SIGSTOP: connections are still accepted by the kernel, but
  // nothing is answered until Thaw (SIGCONT). The destructor thaws a frozen server first.
  void Freeze();
  void Thaw();

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // redis-cli with `args` against this server; its standard output.
  std::string Cli(std::vector<std::string> args) const;

 private:
  TempDir dir_;
  const int port_;
  const std::vector<std::string> extra_;
  bool frozen_ = false;
  std::unique_ptr<Process> server_;
};

}  // namespace vandrel::testing
