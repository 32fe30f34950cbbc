/*
 * Runs the emulator as a node child process and drives it with HTTP control calls. The constructor
 * and Start both go through Launch, which builds the command line, starts the child and reads back
 * the ports it reports. The ports and the state directory belong to this object and not to the
 * child, so a restart finds the same address and state file.
 */
#include "support/gateway-emulator/gateway_emulator.h"

#include <signal.h>

#include <thread>

#include "support/control_client.h"

namespace vandrel::testing {

GatewayEmulator::GatewayEmulator(const Options& options)
    : options_(options), grpc_port_(options.grpc_port), http_port_(options.http_port) {
  Launch();
}

bool GatewayEmulator::Launch() {
  std::vector<std::string> argv = {
      "node",         SourcePath("tests/support/gateway-emulator/emulator.js"),
      "--grpc-port",  std::to_string(grpc_port_),
      "--http-port",  std::to_string(http_port_),
      "--state-file", state_dir_.path() + "/state.json"};
  if (!options_.client_id.empty()) {
    argv.insert(argv.end(),
                {"--client-id", options_.client_id, "--client-secret", options_.client_secret});
  }
  if (options_.activation_timeout_ms > 0) {
    argv.insert(argv.end(),
                {"--activation-timeout-ms", std::to_string(options_.activation_timeout_ms)});
  }
  process_ = std::make_unique<Process>(argv);
  if (!process_->WaitForStdout("}\n", std::chrono::seconds(20))) {
    error_ = "the emulator did not start; stderr: " + process_->Stderr();
    // Dropping the process makes ok() false even on a restart, when grpc_port_ still holds the
    // earlier number.
    process_.reset();
    return false;
  }
  auto ports = json::Unmarshal(process_->Stdout());
  if (!ports.ok() || !ports->is_object()) {
    error_ = "unexpected emulator output: " + process_->Stdout();
    process_.reset();
    return false;
  }
  // A requested port of 0 is replaced here by the real one, which the next Launch then asks for:
  // if the child reports 41000, a restart passes 41000 and not 0.
  http_port_ = static_cast<int>(ports->value("httpPort", 0.0));
  grpc_port_ = static_cast<int>(ports->value("grpcPort", 0.0));
  return true;
}

void GatewayEmulator::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  // Waiting gives the child time to save its state and release its ports before Start launches
  // another on them.
  process_->Wait(std::chrono::seconds(20));
  process_.reset();  // kills it if it is still there
}

bool GatewayEmulator::Start() {
  Stop();
  return Launch();
}

GatewayEmulator::~GatewayEmulator() = default;  // Process kills the child

std::string GatewayEmulator::TokenURL() const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + "/oauth/token";
}

json::Value GatewayEmulator::Get(const std::string& path) {
  return ControlCall("http://127.0.0.1:" + std::to_string(http_port_) + path, nullptr);
}

json::Value GatewayEmulator::Post(const std::string& path, const json::Value& body) {
  const std::string text = body.dump();
  return ControlCall("http://127.0.0.1:" + std::to_string(http_port_) + path, &text);
}

std::vector<std::string> GatewayEmulator::Enqueue(const json::Value& jobs) {
  // A list is wrapped in an object, so [a, b] is sent as {"jobs": [a, b]}, while a single job goes
  // out as it is. A failed call yields no keys.
  const json::Value answer = Post("/jobs", jobs.is_array() ? json::Value{{"jobs", jobs}} : jobs);
  std::vector<std::string> keys;
  if (answer.is_object() && answer.contains("keys")) {
    for (const auto& k : answer["keys"]) keys.push_back(k.get<std::string>());
  }
  return keys;
}

bool GatewayEmulator::WaitFor(const std::function<bool(const json::Value& state)>& done,
                              std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The state is read before the clock is checked, so even a zero timeout polls once. A failed
    // read counts as not done yet, and `done` only ever sees an object. One slow read can overrun
    // `timeout`, since ControlCall has its own 10 second limit.
    const json::Value state = State();
    if (state.is_object() && done(state)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vandrel::testing
