/*
 * Drives PostgreSQL's initdb and pg_ctl on a data directory inside the object's temporary
 * directory. The constructor picks the programs, a port and the settings, and gives the directory
 * to the postgres user, so target() is usable before any server runs. Init() must succeed before
 * the first Start(); Stop() and Start() may then alternate on the same data. Each command goes
 * through As(), which blocks until it ends and prints its output on failure.
 */
#include "private_postgres.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "support/free_port.h"

namespace vandrel::testing {
namespace {

namespace fs = std::filesystem;

// The newest installed server version's programs.
std::string PostgresBin() {
  std::string best;
  // With an error code a missing directory gives an empty range instead of an exception, so the
  // result stays empty and MissingReason() reports it.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = entry.path() / "bin";
    if (fs::exists(bin + "/initdb") && bin > best) best = bin;
  }
  return best;
}

}  // namespace

std::string PrivatePostgres::MissingReason() {
  if (geteuid() != 0 || getpwnam("postgres") == nullptr || PostgresBin().empty()) {
    return "a private PostgreSQL needs root, the postgres user and the PostgreSQL server "
           "programs (/usr/lib/postgresql/*/bin)";
  }
  return "";
}

PrivatePostgres::PrivatePostgres(std::vector<std::string> settings)
    : bin_(PostgresBin()), port_(FreePort()), settings_(std::move(settings)) {
  if (const passwd* pw = getpwnam("postgres")) {
    (void)!chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid);
  }
}

// Runs before dir_ is destroyed, so the server is gone before its files are. Without a running
// server pg_ctl merely fails and the result is dropped.
PrivatePostgres::~PrivatePostgres() { As("pg_ctl -D " + Data() + " -m immediate -w stop"); }

std::string PrivatePostgres::Data() const { return dir_.path() + "/data"; }

bool PrivatePostgres::Init() {
  return As("initdb -D " + Data() + " -U postgres --no-sync -A trust -E UTF8 --locale=C.UTF-8");
}

bool PrivatePostgres::Start() {
  std::string options =
      "-h 127.0.0.1 -p " + std::to_string(port_) + " -k " + dir_.path() + " -c fsync=off";
  for (const std::string& setting : settings_) options += " -c " + setting;
  return As("pg_ctl -D " + Data() + " -l " + dir_.path() + "/server.log -w -o \"" + options +
            "\" start");
}

bool PrivatePostgres::Stop() { return As("pg_ctl -D " + Data() + " -m fast -w stop"); }

DbTarget PrivatePostgres::target() const {
  return {"postgres", "127.0.0.1", port_, "postgres", "unused", "postgres"};
}

bool PrivatePostgres::As(const std::string& command) {
  Process p({"su", "postgres", "-s", "/bin/sh", "-c", bin_ + "/" + command});
  if (p.Wait(std::chrono::seconds(60)) != 0) {
    std::cerr << command << ": " << p.Stdout() << p.Stderr() << "\n";
    return false;
  }
  return true;
}

}  // namespace vandrel::testing
