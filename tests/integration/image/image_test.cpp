// The OCI image of scripts/image on this machine, built once for the suite from the Release
// build and the machine's Debian mirror, then looked at (its configuration, its one layer, its
// size) and run with podman the way deploy/kubernetes/ runs it: as the image's user, root
// filesystem read-only, no capabilities, no privilege escalation, the ConfigMap's
// configuration mounted at /etc/vandrel, the Deployment's environment; one job through the
// gateway emulator into the test PostgreSQL, the probes, and the stop within the Deployment's
// grace period. `vandrel --check` runs inside it too.
//
// podman keeps what it pulls in a store of the suite's own, removed at the end. The runtime
// is runc (crun refuses this machine's hybrid cgroup layout), and the limits on open files
// and processes are asked for within the current hard limits: root here cannot raise them
// (no CAP_SYS_RESOURCE), which podman's defaults would.
//
// Needs root, mmdebstrap, umoci, podman, runc, a Release build and the test servers; skipped
// otherwise.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "json/codec.h"
#include "support/free_port.h"
#include "support/gateway-emulator/gateway_emulator.h"
#include "support/http_client.h"
#include "support/node_settings.h"
#include "support/process.h"
#include "support/servers.h"

namespace vandrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json::Value;
namespace fs = std::filesystem;

std::string CacheEntry(const std::string& name) {
  std::ifstream in(BinaryPath("CMakeCache.txt"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find('=') + 1);
  }
  return "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Value ReadJson(const std::string& path) {
  auto value = json::Unmarshal(ReadFile(path));
  return value.ok() ? *value : Value();
}

// A line of `tar -tv`: mode, owner/group, size, date, time, path (links: "path -> target").
struct Entry {
  std::string mode, owner, path;
  long long size = 0;
};

std::vector<Entry> ListLayer(const std::string& blob) {
  std::vector<Entry> entries;
  std::istringstream listing(RunClient({"tar", "--numeric-owner", "-tvzf", blob}, 120s));
  for (std::string line; std::getline(listing, line);) {
    std::istringstream fields(line);
    Entry e;
    std::string date, time;
    fields >> e.mode >> e.owner >> e.size >> date >> time;
    std::getline(fields >> std::ws, e.path);
    if (const size_t arrow = e.path.find(" -> "); arrow != std::string::npos) e.path.resize(arrow);
    entries.push_back(e);
  }
  return entries;
}

// The Deployment and ConfigMap of deploy/kubernetes/.
YAML::Node Manifest(const std::string& file) {
  return YAML::LoadFile(SourcePath("deploy/kubernetes/" + file));
}
std::string ConfigMapFile() {
  return Manifest("configmap.yaml")["data"]["vandrel.yaml"].as<std::string>();
}

// The ConfigMap's file in `dir`, readable by everyone as a ConfigMap volume's files are.
void WriteLikeAConfigMap(const TempDir& dir) {
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(dir.Write("vandrel.yaml", ConfigMapFile()).c_str(), 0644);
}

// The Secret's files in `dir` (the Redis password, as the ConfigMap names it), readable by the
// pod's fsGroup only, as a Secret volume with that mode hands them over.
void WriteLikeASecret(const TempDir& dir, gid_t fs_group, const std::string& redis_password) {
  ::chown(dir.path().c_str(), 0, fs_group);
  ::chmod(dir.path().c_str(), 0750);
  const std::string password = dir.Write("redis-password", redis_password + "\n");
  ::chown(password.c_str(), 0, fs_group);
  ::chmod(password.c_str(), 0440);
}

// A field of /proc/<pid>/status ("VmHWM", "Uid", ...), as written there.
std::string StatusField(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return "";
}

// podman on the suite's own store, with the runtime and limits this machine allows.
std::vector<std::string> Podman(const std::string& store, std::vector<std::string> args) {
  std::vector<std::string> argv = {"podman",       "--root",    store + "/root", "--runroot",
                                   store + "/run", "--runtime", "runc"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string Limit(int resource, rlim_t want) {
  rlimit current{};
  ::getrlimit(resource, &current);
  const rlim_t n = std::min(current.rlim_max, want);
  return std::to_string(n) + ":" + std::to_string(n);
}

// `podman run` as the Deployment's securityContext has it: the image's user, a read-only root
// filesystem without podman's writable /tmp and /run, no capabilities, no new privileges.
std::vector<std::string> RunLikeThePod() {
  return {"run",
          "--rm",
          "--pull=never",
          "--read-only",
          "--read-only-tmpfs=false",
          "--cap-drop=all",
          "--security-opt=no-new-privileges",
          "--ulimit=nofile=" + Limit(RLIMIT_NOFILE, 65536),
          "--ulimit=nproc=" + Limit(RLIMIT_NPROC, 4096)};
}

class Image : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return Skip("building the image needs root (mmdebstrap's root mode)");
    for (const char* tool : {"mmdebstrap", "umoci", "podman", "runc", "dpkg-deb"}) {
      if (!HaveProgram(tool)) return Skip(std::string(tool) + " is missing (scripts/setup)");
    }
    if (CacheEntry("CMAKE_BUILD_TYPE") != "Release" || CacheEntry("VANDREL_ASAN") == "ON" ||
        CacheEntry("VANDREL_TSAN") == "ON") {
      return Skip("the image is built from a Release build without sanitizers");
    }
    if (Env("VANDREL_TEST_PG").empty()) return Skip("needs the test servers");

    dir_ = std::make_unique<TempDir>();
    const auto start = Clock::now();
    Process build({SourcePath("scripts/image"), "-o", dir_->path() + "/out"},
                  {{"VANDREL_BUILD_DIR", BinaryPath(".")}});
    const auto status = build.Wait(1500s);
    build_seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << "scripts/image took " << build_seconds_ << " s\n";
    if (status != 0) {
      failure_ = "scripts/image failed: " + build.Stderr();
      return;
    }
    archive_ = build.Stdout().substr(0, build.Stdout().find('\n'));
    layout_ = dir_->path() + "/layout";
    fs::create_directories(layout_);
    if (!TryClient({"tar", "-xf", archive_, "-C", layout_})) {
      failure_ = "cannot unpack " + archive_;
      return;
    }
    store_ = dir_->path() + "/podman";
    const auto pulled =
        TryClient(Podman(store_, {"pull", "--quiet", "oci-archive:" + archive_}), 300s);
    if (!pulled || pulled->empty()) {
      failure_ = "podman could not pull " + archive_;
      return;
    }
    image_ = pulled->substr(0, pulled->find('\n'));
  }

  static void TearDownTestSuite() {
    if (!store_.empty()) {
      (void)TryClient(Podman(store_, {"rm", "--all", "--force"}));
      (void)TryClient(Podman(store_, {"rmi", "--all", "--force"}));
    }
    dir_.reset();
  }

  static void Skip(std::string why) { skip_ = std::move(why); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
  }

  // The image's manifest and configuration, from the OCI layout.
  static Value Blob(const std::string& digest) {
    return ReadJson(layout_ + "/blobs/sha256/" + digest.substr(digest.find(':') + 1));
  }
  static Value ImageManifest() {
    return Blob(ReadJson(layout_ + "/index.json")["manifests"][0]["digest"]);
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::string skip_, failure_, archive_, layout_, store_, image_;
  static inline double build_seconds_ = 0;
};

TEST_F(Image, RunsAsAUserGivenByNumberThatTheDeploymentNamesToo) {
  const Value manifest = ImageManifest();
  const Value config = Blob(manifest["config"]["digest"])["config"];
  EXPECT_EQ(config["Cmd"], Value::array({"/usr/bin/vandrel", "-c", "/etc/vandrel/vandrel.yaml"}));
  EXPECT_FALSE(config.contains("Entrypoint")) << config.dump();

  // "uid:gid", both numbers, not root, and the vandrel of the image's /etc/passwd.
  const std::string user = config.value("User", "");
  const size_t colon = user.find(':');
  ASSERT_NE(colon, std::string::npos) << user;
  const std::string uid = user.substr(0, colon), gid = user.substr(colon + 1);
  ASSERT_EQ(uid.find_first_not_of("0123456789"), std::string::npos) << user;
  ASSERT_EQ(gid.find_first_not_of("0123456789"), std::string::npos) << user;
  EXPECT_NE(uid, "0");
  const std::string blob =
      layout_ + "/blobs/sha256/" +
      manifest["layers"][0]["digest"].get<std::string>().substr(std::string("sha256:").size());
  const std::string passwd = RunClient({"tar", "-xOzf", blob, "./etc/passwd"});
  EXPECT_NE(passwd.find("\nvandrel:x:" + uid + ":" + gid + ":"), std::string::npos) << passwd;

  const YAML::Node pod = Manifest("deployment.yaml")["spec"]["template"]["spec"];
  EXPECT_TRUE(pod["securityContext"]["runAsNonRoot"].as<bool>());
  EXPECT_EQ(pod["securityContext"]["runAsUser"].as<std::string>(), uid);
  EXPECT_EQ(pod["securityContext"]["runAsGroup"].as<std::string>(), gid);
  EXPECT_EQ(pod["securityContext"]["fsGroup"].as<std::string>(), gid);
}

TEST_F(Image, HoldsOneDebianTreeWithoutTheBuildTreeOrAptState) {
  const Value manifest = ImageManifest();
  ASSERT_EQ(manifest["layers"].size(), 1u) << manifest.dump();
  const std::string digest = manifest["layers"][0]["digest"];
  const std::vector<Entry> entries = ListLayer(layout_ + "/blobs/sha256/" + digest.substr(7));

  long long unpacked = 0;
  bool binary = false;
  for (const Entry& e : entries) {
    unpacked += e.size;
    const std::string& p = e.path;
    if (p == "./usr/bin/vandrel") binary = e.mode == "-rwxr-xr-x" && e.owner == "0/0";
    // A Debian tree's top level, nothing else (the build tree, the package file).
    const std::string top =
        p.substr(2, p.find('/', 2) == std::string::npos ? std::string::npos : p.find('/', 2) - 2);
    static const std::set<std::string> debian = {
        "",    "bin",  "boot", "dev", "etc",  "home", "lib", "lib64", "media", "mnt",
        "opt", "proc", "root", "run", "sbin", "srv",  "sys", "tmp",   "usr",   "var"};
    EXPECT_TRUE(debian.count(top)) << p;
    EXPECT_FALSE(p.size() > 4 && p.compare(p.size() - 4, 4, ".deb") == 0) << p;
    // Empty: apt's package lists and cache, /tmp (the package was shown there while apt
    // installed it), /dev (the runtime mounts its own).
    for (const char* empty : {"./var/lib/apt/lists/", "./var/cache/apt/", "./tmp/", "./dev/"}) {
      EXPECT_TRUE(p.rfind(empty, 0) != 0 || p == empty) << p;
    }
  }
  EXPECT_TRUE(binary) << "/usr/bin/vandrel, root's, mode 0755";

  // Sizes: the layer as shipped (gzip) and unpacked. Debian's own minbase image unpacks to
  // about 120 MB, a standard installation to well over 1 GB.
  const double shipped_mb = manifest["layers"][0]["size"].get<double>() / 1e6;
  const double unpacked_mb = static_cast<double>(unpacked) / 1e6;
  std::cout << "image: " << shipped_mb << " MB compressed, " << unpacked_mb << " MB unpacked, "
            << entries.size() << " entries; built in " << build_seconds_ << " s\n";
  RecordProperty("compressed_mb", std::to_string(shipped_mb));
  RecordProperty("unpacked_mb", std::to_string(unpacked_mb));
  EXPECT_LT(unpacked_mb, 250);
  EXPECT_LT(shipped_mb, 100);
  EXPECT_GT(unpacked_mb, 20) << "the libraries the binary links are in it";
}

// `vandrel --check` inside the image, with no network: the configuration the image ships,
// and the ConfigMap's.
TEST_F(Image, CheckPassesInsideForTheShippedAndTheKubernetesConfiguration) {
  const YAML::Node pod = Manifest("deployment.yaml")["spec"]["template"]["spec"];
  TempDir config, secrets;
  WriteLikeAConfigMap(config);
  WriteLikeASecret(secrets, pod["securityContext"]["fsGroup"].as<gid_t>(), "check-s3cret");
  const struct {
    const char* name;
    std::vector<std::string> mount;
  } cases[] = {
      {"shipped in the image", {}},
      {"the ConfigMap's",
       {"--volume=" + config.path() + ":/etc/vandrel:ro",
        "--volume=" + secrets.path() + ":/run/secrets/vandrel:ro"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = RunLikeThePod();
    args.insert(args.end(), c.mount.begin(), c.mount.end());
    args.insert(args.end(), {"--network=none", "--env=VANDREL_CHECK_OFFLINE=1", image_, "vandrel",
                             "--check", "-c", "/etc/vandrel/vandrel.yaml"});
    Process check(Podman(store_, args));
    ASSERT_EQ(check.Wait(120s), 0) << check.Stderr();
    EXPECT_NE(check.Stderr().find("ok: configuration: /etc/vandrel/vandrel.yaml read as YAML\n"),
              std::string::npos)
        << check.Stderr();
    EXPECT_NE(check.Stderr().find("check passed"), std::string::npos) << check.Stderr();
  }
}

TEST_F(Image, RunsAJobTheWayTheDeploymentRunsIt) {
  GatewayEmulator gateway;
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  Psql("DROP TABLE IF EXISTS image_rows; CREATE TABLE image_rows (id text, n integer)");

  // The ConfigMap's file; the Secret's, readable by the pod's fsGroup only.
  const YAML::Node pod = Manifest("deployment.yaml")["spec"]["template"]["spec"];
  const YAML::Node container = pod["containers"][0];
  TempDir config, secrets;
  WriteLikeAConfigMap(config);
  // Redis asks for the password the Secret holds (as a file, the way the pod gets it).
  const std::string secret = "image-redis-s3cret";
  PrivateRedis redis({"--requirepass", secret});
  ASSERT_TRUE(redis.Start());
  WriteLikeASecret(secrets, pod["securityContext"]["fsGroup"].as<gid_t>(), secret);

  // The Deployment's environment; the peers and the listening address of this machine through
  // the configuration's environment overrides.
  const int port = FreePort();
  const std::string name = "vandrel-image-test-" + std::to_string(::getpid());
  std::vector<std::string> args = RunLikeThePod();
  for (const YAML::Node& env : container["env"]) {
    args.push_back("--env=" + env["name"].as<std::string>() + "=" + env["value"].as<std::string>());
  }
  for (const YAML::Node& mount : container["volumeMounts"]) {
    const std::string volume = mount["name"].as<std::string>();
    const std::string source = volume == "config" ? config.path() : secrets.path();
    ASSERT_TRUE(volume == "config" || volume == "secrets") << volume;
    args.push_back("--volume=" + source + ":" + mount["mountPath"].as<std::string>() + ":ro");
  }
  args.insert(
      args.end(),
      {"--name=" + name, "--network=host", "--env=ZEEBE.GATEWAYADDRESS=" + gateway.address(),
       "--env=REDIS.ADDRS=" + redis.address(), "--env=HTTP.HOST=127.0.0.1",
       "--env=HTTP.PORT=" + std::to_string(port), image_});
  const auto start = Clock::now();
  Process service(Podman(store_, args));
  ASSERT_TRUE(service.WaitForStderr("HTTP server is running", 60s)) << service.Stderr();
  std::cout << "started in " << std::chrono::duration<double>(Clock::now() - start).count()
            << " s (podman included)\n";

  // The process as the kernel sees it: the image's user, nothing it could gain.
  std::string pid = RunClient(Podman(store_, {"inspect", "--format={{.State.Pid}}", name}));
  pid.resize(pid.find('\n'));
  const std::string uid = pod["securityContext"]["runAsUser"].as<std::string>();
  EXPECT_EQ(StatusField(pid, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(StatusField(pid, "NoNewPrivs"), "1");
  EXPECT_EQ(StatusField(pid, "CapEff"), "0000000000000000");

  // The probes: alive at once, ready once the gateway has answered and Redis passed a check.
  EXPECT_EQ(HttpSend(port, "GET", "/livez").status, 200);
  HttpResponse ready;
  for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    ready = HttpSend(port, "GET", "/readyz");
    if (ready.status == 200) break;
  }
  EXPECT_EQ(ready.status, 200) << ready.body;

  const Value tags = Value::array({{{"srcField", "${id}"}, {"destField", "id"}},
                                   {{"srcField", "{#${n} + 1#}"}, {"destField", "n"}}});
  gateway.Enqueue(
      {{"type", YAML::Load(ConfigMapFile())["FlowTypeName"].as<std::string>()},
       {"bpmnProcessId", "flow-image"},
       {"elementId", "Write_1"},
       {"retries", 1},
       {"customHeaders",
        {{"config", json::Marshal(SharedServerSettings("postgres", "image_rows", tags)).value()}}},
       {"variables", {{"#project", "image"}, {"id", "oci-1"}, {"n", 41}}}});
  ASSERT_TRUE(gateway.WaitFor([](const Value& s) { return s["completed"].size() == 1; }, 30s))
      << gateway.State().dump() << service.Stderr();
  EXPECT_EQ(Psql("SELECT id, n FROM image_rows"), "oci-1|42\n");
  const HttpResponse metrics = HttpSend(port, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("vandrel_jobs_activated_total 1\n"), std::string::npos)
      << metrics.body;
  std::cout << "after the job: VmRSS " << StatusField(pid, "VmRSS") << ", VmHWM "
            << StatusField(pid, "VmHWM") << "\n";

  // The kubelet's stop: SIGTERM, then SIGKILL after the grace period.
  const int grace = pod["terminationGracePeriodSeconds"].as<int>();
  const auto stop = Clock::now();
  RunClient(Podman(store_, {"stop", "--time=" + std::to_string(grace), name}),
            std::chrono::seconds(grace + 30));
  ASSERT_EQ(service.Wait(30s), 0) << service.Stderr();
  const double stop_seconds = std::chrono::duration<double>(Clock::now() - stop).count();
  std::cout << "stopped in " << stop_seconds << " s\n";
  EXPECT_LT(stop_seconds, grace);
  EXPECT_NE(service.Stderr().find("服务退出"), std::string::npos) << service.Stderr();
  Psql("DROP TABLE image_rows");
}

}  // namespace
}  // namespace vandrel::testing
