// The TLS setting of the database connections where no server is needed: the modes' names,
// what the failure texts say and how they are classified, and the settings each kind's
// connection is given (the SQL Server connection string; PostgreSQL's data-source name).
#include "db/tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "db/odbc_conn.h"
#include "db/settings.h"

namespace vandrel::db {
namespace {

TEST(TlsModeTest, NamesInAnyLetterCaseAndNothingElse) {
  const struct {
    std::string text;
    std::optional<TlsMode> mode;
  } cases[] = {
      {"", TlsMode::kDisable},
      {"disable", TlsMode::kDisable},
      {"prefer", TlsMode::kPrefer},
      {"REQUIRE", TlsMode::kRequire},
      {"Verify-CA", TlsMode::kVerifyCA},
      {"verify-full", TlsMode::kVerifyFull},
      {"verify_full", std::nullopt},
      {"verify", std::nullopt},
      {" require", std::nullopt},
      {"true", std::nullopt},
      {"on", std::nullopt},
  };
  for (const auto& c : cases) {
    auto mode = ParseTlsMode(c.text);
    if (c.mode) {
      ASSERT_TRUE(mode.ok()) << c.text << ": " << mode.error().message();
      EXPECT_EQ(*mode, *c.mode) << c.text;
      EXPECT_EQ(ParseTlsMode(TlsModeName(*mode)).value(), *mode);
    } else {
      ASSERT_FALSE(mode.ok()) << c.text;
      EXPECT_EQ(mode.error().message(),
                "Database.TLS.Mode \"" + c.text +
                    "\" is not one of disable, prefer, require, verify-ca, verify-full");
    }
  }
}

TEST(TlsModeTest, SystemTrustStoreWhenNoCAFile) {
  TlsSettings tls{TlsMode::kVerifyFull, "", "", ""};
  ::setenv("SSL_CERT_FILE", "/etc/custom/bundle.pem", 1);
  EXPECT_EQ(TrustFile(tls), "/etc/custom/bundle.pem");
  EXPECT_EQ(TlsFailureText(tls, "x"),
            "TLS verify-full (system trust store /etc/custom/bundle.pem): x");
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(TrustFile(tls).empty());
  tls.ca_file = "/etc/vandrel/db-ca.pem";
  EXPECT_EQ(TrustFile(tls), "/etc/vandrel/db-ca.pem");
  EXPECT_EQ(TlsFailureText(tls, "x"), "TLS verify-full (CA file /etc/vandrel/db-ca.pem): x");
  // Modes that check nothing name no trust.
  tls.mode = TlsMode::kRequire;
  EXPECT_EQ(TlsFailureText(tls, "x"), "TLS require: x");
}

// The client libraries' own texts: a setting that waiting does not mend is permanent, a
// handshake the network broke stays transient (the job keeps its retries).
TEST(TlsFailureTest, SettingsArePermanentNetworkIsTransient) {
  const TlsSettings tls{TlsMode::kVerifyFull, "/ca.pem", "", ""};
  const struct {
    const char* text;
    bool transient;
  } cases[] = {
      {"connection to server at \"h\", port 5432 failed: SSL error: certificate verify failed",
       false},
      {"connection to server at \"h\", port 5432 failed: server certificate for \"localhost\" "
       "(and 1 other name) does not match host name \"127.0.0.2\"",
       false},
      {"connection to server at \"h\", port 5432 failed: server does not support SSL, but SSL "
       "was required",
       false},
      {"connection to server at \"h\", port 5432 failed: root certificate file \"/ca.pem\" does "
       "not exist",
       false},
      {"could not load private key file \"/k.pem\": unsupported", false},
      {"TLS/SSL error: Validation of SSL server certificate failed", false},
      {"TLS/SSL error: self-signed certificate in certificate chain", false},
      {"TLS/SSL error: SSL is required, but the server does not support it", false},
      {"the server does not offer TLS; the connection was closed", false},
      {"connection to server at \"h\", port 5432 failed: SSL SYSCALL error: EOF detected", true},
      {"TLS/SSL error: unexpected eof while reading", true},
  };
  for (const auto& c : cases) {
    const Error err = TlsFailure(tls, c.text);
    EXPECT_EQ(err.message(), std::string("TLS verify-full (CA file /ca.pem): ") + c.text);
    EXPECT_EQ(err.transient(), c.transient) << c.text;
  }
}

DBClientSettings SqlServer() {
  DBClientSettings s;
  s.DriverName = "sqlserver";
  s.Host = "db.local";
  s.Username = "u";
  s.Password = "p";
  s.DbName = "d";
  return s;
}

// FreeTDS's ODBC driver takes TLS as its Encryption attribute only: disable leaves the string
// as it always was (the driver's own default), the modes that check certificates cannot be
// kept and fail before anything is sent.
TEST(SQLServerTlsTest, ConnectionStringPerMode) {
  const std::string base = SQLServerConnectionString(SqlServer());
  ASSERT_EQ(base.rfind("DRIVER=", 0), 0u);
  ASSERT_TRUE(base.ends_with(";ClientCharset=UTF-8;TDS_Version=7.3;")) << base;
  const struct {
    TlsMode mode;
    std::string added;
    bool supported;
  } cases[] = {
      {TlsMode::kDisable, "", true},
      {TlsMode::kPrefer, "Encryption=request;", true},
      {TlsMode::kRequire, "Encryption=require;", true},
      {TlsMode::kVerifyCA, "Encryption=require;", false},
      {TlsMode::kVerifyFull, "Encryption=require;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TlsModeName(c.mode));
    EXPECT_EQ(SQLServerConnectionString(SqlServer(), c.mode), base + c.added);
    const TlsSettings tls{c.mode, "/ca.pem", "/c.pem", "/k.pem"};
    const Error unsupported = SQLServerTlsUnsupported(tls);
    EXPECT_EQ(unsupported.ok(), c.supported);
    if (c.supported) continue;
    EXPECT_EQ(unsupported.message().rfind(std::string("TLS ") + TlsModeName(c.mode) +
                                              " (CA file /ca.pem): SQL Server connections "
                                              "cannot check the server's certificate",
                                          0),
              0u)
        << unsupported.message();
    EXPECT_FALSE(unsupported.transient());
    // The opening refuses before the driver is asked (no server is there to answer).
    ConnectLimits limits;
    limits.tls = tls;
    auto opened = OpenSQLServer(SqlServer(), limits);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), unsupported.message());
  }
}

TEST(DataSourceInfoTlsTest, PostgresNameCarriesTheMode) {
  DBClientSettings s = SqlServer();
  s.DriverName = "postgres";
  s.Port = 5432;
  EXPECT_EQ(GetDataSourceInfo(s).dsn,
            "host=db.local port=5432 user=u password=p dbname=d sslmode=disable");
  EXPECT_EQ(GetDataSourceInfo(s, TlsMode::kVerifyFull).dsn,
            "host=db.local port=5432 user=u password=p dbname=d sslmode=verify-full");
  s.DriverName = "mysql";
  EXPECT_EQ(GetDataSourceInfo(s, TlsMode::kVerifyFull).dsn, GetDataSourceInfo(s).dsn);
}

}  // namespace
}  // namespace vandrel::db
