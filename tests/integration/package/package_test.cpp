// The Debian package on this machine: scripts/package builds it from the Release build, dpkg
// installs it (binary, unit, configuration file, system user), the installed binary runs one
// job through the gateway emulator into the test PostgreSQL, and dpkg removes it, keeping the
// configuration, then purges it, so that the next run finds the machine as this one did. The
// vandrel user and group stay, as they do for an operator.
//
// Needs root, dpkg and a Release build; skipped otherwise, and skipped when a vandrel package is
// already on the machine (it is not this test's to replace).
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "json/codec.h"
#include "support/gateway-emulator/gateway_emulator.h"
#include "support/node_settings.h"
#include "support/process.h"
#include "support/servers.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
using json::Value;

// dpkg's word on the package: "install ok installed", "deinstall ok config-files", or "" when
// it has never heard of it (or it was purged).
std::string PackageStatus() {
  return TryClient({"dpkg-query", "-W", "-f=${Status}", "vandrel"}).value_or("");
}

std::string CacheEntry(const std::string& name) {
  std::ifstream in(BinaryPath("CMakeCache.txt"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find('=') + 1);
  }
  return "";
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "<mode in octal> <owner>:<group>" of a path.
std::string Owned(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  const passwd* pw = getpwuid(st.st_uid);
  const group* gr = getgrgid(st.st_gid);
  std::ostringstream out;
  out << std::oct << (st.st_mode & 07777) << ' ' << (pw ? pw->pw_name : "?") << ':'
      << (gr ? gr->gr_name : "?");
  return out.str();
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    if (!HaveProgram("dpkg") || !HaveProgram("dpkg-deb")) GTEST_SKIP() << "no dpkg here";
    if (CacheEntry("CMAKE_BUILD_TYPE") != "Release" || CacheEntry("VANDREL_ASAN") == "ON" ||
        CacheEntry("VANDREL_TSAN") == "ON") {
      GTEST_SKIP() << "the package is built from a Release build without sanitizers";
    }
    if (Env("VANDREL_TEST_PG").empty()) GTEST_SKIP() << "needs the test servers";
    if (!PackageStatus().empty()) {
      GTEST_SKIP() << "a vandrel package is on this machine (" << PackageStatus()
                   << "); remove it with dpkg --purge vandrel to run this test";
    }
  }

  void TearDown() override {
    if (touched_ && !PackageStatus().empty()) (void)TryClient({"dpkg", "--purge", "vandrel"});
  }

  bool touched_ = false;
};

TEST_F(Package, InstallsRunsAJobAndRemovesLeavingTheConfiguration) {
  TempDir out;
  Process build({SourcePath("scripts/package"), "-o", out.path()},
                {{"VANDREL_BUILD_DIR", BinaryPath(".")}});
  ASSERT_EQ(build.Wait(600s), 0) << build.Stderr();
  const std::string deb = out.path() + "/vandrel_3.0.11_amd64.deb";
  ASSERT_EQ(build.Stdout(), deb + "\n");

  // What the package holds: nothing of the build tree or node_modules.
  std::set<std::string> files;
  std::istringstream listing(RunClient({"dpkg-deb", "-c", deb}));
  for (std::string line; std::getline(listing, line);) {
    const std::string path = line.substr(line.rfind(' ') + 1);
    if (path.back() != '/') files.insert(path);
  }
  EXPECT_EQ(files, (std::set<std::string>{
                       "./usr/bin/vandrel",
                       "./lib/systemd/system/vandrel.service",
                       "./etc/vandrel/vandrel.yaml",
                       "./usr/share/doc/vandrel/examples/vandrel.json",
                       "./usr/share/doc/vandrel/examples/vandrel.toml",
                       "./usr/share/doc/vandrel/examples/vandrel-rules.yml",
                   }));
  EXPECT_EQ(
      RunClient({"sh", "-c", "dpkg-deb --ctrl-tarfile '" + deb + "' | tar -xOf - ./conffiles"}),
      "/etc/vandrel/vandrel.yaml\n");
  // Computed dependencies: the linked libraries, the ODBC driver loaded at run time.
  const std::string depends = RunClient({"dpkg-deb", "-f", deb, "Depends"});
  for (const char* dep : {"adduser, ", "libc6 (>= ", "libmozjs-102-0 (>= ", "libgrpc++1.51 (>= ",
                          "libpq5 (>= ", "libmariadb3 (>= ", "libodbc2 (>= ", ", tdsodbc\n"}) {
    EXPECT_NE(depends.find(dep), std::string::npos) << dep << " in " << depends;
  }

  touched_ = true;
  RunClient({"dpkg", "-i", deb});
  EXPECT_EQ(PackageStatus(), "install ok installed");
  Process version({"/usr/bin/vandrel", "-v"});
  ASSERT_EQ(version.Wait(10s), 0);
  EXPECT_EQ(version.Stdout(), "vandrel version v3.0.11\n");
  // It names no path of the source or build tree (the scripts' libraries and the viewer files
  // are compiled in), and finds every library on the system.
  std::ifstream installed("/usr/bin/vandrel", std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(installed)),
                          std::istreambuf_iterator<char>());
  ASSERT_GT(image.size(), 1000000u);
  EXPECT_EQ(image.find(SourcePath("")), std::string::npos);
  EXPECT_EQ(image.find(BinaryPath("")), std::string::npos);
  const std::string dynamic = RunClient({"readelf", "-d", "/usr/bin/vandrel"});
  EXPECT_EQ(dynamic.find("RPATH"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << dynamic;
  const std::string libraries = RunClient({"ldd", "/usr/bin/vandrel"});
  EXPECT_EQ(libraries.find("not found"), std::string::npos) << libraries;

  // The user the unit names, and the configuration for root and its group only.
  const passwd* user = getpwnam("vandrel");
  ASSERT_NE(user, nullptr);
  EXPECT_LT(user->pw_uid, 1000u) << "a system user";
  EXPECT_STREQ(user->pw_shell, "/usr/sbin/nologin");
  const group* grp = getgrnam("vandrel");
  ASSERT_NE(grp, nullptr);
  EXPECT_EQ(user->pw_gid, grp->gr_gid);
  EXPECT_EQ(Owned("/usr/bin/vandrel"), "755 root:root");
  EXPECT_EQ(Owned("/lib/systemd/system/vandrel.service"), "644 root:root");
  EXPECT_EQ(Owned("/etc/vandrel"), "750 root:vandrel");
  EXPECT_EQ(Owned("/etc/vandrel/vandrel.yaml"), "640 root:vandrel");
  if (HaveProgram("systemd-analyze")) {
    Process verify({"systemd-analyze", "verify", "/lib/systemd/system/vandrel.service"});
    EXPECT_EQ(verify.Wait(60s), 0) << verify.Stderr();
    EXPECT_EQ(verify.Stdout() + verify.Stderr(), "");
  }
  // The configuration as shipped loads for the service's user (peers not asked; the example's
  // port may be taken here).
  if (HaveProgram("runuser")) {
    Process check({"runuser", "-u", "vandrel", "--", "/usr/bin/vandrel", "--check", "-c",
                   "/etc/vandrel/vandrel.yaml"},
                  {{"VANDREL_CHECK_OFFLINE", "1"}, {"HTTP.PORT", "0"}});
    EXPECT_EQ(check.Wait(30s), 0) << check.Stderr();
    EXPECT_NE(check.Stderr().find("ok: configuration: /etc/vandrel/vandrel.yaml read as YAML\n"),
              std::string::npos)
        << check.Stderr();
    Process other({"runuser", "-u", "nobody", "--", "cat", "/etc/vandrel/vandrel.yaml"});
    EXPECT_NE(other.Wait(30s), 0) << "the configuration is not for every user";
  }

  // One job with the installed binary.
  GatewayEmulator gateway;
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  Psql("DROP TABLE IF EXISTS package_rows; CREATE TABLE package_rows (id text, n integer)");
  TempDir dir;
  const std::string conf = dir.Write(
      "vandrel.json",
      json::Marshal(
          Value{
              {"FlowTypeName", "package"},
              {"Zeebe", {{"GatewayAddress", gateway.address()}, {"UsePlaintextConnection", true}}},
              {"Redis", {{"Addrs", Value::array({Env("VANDREL_TEST_REDIS")})}}},
              {"HTTP", {{"Host", "127.0.0.1"}, {"Port", 0}}},
              {"Log", {{"Level", 4}, {"Output", "stderr"}}}})
          .value());
  Process service({"/usr/bin/vandrel", "-c", conf});
  ASSERT_TRUE(service.WaitForStderr("HTTP server is running", 20s)) << service.Stderr();
  const Value tags = Value::array({{{"srcField", "${id}"}, {"destField", "id"}},
                                   {{"srcField", "{#${n} + 1#}"}, {"destField", "n"}}});
  gateway.Enqueue(
      {{"type", "package"},
       {"bpmnProcessId", "flow-package"},
       {"elementId", "Write_1"},
       {"retries", 1},
       {"customHeaders",
        {{"config",
          json::Marshal(SharedServerSettings("postgres", "package_rows", tags)).value()}}},
       {"variables", {{"#project", "package"}, {"id", "deb-1"}, {"n", 41}}}});
  ASSERT_TRUE(gateway.WaitFor([](const Value& s) { return s["completed"].size() == 1; }, 30s))
      << gateway.State().dump() << service.Stderr();
  EXPECT_EQ(Psql("SELECT id, n FROM package_rows"), "deb-1|42\n");
  service.Signal(SIGTERM);
  ASSERT_EQ(service.Wait(20s), 0) << service.Stderr();

  // Removed: the program and the unit go, the configuration and the user stay.
  RunClient({"dpkg", "-r", "vandrel"});
  EXPECT_EQ(PackageStatus(), "deinstall ok config-files");
  EXPECT_FALSE(Exists("/usr/bin/vandrel"));
  EXPECT_FALSE(Exists("/lib/systemd/system/vandrel.service"));
  EXPECT_EQ(Owned("/etc/vandrel/vandrel.yaml"), "640 root:vandrel");
  EXPECT_NE(getpwnam("vandrel"), nullptr);

  // Purged: the configuration goes too; the user stays.
  RunClient({"dpkg", "--purge", "vandrel"});
  EXPECT_EQ(PackageStatus(), "");
  EXPECT_FALSE(Exists("/etc/vandrel"));
  EXPECT_NE(getpwnam("vandrel"), nullptr);
  Psql("DROP TABLE package_rows");
}

}  // namespace
}  // namespace vandrel::testing
