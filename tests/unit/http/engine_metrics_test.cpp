// Requests through the HTTP engine are counted by route pattern, never by the raw path, so a
// scan of many paths cannot grow the label sets without bound.
#include <gtest/gtest.h>

#include "http/engine.h"
#include "http/http_metrics.h"
#include "log/log.h"
#include "metrics/registry.h"

namespace vandrel::http {
namespace {

// Lets a Request be built without a connection: every read yields 0 bytes, which suits GETs that
// carry no body.
class NoBody final : public BodyReader {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

// The two handlers answer different statuses, 200 and 400, so the status label can be traced to
// the handler that ran.
class Routes final : public IRouter {
 public:
  std::vector<std::string> Prefixes() const override { return {"/vandrel/"}; }
  Error Register(Engine& engine) override {
    engine.Handle("GET", "/vandrel/files/*any",
                  [](Request& r) { r.Write(200, "text/plain", "f"); });
    engine.Handle("GET", "/vandrel/columns", [](Request& r) { r.Write(400, "text/plain", "bad"); });
    return {};
  }
};

TEST(EngineCounting, LabelsAreRoutePatternsNotPaths) {
  log::SetLevel(log::kError);  // the 404 warnings are not the point here
  metrics::Registry registry;
  auto counted = HTTPMetrics::Create(registry);
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  Routes routes;
  EngineSettings settings;
  settings.run_mode = "release";
  // The engine gets a bare pointer, so counted has to outlive it; being declared earlier, it is
  // destroyed later.
  settings.metrics = counted->get();
  auto engine = InitHTTPEngine(settings, routes);
  ASSERT_TRUE(engine.ok()) << engine.error().message();

  // Six requests give four series: two files under the wildcard, one columns, one trailing slash
  // redirected with 301, and two unknown paths sharing "unmatched".
  for (const char* target : {"/vandrel/files/a.js", "/vandrel/files/b/c.css", "/vandrel/columns",
                             "/vandrel/columns/", "/x1", "/x2"}) {
    Request::Header header;
    header.method(bhttp::verb::get);
    header.target(target);
    NoBody body;
    Request req(header, target, "127.0.0.1", &body);
    (*engine)->ServeHTTP(req);
  }
  const std::string text = registry.Render();
  // Cuts from this family to the end of the text, so another family rendered after it fails the
  // comparison too. If the family were absent, find would give npos and substr would throw.
  const std::string family = text.substr(text.find("# TYPE vandrel_http_requests_total"));
  EXPECT_EQ(family,
            "# TYPE vandrel_http_requests_total counter\n"
            "vandrel_http_requests_total{route=\"/vandrel/columns\",status=\"400\"} 1\n"
            "vandrel_http_requests_total{route=\"/vandrel/files/*any\",status=\"200\"} 2\n"
            "vandrel_http_requests_total{route=\"redirect\",status=\"301\"} 1\n"
            "vandrel_http_requests_total{route=\"unmatched\",status=\"404\"} 2\n");
}

}  // namespace
}  // namespace vandrel::http
