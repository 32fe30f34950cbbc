/*
 * Runs command line clients as child processes and manages a private redis-server. RunClient and
 * TryClient differ in what a failure does: the first records a test failure, the second returns
 * nothing, which suits probes such as HaveProgram and the wait in PrivateRedis::Start. Psql,
 * Mariadb and PrivateRedis::Cli build argument lists for RunClient. PrivateRedis keeps its port
 * and folder across Stop and Start, while the process in server_ is a new one.
 */
#include "support/servers.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "support/free_port.h"

namespace vandrel::testing {

using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string PortOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

std::string RunClient(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  const std::string program = argv.empty() ? "" : argv.front();
  Process p(std::move(argv));
  const auto status = p.Wait(timeout);
  // EXPECT_EQ does not end the test, so the caller still gets the output. After a timeout `status`
  // is empty, which does not equal 0.
  EXPECT_EQ(status, 0) << program << ": " << p.Stderr();
  return p.Stdout();
}

std::optional<std::string> TryClient(std::vector<std::string> argv,
                                     std::chrono::milliseconds timeout) {
  Process p(std::move(argv));
  if (p.Wait(timeout) != 0) return std::nullopt;
  return p.Stdout();
}

bool HaveProgram(const std::string& name) {
  return TryClient({"sh", "-c", "command -v " + name}).has_value();
}

std::string Psql(const std::string& sql) {
  return RunClient({"env", "PGPASSWORD=" + Env("VANDREL_TEST_DB_PASSWORD"), "psql", "-qtA", "-v",
                    "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", PortOf(Env("VANDREL_TEST_PG")),
                    "-U", "postgres", "-d", "vandrel", "-c", sql});
}

std::string Mariadb(const std::string& sql) {
  // The password must follow -p without a space, or the client would take it for a database name.
  return RunClient({"mariadb", "--no-defaults", "-N", "-B", "-h127.0.0.1",
                    "-P" + PortOf(Env("VANDREL_TEST_MYSQL")), "-uroot",
                    "-p" + Env("VANDREL_TEST_DB_PASSWORD"), "vandrel", "-e", sql});
}

std::string PrivateRedis::MissingReason() {
  if (!HaveProgram("redis-server") || !HaveProgram("redis-cli")) {
    return "a private Redis needs redis-server and redis-cli";
  }
  return "";
}

PrivateRedis::PrivateRedis(std::vector<std::string> extra)
    : port_(FreePort()), extra_(std::move(extra)) {}

PrivateRedis::~PrivateRedis() { Stop(); }

bool PrivateRedis::Start() {
  std::vector<std::string> argv{
      "redis-server", "--bind",        "127.0.0.1", "--port", std::to_string(port_),
      "--dir",        dir_.path(),     "--save",    "",       "--appendonly",
      "yes",          "--appendfsync", "always"};
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  server_ = std::make_unique<Process>(std::move(argv));
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    // A server with a password answers NOAUTH: it is up all the same.
    auto pong = TryClient({"redis-cli", "-p", std::to_string(port_), "ping"});
    // Another reply, such as the LOADING error of a server still reading its append-only file,
    // leads to another try.
    if (pong &&
        (pong->find("PONG") != std::string::npos || pong->find("NOAUTH") != std::string::npos)) {
      return true;
    }
    if (server_->Wait(0ms)) break;
    std::this_thread::sleep_for(50ms);
  }
  std::cerr << "redis-server did not come up: " << server_->Stdout() << server_->Stderr();
  return false;
}

bool PrivateRedis::Stop() {
  if (!server_) return true;
  Thaw();  // a stopped process would not act on SIGTERM
  server_->Signal(SIGTERM);
  const bool stopped = server_->Wait(30s).has_value();
  // Destroying the Process kills a server that outlived the 30 s; dir_ keeps the data for the next
  // Start.
  server_.reset();
  return stopped;
}

void PrivateRedis::Freeze() {
  if (!server_ || frozen_) return;
  server_->Signal(SIGSTOP);
  frozen_ = true;
}

void PrivateRedis::Thaw() {
  if (!server_ || !frozen_) return;
  server_->Signal(SIGCONT);
  frozen_ = false;
}

// A frozen server leaves redis-cli without an answer, so the call records a test failure after 10
// s.
std::string PrivateRedis::Cli(std::vector<std::string> args) const {
  args.insert(args.begin(), {"redis-cli", "-p", std::to_string(port_)});
  return RunClient(std::move(args), 10s);
}

}  // namespace vandrel::testing
