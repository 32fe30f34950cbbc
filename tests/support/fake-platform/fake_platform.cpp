/*
 * Runs the server as a node child process and talks to it over HTTP through ControlCall. The
 * constructor blocks until the child has printed its ports as JSON, and filling ports_ is what
 * makes ok() true. The later calls go to the first port, so they need a successful start: without
 * one, port() throws std::out_of_range.
 */
#include "support/fake-platform/fake_platform.h"

#include <chrono>

#include "support/control_client.h"

namespace vandrel::testing {

FakePlatform::FakePlatform(int listeners) {
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"node", SourcePath("tests/support/fake-platform/server.js"),
                               "--listeners", std::to_string(listeners)});
  // The closing brace and newline mark the end of the JSON object. Leaving early keeps ports_
  // empty, so ok() stays false.
  if (!process_->WaitForStdout("}\n", std::chrono::seconds(20))) {
    error_ = "the fake platform did not start; stderr: " + process_->Stderr();
    return;
  }
  Result<json::Value> out = json::Unmarshal(process_->Stdout());
  if (!out.ok() || !out->contains("ports")) {
    error_ = "unexpected fake platform output: " + process_->Stdout();
    return;
  }
  for (const json::Value& p : (*out)["ports"]) ports_.push_back(static_cast<int>(p.get<double>()));
}

FakePlatform::~FakePlatform() = default;  // Process kills the child

std::string FakePlatform::address(size_t i) const { return "127.0.0.1:" + std::to_string(port(i)); }

bool FakePlatform::SetRoutes(const json::Value& routes) {
  const std::string body = json::Value{{"routes", routes}}.dump();
  return !ControlCall("http://" + address() + "/__fake/routes", &body).is_null();
}

json::Value FakePlatform::Requests() {
  json::Value v = ControlCall("http://" + address() + "/__fake/requests", nullptr);
  // A failed call gives an empty array, the same as a server that has received nothing.
  return v.is_object() ? v["requests"] : json::Value::array();
}

json::Value FakePlatform::TakeRequests() {
  // A non-null body is what turns the call into a POST.
  const std::string body = "{}";
  json::Value v = ControlCall("http://" + address() + "/__fake/take", &body);
  return v.is_object() ? v["requests"] : json::Value::array();
}

bool FakePlatform::Reset() {
  const std::string body = "{}";
  return !ControlCall("http://" + address() + "/__fake/reset", &body).is_null();
}

}  // namespace vandrel::testing
