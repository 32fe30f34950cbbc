// A test binary that builds gRPC clients includes this header once or more: gRPC then runs in
// it as it runs in the service. Header-only; the binary links vandrel_worker.
//  - gRPC's environment is set before the test runner's main, as the service's main sets it
//    before any thread starts.
//  - After the last test, the binary waits for gRPC to shut down, as `vandrel --check` does
//    before it exits. A channel's last references go on gRPC's own threads, and the shut-down
//    that follows runs on a thread of its own: a process that exited during it would leave
//    gRPC's timer threads finished but never joined.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "worker/zeebe.h"

namespace vandrel::testing {

class GrpcProcess : public ::testing::Environment {
 public:
  GrpcProcess() { worker::SetGrpcEnvironment(); }

  void TearDown() override {
    EXPECT_TRUE(worker::AwaitGrpcShutdown(std::chrono::steady_clock::now() +
                                          std::chrono::seconds(10)))
        << "gRPC was still up 10 s after the last test: some gRPC object outlived its test";
  }
};

// Registered once per binary, however many of its files include this header.
[[maybe_unused]] inline ::testing::Environment* const kGrpcProcess =
    ::testing::AddGlobalTestEnvironment(new GrpcProcess);

}  // namespace vandrel::testing
