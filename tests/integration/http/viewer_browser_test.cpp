// The API document viewer in a real browser: headless Chromium opens the viewer page served by
// the service and the rendered page lists every operation. Skipped when Chromium is missing.
#include <gtest/gtest.h>

#include "support/process.h"
#include "unit/http/harness.h"

namespace vandrel::http::testing {
namespace {

using namespace std::chrono_literals;

std::string FindChromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

TEST(ViewerBrowserTest, PageListsEveryOperation) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  LogCapture log;
  EngineSettings s;
  s.swagger = true;
  RunningServer srv(TestEngine(s));
  vandrel::testing::TempDir profile;
  vandrel::testing::Process browser(
      {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
       "--no-first-run", "--user-data-dir=" + profile.path(), "--virtual-time-budget=15000",
       "--dump-dom",
       "http://127.0.0.1:" + std::to_string(srv.port()) + "/vandrel/swagger/index.html"});
  ASSERT_EQ(browser.Wait(90s), 0) << browser.Stderr();
  const std::string dom = browser.Stdout();
  // Swagger UI renders each operation as a block with its path and summary.
  for (const char* text :
       {"/columns", "获取表字段", "/debug", "检查数据库配置是否能ping通", "/preview",
        "预览节点将写入的数据和语句(不写入)", "流程引擎数据库网关节点"}) {
    EXPECT_NE(dom.find(text), std::string::npos) << text << "\n" << dom.substr(0, 2000);
  }
  EXPECT_NE(dom.find("opblock-summary-path"), std::string::npos);
  // The page loaded the document it was set up to load.
  bool doc_loaded = false;
  for (const auto& line : log.Access()) doc_loaded |= line["url"] == "/vandrel/swagger/doc.json";
  EXPECT_TRUE(doc_loaded);
}

}  // namespace
}  // namespace vandrel::http::testing
