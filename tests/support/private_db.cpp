/*
 * Runs throwaway PostgreSQL and MariaDB servers through their own command line programs. Init
 * fills a data directory below the object's temporary directory, Start serves it on the port
 * picked at construction, and target() gives the matching connection data. PostgreSQL is steered
 * through pg_ctl, so its pid comes from postmaster.pid; MariaDB is a direct child held in server_.
 * Init comes first for both, but MariaDB's leaves the server running, while PostgreSQL still needs
 * Start. The destructors thaw before stopping, since a process under SIGSTOP does not act on a
 * shutdown signal.
 */
#include "support/private_db.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "support/free_port.h"
#include "support/servers.h"

namespace vandrel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Picks the greatest `bin` path that holds an initdb, compared as text: with 15 and 16 installed,
// "/usr/lib/postgresql/16/bin" wins. A missing base directory only sets `ec`, and the "" returned
// then makes MissingReason report it.
std::string PostgresBin() {
  std::string best;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = entry.path() / "bin";
    if (fs::exists(bin + "/initdb") && bin > best) best = bin;
  }
  return best;
}

// The processes whose parent is `parent`.
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold spaces and brackets.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    // Reading on from the last bracket, "812 (a (b) c) S 800" gives state S and parent 800, so 812
    // is listed when `parent` is 800.
    if (sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

}  // namespace

// ---- PrivatePostgres ---------------------------------------------------------------------

std::string PrivatePostgres::MissingReason() {
  if (geteuid() != 0 || getpwnam("postgres") == nullptr || PostgresBin().empty()) {
    return "a private PostgreSQL needs root, the postgres user and the PostgreSQL server "
           "programs (/usr/lib/postgresql/*/bin)";
  }
  return "";
}

PrivatePostgres::PrivatePostgres(std::vector<std::string> settings)
    : bin_(PostgresBin()), port_(FreePort()), settings_(std::move(settings)) {
  // mkdtemp opens the directory to its owner alone; without the change of owner the postgres user
  // could not create data/, the socket or the log in it.
  if (const passwd* pw = getpwnam("postgres")) {
    (void)!chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid);
  }
}

PrivatePostgres::~PrivatePostgres() {
  Thaw();
  As("pg_ctl -D " + dir_.path() + "/data -m immediate -w stop");
}

bool PrivatePostgres::Init() {
  return As("initdb -D " + dir_.path() +
            "/data -U postgres --no-sync -A trust -E UTF8 --locale=C.UTF-8");
}

bool PrivatePostgres::Start() {
  std::string options =
      "-h 127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_.path() + " -c fsync=off";
  // These follow the fixed options, and the later of two wins: listen_addresses from
  // PostgresTlsSettings replaces the -h address. The text lands between double quotes in a shell
  // command, so a setting must not hold double quotes itself.
  for (const std::string& setting : settings_) options += " -c " + setting;
  return As("pg_ctl -D " + dir_.path() + "/data -l " + dir_.path() + "/server.log -w -o \"" +
            options + "\" start");
}

bool PrivatePostgres::Stop() { return As("pg_ctl -D " + dir_.path() + "/data -m fast -w stop"); }

std::vector<std::string> PostgresTlsSettings(const std::string& cert, const std::string& key,
                                             const std::string& ca) {
  return {"listen_addresses=127.0.0.1,127.0.0.2", "ssl=on", "ssl_cert_file=" + cert,
          "ssl_key_file=" + key, "ssl_ca_file=" + ca};
}

// Calling this before Init would create data/, and initdb refuses a directory that is not empty.
// The file is written as the test's user, then handed to the user the server runs as.
bool PrivatePostgres::WriteHba(const std::string& lines) {
  const std::string path = dir_.Write("data/pg_hba.conf", lines);
  const passwd* pw = getpwnam("postgres");
  return pw != nullptr && chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

bool PrivatePostgres::Reload() { return As("pg_ctl -D " + dir_.path() + "/data reload"); }

DbTarget PrivatePostgres::target() const {
  return {"postgres", "127.0.0.1", port_, "postgres", "unused", "postgres"};
}

// The first line of postmaster.pid is the pid of the main process, whose direct children serve the
// connections. frozen_ keeps the list so that Thaw resumes the same processes, also when this
// returns false because some did not halt in time.
bool PrivatePostgres::Freeze() {
  std::ifstream pidfile(dir_.path() + "/data/postmaster.pid");
  long pid = 0;
  if (!(pidfile >> pid) || pid <= 0) return false;
  frozen_ = {static_cast<pid_t>(pid)};
  for (pid_t child : Children(static_cast<pid_t>(pid))) frozen_.push_back(child);
  for (pid_t p : frozen_) kill(p, SIGSTOP);
  return WaitStopped(frozen_);
}

bool PrivatePostgres::Thaw() {
  for (pid_t p : frozen_) kill(p, SIGCONT);  // a process that has ended is not signalled again
  const bool any = !frozen_.empty();
  frozen_.clear();
  return any;
}

bool PrivatePostgres::As(const std::string& command) {
  Process p({"su", "postgres", "-s", "/bin/sh", "-c", bin_ + "/" + command});
  // Wait gives no value after 60 s, which also differs from 0, so a timeout counts as a failure;
  // the Process destructor then kills the su child.
  if (p.Wait(60s) != 0) {
    std::cerr << command << ": " << p.Stdout() << p.Stderr() << "\n";
    return false;
  }
  return true;
}

// ---- PrivateMariadb ----------------------------------------------------------------------

namespace {
constexpr char kMariadbPassword[] = "fault-test";
}

std::string PrivateMariadb::MissingReason() {
  if (!HaveProgram("mariadbd") || !HaveProgram("mariadb-install-db") ||
      !HaveProgram("mariadb-admin")) {
    return "a private MariaDB needs mariadbd, mariadb-install-db and mariadb-admin";
  }
  return "";
}

PrivateMariadb::PrivateMariadb(std::vector<std::string> extra)
    : port_(FreePort()), extra_(std::move(extra)) {}

PrivateMariadb::~PrivateMariadb() {
  Thaw();
  Stop();
}

bool PrivateMariadb::Init() {
  std::vector<std::string> argv = {"mariadb-install-db", "--no-defaults",
                                   "--datadir=" + dir_.path() + "/data",
                                   "--auth-root-authentication-method=normal", "--skip-test-db"};
  if (geteuid() == 0) argv.push_back("--user=root");
  if (!TryClient(argv)) {
    std::cerr << "mariadb-install-db failed\n";
    return false;
  }
  if (!Start()) return false;
  const std::string password = kMariadbPassword;
  // CREATE USER IF NOT EXISTS leaves an account that is already there untouched, so ALTER USER
  // sets the password in either case. This account is for TCP; Exec and Query use the socket and
  // send no password.
  const std::string sql = "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '" +
                          password + "'; ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '" + password +
                          "'; GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION; "
                          "CREATE DATABASE vandrel;";
  if (std::string err = Exec(sql); !err.empty()) {
    std::cerr << "mariadb: " << err << "\n";
    return false;
  }
  return true;
}

std::string PrivateMariadb::Exec(const std::string& sql) {
  Process client({"mariadb", "--no-defaults", "--socket=" + dir_.path() + "/mysqld.sock", "-uroot",
                  "-e", sql});
  // An empty result means success, so a client that failed or timed out without writing anything
  // still needs a text.
  if (client.Wait(60s) != 0) return client.Stderr().empty() ? "mariadb failed" : client.Stderr();
  return "";
}

std::string PrivateMariadb::Query(const std::string& sql) {
  return RunClient({"mariadb", "--no-defaults", "-N", "-B",
                    "--socket=" + dir_.path() + "/mysqld.sock", "-uroot", "-e", sql});
}

bool PrivateMariadb::Start() {
  std::vector<std::string> argv = {"mariadbd",
                                   "--no-defaults",
                                   "--datadir=" + dir_.path() + "/data",
                                   "--bind-address=127.0.0.1",
                                   "--port=" + std::to_string(port_),
                                   "--socket=" + dir_.path() + "/mysqld.sock",
                                   "--pid-file=" + dir_.path() + "/mysqld.pid",
                                   "--skip-name-resolve",
                                   "--skip-log-bin",
                                   "--innodb-buffer-pool-size=32M",
                                   "--innodb-log-file-size=16M",
                                   "--innodb-flush-log-at-trx-commit=2"};
  // mariadbd refuses to run as root unless that user is named.
  if (geteuid() == 0) argv.push_back("--user=root");
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  server_ = std::make_unique<Process>(argv);
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    if (Ping()) return true;
    // A zero timeout only polls: a server that has already ended, for instance over a bad option,
    // stops the wait at once instead of after 60 s.
    if (server_->Wait(0ms)) break;
    std::this_thread::sleep_for(50ms);
  }
  std::cerr << "mariadbd did not come up: " << server_->Stderr() << "\n";
  return false;
}

// Needs a server that is not frozen, or SIGTERM stays pending. If it has not ended after 60 s the
// result is false and reset() kills it through the Process destructor. The data stays for another
// Start.
bool PrivateMariadb::Stop() {
  if (!server_) return true;
  server_->Signal(SIGTERM);
  const bool stopped = server_->Wait(60s).has_value();
  server_.reset();
  return stopped;
}

bool PrivateMariadb::Ping() {
  Process p({"mariadb-admin", "--no-defaults", "--socket=" + dir_.path() + "/mysqld.sock", "-uroot",
             "-p" + std::string(kMariadbPassword), "ping"});
  if (p.Wait(10s) == 0) return true;
  // Before the user is made, root comes in without a password.
  Process q({"mariadb-admin", "--no-defaults", "--socket=" + dir_.path() + "/mysqld.sock", "-uroot",
             "ping"});
  return q.Wait(10s) == 0;
}

bool PrivateMariadb::Freeze() {
  return server_ && kill(server_->pid(), SIGSTOP) == 0 && WaitStopped({server_->pid()});
}

// No record of a freeze is kept: SIGCONT changes nothing for a running server, so true means only
// that the signal was sent.
bool PrivateMariadb::Thaw() { return server_ && kill(server_->pid(), SIGCONT) == 0; }

DbTarget PrivateMariadb::target() const {
  return {"mysql", "127.0.0.1", port_, "root", kMariadbPassword, "vandrel"};
}

}  // namespace vandrel::testing
