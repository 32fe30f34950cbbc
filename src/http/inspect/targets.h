// What the inspection endpoints (/vandrel/columns, /vandrel/debug) and the preview's catalog
// check may reach, as the operator limits it, and how they get there. The limits guard what an
// HTTP caller can make the service open; the jobs' writes never pass through here.
//
// Database hosts (HTTP.AllowedDatabaseHosts). Each entry is one of
//   db.internal          a host name, matched as the caller writes it (any letter case, a
//                        trailing dot ignored; no wildcards)
//   10.1.2.3  ::1        an address (an IPv6 address may also be written in brackets, [::1])
//   10.1.0.0/16          a range of addresses (IPv6: fd00::/8 or [fd00::/8]); the bits past
//                        the prefix must be zero
// each optionally followed by ":port" (1-65535): db.internal:5432, 10.1.2.3:3306,
// 10.0.0.0/8:3306, [::1]:5432, [fd00::/8]:5432 (an IPv6 entry with a port needs the brackets).
// Without a port an entry allows every port. An entry may have blanks around it.
//
// A request names a kind, a host and a port (MySQL without a port: 3306; SQL Server is always
// reached on 1433, whatever the port says; PostgreSQL as given). With an empty list every host
// is reached as before, looked up by the client library. With a list:
//   - the host must be an IP address or a host name (letters, digits, "-", "_" and dots);
//     anything else (an empty host, a socket folder, a list of hosts, "host\instance") is
//     refused;
//   - an address is allowed when an address or range entry holds it (IPv4-mapped IPv6
//     addresses count as their IPv4 address) with the port;
//   - a name that a name entry matches (with the port) is allowed to whatever it resolves to;
//     any other name is allowed only when every address it resolves to is allowed as an
//     address is. A name is looked up once, here, under the request's connect limit, and the
//     connection then goes to the addresses found, in the resolver's order (the next one only
//     after a connection failure and within the same limit): the client library never looks
//     the name up again, so a second answer cannot send it elsewhere.
// A refusal happens before any connection attempt and answers 403, naming the host and port.
//
// SQLite files (HTTP.AllowedSqliteDirs): absolute folders, resolved once at the start
// (symbolic links followed). A request's path is resolved the same way (realpath) and allowed
// when the file exists and lies within one of them; the catalog then opens the resolved path.
// A path that does not resolve is refused like one outside, so the answer tells nothing about
// files outside the folders.
//
// Thread safety: a TargetGuard is immutable once made and may judge any number of requests at
// once; the resolvers may be called from any number of threads.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/catalog.h"
#include "db/connect_limits.h"
#include "db/settings.h"
#include "log/context.h"

namespace vandrel::http {

using IpAddress = boost::asio::ip::address;

// The operator's limits; empty lists limit nothing.
struct TargetRules {
  std::vector<std::string> database_hosts;  // entries as written (see above)
  std::vector<std::string> sqlite_dirs;     // absolute folders
};

// One entry of the database host list.
struct HostEntry {
  std::string name;       // a host name entry (lower case, no trailing dot); empty otherwise
  IpAddress network;      // an address or range entry: its first address
  int prefix_length = 0;  // the range's prefix length (32 or 128 for one address)
  int port = 0;           // 0: every port
};

// Parses one entry. Errors say what is wrong with it, without the setting's name.
Result<HostEntry> ParseHostEntry(std::string_view text);

// Host name look-ups under a time limit.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // The addresses `name` resolves to for a TCP connection, in the resolver's order. Fails with
  // the resolver's text, or with "no answer from the resolver within <limit>".
  virtual Result<std::vector<IpAddress>> Resolve(const std::string& name,
                                                 std::chrono::milliseconds limit) const = 0;
};

// The system resolver (getaddrinfo) with a time limit it does not have itself: each look-up
// runs on a thread of its own and the caller waits for it at most the limit. A look-up that
// has not ended by then is left to end on its thread (the resolver's own time-outs end it);
// at most max_pending look-ups are under way at once, further ones fail at once, so that a
// resolver that has stopped answering cannot pile up threads.
class SystemResolver : public HostResolver {
 public:
  // The blocking look-up run on the thread; GetAddrInfo by default.
  using LookupFunc = std::function<Result<std::vector<IpAddress>>(const std::string& name)>;
  struct Settings {
    int max_pending = 16;  // the HTTP server's handler threads
  };

  explicit SystemResolver(Settings settings, LookupFunc lookup = GetAddrInfo);

  Result<std::vector<IpAddress>> Resolve(const std::string& name,
                                         std::chrono::milliseconds limit) const override;

  // getaddrinfo for TCP, every address family, each address once.
  static Result<std::vector<IpAddress>> GetAddrInfo(const std::string& name);

 private:
  const Settings settings_;
  const LookupFunc lookup_;
  // Look-ups under way, shared with their threads (which may outlive the resolver).
  const std::shared_ptr<std::atomic<int>> pending_;
};

// The verdict on one request's data source.
struct TargetVerdict {
  enum class Outcome {
    kAllowed,
    kRefused,     // the operator's lists do not allow it: 403
    kUnresolved,  // the host name could not be looked up (in time)
  };
  Outcome outcome = Outcome::kAllowed;
  // kRefused, kUnresolved: the text for the caller, naming the host and port or the file as
  // the caller wrote them (never credentials, never what a name resolved to).
  std::string reason;
  // kAllowed: the settings to connect with, to be tried in order: one per address found (with
  // HostAddr set, and Port made explicit), the resolved path for SQLite, or the request's own
  // settings when no list applies.
  std::vector<db::DBClientSettings> attempts;
  // A name was looked up (its time counts against the connect limit).
  bool looked_up = false;
};

class TargetGuard {
 public:
  // Parses the entries and resolves the folders. Errors name the setting and the entry:
  // "HTTP.AllowedDatabaseHosts[2] "10.0.0.0/33": ...", "HTTP.AllowedSqliteDirs[0] "data":
  // not an absolute path", "... : <system error>" for a folder that cannot be resolved.
  // REQUIRES: `resolver` is not null.
  static Result<std::shared_ptr<const TargetGuard>> New(
      const TargetRules& rules, std::shared_ptr<const HostResolver> resolver);

  bool limits_hosts() const { return !hosts_.empty(); }
  bool limits_files() const { return !dirs_.empty(); }

  // Judges the data source `settings` names (DriverName, Host, Port, Filepath); a name is
  // looked up within `lookup_limit`. Kinds the service has no client for are allowed as they
  // are (opening them fails without a connection). Refusals are logged through `ctx` at
  // warning level, with what the name or path resolved to.
  TargetVerdict Judge(const Context& ctx, const db::DBClientSettings& settings,
                      std::chrono::milliseconds lookup_limit) const;

 private:
  TargetGuard(std::vector<HostEntry> hosts, std::vector<std::string> dirs,
              std::shared_ptr<const HostResolver> resolver);
  TargetVerdict JudgeHost(const Context& ctx, const db::DBClientSettings& settings, int port,
                          std::chrono::milliseconds lookup_limit) const;
  TargetVerdict JudgeFile(const Context& ctx, const db::DBClientSettings& settings) const;
  bool AllowsAddress(const IpAddress& address, int port) const;

  const std::vector<HostEntry> hosts_;
  const std::vector<std::string> dirs_;  // resolved, without a trailing slash ("/" stays)
  const std::shared_ptr<const HostResolver> resolver_;
};

// A catalog handle that answered Ping, or the step that failed and its text.
struct CatalogOpening {
  enum class Failure {
    kNone,
    kRefused,     // TargetVerdict::kRefused
    kUnresolved,  // TargetVerdict::kUnresolved
    kOpen,        // OpenCatalogDB failed (a kind without a client)
    kPing,        // connecting or the first query failed
  };
  Failure failure = Failure::kNone;
  std::string text;
  std::unique_ptr<db::CatalogDB> handle;  // kNone: open, answered Ping; the caller closes it
};

// Judges `settings` with `guard` (none: everything allowed, as before), then opens the catalog
// and pings it, trying the verdict's attempts in order while the failure is a connection
// failure (transient) and there is one left. The look-up and the connection attempts together
// keep within limits.connect_timeout (each attempt gets what is left of it).
CatalogOpening OpenCatalog(const Context& ctx, const TargetGuard* guard,
                           const db::DBClientSettings& settings, const db::ConnectLimits& limits);

}  // namespace vandrel::http
