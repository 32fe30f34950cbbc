// The configuration check: the example configurations pass, each kind of broken setting is one
// clear problem line, peers that refuse or stay silent are reported within the limit, and no
// secret reaches the output. Peers here are local sockets; the real Redis and gateway are in
// tests/integration/app/check_process_test.cpp.
#include "app/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "config/config.h"
#include "json/codec.h"
#include "support/fake_env.h"
#include "support/free_port.h"
#include "support/grpc_process.h"
#include "support/process.h"
#include "support/silent_listener.h"

namespace vandrel::app {
namespace {

using namespace std::chrono_literals;
using Status = CheckLine::Status;
using testing::SilentListener;
using testing::TempDir;

// Runs the check on one file with `env` as its environment. The working directory is "/", so the
// tests pass absolute paths. The limit bounds how long a peer may take and matters just where
// VANDREL_CHECK_OFFLINE is not set.
CheckReport Check(const std::string& file, std::map<std::string, std::string> env,
                  std::chrono::milliseconds limit = 500ms) {
  CheckOptions o;
  o.config_file = file;
  o.env = testing::FakeEnv(std::move(env));
  o.cwd = "/";
  o.network_limit = limit;
  return RunChecks(o);
}

// Ends each line with a newline, which lets a test search for "ok: ...\n" and so pin the end of a
// line as well as its start.
std::string Dump(const CheckReport& r) {
  std::string text;
  for (const auto& l : r.lines) text += FormatCheckLine(l) + "\n";
  return text;
}

// Keeps the report's order and drops the status word, giving "subject: text". Tests compare the
// whole vector, so an extra line or a changed order fails them.
std::vector<std::string> LinesWith(const CheckReport& r, Status status) {
  std::vector<std::string> out;
  for (const auto& l : r.lines) {
    if (l.status == status) out.push_back(l.subject + ": " + l.text);
  }
  return out;
}

// A configuration that passes offline without a warning: no peers asked, any free HTTP port on
// loopback, the inspection targets limited.
json::Value Passing() {
  // The tests change one part of this and expect the outcome to come from that part alone, so it
  // must stay free of problems and warnings. Port 0 lets the system pick a free port. The "/" in
  // AllowedSqliteDirs covers the whole file system, yet a list with an entry is enough to avoid
  // the open-targets warning.
  return {{"RunMode", "release"},
          {"FlowTypeName", "vandrel"},
          {"Zeebe", {{"GatewayAddress", "127.0.0.1:26500"}, {"UsePlaintextConnection", true}}},
          {"Redis", {{"Addrs", json::Value::array({"127.0.0.1:6379"})}}},
          {"HTTP",
           {{"Host", "127.0.0.1"},
            {"Port", 0},
            {"AllowedDatabaseHosts", json::Value::array({"10.0.0.0/8"})},
            {"AllowedSqliteDirs", json::Value::array({"/"})}}},
          {"Log", {{"Level", 4}, {"Output", "stderr"}}}};
}

// The warnings of a configuration that leaves the inspection targets open, as the examples do.
const std::vector<std::string> kOpenTargets = {
    "HTTP inspection: HTTP.AllowedDatabaseHosts is empty: /vandrel/columns, /vandrel/debug and "
    "the preview's catalog check connect to any host and port a caller names",
    "HTTP inspection: HTTP.AllowedSqliteDirs is empty: /vandrel/columns and /vandrel/debug open "
    "any SQLite file the service's user can read"};

// Keeps the check from asking the gateway and Redis, so tests using it need neither.
const std::map<std::string, std::string> kOffline = {{"VANDREL_CHECK_OFFLINE", "1"}};

// Goes through the shipped files once per format. They have to give the same warnings and skipped
// lines, and differ in the format named on the first line.
TEST(CheckTest, ExampleConfigurationsPassInEveryFormat) {
  for (const char* file :
       {"configs/json/vandrel.json", "configs/yaml/vandrel.yaml", "configs/toml/vandrel.toml"}) {
    // Overrides apply as at a start: the port the examples name may be taken on this machine.
    const CheckReport r =
        Check(testing::SourcePath(file), {{"VANDREL_CHECK_OFFLINE", "1"}, {"HTTP.PORT", "0"}});
    EXPECT_EQ(r.problems(), 0) << file << "\n" << Dump(r);
    // The examples keep the inspection endpoints as open as they always were; the check says so.
    EXPECT_EQ(LinesWith(r, Status::kWarning), kOpenTargets) << Dump(r);
    // The order is part of the expectation: the gateway is reported before Redis.
    EXPECT_EQ(LinesWith(r, Status::kSkipped),
              (std::vector<std::string>{"Zeebe gateway: not asked (VANDREL_CHECK_OFFLINE)",
                                        "Redis: 127.0.0.1:6379 not asked (VANDREL_CHECK_OFFLINE)"}))
        << Dump(r);
    // The configuration as printed at a start, override included.
    auto loaded =
        config::Load({testing::SourcePath(file)}, testing::FakeEnv({{"HTTP.PORT", "0"}}), "/");
    // Must stop here on failure, since `*loaded` is read next.
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    // Loads the file a second time with the same port override and the same working directory; a
    // difference in either would make the two texts differ.
    EXPECT_EQ(r.config_json, config::RenderJSON(*loaded));
    // Shows that the override reached the printout: 0 stands there instead of the port in the
    // file.
    EXPECT_NE(r.config_json.find("\"Port\": 0,"), std::string::npos) << r.config_json;
    // Guards the call to front() below, which is undefined on an empty vector.
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(FormatCheckLine(r.lines.front()),
              "ok: configuration: " + testing::SourcePath(file) + " read as " +
                  (std::string(file).ends_with("json")   ? "JSON"
                   : std::string(file).ends_with("yaml") ? "YAML"
                                                         : "TOML"));
  }
}

// Writes a self-signed certificate and its key as <name>.crt and <name>.key.
void MakeCertificate(const TempDir& dir, const std::string& name) {
  // Being self-signed, the certificate is its own authority, so the tests also use the .crt as a
  // CA file. The common name is an address, and the key has no passphrase.
  testing::Process openssl({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            dir.path() + "/" + name + ".key", "-out",
                            dir.path() + "/" + name + ".crt", "-days", "1", "-subj",
                            "/CN=127.0.0.1"});
  // A failed ASSERT in a helper returns from the helper only: the failure is recorded, but the
  // calling test goes on.
  ASSERT_EQ(openssl.Wait(30s), 0) << openssl.Stderr();
}

// Each case starts from the passing configuration, breaks it through `change`, through `env` or
// through both, and must give exactly one problem. A broken setting that set off a second
// complaint elsewhere would fail here.
TEST(CheckTest, EachBrokenSettingIsOneProblemLine) {
  TempDir dir;
  MakeCertificate(dir, "a");
  // A second pair, so that a.crt with b.key is a mismatch of two files that are both valid by
  // themselves.
  MakeCertificate(dir, "b");
  // A readable file with no PEM block in it, which separates "holds no certificate" from "cannot
  // read".
  const std::string not_pem = dir.Write("not.pem", "just text\n");
  // Has to be listening before the cases are built, since its port goes into an expected text, and
  // has to live until the loop ends, or the port would be free again.
  SilentListener busy;  // a port taken by another socket of this process

  struct Case {
    std::string name;
    // Null when the case is made by `env` alone.
    std::function<void(json::Value&)> change;
    std::map<std::string, std::string> env;
    std::string subject;
    std::string text;  // the problem's text (a prefix of it when it ends in "...")
  } cases[] = {
      {"run mode",
       [](json::Value& c) { c["RunMode"] = "fast"; },
       {},
       "HTTP engine",
       "unknown run mode: fast (available modes: debug release test)"},
      {"script limit",
       nullptr,
       {{"VANDREL_SCRIPT_MEMORY_MB", "5000"}},
       "script limits",
       "VANDREL_SCRIPT_MEMORY_MB: not a whole number from 0 to 4095: \"5000\""},
      {"log rotation",
       [&](json::Value& c) {
         // Replaces the whole section, with a file output so that the rotation settings matter.
         // Either limit would do alone; the two together are the error.
         c["Log"] = {{"Output", "file"},
                     {"OutputFile", dir.path() + "/logs/vandrel.log"},
                     {"MaxAge", 60},
                     {"RotationCount", 3}};
       },
       {},
       "log",
       "options MaxAge and RotationCount cannot be both set"},
      {"no Redis address",
       [](json::Value& c) { c["Redis"]["Addrs"] = json::Value::array(); },
       {},
       "Redis",
       "Redis客户端配置错误: Addrs为空，至少需要一个Redis地址"},
      {"no Redis cluster seed",
       [](json::Value& c) {
         // Here Addrs is absent rather than empty, and the type is a cluster; the message must be
         // the same as in the case before.
         c["Redis"] = {{"Type", "Cluster"}};
       },
       {},
       "Redis",
       "Redis客户端配置错误: Addrs为空，至少需要一个Redis地址"},
      {"half OAuth",
       nullptr,
       {{"ZEEBE_CLIENT_ID", "worker"}},
       "Zeebe",
       "创建流程引擎客户端错误: OAuth credentials need both ZEEBE_CLIENT_ID and "
       "ZEEBE_CLIENT_SECRET"},
      {"malformed tenant id",
       [](json::Value& c) {
         // The first id is valid and the second holds a space, so the message must name index 1.
         c["Zeebe"]["TenantIds"] = json::Value::array({"plant-1", "plant 2"});
       },
       {},
       "Zeebe",
       "Zeebe.TenantIds[1] \"plant 2\": a tenant id holds only letters, digits, _, - and ."},
      {"client secret file missing",
       nullptr,
       {{"ZEEBE_CLIENT_ID", "worker"}, {"ZEEBE_CLIENT_SECRET_FILE", dir.path() + "/none"}},
       "Zeebe",
       "创建流程引擎客户端错误: ZEEBE_CLIENT_SECRET_FILE: cannot read " + dir.path() +
           "/none: no such file or directory"},
      {"Redis password twice",
       [&](json::Value& c) {
         // Both forms hold the same password, and it is still a problem: that both are set is what
         // counts, not whether they differ.
         c["Redis"]["Password"] = "pw";
         c["Redis"]["PasswordFile"] = dir.Write("redis-pw", "pw\n");
       },
       {},
       "Redis",
       "Redis.Password and Redis.PasswordFile are both set: give the secret one way"},
      {"Redis password file empty",
       [&](json::Value& c) { c["Redis"]["PasswordFile"] = dir.Write("redis-empty", ""); },
       {},
       "Redis",
       "Redis.PasswordFile: " + dir.path() + "/redis-empty is empty"},
      {"authority without certificates",
       [](json::Value& c) { c["Zeebe"]["UsePlaintextConnection"] = false; },
       {{"ZEEBE_CA_CERTIFICATE_PATH", not_pem}},
       "Zeebe",
       "CA certificate file '" + not_pem + "' holds no certificate"},
      {"missing certificate",
       [&](json::Value& c) {
         // The key file exists, which leaves the missing certificate as the one thing to report.
         c["HTTP"]["CertFile"] = dir.path() + "/none.crt";
         c["HTTP"]["KeyFile"] = dir.path() + "/a.key";
       },
       {},
       "HTTPS",
       "open " + dir.path() + "/none.crt: ..."},
      {"key of another certificate",
       [&](json::Value& c) {
         // Both files can be read and parsed; the error comes from comparing the key with the
         // certificate, and the text names the key file.
         c["HTTP"]["CertFile"] = dir.path() + "/a.crt";
         c["HTTP"]["KeyFile"] = dir.path() + "/b.key";
       },
       {},
       "HTTPS",
       "open " + dir.path() + "/b.key: key values mismatch"},
      {"port in use",
       [&](json::Value& c) { c["HTTP"]["Port"] = busy.port(); },
       {},
       "HTTP server",
       "listen tcp 127.0.0.1:" + std::to_string(busy.port()) + ": bind: Address already in use"},
      {"port out of range",
       [](json::Value& c) { c["HTTP"]["Port"] = 70000; },
       {},
       "HTTP server",
       "listen tcp 127.0.0.1:70000: address 127.0.0.1:70000: invalid port"},
      {"unknown host",
       [](json::Value& c) { c["HTTP"]["Host"] = "no-such-host.invalid"; },
       {},
       "HTTP server",
       "listen tcp no-such-host.invalid:0: ..."},
      {"token file missing",
       [&](json::Value& c) { c["HTTP"]["AuthTokenFile"] = dir.path() + "/none"; },
       {},
       "HTTP access",
       "HTTP.AuthTokenFile: cannot read " + dir.path() + "/none: no such file or directory"},
      {"token file without a token",
       [&](json::Value& c) {
         // The file is not empty, but its one line is a comment, and comments do not count as
         // tokens.
         c["HTTP"]["AuthTokenFile"] = dir.Write("tokens", "# the designer's, to come\n");
       },
       {},
       "HTTP access",
       "HTTP.AuthTokenFile: " + dir.path() + "/tokens holds no token"},
      {"client certificates without HTTPS",
       [&](json::Value& c) { c["HTTP"]["ClientCAFile"] = dir.path() + "/a.crt"; },
       {},
       "HTTP access",
       "HTTP.ClientCAFile is set but HTTP.CertFile and HTTP.KeyFile are not both set: client "
       "certificates need HTTPS"},
      {"client certificate authority without certificates",
       [&](json::Value& c) {
         // Certificate and key are a matching pair, so HTTPS itself passes and the authority file
         // is left as the single fault.
         c["HTTP"]["CertFile"] = dir.path() + "/a.crt";
         c["HTTP"]["KeyFile"] = dir.path() + "/a.key";
         c["HTTP"]["ClientCAFile"] = not_pem;
       },
       {},
       "HTTP access",
       "HTTP.ClientCAFile: CA certificate file '" + not_pem + "' holds no certificate"},
      {"an allowed host that does not parse",
       [](json::Value& c) {
         // The first entry is a plain host name and passes. The second has port 0, just below the
         // allowed range of 1 to 65535, and is reported as index 1.
         c["HTTP"]["AllowedDatabaseHosts"] = json::Value::array({"db.internal", "db:0"});
       },
       {},
       "HTTP inspection",
       "HTTP.AllowedDatabaseHosts[1] \"db:0\": the port must be a number from 1 to 65535"},
      {"a relative SQLite folder",
       [](json::Value& c) { c["HTTP"]["AllowedSqliteDirs"] = json::Value::array({"sqlite"}); },
       {},
       "HTTP inspection",
       "HTTP.AllowedSqliteDirs[0] \"sqlite\": not an absolute path"},
      {"database TLS mode",
       [](json::Value& c) {
         c["Database"] = {{"TLS", {{"Mode", "ssl"}}}};
       },
       {},
       "database TLS",
       "Database.TLS.Mode \"ssl\" is not one of disable, prefer, require, verify-ca, "
       "verify-full"},
      {"database CA file missing",
       [&](json::Value& c) {
         // The path names no file, so this is the "cannot read" text; the next case has a file
         // that can be read but holds no certificate.
         c["Database"] = {{"TLS", {{"Mode", "verify-ca"}, {"CAFile", dir.path() + "/none.pem"}}}};
       },
       {},
       "database TLS",
       "cannot read CA certificate file '" + dir.path() + "/none.pem'"},
      {"database CA file without certificates",
       [&](json::Value& c) {
         c["Database"] = {{"TLS", {{"Mode", "verify-full"}, {"CAFile", not_pem}}}};
       },
       {},
       "database TLS",
       "CA certificate file '" + not_pem + "' holds no certificate"},
      {"database client certificate without key",
       [&](json::Value& c) {
         c["Database"] = {{"TLS", {{"Mode", "require"}, {"CertFile", dir.path() + "/a.crt"}}}};
       },
       {},
       "database TLS",
       "Database.TLS.CertFile is set without Database.TLS.KeyFile: a client certificate needs "
       "both"},
      {"database client key of another certificate",
       [&](json::Value& c) {
         // The same mismatched pair as for HTTPS, now as the client's; the text gains the prefix
         // "client certificate: ".
         c["Database"] = {{"TLS",
                           {{"Mode", "prefer"},
                            {"CertFile", dir.path() + "/a.crt"},
                            {"KeyFile", dir.path() + "/b.key"}}}};
       },
       {},
       "database TLS",
       "client certificate: open " + dir.path() + "/b.key: key values mismatch"},
      {"database client key missing",
       [&](json::Value& c) {
         // a.crt serves as authority and as client certificate, so the mode has all it needs
         // except the key.
         c["Database"] = {{"TLS",
                           {{"Mode", "verify-full"},
                            {"CAFile", dir.path() + "/a.crt"},
                            {"CertFile", dir.path() + "/a.crt"},
                            {"KeyFile", dir.path() + "/none.key"}}}};
       },
       {},
       "database TLS",
       "client certificate: open " + dir.path() + "/none.key: ..."},
  };
  for (const auto& c : cases) {
    json::Value conf = Passing();
    // Calling an empty std::function throws, so the cases that pass nullptr have to be skipped
    // here.
    if (c.change) c.change(conf);
    // Each round overwrites the same file. `change` has run before this, so files it writes with
    // other names are already in place.
    const std::string file = dir.Write("vandrel.json", json::Marshal(conf).value());
    std::map<std::string, std::string> env = c.env;
    // insert leaves keys that are already there, so a case's own variables would win over the
    // offline setting.
    env.insert(kOffline.begin(), kOffline.end());
    const CheckReport r = Check(file, env);
    const auto problems = LinesWith(r, Status::kProblem);
    // Stops the test before problems[0] is read from an empty vector, and rejects a second problem
    // as well.
    ASSERT_EQ(problems.size(), 1u) << c.name << "\n" << Dump(r);
    const std::string want = c.subject + ": " + c.text;
    if (want.ends_with("...")) {
      // The three dots are cut off before comparing: "listen tcp no-such-host.invalid:0: ..."
      // matches any problem that starts with "listen tcp no-such-host.invalid:0: ". This leaves
      // out the tail, whose wording comes from the system or a library.
      EXPECT_TRUE(problems[0].starts_with(want.substr(0, want.size() - 3)))
          << c.name << ": " << problems[0];
    } else {
      EXPECT_EQ(problems[0], want) << c.name;
    }
    // A broken setting does not stop the file from loading, so the configuration is still printed;
    // the next test covers files that do not load.
    EXPECT_FALSE(r.config_json.empty()) << c.name;
  }
}

// Three ways to fail before any setting is examined: no such file, a port that is text where a
// number belongs, and YAML with an unclosed bracket. No other check may add a line after that, not
// even a skipped one.
TEST(CheckTest, ConfigurationThatDoesNotLoadIsTheOnlyLine) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {dir.path() + "/conf/nothere.yaml",
       "Fatal error config file:  Config File \"nothere\" Not Found in [\"" + dir.path() +
           "/conf\"]"},
      {dir.Write("bad.json", R"({"HTTP":{"Port":"eighty"}})"),
       "unable to decode into struct:  ..."},
      {dir.Write("broken.yaml", "HTTP: [\n"),
       "Fatal error config file:  While parsing config: ..."},
  };
  for (const auto& c : cases) {
    const CheckReport r = Check(c.path, kOffline);
    // Counts all lines, not just problems, so a stray "ok" or "skipped" line fails too.
    ASSERT_EQ(r.lines.size(), 1u) << Dump(r);
    EXPECT_EQ(r.problems(), 1);
    EXPECT_EQ(r.lines[0].subject, "configuration");
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(r.lines[0].text.starts_with(c.text.substr(0, c.text.size() - 3)))
          << r.lines[0].text;
    } else {
      EXPECT_EQ(r.lines[0].text, c.text);
    }
    // Nothing was loaded, so there is nothing to print.
    EXPECT_EQ(r.config_json, "");
  }
}

// Sets several doubtful values at once and expects a warning for each and no problem.
TEST(CheckTest, WarningsLeaveTheVerdictAlone) {
  TempDir dir;
  MakeCertificate(dir, "a");
  json::Value conf = Passing();
  conf["FlowTypeName"] = "";
  // Assigning the section drops UsePlaintextConnection with it, which is why the gateway line
  // below says TLS.
  conf["Zeebe"] = {{"GatewayAddress", ""}};  // TLS, with the authority below
  // KeyFile stays unset. Half a pair is a warning here, whereas a pair that does not match is a
  // problem.
  conf["HTTP"]["CertFile"] = dir.path() + "/a.crt";
  conf["Log"] = {{"Output", "file"}, {"OutputFile", ""}};
  // A copy, because the shared map is const and this test adds a variable.
  std::map<std::string, std::string> env = kOffline;
  env["ZEEBE_CA_CERTIFICATE_PATH"] = dir.path() + "/a.crt";
  const CheckReport r = Check(dir.Write("vandrel.json", json::Marshal(conf).value()), env);
  EXPECT_EQ(r.problems(), 0) << Dump(r);
  // Compared as a whole and in order: log, Zeebe, HTTPS.
  EXPECT_EQ(LinesWith(r, Status::kWarning),
            (std::vector<std::string>{
                "log: Log.Output is \"file\" but Log.OutputFile is empty: lines go to stderr",
                "Zeebe: FlowTypeName is empty: no job type to ask the gateway for",
                "Zeebe: Zeebe.GatewayAddress is empty (and no ZEEBE_ADDRESS): no gateway to ask "
                "for jobs",
                "HTTPS: only HTTP.CertFile is set: the server serves plain HTTP"}))
      << Dump(r);
  // The empty address is shown as "(none)", and the empty job type as a pair of quotes.
  EXPECT_NE(Dump(r).find("ok: Zeebe: gateway (none) (TLS), job type \"\"\n"), std::string::npos)
      << Dump(r);
}

// An API reachable beyond loopback that asks callers for nothing is a warning; a token file or
// client certificates answer it. Tokens are counted, never shown.
TEST(CheckTest, HTTPAccessLines) {
  TempDir dir;
  MakeCertificate(dir, "a");
  // Three lines but two tokens, since the first is a comment; the expected text says "2 accepted".
  // Both tokens contain "t0ken", the string searched for at the end of the loop.
  const std::string tokens = dir.Write("tokens", "# designer\nt0ken-one\nt0ken-two\n");
  // The braces take the host exactly as configured, so an empty host gives "listens on :0".
  // fmt::runtime is needed where this is used, because the format is not a compile-time constant.
  const std::string exposed =
      "HTTP access: the HTTP API listens on {}:0, beyond loopback, and neither "
      "HTTP.AuthTokenFile nor HTTP.ClientCAFile is set: whoever reaches the port may make the "
      "service connect to hosts and read catalogs through /vandrel/columns, /vandrel/debug and "
      "/vandrel/preview";
  struct Case {
    std::string name;
    std::function<void(json::Value&)> change;
    // The complete list; empty means that the case must give no warning at all.
    std::vector<std::string> warnings;
    std::string ok;  // the HTTP access line's text
  } cases[] = {
      {"every interface",
       [](json::Value& c) { c["HTTP"]["Host"] = ""; },
       {fmt::format(fmt::runtime(exposed), "")},
       "no token or client certificate is asked of callers"},
      {"every IPv4 interface",
       [](json::Value& c) { c["HTTP"]["Host"] = "0.0.0.0"; },
       {fmt::format(fmt::runtime(exposed), "0.0.0.0")},
       "no token or client certificate is asked of callers"},
      {"loopback by name",
       [](json::Value& c) { c["HTTP"]["Host"] = "localhost"; },
       {},
       "no token or client certificate is asked of callers"},
      {"IPv6 loopback",
       [](json::Value& c) { c["HTTP"]["Host"] = "[::1]"; },
       {},
       "no token or client certificate is asked of callers"},
      {"tokens",
       [&](json::Value& c) {
         // The same host as in the exposed case above, so the missing warning is due to the token
         // file.
         c["HTTP"]["Host"] = "0.0.0.0";
         c["HTTP"]["AuthTokenFile"] = tokens;
       },
       {},
       "every request under /vandrel/ needs a bearer token (2 accepted, from " + tokens + ")"},
      {"client certificates",
       [&](json::Value& c) {
         c["HTTP"]["Host"] = "0.0.0.0";
         // Client certificates need HTTPS, so the pair has to be set too; without it the check
         // reports a problem.
         c["HTTP"]["CertFile"] = dir.path() + "/a.crt";
         c["HTTP"]["KeyFile"] = dir.path() + "/a.key";
         c["HTTP"]["ClientCAFile"] = dir.path() + "/a.crt";
       },
       {},
       "every request under /vandrel/ needs a client certificate of the authorities in " +
           dir.path() + "/a.crt"},
      {"open targets",
       [](json::Value& c) {
         // Removes the keys instead of emptying the lists; the check treats both alike and says
         // "is empty".
         c["HTTP"].erase("AllowedDatabaseHosts");
         c["HTTP"].erase("AllowedSqliteDirs");
       },
       kOpenTargets, "no token or client certificate is asked of callers"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure in this round.
    SCOPED_TRACE(c.name);
    json::Value conf = Passing();
    c.change(conf);
    const CheckReport r = Check(dir.Write("vandrel.json", json::Marshal(conf).value()), kOffline);
    EXPECT_EQ(r.problems(), 0) << Dump(r);
    EXPECT_EQ(LinesWith(r, Status::kWarning), c.warnings) << Dump(r);
    EXPECT_NE(Dump(r).find("ok: HTTP access: " + c.ok + "\n"), std::string::npos) << Dump(r);
    // The path of the token file is in the output and contains "tokens", with the letter o, so it
    // does not match this search.
    EXPECT_EQ(Dump(r).find("t0ken"), std::string::npos);
  }
  // The limits in force.
  const CheckReport r =
      Check(dir.Write("vandrel.json", json::Marshal(Passing()).value()), kOffline);
  // Passing() has one host range and one folder, hence "1 entry" and "1 folder".
  EXPECT_NE(Dump(r).find("ok: HTTP inspection: database hosts: those HTTP.AllowedDatabaseHosts "
                         "allows (1 entry); SQLite files: within HTTP.AllowedSqliteDirs (1 "
                         "folder)\n"),
            std::string::npos)
      << Dump(r);
}

// Secrets given as files are read but never shown: the printed configuration names the file,
// the Zeebe line says the client secret came from one, and the tenants asked for are listed.
TEST(CheckTest, SecretFilesAndTenantsAreShownWithoutTheSecrets) {
  TempDir dir;
  json::Value conf = Passing();
  // This secret ends with a newline and the Zeebe one below does not; both forms must be accepted.
  conf["Redis"]["PasswordFile"] = dir.Write("redis", "redis-s3cret\n");
  // "<default>" passes although angle brackets are refused in other tenant ids.
  conf["Zeebe"]["TenantIds"] = json::Value::array({"plant-1", "<default>"});
  std::map<std::string, std::string> env = kOffline;
  // The id alone would be a problem, as the half OAuth case shows; the secret file completes the
  // pair.
  env["ZEEBE_CLIENT_ID"] = "worker";
  env["ZEEBE_CLIENT_SECRET_FILE"] = dir.Write("zeebe", "zeebe-s3cret");
  const CheckReport r = Check(dir.Write("vandrel.json", json::Marshal(conf).value()), env);
  EXPECT_EQ(r.problems(), 0) << Dump(r);
  EXPECT_NE(Dump(r).find("ok: Zeebe: gateway 127.0.0.1:26500 (plaintext, OAuth client worker "
                         "(secret from file " +
                         dir.path() +
                         "/zeebe)), job type \"vandrel\", "
                         "tenants plant-1, <default>\n"),
            std::string::npos)
      << Dump(r);
  // The note appears under Password, though the setting given was PasswordFile.
  EXPECT_NE(r.config_json.find("\"Password\": \"(from file " + dir.path() + "/redis)\""),
            std::string::npos)
      << r.config_json;
  // Both outputs are searched, because a secret kept out of the lines could still appear in the
  // printed configuration.
  for (const char* secret : {"redis-s3cret", "zeebe-s3cret"}) {
    EXPECT_EQ(Dump(r).find(secret), std::string::npos);
    EXPECT_EQ(r.config_json.find(secret), std::string::npos);
  }
}

// Database.TLS: what the check says when it passes, the settings that have no effect under the
// Mode, a client key libpq would refuse; a key pasted where its path belongs is shown nowhere.
TEST(CheckTest, DatabaseTlsLinesAndWarnings) {
  TempDir dir;
  MakeCertificate(dir, "a");
  const std::string ca = dir.path() + "/a.crt", key = dir.path() + "/a.key";
  // Set explicitly so that `key` is the one that draws no warning; the result must not depend on
  // how openssl created the file.
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  const std::string open_key = dir.path() + "/open.key";
  // A copy has the same content, so it still matches the certificate and its mode is the only
  // difference. The mode is set after copying, because copy_file carries over the source's
  // permissions.
  std::filesystem::copy_file(key, open_key);
  ASSERT_EQ(chmod(open_key.c_str(), 0644), 0);
  // Expected even when all the files are right: the warning comes from the mode itself.
  const std::string sql_server =
      "database TLS: verify-full cannot be kept by SQL Server connections (the FreeTDS ODBC "
      "driver takes no CA file): nodes writing to SQL Server fail to connect";
  struct Case {
    std::string name;
    // Becomes Database.TLS as it stands. The mode is read without regard to case: "REQUIRE" is
    // reported as "require".
    json::Value tls;
    std::vector<std::string> warnings;
    std::string ok;  // the line's text
  } cases[] = {
      {"no section", json::Value::object(), {}, "disable: database connections go without TLS"},
      {"disable with files",
       {{"Mode", "disable"}, {"CAFile", ca}},
       {"database TLS: Database.TLS.Mode is disable: CAFile, CertFile and KeyFile are not used"},
       "disable: database connections go without TLS"},
      {"require with a CA file",
       {{"Mode", "REQUIRE"}, {"CAFile", ca}},
       {"database TLS: Database.TLS.CAFile is used by verify-ca and verify-full only: under "
        "require the server's certificate is not checked"},
       "require, certificate not checked, no client certificate"},
      {"verify-full with a client certificate",
       {{"Mode", "verify-full"}, {"CAFile", ca}, {"CertFile", ca}, {"KeyFile", key}},
       {sql_server},
       "verify-full, CA file " + ca + ", client certificate " + ca},
      {"a client key others may read",
       {{"Mode", "prefer"}, {"CertFile", ca}, {"KeyFile", open_key}},
       {"database TLS: Database.TLS.KeyFile " + open_key +
        " has mode 0644: PostgreSQL connections (libpq) refuse a key that group or others may "
        "read; make it 0600 (0640 when owned by root)"},
       "prefer, certificate not checked, client certificate " + ca},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value conf = Passing();
    conf["Database"] = {{"TLS", c.tls}};
    const CheckReport r = Check(dir.Write("vandrel.json", json::Marshal(conf).value()), kOffline);
    // Settings without effect and an open key file are warnings, so the verdict stays good in all
    // these cases.
    EXPECT_EQ(r.problems(), 0) << Dump(r);
    EXPECT_EQ(LinesWith(r, Status::kWarning), c.warnings) << Dump(r);
    EXPECT_NE(Dump(r).find("ok: database TLS: " + c.ok + "\n"), std::string::npos) << Dump(r);
  }

  // A verify mode without CAFile trusts the system's store, which must be there.
  {
    json::Value conf = Passing();
    conf["Database"] = {{"TLS", {{"Mode", "verify-ca"}}}};
    const std::string file = dir.Write("vandrel.json", json::Marshal(conf).value());
    // The trust store is looked up through the process's real environment, so `env` of Check would
    // not do here. Pointing it at the test's own certificate makes the result independent of the
    // machine.
    ASSERT_EQ(setenv("SSL_CERT_FILE", ca.c_str(), 1), 0);
    const CheckReport found = Check(file, kOffline);
    // The same configuration file is checked again, so the two reports differ through this
    // variable alone.
    ASSERT_EQ(setenv("SSL_CERT_FILE", "/nonexistent/bundle.pem", 1), 0);
    const CheckReport missing = Check(file, kOffline);
    // Both reports are finished by now, and later checks in this process must not see the missing
    // bundle.
    unsetenv("SSL_CERT_FILE");
    EXPECT_NE(Dump(found).find("ok: database TLS: verify-ca, system trust store " + ca +
                               ", no client certificate\n"),
              std::string::npos)
        << Dump(found);
    EXPECT_EQ(LinesWith(missing, Status::kProblem),
              std::vector<std::string>{
                  "database TLS: cannot read CA certificate file '/nonexistent/bundle.pem' (the "
                  "system's trust store; or set Database.TLS.CAFile)"});
  }

  // The key's own text in KeyFile: a problem that does not quote it, masked in the printout.
  std::ifstream in(key);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Without this, an empty or wrong read would let the searches below pass without testing
  // anything.
  ASSERT_NE(pem.find("PRIVATE KEY"), std::string::npos);
  json::Value conf = Passing();
  conf["Database"] = {{"TLS", {{"Mode", "require"}, {"CertFile", ca}, {"KeyFile", pem}}}};
  const CheckReport r = Check(dir.Write("vandrel.json", json::Marshal(conf).value()), kOffline);
  EXPECT_EQ(LinesWith(r, Status::kProblem),
            std::vector<std::string>{"database TLS: client certificate: Database.TLS.KeyFile "
                                     "holds what looks like a key, not a path to one"});
  // Skips the BEGIN line and takes 40 characters of the next one. PEM lines are 64 characters
  // long, so the piece holds no line break; a break would be escaped in the JSON and hide a leak
  // from the search.
  const std::string body = pem.substr(pem.find('\n') + 1, 40);  // a line of the key itself
  EXPECT_EQ(Dump(r).find(body), std::string::npos);
  EXPECT_EQ(r.config_json.find(body), std::string::npos);
  // The key is masked, while the certificate's path below stays readable, so the masking is not
  // applied to the whole section.
  EXPECT_NE(r.config_json.find("\"KeyFile\": \"******\""), std::string::npos) << r.config_json;
  EXPECT_NE(r.config_json.find("\"CertFile\": \"" + ca + "\""), std::string::npos);
}

// Peers that refuse or never answer: Redis stops the start (a problem), the gateway does not
// (a warning); silent ones are reported at the limit. The password is shown nowhere.
TEST(CheckTest, PeersThatDoNotAnswer) {
  // Two rounds: one where the connection is refused at once, and one where it is accepted and then
  // nothing comes back. Each must give one problem for Redis and one warning for the gateway.
  TempDir dir;
  // Both listen in the default mode, so a client can connect and send but gets no byte in return.
  // They must outlive the loop.
  SilentListener silent_redis;
  SilentListener silent_gateway;
  // Nothing listens there, so a connection is refused. Both peers can share it, since neither has
  // to answer.
  const int closed = testing::FreePort();
  struct Case {
    int redis_port;
    int gateway_port;
    std::chrono::milliseconds limit;
    // Compared from the start only, because the rest is the client's own error text.
    std::string redis_problem;  // prefix
    std::string gateway_warning;
  } cases[] = {
      // A refusal is the answer, however long the limit; a short one could run out first on
      // a slow machine.
      {closed, closed, 30s,
       "Redis: Redis客户端Ping错误: redis 127.0.0.1:" + std::to_string(closed) +
           ": dial: Connection refused",
       "Zeebe gateway: 127.0.0.1:" + std::to_string(closed) +
           ": rpc error: code = Unavailable desc = "},
      {silent_redis.port(), silent_gateway.port(), 300ms,
       "Redis: Redis客户端Ping错误: redis 127.0.0.1:" + std::to_string(silent_redis.port()) + ": ",
       "Zeebe gateway: 127.0.0.1:" + std::to_string(silent_gateway.port()) +
           ": no answer within 300 ms (the service would start and keep asking)"},
  };
  for (const auto& c : cases) {
    json::Value conf = Passing();
    // Replaces the section, adding a password given in plain text that the output must not repeat.
    conf["Redis"] = {{"Addrs", json::Value::array({"127.0.0.1:" + std::to_string(c.redis_port)})},
                     {"Password", "s3cret-pw"}};
    // Changes one key and keeps UsePlaintextConnection, so no TLS setup can fail before the
    // connection is tried.
    conf["Zeebe"]["GatewayAddress"] = "127.0.0.1:" + std::to_string(c.gateway_port);
    // The environment is empty instead of kOffline: this is what makes the check really connect.
    const CheckReport r =
        Check(dir.Write("vandrel.json", json::Marshal(conf).value()), {}, c.limit);
    const auto problems = LinesWith(r, Status::kProblem);
    ASSERT_EQ(problems.size(), 1u) << Dump(r);
    EXPECT_TRUE(problems[0].starts_with(c.redis_problem)) << problems[0];
    const auto warnings = LinesWith(r, Status::kWarning);
    ASSERT_EQ(warnings.size(), 1u) << Dump(r);
    // In the silent round the text must give the limit that was passed in: 300ms becomes "no
    // answer within 300 ms".
    EXPECT_TRUE(warnings[0].starts_with(c.gateway_warning)) << warnings[0];
    EXPECT_EQ(Dump(r).find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(r.config_json.find("s3cret-pw"), std::string::npos);
    // Asks for the mask itself, so that a printout which simply left the password out would fail
    // too.
    EXPECT_NE(r.config_json.find(std::string("\"Password\": \"") +
                                 std::string(config::kPasswordMask) + "\""),
              std::string::npos);
  }
}

}  // namespace
}  // namespace vandrel::app
