// The exposition of the service's instruments, byte for byte: each subsystem registers its
// own families, and together they must render the names, help texts, labels, buckets and
// family order that dashboards and alerts are written against (testdata/exposition.prom).
#include "app/instruments.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vandrel::app {
namespace {

std::string Golden() {
  const char* root = std::getenv("VANDREL_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : ".") +
                   "/tests/unit/app/testdata/exposition.prom");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Instruments, EverySubsystemRendersTheServiceExposition) {
  const std::string golden = Golden();
  ASSERT_FALSE(golden.empty()) << "testdata/exposition.prom not found";

  db::WriterDBCache cache(db::PoolLimits{});
  worker::WorkerHealth health;
  auto built = BuildInstruments(true, cache, health);
  ASSERT_TRUE(built.ok()) << built.error().message();
  Instruments& m = *built;
  m.worker->JobsActivated(3);
  m.jobs->JobCompleted(0.02);
  m.jobs->JobFailed(flow::Stage::kHandler, 0.2);
  m.jobs->JobFailed(flow::Stage::kHeader, 40);
  m.scripts->Evaluated(false, 0.0003);
  m.scripts->Evaluated(true, 0.00001);
  m.db->Written(db::Dialect::kSQLServer, 0.004);
  m.db->Written(db::Dialect::kPostgres, 0.5);
  m.db->GroupWritten(3);
  m.platform->Request(503);
  m.platform->Request(0);
  m.http->Request("/vandrel/columns", 200);
  m.http->Request(http::HTTPMetrics::kUnmatchedRoute, 404);
  m.http->Request(http::HTTPMetrics::kRedirectRoute, 301);
  const std::string got = m.registry->Render();
  if (got != golden) {
    // The first line that differs says more than two pages of text.
    std::istringstream got_lines(got), want_lines(golden);
    std::string g, w;
    int n = 1;
    while (std::getline(want_lines, w) && std::getline(got_lines, g) && g == w) ++n;
    ADD_FAILURE() << "exposition differs at line " << n << ":\n got: " << g << "\nwant: " << w;
  }
}

TEST(Instruments, OffBuildsNothing) {
  db::WriterDBCache cache(db::PoolLimits{});
  worker::WorkerHealth health;
  auto built = BuildInstruments(false, cache, health);
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->registry, nullptr);
  EXPECT_EQ(built->worker, nullptr);
  EXPECT_EQ(built->jobs, nullptr);
  EXPECT_EQ(built->scripts, nullptr);
  EXPECT_EQ(built->db, nullptr);
  EXPECT_EQ(built->platform, nullptr);
  EXPECT_EQ(built->http, nullptr);
}

}  // namespace
}  // namespace vandrel::app
