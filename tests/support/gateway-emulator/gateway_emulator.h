// GatewayEmulator: starts the Zeebe gateway emulator (emulator.js under node) on free
// loopback ports as a child process of the test and drives its control surface: enqueue
// jobs, inject faults, read what was activated, completed and failed. The child is killed
// when the object is destroyed (and ends by itself if the test process dies).
// Stop and Start restart the emulator on the same ports; its jobs and records survive the
// restart (kept in a state file of the driver's own), as a broker's do while its gateway
// restarts.
// Not thread-safe: one test thread drives one emulator.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/codec.h"
#include "support/process.h"

namespace vandrel::testing {

class GatewayEmulator {
 public:
  struct Options {
    // With both set, gRPC calls need a token from the emulator's /oauth/token.
    std::string client_id;
    std::string client_secret;
    // Ports to listen on; 0 takes a free one (kept for restarts).
    int grpc_port = 0;
    int http_port = 0;
    // When positive, caps the activation timeout workers ask for.
    int activation_timeout_ms = 0;
  };

  GatewayEmulator() : GatewayEmulator(Options{}) {}
  explicit GatewayEmulator(const Options& options);
  ~GatewayEmulator();
  GatewayEmulator(const GatewayEmulator&) = delete;
  GatewayEmulator& operator=(const GatewayEmulator&) = delete;

  // False when the emulator did not come up; error() says why.
  bool ok() const { return process_ != nullptr && grpc_port_ > 0; }
  const std::string& error() const { return error_; }

  int grpc_port() const { return grpc_port_; }
  int http_port() const { return http_port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(grpc_port_); }
  std::string TokenURL() const;

  // Control calls. They answer the decoded JSON body, or null on any failure.
  json::Value Get(const std::string& path);
  json::Value Post(const std::string& path, const json::Value& body);

  // Enqueues jobs (one job object, or a list) and returns their keys.
  std::vector<std::string> Enqueue(const json::Value& jobs);
  json::Value State() { return Get("/state"); }
  json::Value Stats() { return Get("/stats"); }

  // Stops the emulator (SIGTERM: it saves its state and exits) and waits for its end.
  void Stop();
  // Starts it again on the same ports with the saved state. False when it did not come up;
  // error() says why.
  bool Start();

  // Polls State() (every 20 ms) until `done` holds; false after `timeout`.
  bool WaitFor(const std::function<bool(const json::Value& state)>& done,
               std::chrono::milliseconds timeout);

 private:
  bool Launch();

  const Options options_;
  TempDir state_dir_;
  std::unique_ptr<Process> process_;
  int grpc_port_ = 0;
  int http_port_ = 0;
  std::string error_;
};

}  // namespace vandrel::testing
