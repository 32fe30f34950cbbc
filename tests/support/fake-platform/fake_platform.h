// FakePlatform: starts the fake platform HTTP server (server.js under node) on free loopback
// ports as a child process of the test, sets its canned answers and reads back the requests
// it received. The child is killed when the object is destroyed.
// Not thread-safe: one test thread drives one fake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "json/codec.h"
#include "support/process.h"

namespace vandrel::testing {

class FakePlatform {
 public:
  // Listens on `listeners` ports; every port serves the same answers and record.
  explicit FakePlatform(int listeners = 1);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // False when the server did not come up; error() says why.
  bool ok() const { return !ports_.empty(); }
  const std::string& error() const { return error_; }

  int port(size_t i = 0) const { return ports_.at(i); }
  // "127.0.0.1:<port>".
  std::string address(size_t i = 0) const;

  // Replaces the canned answers (see server.js for the route form). False on failure.
  bool SetRoutes(const json::Value& routes);
  // The requests received so far, oldest first (see server.js for their form).
  json::Value Requests();
  // The requests received so far, which are then forgotten.
  json::Value TakeRequests();
  // Forgets the answers and the record. False on failure.
  bool Reset();

 private:
  std::unique_ptr<Process> process_;
  std::vector<int> ports_;
  std::string error_;
};

}  // namespace vandrel::testing
