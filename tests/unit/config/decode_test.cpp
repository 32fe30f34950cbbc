// Lenient decoding of configuration values into their fields.
#include <gtest/gtest.h>

#include "config/config.h"
#include "temp_dir.h"

namespace vandrel::config {
namespace {

using testing::LoadText;

std::string Port(const Config& c) { return std::to_string(c.HTTP.Port); }
std::string Print(const Config& c) { return c.PrintConfig ? "true" : "false"; }
std::string FlowType(const Config& c) { return c.FlowTypeName; }
std::string Password(const Config& c) { return c.Redis.Password; }
std::string Addrs(const Config& c) {
  std::string out;
  for (const auto& a : c.Redis.Addrs) out += "[" + a + "]";
  return out;
}
std::string RotationSize(const Config& c) { return std::to_string(c.Log.RotationSize); }
std::string RotationCount(const Config& c) { return std::to_string(c.Log.RotationCount); }
std::string MaxContent(const Config& c) { return std::to_string(c.HTTP.MaxContentLength); }

struct Case {
  const char* file;  // its extension selects the format
  const char* text;
  std::string (*get)(const Config&);
  const char* want;
};

TEST(Decode, ConvertsLeniently) {
  const Case cases[] = {
      // integers
      {"a.yaml", "HTTP: {Port: \"8080\"}", Port, "8080"},
      {"a.json", R"({"HTTP": {"Port": "8080"}})", Port, "8080"},
      {"a.json", R"({"HTTP": {"Port": 8080.9}})", Port, "8080"},
      {"a.yaml", "HTTP: {Port: 0x1F}", Port, "31"},
      {"a.yaml", "HTTP: {Port: \"0o17\"}", Port, "15"},
      {"a.yaml", "HTTP: {Port: \"1_000\"}", Port, "1000"},
      {"a.yaml", "HTTP: {Port: \"\"}", Port, "0"},
      {"a.yaml", "HTTP: {Port: ~}", Port, "0"},
      {"a.toml", "[HTTP]\nPort = true", Port, "1"},
      {"a.toml", "[HTTP]\nPort = -2147483648", Port, "-2147483648"},
      {"a.yaml", "Log: {RotationSize: 9223372036854775807}", RotationSize, "9223372036854775807"},
      {"a.toml", "[Log]\nRotationSize = 1e3", RotationSize, "1000"},
      {"a.json", R"({"HTTP": {"MaxContentLength": 67108864}})", MaxContent, "67108864"},
      {"a.toml", "[Log]\nRotationCount = \"42\"", RotationCount, "42"},
      {"a.yaml", "Log: {RotationCount: 18446744073709551615}", RotationCount,
       "18446744073709551615"},
      // booleans
      {"a.yaml", "PrintConfig: \"T\"", Print, "true"},
      {"a.yaml", "PrintConfig: \"0\"", Print, "false"},
      {"a.yaml", "PrintConfig: True", Print, "true"},
      {"a.json", R"({"PrintConfig": 2})", Print, "true"},
      {"a.json", R"({"PrintConfig": 0})", Print, "false"},
      {"a.yaml", "PrintConfig: \"\"", Print, "false"},
      // texts
      {"a.json", R"({"FlowTypeName": 123})", FlowType, "123"},
      {"a.json", R"({"FlowTypeName": 1.5})", FlowType, "1.5"},
      {"a.json", R"({"FlowTypeName": 1e21})", FlowType, "1000000000000000000000"},
      {"a.toml", "FlowTypeName = false", FlowType, "0"},
      {"a.toml", "FlowTypeName = 1979-05-27", FlowType, "1979-05-27"},
      // Unquoted YAML scalars keep their text: no octal reading, no dropped zeros.
      {"a.yaml", "Redis: {Password: 0123}", Password, "0123"},
      {"a.yaml", "FlowTypeName: 1.50", FlowType, "1.50"},
      {"a.yaml", "FlowTypeName: true", FlowType, "true"},
      {"a.yaml", "FlowTypeName: '0123'", FlowType, "0123"},
      // lists
      {"a.yaml", "Redis: {Addrs: \"a:1,b:2\"}", Addrs, "[a:1][b:2]"},
      {"a.yaml", "Redis: {Addrs: a:1}", Addrs, "[a:1]"},
      {"a.yaml", "Redis: {Addrs: \"\"}", Addrs, ""},
      {"a.json", R"({"Redis": {"Addrs": 6379}})", Addrs, "[6379]"},
      {"a.yaml", "Redis: {Addrs: [a, 1, ~, 2.50]}", Addrs, "[a][1][][2.50]"},
      {"a.toml", "[Redis]\nAddrs = [1, true]", Addrs, "[1][1]"},
      // YAML anchors and merge keys
      {"a.yaml", "base: &b {Port: 81, Host: x}\nHTTP:\n  <<: *b\n  Host: y", Port, "81"},
      {"a.yaml", "base: &b {Password: s}\nRedis: *b", Password, "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    Result<Config> got = LoadText(c.file, c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(c.get(*got), c.want);
  }
}

TEST(Decode, KeysMatchInAnyLetterCase) {
  Result<Config> c = LoadText("a.yaml", R"(runmode: test
ZEEBE:
  gatewayADDRESS: zeebe:26500
http: {PORT: 9000}
Gzip:
  excludedextentions: [.png]
unknown: 5
Log: {NoSuchKey: 1}
)");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->RunMode, "test");
  EXPECT_EQ(c->Zeebe.GatewayAddress, "zeebe:26500");
  EXPECT_EQ(c->HTTP.Port, 9000);
  EXPECT_EQ(c->GZIP.ExcludedExtentions, std::vector<std::string>{".png"});
  EXPECT_EQ(c->Log.Level, 0);
}

TEST(Decode, UnconvertibleValuesAreReportedByKey) {
  const std::string head = "unable to decode into struct:  1 error(s) decoding:\n\n* ";
  const struct {
    const char* file;
    const char* text;
    std::string want;
  } cases[] = {
      {"a.yaml", "HTTP: {Port: abc}",
       head +
           R"(cannot parse 'HTTP.Port' as int: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"a.json", R"({"HTTP": {"Port": "3000000000"}})",
       head +
           R"(cannot parse 'HTTP.Port' as int: strconv.ParseInt: parsing "3000000000": value out of range)"},
      {"a.yaml", "HTTP: {Port: 3000000000}",
       head + "cannot parse 'HTTP.Port', 3000000000 overflows int"},
      {"a.yaml", "HTTP: {Port: .nan}", head + "cannot parse 'HTTP.Port', NaN overflows int"},
      {"a.json", R"({"HTTP": {"MaxContentLength": 1e19}})",
       head + "cannot parse 'HTTP.MaxContentLength', 10000000000000000000 overflows int64"},
      {"a.yaml", "Log: {RotationCount: -1}",
       head + "cannot parse 'Log.RotationCount', -1 overflows uint"},
      {"a.yaml", "Log: {RotationCount: \"-1\"}",
       head +
           R"(cannot parse 'Log.RotationCount' as uint: strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"a.yaml", "PrintConfig: yes",
       head +
           R"(cannot parse 'PrintConfig' as bool: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"a.yaml", "Zeebe: zeebe:26500", head + "'Zeebe' expected a map, got 'string'"},
      {"a.yaml", "FlowTypeName: [a, 1]",
       head + "'FlowTypeName' expected type 'string', got unconvertible type '[]interface {}', "
              "value: '[a 1]'"},
      {"a.json", R"({"Redis": {"Addrs": [{"host": "a"}]}})",
       head + "'Redis.Addrs[0]' expected type 'string', got unconvertible type "
              "'map[string]interface {}', value: 'map[host:a]'"},
      {"a.yaml", "PrintConfig: x\nHTTP: {Port: y}",
       "unable to decode into struct:  2 error(s) decoding:\n\n"
       "* cannot parse 'HTTP.Port' as int: strconv.ParseInt: parsing \"y\": invalid syntax\n"
       "* cannot parse 'PrintConfig' as bool: strconv.ParseBool: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    Result<Config> got = LoadText(c.file, c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vandrel::config
