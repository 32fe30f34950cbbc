// The configuration printout.
#include <gtest/gtest.h>

#include <limits>

#include "config/config.h"

namespace vandrel::config {
namespace {

Config Small() {
  Config c;
  c.RunMode = "release";
  c.PrintConfig = true;
  c.FlowTypeName = "a<b>&c";
  c.Log.Level = 4;
  c.Log.RotationSize = -1;
  c.Log.RotationCount = std::numeric_limits<uint64_t>::max();
  c.Redis.Addrs = {"127.0.0.1:6379"};
  c.Redis.Password = "secret";
  c.HTTP.Port = 8080;
  c.CORS.AllowMethods = {"GET", "POST"};
  c.Observability.Enable = true;
  c.Database.TLS.Mode = "verify-full";
  c.Database.TLS.CAFile = "/etc/vandrel/db-ca.pem";
  c.Database.TLS.KeyFile = "/etc/vandrel/db-client.key";
  return c;
}

constexpr const char* kSmallPrinted = R"({
 "RunMode": "release",
 "PrintConfig": true,
 "FlowTypeName": "a\u003cb\u003e\u0026c",
 "Log": {
  "Level": 4,
  "Format": "",
  "Output": "",
  "OutputFile": "",
  "MaxAge": 0,
  "RotationTime": 0,
  "RotationSize": -1,
  "RotationCount": 18446744073709551615,
  "EnableHook": false,
  "HookLevels": null,
  "Hook": "",
  "HookMaxThread": 0,
  "HookMaxBuffer": 0
 },
 "Zeebe": {
  "GatewayAddress": "",
  "UsePlaintextConnection": false,
  "TenantIds": null
 },
 "Redis": {
  "Type": "",
  "Addrs": [
   "127.0.0.1:6379"
  ],
  "Password": "******",
  "PasswordFile": "",
  "PoolSize": 0
 },
 "API": {
  "Schema": "",
  "Host": "",
  "Timeout": 0,
  "MaxResponseSize": 0
 },
 "Swagger": false,
 "HTTP": {
  "Host": "",
  "Port": 8080,
  "CertFile": "",
  "KeyFile": "",
  "ClientCAFile": "",
  "AuthTokenFile": "",
  "ShutdownTimeout": 0,
  "MaxContentLength": 0,
  "MaxLoggerLength": 0,
  "RequestTimeout": 0,
  "MaxConnections": 0,
  "MaxTotalContentLength": 0,
  "AllowedDatabaseHosts": null,
  "AllowedSqliteDirs": null
 },
 "CORS": {
  "Enable": false,
  "AllowOrigins": null,
  "AllowMethods": [
   "GET",
   "POST"
  ],
  "AllowHeaders": null,
  "AllowCredentials": false,
  "MaxAge": 0
 },
 "GZIP": {
  "Enable": false,
  "ExcludedExtentions": null,
  "ExcludedPaths": null
 },
 "Observability": {
  "Enable": true
 },
 "Database": {
  "ConnectTimeout": 0,
  "StatementTimeout": 0,
  "MaxOpenConns": 0,
  "IdleTimeout": 0,
  "MaxLifetime": 0,
  "WaitTimeout": 0,
  "BatchRows": 0,
  "TLS": {
   "Mode": "verify-full",
   "CAFile": "/etc/vandrel/db-ca.pem",
   "CertFile": "",
   "KeyFile": "/etc/vandrel/db-client.key"
  }
 },
 "Retry": {
  "BackoffMs": 0,
  "BackoffMaxMs": 0,
  "TransientBudgetMs": 900000
 },
 "Ledger": {
  "Enable": false,
  "Table": "vandrel_job_ledger",
  "RetentionHours": 168
 },
 "Worker": {
  "Concurrency": 0,
  "MaxJobsActive": 0,
  "PollThreshold": 0,
  "StreamEnabled": false
 }
})";

TEST(Print, RendersIndentedJsonWithPasswordMasked) {
  EXPECT_EQ(RenderJSON(Small()), kSmallPrinted);

  Config no_password = Small();
  no_password.Redis.Password.clear();
  const std::string text = RenderJSON(no_password);
  EXPECT_NE(text.find("\"Password\": \"\","), std::string::npos) << text;

  // A password given as a file shows where it comes from; the file is not read.
  Config from_file = Small();
  from_file.Redis.Password.clear();
  from_file.Redis.PasswordFile = "/run/secrets/redis";
  const std::string shown = RenderJSON(from_file);
  EXPECT_NE(shown.find("  \"Password\": \"(from file /run/secrets/redis)\",\n"
                       "  \"PasswordFile\": \"/run/secrets/redis\","),
            std::string::npos)
      << shown;
}

// Database.TLS.KeyFile and HTTP.AuthTokenFile name files: their paths are shown, but a key or
// tokens put where the path belongs never are.
TEST(Print, KeyContentsAreMaskedPathsAreNot) {
  const struct {
    std::string key_file;
    bool masked;
  } cases[] = {
      {"/etc/vandrel/db-client.key", false},
      {"/etc/vandrel/keys/db client.key", false},
      {"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n",
       true},
      {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nBKcwggSjAgEAAoIBAQC7", true},
      {"", false},
  };
  for (const auto& c : cases) {
    Config config = Small();
    config.Database.TLS.KeyFile = c.key_file;
    config.HTTP.AuthTokenFile = c.key_file;
    const std::string text = RenderJSON(config);
    const std::string shown = c.masked ? std::string(kPasswordMask) : c.key_file;
    EXPECT_NE(text.find("\"KeyFile\": \"" + shown + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"AuthTokenFile\": \"" + shown + "\""), std::string::npos) << text;
    if (c.masked) {
      EXPECT_EQ(text.find("MIIEvQIBADANBgkqhkiG9w0"), std::string::npos) << text;
    }
  }
}

TEST(Print, WritesToStandardOutputOnlyWhenAsked) {
  const Config saved = C;
  C = Small();
  ::testing::internal::CaptureStdout();
  PrintWithJSON();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kSmallPrinted) + "\n");

  C.PrintConfig = false;
  ::testing::internal::CaptureStdout();
  PrintWithJSON();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  C = saved;
}

}  // namespace
}  // namespace vandrel::config
