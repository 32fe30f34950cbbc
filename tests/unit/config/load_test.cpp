// Finding, reading and overriding the configuration file, and MustLoad's exits.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.h"
#include "temp_dir.h"

namespace vandrel::config {
namespace {

using testing::FakeEnv;
using testing::LoadText;
using testing::NoEnv;
using testing::TempDir;

// One configuration touching every section, written in each format with keys in assorted
// letter cases.
constexpr const char* kJson = R"({
  "RunMode": "test", "printconfig": true, "FLOWTYPENAME": "db-node", "Swagger": true,
  "Log": {"Level": 5, "Format": "json", "Output": "file", "OutputFile": "/var/log/vandrel",
          "MaxAge": 1440, "RotationTime": 60, "RotationSize": 1048576, "RotationCount": 0,
          "EnableHook": true, "HookLevels": ["error", "fatal"], "Hook": "redis",
          "HookMaxThread": 2, "HookMaxBuffer": 512},
  "zeebe": {"gatewayAddress": "zeebe:26500", "UsePlaintextConnection": true},
  "Redis": {"Type": "cluster", "Addrs": ["r1:6379", "r2:6379"], "Password": "pw", "PoolSize": 20},
  "API": {"Schema": "https", "Host": "core:9000", "Timeout": 30},
  "HTTP": {"Host": "0.0.0.0", "Port": 8080, "CertFile": "c.pem", "KeyFile": "k.pem",
           "ShutdownTimeout": 10, "MaxContentLength": 67108864, "MaxLoggerLength": 4096},
  "CORS": {"Enable": true, "AllowOrigins": ["*"], "AllowMethods": ["GET", "POST"],
           "AllowHeaders": ["Authorization"], "AllowCredentials": true, "MaxAge": 7200},
  "GZIP": {"Enable": true, "ExcludedExtentions": [".png"], "ExcludedPaths": ["/api/"]},
  "observability": {"enable": true},
  "Unknown": {"Nested": 1}
})";

constexpr const char* kYaml = R"(RunMode: test
printconfig: true
FLOWTYPENAME: db-node
Swagger: true
Log:
  Level: 5
  Format: json
  Output: file
  OutputFile: /var/log/vandrel
  MaxAge: 1440
  RotationTime: 60
  RotationSize: 1048576
  RotationCount: 0
  EnableHook: true
  HookLevels: [error, fatal]
  Hook: redis
  HookMaxThread: 2
  HookMaxBuffer: 512
zeebe:
  gatewayAddress: zeebe:26500
  UsePlaintextConnection: true
Redis:
  Type: cluster
  Addrs:
    - r1:6379
    - r2:6379
  Password: pw
  PoolSize: 20
API: {Schema: https, Host: "core:9000", Timeout: 30}
HTTP:
  Host: 0.0.0.0
  Port: 8080
  CertFile: c.pem
  KeyFile: k.pem
  ShutdownTimeout: 10
  MaxContentLength: 67108864
  MaxLoggerLength: 4096
CORS:
  Enable: true
  AllowOrigins: ["*"]
  AllowMethods: [GET, POST]
  AllowHeaders: [Authorization]
  AllowCredentials: true
  MaxAge: 7200
GZIP:
  Enable: true
  ExcludedExtentions: [.png]
  ExcludedPaths: [/api/]
Observability:
  Enable: true
Unknown:
  Nested: 1
)";

constexpr const char* kToml = R"(RunMode = "test"
printconfig = true
FLOWTYPENAME = "db-node"
Swagger = true

[Log]
Level = 5
Format = "json"
Output = "file"
OutputFile = "/var/log/vandrel"
MaxAge = 1440
RotationTime = 60
RotationSize = 1048576
RotationCount = 0
EnableHook = true
HookLevels = ["error", "fatal"]
Hook = "redis"
HookMaxThread = 2
HookMaxBuffer = 512

[zeebe]
gatewayAddress = "zeebe:26500"
UsePlaintextConnection = true

[Redis]
Type = "cluster"
Addrs = ["r1:6379", "r2:6379"]
Password = "pw"
PoolSize = 20

[API]
Schema = "https"
Host = "core:9000"
Timeout = 30

[HTTP]
Host = "0.0.0.0"
Port = 8080
CertFile = "c.pem"
KeyFile = "k.pem"
ShutdownTimeout = 10
MaxContentLength = 67108864
MaxLoggerLength = 4096

[CORS]
Enable = true
AllowOrigins = ["*"]
AllowMethods = ["GET", "POST"]
AllowHeaders = ["Authorization"]
AllowCredentials = true
MaxAge = 7200

[GZIP]
Enable = true
ExcludedExtentions = [".png"]
ExcludedPaths = ["/api/"]

[Observability]
Enable = true

[Unknown]
Nested = 1
)";

Config Expected() {
  Config c;
  c.RunMode = "test";
  c.PrintConfig = true;
  c.FlowTypeName = "db-node";
  c.Swagger = true;
  c.Log = {5,       "json", "file", "/var/log/vandrel", 1440,    60,
           1048576, 0,      true,   {"error", "fatal"}, "redis", 2,
           512};
  c.Zeebe = {"zeebe:26500", true};
  c.Redis = {"cluster", {"r1:6379", "r2:6379"}, "pw", "", 20};
  c.API = {"https", "core:9000", 30};
  c.HTTP = {"0.0.0.0", 8080, "c.pem", "k.pem", 10, 67108864, 4096};
  c.CORS = {true, {"*"}, {"GET", "POST"}, {"Authorization"}, true, 7200};
  c.GZIP = {true, {".png"}, {"/api/"}};
  c.Observability.Enable = true;
  return c;
}

TEST(Load, FormatsDecodeAlike) {
  const std::string want = RenderJSON(Expected());
  for (const auto& [file, text] : {std::pair{"app.json", kJson}, std::pair{"app.yaml", kYaml},
                                   std::pair{"app.yml", kYaml}, std::pair{"app.toml", kToml}}) {
    SCOPED_TRACE(file);
    Result<Config> c = LoadText(file, text);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(RenderJSON(*c), want);
    EXPECT_EQ(c->Redis.Password, "pw");  // masked in the rendering
  }
}

// The example files live in a folder per format (side by side, the search would always pick
// the JSON one) and are loaded from where they stand.
TEST(Load, ExampleConfigurationsAgree) {
  std::vector<std::string> rendered;
  for (const char* format : {"json", "yaml", "toml"}) {
    SCOPED_TRACE(format);
    const auto path = std::filesystem::path(VANDREL_SOURCE_ROOT) / "configs" / format /
                      (std::string("vandrel.") + format);
    Result<Config> c = Load({path.string()}, NoEnv(), "/");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->RunMode, "release");
    EXPECT_EQ(c->FlowTypeName, "vandrel");
    EXPECT_EQ(c->Zeebe.GatewayAddress, "127.0.0.1:26500");
    EXPECT_EQ(c->Redis.Addrs, std::vector<std::string>{"127.0.0.1:6379"});
    EXPECT_EQ(c->HTTP.Port, 8080);
    EXPECT_EQ(c->HTTP.MaxContentLength, 67108864);
    EXPECT_EQ(c->Log.Level, 4);
    EXPECT_TRUE(c->Swagger);
    EXPECT_FALSE(c->Observability.Enable);
    rendered.push_back(RenderJSON(*c));
    // The examples list the switch, so an operator can turn it on from the environment.
    Result<Config> on = Load({path.string()}, FakeEnv({{"OBSERVABILITY.ENABLE", "true"}}), "/");
    ASSERT_TRUE(on.ok()) << on.error().message();
    EXPECT_TRUE(on->Observability.Enable);
    // The database TLS section too: no TLS as written, any of it from the environment.
    EXPECT_EQ(c->Database.TLS.Mode, "disable");
    Result<Config> tls = Load({path.string()},
                              FakeEnv({{"DATABASE.TLS.MODE", "verify-full"},
                                       {"DATABASE.TLS.CAFILE", "/etc/vandrel/db-ca.pem"}}),
                              "/");
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    EXPECT_EQ(tls->Database.TLS.Mode, "verify-full");
    EXPECT_EQ(tls->Database.TLS.CAFile, "/etc/vandrel/db-ca.pem");
  }
  ASSERT_EQ(rendered.size(), 3u);
  EXPECT_EQ(rendered[0], rendered[1]);
  EXPECT_EQ(rendered[0], rendered[2]);
}

TEST(Load, SearchOrderPicksFirstKnownExtensionAndParsesByGivenOne) {
  // config.json comes first in the search order and is read even though the path names
  // config.yaml; it is parsed as YAML, which this JSON-named file is.
  TempDir dir;
  dir.Write("conf/config.json", "FlowTypeName: json-named\n");
  dir.Write("conf/config.yaml", "FlowTypeName: yaml-named\n");
  Result<Config> c = Load({"./conf/config.yaml"}, NoEnv(), dir.path());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->FlowTypeName, "json-named");
}

TEST(Load, SearchFallsBackAndSkipsDirectories) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // relative path, YAML text
    const char* dirs[2];                                     // directories to create
    const char* path;
    const char* want;  // FlowTypeName read
  } cases[] = {
      {"bare base name", {{"settings", "FlowTypeName: bare"}}, {}, "settings.yaml", "bare"},
      {"given file", {{"a/x.yml", "FlowTypeName: yml"}}, {}, "a/x.yml", "yml"},
      {"directory is no file",
       {{"c/config.yaml", "FlowTypeName: file"}},
       {"c/config.json"},
       "c/config.yaml",
       "file"},
      {"toml before yaml",
       {{"d/n.toml", "FlowTypeName: t"}, {"d/n.yaml", "FlowTypeName: y"}},
       {},
       "d/n.yaml",
       "t"},
      {"ini last of the extensions",
       {{"e/n.ini", "FlowTypeName: i"}, {"e/n", "FlowTypeName: b"}},
       {},
       "e/n.yaml",
       "i"},
      {"empty base name is config",
       {{"f/config.yaml", "FlowTypeName: dflt"}},
       {},
       "f/.yaml",
       "dflt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [file, text] : c.files) dir.Write(file, text);
    for (const char* d : c.dirs) {
      if (d != nullptr) std::filesystem::create_directories(dir.path() + "/" + d);
    }
    // A path without "/" has no directory to search, so every path is given one.
    const std::string path = std::string(dir.path()) + "/" + c.path;
    Result<Config> got = Load({path}, NoEnv(), "/");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->FlowTypeName, c.want);
  }
}

TEST(Load, FileErrors) {
  TempDir dir;
  dir.Write("conf/config.yaml", "RunMode: debug\n");
  dir.Write("conf/config.ini", "x=1\n");
  dir.Write("bad/j.json", "{\"RunMode\": ");
  dir.Write("bad/a.json", "[1, 2]");
  dir.Write("bad/y.yaml", "RunMode: [debug\nPort: 1\n");
  dir.Write("bad/s.yaml", "- just\n- a list\n");
  dir.Write("bad/t.toml", "RunMode = \n");
  const std::string& root = dir.path();
  struct Case {
    std::string path;
    std::string want;  // whole message, or its beginning when `prefix`
    bool prefix = false;
  } cases[] = {
      {"config.yaml", R"(Fatal error config file:  Config File "config" Not Found in [])"},
      {R"(C:\conf\vandrel.yaml)",
       R"(Fatal error config file:  Config File "C:\\conf\\vandrel" Not Found in [])"},
      {"missing/app.toml",
       "Fatal error config file:  Config File \"app\" Not Found in [\"" + root + "/missing\"]"},
      {"./a/.././/b/app.json",
       "Fatal error config file:  Config File \"app\" Not Found in [\"" + root + "/b\"]"},
      {"/nowhere/app.json",
       R"(Fatal error config file:  Config File "app" Not Found in ["/nowhere"])"},
      {"conf/config",
       R"(Fatal error config file:  configuration file "conf/config" names no format: its name must end in .json, .yaml, .yml or .toml)"},
      {"conf/config.",
       "Fatal error config file:  configuration file \"conf/config.\" names no format", true},
      {"conf/config.ini", R"(Fatal error config file:  Unsupported Config Type "ini")", true},
      {"conf/config.txt", R"(Fatal error config file:  Unsupported Config Type "txt")", true},
      {"bad/j.json",
       "Fatal error config file:  While parsing config: unexpected end of JSON input"},
      {"bad/a.json",
       "Fatal error config file:  While parsing config: json: cannot unmarshal array into Go "
       "value of type map[string]interface {}"},
      {"bad/y.yaml", "Fatal error config file:  While parsing config: yaml: line ", true},
      {"bad/s.yaml",
       "Fatal error config file:  While parsing config: yaml: the document is not a mapping", true},
      {"bad/t.toml", "Fatal error config file:  While parsing config: toml: line 1, column ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Config> got = Load({c.path}, NoEnv(), root);
    ASSERT_FALSE(got.ok());
    if (c.prefix) {
      EXPECT_EQ(got.error().message().substr(0, c.want.size()), c.want) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(Load, EnvironmentOverridesKeysPresentInTheFile) {
  const char* text = R"(FlowTypeName: from-file
httP:
  pORT: 8080
  Host: file-host
Redis:
  Addrs: [a:1]
  PoolSize: 5
Zeebe: {}
)";
  Result<Config> c = LoadText("app.yaml", text,
                              FakeEnv({{"FLOWTYPENAME", "from-env"},
                                       {"HTTP.PORT", "9090"},
                                       {"HTTP.HOST", ""},  // empty: no override
                                       {"REDIS.ADDRS", "x:1,y:2"},
                                       {"ZEEBE.GATEWAYADDRESS", "not-in-file:1"},
                                       {"RUNMODE", "test"},
                                       {"HTTP", "whole-section"}}));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->FlowTypeName, "from-env");
  EXPECT_EQ(c->HTTP.Port, 9090);
  EXPECT_EQ(c->HTTP.Host, "file-host");
  EXPECT_EQ(c->Redis.Addrs, (std::vector<std::string>{"x:1", "y:2"}));
  EXPECT_EQ(c->Redis.PoolSize, 5);
  EXPECT_EQ(c->Zeebe.GatewayAddress, "");
  EXPECT_EQ(c->RunMode, "");

  Result<Config> bad = LoadText("app.yaml", text, FakeEnv({{"HTTP.PORT", "80x"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "unable to decode into struct:  1 error(s) decoding:\n\n"
            "* cannot parse 'HTTP.Port' as int: strconv.ParseInt: parsing \"80x\": invalid syntax");
}

// The log package's date and time prefix, then the message.
constexpr const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(MustLoadDeathTest, FailuresExitWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(MustLoad({"/nonexistent-vandrel-dir/app.yaml"}), ::testing::ExitedWithCode(1),
              std::string(kStamp) +
                  "Fatal error config file:  Config File \"app\" Not Found in "
                  "\\[\"/nonexistent-vandrel-dir\"\\]\n$");
  TempDir dir;
  const std::string bad = dir.Write("bad.yaml", "HTTP:\n  Port: abc\n");
  EXPECT_EXIT(MustLoad({bad}), ::testing::ExitedWithCode(1),
              std::string(kStamp) +
                  "unable to decode into struct:  1 error\\(s\\) decoding:\n\n"
                  "\\* cannot parse 'HTTP.Port' as int");
}

TEST(MustLoad, FillsCOnceAndIgnoresLaterCalls) {
  TempDir dir;
  MustLoad({dir.Write("first.json", R"({"FlowTypeName": "first", "HTTP": {"Port": 1}})")});
  EXPECT_EQ(C.FlowTypeName, "first");
  EXPECT_EQ(C.HTTP.Port, 1);
  MustLoad({"/nonexistent-vandrel-dir/app.yaml"});  // would exit if it ran
  EXPECT_EQ(C.FlowTypeName, "first");
}

}  // namespace
}  // namespace vandrel::config
