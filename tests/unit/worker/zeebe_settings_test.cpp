/*
 * Checks how gateway settings are worked out from a configured section plus environment variables,
 * and how a client is then built from them. Variables come from an in-memory map through an
 * injected lookup, so the resolver cases do not depend on the process environment. Most tests run
 * a table of rows through the resolver and compare either the resolved fields or the error. The
 * last test carries the result on into a client, covering the error prefix, the connection made on
 * first use, and behaviour after cleanup.
 */
#include "worker/zeebe_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "support/grpc_process.h"
#include "support/process.h"
#include "worker/zeebe.h"

namespace vandrel::worker {
namespace {

// The returned lookup owns its map, so it stays valid after the caller's temporary is gone. A
// missing name gives nullopt while a name mapped to "" gives an empty string, which lets the
// tables tell unset from set but empty.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// One row: the configured section and the variables go in, and the last three fields are the
// expected outcome.
struct Case {
  const char* name;
  ZeebeGateway gateway;
  std::map<std::string, std::string> env;
  std::string address;
  bool plaintext;
  int64_t keep_alive_ms;
};

TEST(ResolveZeebeSettings, EnvironmentOverridesTheSection) {
  const ZeebeGateway tls{"gw.example:26500", false};
  const ZeebeGateway plain{"gw.example:26500", true};
  const Case cases[] = {
      {"nothing set", tls, {}, "gw.example:26500", false, 45000},
      {"empty values count as unset",
       plain,
       {{"ZEEBE_ADDRESS", ""}, {"ZEEBE_INSECURE_CONNECTION", ""}, {"ZEEBE_KEEP_ALIVE", ""}},
       "gw.example:26500",
       true,
       45000},
      {"address", tls, {{"ZEEBE_ADDRESS", "zb:1234"}}, "zb:1234", false, 45000},
      {"host only takes the default port", tls, {{"ZEEBE_HOST", "zb"}}, "zb:26500", false, 45000},
      {"port only takes the loopback host",
       tls,
       {{"ZEEBE_PORT", "7"}},
       "127.0.0.1:7",
       false,
       45000},
      {"host and port beat address",
       tls,
       {{"ZEEBE_ADDRESS", "a:1"}, {"ZEEBE_HOST", "h"}, {"ZEEBE_PORT", "2"}},
       "h:2",
       false,
       45000},
      {"insecure true",
       tls,
       {{"ZEEBE_INSECURE_CONNECTION", "true"}},
       "gw.example:26500",
       true,
       45000},
      {"insecure anything else means TLS",
       plain,
       {{"ZEEBE_INSECURE_CONNECTION", "yes"}},
       "gw.example:26500",
       false,
       45000},
      {"keep-alive", tls, {{"ZEEBE_KEEP_ALIVE", "5000"}}, "gw.example:26500", false, 5000},
      {"keep-alive zero", tls, {{"ZEEBE_KEEP_ALIVE", "0"}}, "gw.example:26500", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ResolveZeebeSettings(c.gateway, Env(c.env));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->gateway_address, c.address);
    EXPECT_EQ(s->plaintext, c.plaintext);
    // Comparing the raw tick count also pins the unit: 45000 matches only if the duration counts
    // milliseconds.
    EXPECT_EQ(s->keep_alive.count(), c.keep_alive_ms);
    // No row sets a client id or secret, so OAuth must stay off.
    EXPECT_FALSE(s->oauth.has_value());
  }
}

// The section uses TLS here because a plaintext gateway would accept the row with the missing
// certificate file.
TEST(ResolveZeebeSettings, RejectsBadValues) {
  const ZeebeGateway tls{"gw:26500", false};
  const std::map<std::string, std::string> bad[] = {
      {{"ZEEBE_KEEP_ALIVE", "-1"}},
      {{"ZEEBE_KEEP_ALIVE", "1.5"}},
      {{"ZEEBE_KEEP_ALIVE", "45s"}},
      {{"ZEEBE_KEEP_ALIVE", "99999999999999999999999"}},
      {{"ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem"}},
      {{"ZEEBE_CLIENT_ID", "id"}},          // no secret
      {{"ZEEBE_CLIENT_SECRET", "s3cr3t"}},  // no id
      {{"ZEEBE_CLIENT_ID", "id"},
       {"ZEEBE_CLIENT_SECRET", "s3cr3t"},
       {"ZEEBE_AUTHORIZATION_SERVER_URL", "ftp://auth/token"}},
      {{"ZEEBE_CLIENT_ID", "id"},
       {"ZEEBE_CLIENT_SECRET", "s3cr3t"},
       {"ZEEBE_AUTH_REQUEST_TIMEOUT", "soon"}},
  };
  for (const auto& env : bad) {
    // The map is sorted by name, so begin() is the offending variable even in the rows with
    // several: ZEEBE_AUTH... sorts before ZEEBE_CLIENT_ID.
    SCOPED_TRACE(env.begin()->first + "=" + env.begin()->second);
    auto s = ResolveZeebeSettings(tls, Env(env));
    ASSERT_FALSE(s.ok());
    // Whatever the failure, the message must not repeat the client secret, since errors tend to
    // end up in logs.
    EXPECT_EQ(s.error().message().find("s3cr3t"), std::string::npos) << s.error().message();
  }
}

TEST(ResolveZeebeSettings, CertificateFileMattersOnlyForTLS) {
  const std::map<std::string, std::string> missing = {
      {"ZEEBE_CA_CERTIFICATE_PATH", "/nonexistent/ca.pem"}};
  EXPECT_TRUE(ResolveZeebeSettings({"gw:1", true}, Env(missing)).ok());
  // This file is readable but is not a certificate, so resolving must not depend on its contents.
  // The test needs the file to exist on the host.
  auto s =
      ResolveZeebeSettings({"gw:1", false}, Env({{"ZEEBE_CA_CERTIFICATE_PATH", "/etc/hostname"}}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ca_certificate_path, "/etc/hostname");
}

TEST(ResolveZeebeSettings, OAuthCredentials) {
  auto s = ResolveZeebeSettings({"zeebe.internal:26500", false},
                                Env({{"ZEEBE_CLIENT_ID", "id"}, {"ZEEBE_CLIENT_SECRET", "sec"}}));
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(s->oauth.has_value());
  EXPECT_EQ(s->oauth->client_id, "id");
  EXPECT_EQ(s->oauth->client_secret, "sec");
  // With no audience set, it falls back to the gateway address without its port:
  // zeebe.internal:26500 gives zeebe.internal.
  EXPECT_EQ(s->oauth->audience, "zeebe.internal");
  EXPECT_EQ(s->oauth->authorization_server_url, kDefaultAuthorizationServerURL);
  EXPECT_EQ(s->oauth->request_timeout, kDefaultAuthRequestTimeout);

  struct TimeoutCase {
    const char* text;
    int64_t ms;
  };
  // A bare number is milliseconds, and units may be combined or fractional: 1m30s is 60000 + 30000
  // = 90000. ZEEBE_KEEP_ALIVE is stricter and rejects 45s.
  for (const TimeoutCase& t : {TimeoutCase{"250", 250}, TimeoutCase{"5s", 5000},
                               TimeoutCase{"1m30s", 90000}, TimeoutCase{"1.5s", 1500}}) {
    SCOPED_TRACE(t.text);
    // The gateway is plaintext here, and the credentials are still accepted.
    auto o = ResolveZeebeSettings({"gw:1", true},
                                  Env({{"ZEEBE_CLIENT_ID", "id"},
                                       {"ZEEBE_CLIENT_SECRET", "sec"},
                                       {"ZEEBE_TOKEN_AUDIENCE", "aud"},
                                       {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://127.0.0.1:9/t"},
                                       {"ZEEBE_AUTH_REQUEST_TIMEOUT", t.text}}));
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_EQ(o->oauth->audience, "aud");
    EXPECT_EQ(o->oauth->authorization_server_url, "http://127.0.0.1:9/t");
    EXPECT_EQ(o->oauth->request_timeout.count(), t.ms);
  }
}

// The client secret as a mounted secret's file (ZEEBE_CLIENT_SECRET_FILE), read as the Redis
// password's file is (tests/unit/app/settings_test.cpp has the file's edge cases).
TEST(ResolveZeebeSettings, ClientSecretFromAFile) {
  // Declared before the table because the rows store paths inside it. Each row writes under its
  // own file name, as all the files are written before the first row runs.
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string secret;  // the OAuth client secret in force
    // Empty means the row must resolve; otherwise this is the exact message and the secret is not
    // compared.
    std::string error;
  } cases[] = {
      {"value", {{"ZEEBE_CLIENT_SECRET", "s3cr3t"}}, "s3cr3t", ""},
      {"file with a line end", {{"ZEEBE_CLIENT_SECRET_FILE", dir.Write("s", "s3cr3t\n")}},
       "s3cr3t", ""},
      {"empty value beside the file counts as unset",
       {{"ZEEBE_CLIENT_SECRET", ""}, {"ZEEBE_CLIENT_SECRET_FILE", dir.Write("t", "s3cr3t")}},
       "s3cr3t", ""},
      {"both",
       {{"ZEEBE_CLIENT_SECRET", "other"}, {"ZEEBE_CLIENT_SECRET_FILE", dir.Write("u", "s3cr3t")}},
       "", "ZEEBE_CLIENT_SECRET and ZEEBE_CLIENT_SECRET_FILE are both set: give the secret one way"},
      {"missing file", {{"ZEEBE_CLIENT_SECRET_FILE", dir.path() + "/none"}}, "",
       "ZEEBE_CLIENT_SECRET_FILE: cannot read " + dir.path() + "/none: no such file or directory"},
      {"empty file", {{"ZEEBE_CLIENT_SECRET_FILE", dir.Write("e", "")}}, "",
       "ZEEBE_CLIENT_SECRET_FILE: " + dir.path() + "/e is empty"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Added to each row so that the secret's source is the only thing under test; without an id,
    // even the good rows would fail as half credentials.
    c.env["ZEEBE_CLIENT_ID"] = "id";
    auto s = ResolveZeebeSettings({"gw:1", true}, Env(c.env));
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.error);
      // The start's step wraps the same text.
      auto started = NewZeebe({"gw:1", true}, Env(c.env));
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().message(), "创建流程引擎客户端错误: " + c.error);
      // A failed result has no settings to inspect, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(s->oauth.has_value());
    EXPECT_EQ(s->oauth->client_secret, c.secret);
  }
  // A secret file without a client id is half the credentials, as a secret alone is.
  auto half = ResolveZeebeSettings(
      {"gw:1", true}, Env({{"ZEEBE_CLIENT_SECRET_FILE", dir.Write("h", "s3cr3t")}}));
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().message(),
            "OAuth credentials need both ZEEBE_CLIENT_ID and ZEEBE_CLIENT_SECRET");
}

// The brackets around an IPv6 host go along with the port, and the colons inside them are not
// taken for a port separator. A host without a port comes back unchanged.
TEST(AddressHost, StripsThePort) {
  EXPECT_EQ(AddressHost("zb:26500"), "zb");
  EXPECT_EQ(AddressHost("[::1]:26500"), "::1");
  EXPECT_EQ(AddressHost("zb"), "zb");
}

TEST(NewZeebe, WrapsSettingErrorsAndConnectsLazily) {
  auto bad = NewZeebe({"127.0.0.1:1", true}, Env({{"ZEEBE_KEEP_ALIVE", "x"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("创建流程引擎客户端错误: ZEEBE_KEEP_ALIVE"))
      << bad.error().message();

  // Nothing listens on port 1: building the client still succeeds.
  auto good = NewZeebe({"127.0.0.1:1", true}, Env({}));
  ASSERT_TRUE(good.ok()) << good.error().message();
  // These names refer into the result, so it must outlive their use.
  auto& [client, cleanup] = *good;
  // The first call is where the unreachable address shows up, as an error that tests true.
  Error err = client->CompleteJob(Context(), 1, "{}");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("rpc error: code = Unavailable desc = ")) << err.message();
  cleanup.Run();
  // Once cleanup has run, a call must still return an error rather than crash.
  EXPECT_TRUE(client->CompleteJob(Context(), 1, "{}"));
  EXPECT_TRUE(client->Close());  // a second close reports an error
}

}  // namespace
}  // namespace vandrel::worker
