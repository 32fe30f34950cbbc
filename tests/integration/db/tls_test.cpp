// TLS of the database connections against real servers that accept TLS connections only: a
// private PostgreSQL whose pg_hba.conf has hostssl lines only, and a private MariaDB with
// require_secure_transport, both listening on 127.0.0.1 and 127.0.0.2 with a certificate of a
// test CA for "localhost" and 127.0.0.1 (so 127.0.0.2 is a host name the certificate does not
// give). Jobs' writes go through the write pools (writeRecord), the inspection endpoints'
// through CatalogDB and the /vandrel/debug check, the preview's through its catalog check.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/catalog.h"
#include "db/table_write.h"
#include "db/writer_cache.h"
#include "http/inspect/inspect.h"
#include "http/preview/preview.h"
#include "integration/db/client_settings.h"
#include "integration/db/db_admin.h"
#include "support/private_db.h"
#include "support/test_certificates.h"

namespace vandrel::db {
namespace {

namespace fs = std::filesystem;
using testing::DbAdmin;
using testing::DbTarget;
using testing::PrivateMariadb;
using testing::PrivatePostgres;
using testing::Tag;
using testing::Tags;
using testing::TestCertificates;

constexpr char kPrefix[] = "初始化消息队列客户端: ";

// The servers and certificates, made once for every test of the suite.
class TlsServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const std::string& why :
         {PrivatePostgres::MissingReason(), PrivateMariadb::MissingReason(),
          TestCertificates::MissingReason()}) {
      if (!why.empty()) {
        skip_ = why;
        return;
      }
    }
    certs_ = new TestCertificates("vandrel");
    ASSERT_TRUE(certs_->Make());
    // The servers read copies, so that a test can give them another certificate.
    ASSERT_TRUE(UseServerCertificate(certs_->server_cert(), certs_->server_key()));
    ASSERT_TRUE(certs_->GiveTo("postgres"));

    pg_ =
        new PrivatePostgres(testing::PostgresTlsSettings(Live("cert"), Live("key"), certs_->ca()));
    ASSERT_TRUE(pg_->Init());
    // TLS connections only; "vandrel" logs in with its client certificate (its common name).
    ASSERT_TRUE(pg_->WriteHba(testing::kHostsslOnlyHba));
    ASSERT_TRUE(pg_->Start());
    auto admin = DbAdmin::Connect(PgTarget("127.0.0.1"));  // libpq prefers TLS by default
    ASSERT_TRUE(admin);
    ASSERT_EQ(admin->Exec("CREATE TABLE t (n INT); CREATE ROLE vandrel LOGIN; "
                          "GRANT ALL ON t TO vandrel"),
              "");

    mariadb_ = new PrivateMariadb({"--bind-address=127.0.0.1,127.0.0.2", "--ssl-ca=" + certs_->ca(),
                                   "--ssl-cert=" + Live("cert"), "--ssl-key=" + Live("key"),
                                   "--require-secure-transport=ON"});
    ASSERT_TRUE(mariadb_->Init());
    ASSERT_EQ(mariadb_->Exec("CREATE TABLE vandrel.t (n INT); "
                             "CREATE USER 'tls'@'%' IDENTIFIED BY 'pw'; "
                             "GRANT ALL ON vandrel.* TO 'tls'@'%'; "
                             "CREATE USER 'vandrel'@'%' IDENTIFIED BY 'pw' REQUIRE X509; "
                             "GRANT ALL ON vandrel.* TO 'vandrel'@'%';"),
              "");
  }

  static void TearDownTestSuite() {
    delete pg_;
    delete mariadb_;
    delete certs_;
    pg_ = nullptr;
    mariadb_ = nullptr;
    certs_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::string Live(const std::string& what) {
    return certs_->folder() + "/live-server." + what;
  }
  // Puts `cert` and `key` where the servers read theirs.
  static bool UseServerCertificate(const std::string& cert, const std::string& key) {
    std::error_code ec;
    fs::copy_file(cert, Live("cert"), fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::copy_file(key, Live("key"), fs::copy_options::overwrite_existing, ec);
    return !ec;
  }

  static DbTarget PgTarget(const std::string& host, const std::string& user = "postgres") {
    DbTarget t = pg_->target();
    t.host = host;
    t.user = user;
    return t;
  }
  static DbTarget MariadbTarget(const std::string& host, const std::string& user = "tls") {
    DbTarget t = mariadb_->target();
    t.host = host;
    t.user = user;
    t.password = "pw";
    return t;
  }
  static DbTarget Target(const std::string& kind, const std::string& host,
                         bool client_user = false) {
    if (kind == "postgres") return client_user ? PgTarget(host, "vandrel") : PgTarget(host);
    return client_user ? MariadbTarget(host, "vandrel") : MariadbTarget(host);
  }

  static int Rows(const std::string& kind) {
    if (kind == "postgres") {
      auto admin = DbAdmin::Connect(PgTarget("127.0.0.1"));
      return admin ? std::stoi(admin->Query("SELECT COUNT(*) FROM t")[0][0]) : -1;
    }
    return std::stoi(mariadb_->Query("SELECT COUNT(*) FROM vandrel.t"));
  }

  // One job's write to `target` through write pools opened with `tls`.
  static Result<json::Value> Write(const DbTarget& target, const TlsSettings& tls,
                                   const std::string& table = "t") {
    PoolLimits limits;
    limits.connect.connect_timeout = std::chrono::seconds(5);
    limits.connect.tls = tls;
    WriterDBCache cache{limits};
    auto res = writeRecord(
        Context(), "", testing::NodeSettings(target, table, "insert", Tags({Tag(1, "n")})), cache);
    cache.CloseAll();
    return res;
  }

  static TestCertificates* certs_;
  static PrivatePostgres* pg_;
  static PrivateMariadb* mariadb_;
  static std::string skip_;
};

TestCertificates* TlsServers::certs_ = nullptr;
PrivatePostgres* TlsServers::pg_ = nullptr;
PrivateMariadb* TlsServers::mariadb_ = nullptr;
std::string TlsServers::skip_;

enum class Trust { kNone, kRightCA, kOtherCA, kSystem };

struct WriteCase {
  const char* name;
  std::string host;
  TlsMode mode;
  Trust trust;
  bool client_user = false;  // the user that must show a client certificate
  bool client_cert = false;  // the client certificate is given
  // Empty: the row is written. Otherwise the failure's text holds `fails_with` (and, for a
  // kind, its own text too) and is permanent.
  std::string fails_with;
  std::string postgres_text;
  std::string mysql_text;
};

TlsSettings SettingsOf(const WriteCase& c, const TestCertificates& certs) {
  TlsSettings tls;
  tls.mode = c.mode;
  if (c.trust == Trust::kRightCA) tls.ca_file = certs.ca();
  if (c.trust == Trust::kOtherCA) tls.ca_file = certs.other_ca();
  if (c.client_cert) {
    tls.cert_file = certs.client_cert();
    tls.key_file = certs.client_key();
  }
  return tls;
}

TEST_F(TlsServers, JobWritesFollowTheMode) {
  const WriteCase cases[] = {
      {"verify-full with the CA by address", "127.0.0.1", TlsMode::kVerifyFull, Trust::kRightCA},
      {"verify-full with the CA by name", "localhost", TlsMode::kVerifyFull, Trust::kRightCA},
      {"verify-ca does not check the name", "127.0.0.2", TlsMode::kVerifyCA, Trust::kRightCA},
      {"require accepts a certificate it cannot check", "127.0.0.1", TlsMode::kRequire,
       Trust::kNone},
      {"require takes no CA file into account", "127.0.0.2", TlsMode::kRequire, Trust::kOtherCA},
      {"prefer takes the TLS offered", "127.0.0.1", TlsMode::kPrefer, Trust::kNone},
      {"verify-full with the client certificate", "127.0.0.1", TlsMode::kVerifyFull,
       Trust::kRightCA, true, true},
      {"verify-full with another CA", "127.0.0.1", TlsMode::kVerifyFull, Trust::kOtherCA, false,
       false, "TLS verify-full (CA file " + certs_->other_ca() + "): "},
      {"verify-ca with another CA", "127.0.0.2", TlsMode::kVerifyCA, Trust::kOtherCA, false, false,
       "TLS verify-ca (CA file " + certs_->other_ca() + "): "},
      {"verify-full with the system's trust store", "127.0.0.1", TlsMode::kVerifyFull,
       Trust::kSystem, false, false, "TLS verify-full (system trust store "},
      {"verify-full with a name the certificate does not give", "127.0.0.2", TlsMode::kVerifyFull,
       Trust::kRightCA, false, false, "TLS verify-full (CA file ",
       "does not match host name \"127.0.0.2\"",
       "Validation of SSL server certificate failed (the certificate does not name the host "
       "\"127.0.0.2\")"},
      {"disable against a server that wants TLS", "127.0.0.1", TlsMode::kDisable, Trust::kNone,
       false, false, "(TLS is off: Database.TLS.Mode is disable; ", "no encryption",
       "Access denied"},
      {"verify-full without the client certificate the user needs", "127.0.0.1",
       TlsMode::kVerifyFull, Trust::kRightCA, true, false, "",
       "TLS verify-full (CA file " + certs_->ca() + "): ", "Access denied"},
  };
  for (const std::string kind : {"postgres", "mysql"}) {
    for (const WriteCase& c : cases) {
      SCOPED_TRACE(kind + ": " + c.name);
      const int before = Rows(kind);
      auto res = Write(Target(kind, c.host, c.client_user), SettingsOf(c, *certs_));
      const std::string& kind_text = kind == "postgres" ? c.postgres_text : c.mysql_text;
      if (c.fails_with.empty() && kind_text.empty()) {
        EXPECT_TRUE(res.ok()) << res.error().message();
        EXPECT_EQ(Rows(kind), before + 1);
        continue;
      }
      ASSERT_FALSE(res.ok());
      const std::string& text = res.error().message();
      EXPECT_EQ(text.rfind(kPrefix, 0), 0u) << text;
      EXPECT_NE(text.find(c.fails_with), std::string::npos) << text;
      EXPECT_NE(text.find(kind_text), std::string::npos) << text;
      // Settings, not an outage: waiting does not mend them.
      EXPECT_FALSE(res.error().transient()) << text;
      EXPECT_EQ(Rows(kind), before);
    }
  }
}

// A server that offers no TLS at all (the shared test servers): the modes that need TLS never
// write there, also where the MariaDB client library would carry on without TLS.
TEST_F(TlsServers, ModesThatNeedTlsRefuseAServerWithout) {
  for (const std::string kind : {"postgres", "mysql"}) {
    const std::optional<DbTarget> plain = testing::TestTarget(kind);
    if (!plain) GTEST_SKIP() << "the shared test servers are not set (VANDREL_TEST_*)";
    for (TlsMode mode : {TlsMode::kRequire, TlsMode::kVerifyCA}) {
      SCOPED_TRACE(kind + " " + TlsModeName(mode));
      TlsSettings tls;
      tls.mode = mode;
      tls.ca_file = certs_->ca();
      auto res = Write(*plain, tls);
      ASSERT_FALSE(res.ok());
      const std::string& text = res.error().message();
      EXPECT_EQ(text.rfind(std::string(kPrefix) + "TLS " + TlsModeName(mode), 0), 0u) << text;
      EXPECT_FALSE(res.error().transient()) << text;
    }
    // prefer goes without TLS there, as disable does.
    auto admin = DbAdmin::Connect(*plain);
    ASSERT_TRUE(admin);
    ASSERT_EQ(admin->Exec("CREATE TABLE IF NOT EXISTS tls_prefer (n INT)"), "");
    TlsSettings prefer;
    prefer.mode = TlsMode::kPrefer;
    auto res = Write(*plain, prefer, "tls_prefer");
    EXPECT_TRUE(res.ok()) << res.error().message();
  }
}

// The inspection endpoints and the preview open their connections with the same TLS.
TEST_F(TlsServers, InspectionAndPreviewConnectWithTls) {
  for (const std::string kind : {"postgres", "mysql"}) {
    SCOPED_TRACE(kind);
    const DBClientSettings settings = [&] {
      DBClientSettings s = testing::ClientSettingsOf(Target(kind, "127.0.0.1"));
      s.TableName = "t";
      return s;
    }();
    ConnectLimits limits;
    limits.tls.mode = TlsMode::kVerifyFull;
    limits.tls.ca_file = certs_->ca();

    auto catalog = OpenCatalogDB(kind, settings, limits);
    ASSERT_TRUE(catalog.ok()) << catalog.error().message();
    ASSERT_FALSE((*catalog)->Ping()) << "ping";
    auto table = (*catalog)->ReadTable("t");
    ASSERT_TRUE(table.ok()) << table.error().message();
    ASSERT_TRUE(table->has_value());
    ASSERT_EQ((*table)->Columns.size(), 1u);
    EXPECT_EQ((*table)->Columns[0].Name, "n");
    (void)(*catalog)->Close();

    // POST /vandrel/debug
    auto pinged = http::DBClientBll(limits).Ping(Context(), settings);
    EXPECT_FALSE(pinged.has_value()) << pinged->Message;
    ConnectLimits wrong = limits;
    wrong.tls.ca_file = certs_->other_ca();
    auto refused = http::DBClientBll(wrong).Ping(Context(), settings);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->Message.rfind("ping数据库失败:TLS verify-full (CA file ", 0), 0u)
        << refused->Message;

    // The preview's catalog check, under the preview's own shorter limits.
    const http::PreviewBll preview(http::PreviewSettings{.database = limits});
    http::PreviewResult result;
    result.Data = json::Value{{"n", 1}, {"m", 2}};
    http::CheckColumns(Context(), nullptr, settings, preview.catalog_limits(), result);
    EXPECT_TRUE(result.Warnings.empty()) << result.Warnings.front();
    EXPECT_EQ(result.UnknownColumns, std::vector<std::string>{"m"});
  }
}

// Resolves "localhost" to the address given: the servers listen on 127.0.0.2 too, which the
// certificate does not name.
class LocalhostAt : public http::HostResolver {
 public:
  explicit LocalhostAt(std::string address) : address_(std::move(address)) {}
  Result<std::vector<http::IpAddress>> Resolve(const std::string& name,
                                               std::chrono::milliseconds) const override {
    if (name != "localhost") return Error("Name or service not known");
    return std::vector<http::IpAddress>{boost::asio::ip::make_address(address_)};
  }

 private:
  const std::string address_;
};

// Under verify-full, with an allow-list, the inspection connects to the address the name was
// judged by. PostgreSQL still checks the certificate against the name (host beside hostaddr);
// MySQL's client library checks it against the address connected to, so a certificate that
// names the host but not that address is refused, and the text says which address it was.
TEST_F(TlsServers, AllowListedNamesUnderVerifyFull) {
  ConnectLimits limits;
  limits.tls.mode = TlsMode::kVerifyFull;
  limits.tls.ca_file = certs_->ca();
  struct Case {
    std::string kind, address;
    bool ok;
  } cases[] = {
      {"postgres", "127.0.0.1", true},
      {"postgres", "127.0.0.2", true},
      {"mysql", "127.0.0.1", true},
      {"mysql", "127.0.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " at " + c.address);
    auto guard = http::TargetGuard::New({.database_hosts = {"localhost"}},
                                        std::make_shared<LocalhostAt>(c.address));
    ASSERT_TRUE(guard.ok()) << guard.error().message();
    const DBClientSettings settings = testing::ClientSettingsOf(Target(c.kind, "localhost"));
    auto answer = http::DBClientBll(limits, *guard).Ping(Context(), settings);
    if (c.ok) {
      EXPECT_FALSE(answer.has_value()) << answer->Message;
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->StatusCode, 400);
    EXPECT_NE(answer->Message.find("(the certificate does not name the address \"127.0.0.2\" "
                                   "connected to for \"localhost\")"),
              std::string::npos)
        << answer->Message;
  }
}

// Waits until a verify-full write to the server of `kind` with the test CA succeeds (`signed`)
// or fails: PostgreSQL reads its TLS files again a moment after the reload signal. Returns
// the last try's error, none when the write succeeded.
Error AwaitServerCertificate(const std::function<Result<json::Value>()>& write, bool is_signed) {
  Error last = Error("not tried");
  for (int i = 0; i < 100; ++i) {
    auto res = write();
    last = res.ok() ? Error() : res.error();
    if (last.ok() == is_signed) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

// A server whose certificate no CA signed: require takes it, verify-full refuses it.
TEST_F(TlsServers, SelfSignedServerCertificate) {
  const auto swap = [](const std::string& cert, const std::string& key) {
    ASSERT_TRUE(UseServerCertificate(cert, key));
    ASSERT_TRUE(certs_->GiveTo("postgres"));
    ASSERT_TRUE(pg_->Reload());
    ASSERT_EQ(mariadb_->Exec("FLUSH SSL"), "");
  };
  const TlsSettings verify{TlsMode::kVerifyFull, certs_->ca(), "", ""};
  const TlsSettings require{TlsMode::kRequire, "", "", ""};
  swap(certs_->self_signed_cert(), certs_->self_signed_key());
  for (const std::string kind : {"postgres", "mysql"}) {
    SCOPED_TRACE(kind);
    const DbTarget target = Target(kind, "127.0.0.1");
    const Error refused =
        AwaitServerCertificate([&] { return Write(target, verify); }, /*is_signed=*/false);
    ASSERT_TRUE(refused) << "verify-full still wrote with the self-signed certificate";
    EXPECT_NE(refused.message().find("TLS verify-full (CA file "), std::string::npos)
        << refused.message();
    const int before = Rows(kind);
    auto res = Write(target, require);
    EXPECT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(Rows(kind), before + 1);
  }
  swap(certs_->server_cert(), certs_->server_key());
  for (const std::string kind : {"postgres", "mysql"}) {
    const DbTarget target = Target(kind, "127.0.0.1");
    const Error back = AwaitServerCertificate([&] { return Write(target, verify); }, true);
    EXPECT_FALSE(back) << back.message();
  }
}

}  // namespace
}  // namespace vandrel::db
