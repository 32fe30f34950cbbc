// The fixtures of the tests against the real MariaDB and PostgreSQL test servers (parameter
// "mysql" or "postgres"). DbServerTest: the server's target and an admin connection; a test
// whose server is not in the environment is skipped. ServerTestBase, of the table-write tests,
// adds the service log and the statement log captured, and clean-up statements run at the end,
// the last first.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "db/statement_log.h"
#include "db_admin.h"
#include "log/log.h"
#include "support/log_capture.h"

namespace vandrel::testing {

// A name no other test (or run) uses: <prefix>_<stem>_<pid>_<n>.
inline std::string UniqueTestName(const std::string& prefix, const std::string& stem) {
  static std::atomic<int> counter{0};
  return prefix + "_" + stem + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

class DbServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A fixture's own SetUp calls this first and returns when Ready() is false.
  void SetUp() override {
    auto target = TestTarget(GetParam());
    if (!target) GTEST_SKIP() << "no " << GetParam() << " test server in the environment";
    target_ = *target;
    admin_ = DbAdmin::Connect(target_);
    ASSERT_NE(admin_, nullptr);
  }
  bool Ready() const { return !IsSkipped() && !HasFatalFailure(); }
  bool mysql() const { return target_.kind == "mysql"; }

  DbTarget target_;
  std::unique_ptr<DbAdmin> admin_;
};

class ServerTestBase : public DbServerTest {
 protected:
  void SetUp() override {
    DbServerTest::SetUp();
    if (!Ready()) return;
    log_ = std::make_shared<CapturedLog>();
    statements_ = std::make_shared<CapturedLog>();
    log::SetOutput(log_);
    log::SetFormatter("text");
    db::SetStatementLogOutput(statements_);
  }
  void TearDown() override {
    if (admin_) {
      for (auto it = drops_.rbegin(); it != drops_.rend(); ++it) admin_->Exec(*it);
    }
    log::SetOutput(nullptr);
    db::SetStatementLogOutput(nullptr);
  }

  // Runs `sql` at the end of the test (the last added first).
  void Drop(std::string sql) { drops_.push_back(std::move(sql)); }

  std::shared_ptr<CapturedLog> log_, statements_;

 private:
  std::vector<std::string> drops_;
};

}  // namespace vandrel::testing
