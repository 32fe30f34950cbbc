// The API document and its viewer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "harness.h"
#include "http/swagger_doc.h"
#include "support/process.h"

namespace vandrel::http::testing {
namespace {

using vandrel::testing::HttpSend;

// Layout and member order are checked by searching the raw text, because parsing discards both.
// The content is then checked on the parsed value. The accept check has to stop the test on
// failure, since parse further down needs well-formed text.
TEST(SwaggerDocTest, RenderedDocument) {
  const std::string doc = ReadDoc();
  ASSERT_TRUE(json::Value::accept(doc));
  // Four-space indentation, the schemes written compactly, no final line break.
  EXPECT_EQ(doc.rfind("{\n    \"schemes\": [\"http\",\"https\"],\n    \"swagger\": \"2.0\",\n", 0),
            0u)
      << doc.substr(0, 80);
  EXPECT_EQ(doc.back(), '}');
  // Top-level members in their order.
  size_t last = 0;
  // A line break and exactly four spaces before the quote match only top-level members, as nested
  // ones are indented deeper. The first match is at offset 1, just after the opening brace, so it
  // already exceeds the initial last of 0.
  for (const char* member : {"\"schemes\"", "\"swagger\"", "\"info\"", "\"host\"", "\"basePath\"",
                             "\"paths\"", "\"definitions\"", "\"securityDefinitions\""}) {
    const size_t at = doc.find(std::string("\n    ") + member);
    // This must end the test: npos is the largest size_t, so a missing member would otherwise pass
    // the order check below.
    ASSERT_NE(at, std::string::npos) << member;
    EXPECT_GT(at, last) << member;
    last = at;
  }
  const auto v = json::Value::parse(doc);
  EXPECT_EQ(v["info"]["title"], "流程引擎数据库网关节点");
  EXPECT_EQ(v["info"]["description"], "流程引擎数据库网关节点接口文档");
  EXPECT_EQ(v["info"]["version"], "");
  EXPECT_EQ(v["host"], "");
  // basePath plus each path gives the service's routes.
  std::vector<std::string> routes;
  for (const auto& [path, ops] : v["paths"].items()) {
    for (const auto& [method, op] : ops.items()) {
      // For example "get", the base "/vandrel" and the path "/columns" give "get
      // /vandrel/columns".
      routes.push_back(method + " " + v["basePath"].get<std::string>() + path);
      EXPECT_EQ(op["security"], json::Value::parse(R"([{"ApiKeyAuth":[]}])"));
      EXPECT_EQ(op["tags"], json::Value::parse(R"(["流程引擎数据库网关节点"])"));
      EXPECT_EQ(op["parameters"][0]["name"], "x-request-project");
      // Swagger 2.0 reads an absent "required" as false, so the parameter is documented as
      // optional.
      EXPECT_FALSE(op["parameters"][0].contains("required"));
      EXPECT_EQ(op["responses"]["400"]["schema"]["$ref"], "#/definitions/entity.ErrorResult");
    }
  }
  // Comparing the whole vector makes an additional route fail just as a missing one does.
  EXPECT_EQ(routes, (std::vector<std::string>{"get /vandrel/columns", "post /vandrel/debug",
                                              "post /vandrel/preview"}));
  // The inspection endpoints answer 403 for a data source the allow-lists refuse.
  for (const auto& [path, method] : {std::pair<std::string, std::string>{"/columns", "get"},
                                     {"/debug", "post"}}) {
    EXPECT_TRUE(v["paths"][path][method]["responses"].contains("403")) << path;
  }
  // Every model an operation refers to is defined.
  for (const auto& [path, ops] : v["paths"].items()) {
    for (const auto& [method, op] : ops.items()) {
      std::vector<json::Value> schemas;
      for (const auto& p : op["parameters"]) {
        if (p.contains("schema")) schemas.push_back(p["schema"]);
      }
      // Parameters may lack a schema, but each response is expected to have one.
      for (const auto& [status, res] : op["responses"].items()) schemas.push_back(res["schema"]);
      for (const auto& schema : schemas) {
        if (!schema.contains("$ref")) continue;
        const std::string ref = schema["$ref"];
        // The text after the last slash is the model's name: "#/definitions/entity.ErrorResult"
        // gives "entity.ErrorResult".
        EXPECT_TRUE(v["definitions"].contains(ref.substr(ref.rfind('/') + 1)))
            << path << " " << ref;
      }
    }
  }
  const auto& preview = v["definitions"]["entity.PreviewResult"]["properties"];
  EXPECT_EQ(preview["unknownColumns"]["type"], "array");
  EXPECT_EQ(preview["warnings"]["items"]["type"], "string");
  std::vector<std::string> query;
  for (const auto& p : v["paths"]["/columns"]["get"]["parameters"]) {
    // Parameters form an array, so the names keep the document's order. The project parameter at
    // index 0 is not a query parameter and drops out here.
    if (p["in"] == "query") query.push_back(p["name"]);
  }
  EXPECT_EQ(query, (std::vector<std::string>{"driverName", "host", "port", "username", "password",
                                             "dbName", "tableName"}));
  // A member's "description" comes before its type or reference.
  EXPECT_NE(doc.find("\"error\": {\n                    \"description\": \"错误项\",\n"
                     "                    \"$ref\": \"#/definitions/entity.ErrorItem\""),
            std::string::npos);
}

// Renders a changed copy of the info, leaving the shared SwaggerInfo as it is, and expects parsing
// to give back the same description.
TEST(SwaggerDocTest, DescriptionIsEscaped) {
  SwaggerInfoProps info = SwaggerInfo;
  // The backslashes before the quotes are the hard part. If only quotes were escaped,
  // backslash-quote would become two backslashes and a quote, which ends the JSON string early.
  const std::string description = "says \"hi\"\tthen\nleaves \\\"x\\\"";
  info.Description = description;
  const std::string doc = RenderDoc(info);
  ASSERT_TRUE(json::Value::accept(doc)) << doc.substr(0, 200);
  EXPECT_EQ(json::Value::parse(doc)["info"]["description"], description);
}

// As a fixture member, the capture is built before the test body and destroyed after it, so it
// outlives the server each test starts.
class ViewerTest : public ::testing::Test {
 protected:
  LogCapture log_;
};

TEST_F(ViewerTest, ServesTheListedNamesOnly) {
  EngineSettings s;
  s.swagger = true;
  RunningServer srv(TestEngine(s));
  // Reads in binary mode so that images and scripts compare byte for byte. A file that cannot be
  // opened gives an empty string, which the loop below takes as a body not to compare.
  auto dist = [](const std::string& name) {
    std::ifstream in(vandrel::testing::SourcePath("node_modules/swagger-ui-dist/" + name),
                     std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  struct Case {
    std::string name;
    int status;
    std::string content_type;
    std::string body;  // empty: not compared
  } cases[] = {
      {"doc.json", 200, "application/json; charset=utf-8", ReadDoc()},
      {"index.html", 200, "text/html; charset=utf-8", ""},
      {"swagger-ui.css", 200, "text/css; charset=utf-8", dist("swagger-ui.css")},
      {"swagger-ui-bundle.js", 200, "application/javascript", dist("swagger-ui-bundle.js")},
      {"swagger-ui-standalone-preset.js.map", 200, "", dist("swagger-ui-standalone-preset.js.map")},
      {"favicon-32x32.png", 200, "image/png", dist("favicon-32x32.png")},
      {"oauth2-redirect.html", 200, "text/html; charset=utf-8", dist("oauth2-redirect.html")},
      {"swagger-initializer.js", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"package.json", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"", 404, "text/plain; charset=utf-8", "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = HttpSend(srv.port(), "GET", "/vandrel/swagger/" + c.name);
    EXPECT_EQ(res.status, c.status);
    // As with the body, an empty expected type means that the header is not compared.
    if (!c.content_type.empty()) {
      EXPECT_EQ(res.Header("Content-Type").value_or(""), c.content_type);
    }
    if (!c.body.empty()) {
      // A plain comparison inside EXPECT_TRUE keeps a failure from printing a whole script bundle;
      // the size is reported instead.
      EXPECT_TRUE(res.body == c.body) << res.body.size() << " bytes";
    }
  }
  // The table leaves this page's body uncompared, so its settings are checked piece by piece. The
  // relative "doc.json" resolves beside the page, under /vandrel/swagger/.
  auto index = HttpSend(srv.port(), "GET", "/vandrel/swagger/index.html").body;
  EXPECT_NE(index.find("url: \"doc.json\""), std::string::npos);
  EXPECT_NE(index.find("deepLinking: true"), std::string::npos);
  EXPECT_NE(index.find("docExpansion: \"list\""), std::string::npos);
  EXPECT_NE(index.find("defaultModelsExpandDepth: 1"), std::string::npos);
  // Without the final slash the answer is a redirect, while the empty name in the table, which
  // keeps the slash, gets 404.
  EXPECT_EQ(HttpSend(srv.port(), "GET", "/vandrel/swagger").status, 301);
}

// With default settings the same paths get the service's JSON error, not the plain "404 page not
// found" that unknown names get when the viewer is on.
TEST_F(ViewerTest, SwaggerOffAnswersNotFound) {
  RunningServer srv(TestEngine());
  for (const char* name : {"index.html", "doc.json"}) {
    auto res = HttpSend(srv.port(), "GET", std::string("/vandrel/swagger/") + name);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, R"({"code":404,"message":"资源不存在"})");
  }
}

}  // namespace
}  // namespace vandrel::http::testing
