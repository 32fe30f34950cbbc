/*
 * Judges a request's data source against the operator's lists and opens a catalog along the
 * attempts the verdict carries. TargetGuard::New parses the lists once, through ParseHostEntry for
 * hosts and realpath for folders; OpenCatalog then calls Judge, which hands over to JudgeHost or
 * JudgeFile when a list applies. The verdict holds either a text for the caller or copies of the
 * settings fixed to a judged address or resolved path, and OpenCatalog connects with those copies
 * in order. SystemResolver looks names up on detached threads that share a counter with it. One
 * clock, started before the judging, bounds look-up and connections together.
 */
#include "http/inspect/targets.h"

#include <fmt/format.h>
#include <limits.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/quote.h"
#include "db/odbc_conn.h"
#include "log/log.h"

namespace vandrel::http {
namespace {

namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

// Connector/C's port when none is given (MYSQL_PORT).
constexpr int kMySQLPort = 3306;

// Returns a view into the caller's text, empty when the text is all blanks. The cast matters
// because isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A host name as people and resolvers write them: letters, digits, "-" and "_" in labels
// separated by dots, at most one trailing dot. Nothing that a client library could read as a
// list of hosts, a socket folder, an instance or a port.
bool IsHostName(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  // The length is counted without the trailing dot, and "." alone has become empty by now, so it
  // fails here too.
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.front() == '-') return false;
  char previous = 0;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '-' || c == '_' || c == '.')) return false;
    // Refuses an empty label in the middle of a name, as in "db..internal".
    if (c == '.' && previous == '.') return false;
    previous = c;
  }
  return true;
}

// The form names are compared in: lower case, no trailing dot.
std::string NameKey(std::string_view name) {
  // The entry's name and the request's host must both pass through here, since JudgeHost compares
  // them with plain equality: "DB.Internal." and "db.internal" both give "db.internal".
  if (name.ends_with('.')) name.remove_suffix(1);
  return Lower(name);
}

// An IPv4-mapped IPv6 address is its IPv4 address.
IpAddress Normalized(const IpAddress& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

// Reads the port of a list entry. The limit of five digits keeps atoi far from overflow, and signs
// and blanks are refused because only digits pass.
Result<int> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error("the port must be a number from 1 to 65535");
  }
  const int port = std::atoi(std::string(text).c_str());
  // Zero must be refused: in a HostEntry port 0 means every port, so "db:0" would otherwise widen
  // the entry.
  if (port < 1 || port > 65535) return Error("the port must be a number from 1 to 65535");
  return port;
}

// An address, or a range "address/length", of the family `v6` asks for (either when unset).
Result<HostEntry> ParseNetwork(std::string_view text, std::optional<bool> v6) {
  HostEntry entry;
  const size_t slash = text.find('/');
  boost::system::error_code ec;
  // Without a slash, find gives npos and substr takes the whole text.
  const IpAddress address = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return Error("not an IP address");
  if (v6 && address.is_v6() != *v6) {
    return Error(*v6 ? "brackets hold an IPv6 address" : "not an IP address");
  }
  if (address.is_v6() && address.to_v6().scope_id() != 0) {
    return Error("an address with a zone (%) cannot be allowed");
  }
  // A single address is kept as a range of one, with length 32 or 128, so that InNetwork needs no
  // separate case for it.
  const int bits = address.is_v4() ? 32 : 128;
  entry.network = address;
  entry.prefix_length = bits;
  if (slash == std::string_view::npos) return entry;
  const std::string_view length = text.substr(slash + 1);
  if (length.empty() || length.size() > 3 ||
      !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::atoi(std::string(length).c_str()) > bits) {
    return Error(fmt::format("the prefix length must be a number from 0 to {}", bits));
  }
  entry.prefix_length = std::atoi(std::string(length).c_str());
  const bool exact =
      address.is_v4()
          ? ip::make_network_v4(address.to_v4(), entry.prefix_length).canonical().address() ==
                address.to_v4()
          : ip::make_network_v6(address.to_v6(), entry.prefix_length).canonical().address() ==
                address.to_v6();
  if (!exact) {
    const std::string first =
        address.is_v4()
            ? ip::make_network_v4(address.to_v4(), entry.prefix_length).canonical().to_string()
            : ip::make_network_v6(address.to_v6(), entry.prefix_length).canonical().to_string();
    return Error("bits are set past the prefix length; the range is written " + first);
  }
  entry.network = Normalized(address);
  if (entry.network.is_v4() && address.is_v6()) entry.prefix_length -= 96;
  return entry;
}

bool InNetwork(const HostEntry& entry, const IpAddress& address) {
  if (entry.network.is_v4() != address.is_v4()) return false;
  if (address.is_v4()) {
    return ip::make_network_v4(address.to_v4(), entry.prefix_length).canonical().address() ==
           entry.network.to_v4();
  }
  return ip::make_network_v6(address.to_v6(), entry.prefix_length).canonical().address() ==
         entry.network.to_v6();
}

// A request port of 0 matches only entries without a port, since ParsePort accepts nothing below
// 1.
bool PortMatches(const HostEntry& entry, int port) { return entry.port == 0 || entry.port == port; }

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuotedText(out, text);
  return out;
}

std::string AddressList(const std::vector<IpAddress>& addresses) {
  std::string out;
  for (const IpAddress& a : addresses) out += (out.empty() ? "" : ", ") + a.to_string();
  return out;
}

// A verdict with one attempt and looked_up left false, so OpenCatalog gives that attempt the whole
// connect limit.
TargetVerdict Allowed(db::DBClientSettings settings) {
  TargetVerdict v;
  v.attempts.push_back(std::move(settings));
  return v;
}

// The reason goes to both the log and the caller, the detail to the log only. Whatever a name or
// path resolved to, and system error texts, belong in the detail. The reason is moved into the
// verdict after it has been logged.
TargetVerdict Refused(const Context& ctx, std::string reason, std::string_view detail = {}) {
  log::WithContext(ctx).Logf(log::kWarning, "HTTP inspection refused: {}{}", reason, detail);
  TargetVerdict v;
  v.outcome = TargetVerdict::Outcome::kRefused;
  v.reason = std::move(reason);
  return v;
}

// The port a connection of the kind goes to, and whether the kind connects to a host at all.
std::optional<int> HostPort(const db::DBClientSettings& s) {
  // The port is settled here so that the one weighed against the entries is the one JudgeHost
  // writes into the attempts. A MySQL request with port 0 is thus judged, and connected, as 3306.
  if (s.DriverName == "mysql") return s.Port == 0 ? kMySQLPort : s.Port;
  if (s.DriverName == "postgres") return s.Port;
  if (s.DriverName == "sqlserver") return db::kSQLServerPort;
  return std::nullopt;
}

}  // namespace

Result<HostEntry> ParseHostEntry(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return Error("an empty entry");
  std::string_view host = text;
  std::string_view port;
  std::optional<bool> v6;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return Error("a \"[\" without its \"]\"");
    // For "[::1]:5432" the closing bracket is at index 4, so the host is the three characters
    // "::1" and the rest is ":5432".
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error("only \":port\" may follow \"]\"");
      port = rest.substr(1);
      // An empty port has to fail here: further down, an empty text means that no port was given,
      // and "[::1]:" would then allow every port.
      if (port.empty()) return Error("the port must be a number from 1 to 65535");
    }
    // Sends the text to ParseNetwork whatever it holds, so a bracketed name such as "[db]" is an
    // error and not a name entry.
    v6 = true;
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    // Exactly one colon can only introduce a port, since an IPv6 address has at least two.
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return Error("the port must be a number from 1 to 65535");
  }
  HostEntry entry;
  const bool digits_and_dots = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '/';
  });
  if (v6 || digits_and_dots || host.find(':') != std::string_view::npos ||
      host.find('/') != std::string_view::npos) {
    auto network = ParseNetwork(host, v6);
    if (!network.ok()) return network.error();
    entry = *network;
  } else if (IsHostName(host)) {
    entry.name = NameKey(host);
  } else {
    return Error("not a host name, an IP address or a range");
  }
  // The port is set last because the assignment from ParseNetwork replaces the whole entry.
  if (!port.empty()) {
    auto number = ParsePort(port);
    if (!number.ok()) return number.error();
    entry.port = *number;
  }
  return entry;
}

// ---- SystemResolver ----

SystemResolver::SystemResolver(Settings settings, LookupFunc lookup)
    : settings_(settings),
      lookup_(std::move(lookup)),
      pending_(std::make_shared<std::atomic<int>>(0)) {}

Result<std::vector<IpAddress>> SystemResolver::GetAddrInfo(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means that the reason is in errno, which must be read before another call changes
    // it.
    return Error(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : gai_strerror(rc));
  }
  std::vector<IpAddress> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    IpAddress address;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      ip::address_v4::bytes_type bytes;
      // The bytes are in network order on both sides, so they are copied without swapping.
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      address = ip::address_v4(bytes);
    } else if (a->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      address = ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      // Other families are skipped, so a successful look-up can still give an empty list;
      // JudgeHost treats that as unresolved.
      continue;
    }
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  // The list is released only now, after the loop has copied each address out of it.
  freeaddrinfo(found);
  return out;
}

Result<std::vector<IpAddress>> SystemResolver::Resolve(const std::string& name,
                                                       std::chrono::milliseconds limit) const {
  // Adding before comparing reserves the slot in one step, so two callers cannot both take the
  // last one. With max_pending 16, the seventeenth caller reads 16, gives its slot back and fails
  // at once.
  if (pending_->fetch_add(1) >= settings_.max_pending) {
    pending_->fetch_sub(1);
    return Error(fmt::format("{} host name look-ups are under way already", settings_.max_pending));
  }
  struct Answer {
    std::mutex mu;
    std::condition_variable done_cv;
    std::optional<Result<std::vector<IpAddress>>> result;
  };
  // Shared ownership, because either side may finish first: the caller can give up while the
  // thread still has a result to store.
  auto answer = std::make_shared<Answer>();
  try {
    // The thread captures copies of the function, the name and the counter and does not touch
    // `this`, since it may outlive both the call and the resolver.
    std::thread([answer, lookup = lookup_, name, pending = pending_] {
      auto result = lookup(name);
      {
        std::lock_guard lock(answer->mu);
        answer->result.emplace(std::move(result));
      }
      answer->done_cv.notify_all();
      // The slot is freed when the look-up ends, not when the caller stops waiting, so look-ups
      // that were given up on still count against max_pending.
      pending->fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread was started to give the slot back, so it is done here.
    pending_->fetch_sub(1);
    return Error(std::string("cannot start a host name look-up: ") + e.what());
  }
  std::unique_lock lock(answer->mu);
  // The predicate covers an answer stored before the wait began as well as spurious wake-ups. The
  // lock is released while waiting, which lets the thread store its result.
  if (!answer->done_cv.wait_for(lock, limit, [&answer] { return answer->result.has_value(); })) {
    return Error("no answer from the resolver within " + db::LimitText(limit));
  }
  return *answer->result;
}

// ---- TargetGuard ----

TargetGuard::TargetGuard(std::vector<HostEntry> hosts, std::vector<std::string> dirs,
                         std::shared_ptr<const HostResolver> resolver)
    : hosts_(std::move(hosts)), dirs_(std::move(dirs)), resolver_(std::move(resolver)) {}

Result<std::shared_ptr<const TargetGuard>> TargetGuard::New(
    const TargetRules& rules, std::shared_ptr<const HostResolver> resolver) {
  // The first bad entry fails the whole construction. Skipping it could leave the list empty, and
  // an empty list limits nothing.
  std::vector<HostEntry> hosts;
  for (size_t i = 0; i < rules.database_hosts.size(); ++i) {
    const std::string& text = rules.database_hosts[i];
    auto entry = ParseHostEntry(text);
    if (!entry.ok()) {
      return Error(fmt::format("HTTP.AllowedDatabaseHosts[{}] {}: {}", i, Quoted(text),
                               entry.error().message()));
    }
    hosts.push_back(std::move(*entry));
  }
  std::vector<std::string> dirs;
  for (size_t i = 0; i < rules.sqlite_dirs.size(); ++i) {
    const std::string& dir = rules.sqlite_dirs[i];
    const std::string named = fmt::format("HTTP.AllowedSqliteDirs[{}] {}", i, Quoted(dir));
    if (!dir.starts_with('/')) return Error(named + ": not an absolute path");
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr) {
      // The system's text is taken at once, while errno is still realpath's, and its first letter
      // is lowered because it follows a colon.
      std::string why = std::strerror(errno);
      if (!why.empty())
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return Error(named + ": " + why);
    }
    std::string folder = resolved;
    // JudgeFile expects a "/" right after the folder's own length, so a stored folder must not end
    // in one; "/" itself is kept and handled there.
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    dirs.push_back(std::move(folder));
  }
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<const TargetGuard>(
      new TargetGuard(std::move(hosts), std::move(dirs), std::move(resolver)));
}

bool TargetGuard::AllowsAddress(const IpAddress& address, int port) const {
  return std::any_of(hosts_.begin(), hosts_.end(), [&](const HostEntry& e) {
    return e.name.empty() && PortMatches(e, port) && InNetwork(e, address);
  });
}

// The two lists work independently: a host list alone leaves SQLite files unlimited, and a folder
// list alone leaves hosts unlimited. When no list applies, the settings go through unchanged and
// without a look-up here.
TargetVerdict TargetGuard::Judge(const Context& ctx, const db::DBClientSettings& settings,
                                 std::chrono::milliseconds lookup_limit) const {
  if (settings.DriverName == "sqlite3") {
    if (dirs_.empty()) return Allowed(settings);
    return JudgeFile(ctx, settings);
  }
  const std::optional<int> port = HostPort(settings);
  if (!port || hosts_.empty()) return Allowed(settings);
  return JudgeHost(ctx, settings, *port, lookup_limit);
}

TargetVerdict TargetGuard::JudgeHost(const Context& ctx, const db::DBClientSettings& s, int port,
                                     std::chrono::milliseconds lookup_limit) const {
  const std::string target = fmt::format("database host {} port {}", Quoted(s.Host), port);
  const std::string not_allowed = target + " is not allowed by HTTP.AllowedDatabaseHosts";
  if (s.Host.empty()) {
    return Refused(ctx, "no database host given: HTTP.AllowedDatabaseHosts asks for one");
  }
  // Copies the request's settings and fixes the judged address and port in them, leaving Host as
  // the caller wrote it.
  const auto attempt = [&s, port](const IpAddress& address) {
    db::DBClientSettings a = s;
    a.HostAddr = address.to_string();
    a.Port = port;
    return a;
  };
  boost::system::error_code ec;
  const IpAddress literal = ip::make_address(s.Host, ec);
  if (!ec) {
    if (literal.is_v6() && literal.to_v6().scope_id() != 0) {
      return Refused(ctx, target + ": an address with a zone (%) is not allowed");
    }
    const IpAddress address = Normalized(literal);
    if (!AllowsAddress(address, port)) return Refused(ctx, not_allowed);
    return Allowed(attempt(address));
  }
  if (!IsHostName(s.Host)) return Refused(ctx, target + " is not a host name or an IP address");
  const std::string key = NameKey(s.Host);
  // The key is not empty once IsHostName has passed, so address and range entries, whose name is
  // empty, cannot match it.
  const bool by_name = std::any_of(hosts_.begin(), hosts_.end(), [&](const HostEntry& e) {
    return e.name == key && PortMatches(e, port);
  });
  // Only names an entry could allow are looked up: a name no entry names is judged by its
  // addresses, so those must be known; with no address or range entry for the port, none
  // can be allowed, and the resolver is not asked.
  const bool any_range = std::any_of(hosts_.begin(), hosts_.end(), [port](const HostEntry& e) {
    return e.name.empty() && PortMatches(e, port);
  });
  if (!by_name && !any_range) return Refused(ctx, not_allowed);
  TargetVerdict verdict;
  // Set before the look-up so that OpenCatalog takes the time spent off the connect limit.
  verdict.looked_up = true;
  auto found = resolver_->Resolve(s.Host, lookup_limit);
  if (!found.ok() || found->empty()) {
    verdict.outcome = TargetVerdict::Outcome::kUnresolved;
    verdict.reason = fmt::format("could not look up database host {}: {}", Quoted(s.Host),
                                 found.ok() ? "no address" : found.error().message());
    return verdict;
  }
  std::vector<IpAddress> addresses;
  for (const IpAddress& a : *found) {
    // Duplicates are dropped after normalizing, so an address found both as IPv4 and in mapped
    // form is tried once. The resolver's order is kept, as it is the order of the attempts.
    const IpAddress n = Normalized(a);
    if (std::find(addresses.begin(), addresses.end(), n) == addresses.end()) addresses.push_back(n);
  }
  if (!by_name) {
    for (const IpAddress& a : addresses) {
      if (!AllowsAddress(a, port)) {
        return Refused(ctx, not_allowed,
                       fmt::format(" (it resolves to {}; {} is not allowed)",
                                   AddressList(addresses), a.to_string()));
      }
    }
  }
  for (const IpAddress& a : addresses) verdict.attempts.push_back(attempt(a));
  return verdict;
}

TargetVerdict TargetGuard::JudgeFile(const Context& ctx, const db::DBClientSettings& s) const {
  // One text serves an empty path, a missing file and a file outside the folders, so the caller
  // cannot tell them apart. The difference goes to Refused as detail for the log.
  const std::string refused = "SQLite file " + Quoted(s.Filepath) +
                              " is not an existing file within HTTP.AllowedSqliteDirs";
  char resolved[PATH_MAX];
  if (s.Filepath.empty()) return Refused(ctx, refused);
  if (realpath(s.Filepath.c_str(), resolved) == nullptr) {
    return Refused(ctx, refused, fmt::format(" ({})", std::strerror(errno)));
  }
  const std::string path = resolved;
  // The "/" after the prefix keeps sibling folders out: with "/data/db" listed, "/data/db2/x" has
  // "2" at index 8 and fails, while "/data/db/x" passes. The folder itself is too short to match.
  // "/" needs its own case because paths below it have no second slash at that place.
  const bool inside = std::any_of(dirs_.begin(), dirs_.end(), [&path](const std::string& dir) {
    return dir == "/"
               ? true
               : path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
  });
  if (!inside) return Refused(ctx, refused, " (it resolves to " + Quoted(path) + ")");
  db::DBClientSettings attempt = s;
  // The catalog gets the path that was judged, not the caller's spelling with its links.
  attempt.Filepath = path;
  return Allowed(std::move(attempt));
}

CatalogOpening OpenCatalog(const Context& ctx, const TargetGuard* guard,
                           const db::DBClientSettings& settings, const db::ConnectLimits& limits) {
  // Started before Judge so that a look-up counts against the same limit as the connections. The
  // steady clock is unaffected by changes to the system time.
  const auto start = Clock::now();
  const db::ConnectLimits effective = db::Effective(limits);
  const TargetVerdict verdict =
      guard != nullptr ? guard->Judge(ctx, settings, effective.connect_timeout) : Allowed(settings);
  CatalogOpening out;
  switch (verdict.outcome) {
    case TargetVerdict::Outcome::kAllowed:
      break;
    case TargetVerdict::Outcome::kRefused:
      out.failure = CatalogOpening::Failure::kRefused;
      out.text = verdict.reason;
      return out;
    case TargetVerdict::Outcome::kUnresolved:
      out.failure = CatalogOpening::Failure::kUnresolved;
      out.text = verdict.reason;
      return out;
  }
  for (size_t i = 0; i < verdict.attempts.size(); ++i) {
    const db::DBClientSettings& attempt = verdict.attempts[i];
    db::ConnectLimits attempt_limits = effective;
    // Only a first attempt without a look-up gets the full limit. With a limit of 5000 ms and a
    // look-up of 1200 ms, the first attempt gets 3800 ms; if it fails after 800 ms, the next gets
    // 3000 ms.
    if (verdict.looked_up || i > 0) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      // Stopping at equality keeps a zero from being passed on, since zero or negative limits
      // stand for the defaults. The timeout text replaces the error of an earlier attempt.
      if (spent >= effective.connect_timeout) {
        out.failure = CatalogOpening::Failure::kPing;
        out.text = db::ConnectTimedOut(effective.connect_timeout);
        return out;
      }
      attempt_limits.connect_timeout = effective.connect_timeout - spent;
    }
    const db::DataSourceInfo info = db::GetDataSourceInfo(attempt);
    auto opened = db::OpenCatalogDB(info.driver_name, attempt, attempt_limits);
    // A failure to open ends the loop, even with attempts left; only a transient Ping failure
    // moves on to the next address.
    if (!opened.ok()) {
      out.failure = CatalogOpening::Failure::kOpen;
      out.text = opened.error().message();
      return out;
    }
    std::unique_ptr<db::CatalogDB> handle = std::move(*opened);
    const Error err = handle->Ping();
    if (!err) {
      out.failure = CatalogOpening::Failure::kNone;
      out.handle = std::move(handle);
      return out;
    }
    (void)handle->Close();
    // Recorded before deciding whether to go on, so that the last attempt's error is the answer
    // when no address is left.
    out.failure = CatalogOpening::Failure::kPing;
    out.text = err.message();
    // A refused or silent address: the next one, if any; any other failure is the answer.
    if (!err.transient()) return out;
  }
  // Reached after the last attempt failed with a transient error. An allowed verdict must hold at
  // least one attempt: with none, this would return kNone with a null handle, which callers
  // dereference.
  return out;
}

}  // namespace vandrel::http
