// What the inspection endpoints and the preview's catalog check may reach: the host list's
// syntax, the verdicts on names, addresses, ranges and ports (a name is judged by what it
// resolves to, and the connection goes to that), SQLite folders with links pointing out of
// them, the bounded look-up, and through the endpoints: a refused host is answered 403 at
// once and never contacted.
#include "http/inspect/targets.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "http/preview/preview.h"
#include "support/process.h"
#include "support/silent_listener.h"
#include "unit/http/harness.h"

namespace vandrel::http::testing {
namespace {

using vandrel::testing::HttpSend;
using vandrel::testing::SilentListener;
using vandrel::testing::TempDir;
using Outcome = TargetVerdict::Outcome;
using namespace std::chrono_literals;

// make_address throws on malformed text, so a typing error in a table ends the test instead of
// quietly comparing unequal.
IpAddress Addr(const std::string& text) { return boost::asio::ip::make_address(text); }

// Runs ParseHostEntry over a table of accepted entries with their parsed parts, then over refused
// ones with the exact message. Names come out trimmed, in lower case and without the trailing dot.
// An IPv6 address needs brackets only when a port follows, as its own colons would make the port
// ambiguous.
TEST(HostEntryTest, Syntax) {
  struct Case {
    std::string text;
    std::string name;     // a name entry
    std::string network;  // else an address or range entry
    // A single address is a range of one: prefix 32 for IPv4, 128 for IPv6. For the mapped entry
    // the 96 bits of ::ffff: are taken off, so 104 becomes 8.
    int prefix = 0;
    // 0 means that the entry names no port and holds for any.
    int port = 0;
  } valid[] = {
      {"db.internal", "db.internal", "", 0, 0},
      {"  DB.Internal.:5432 ", "db.internal", "", 0, 5432},
      {"db_1-a", "db_1-a", "", 0, 0},
      {"10.1.2.3", "", "10.1.2.3", 32, 0},
      {"10.1.2.3:3306", "", "10.1.2.3", 32, 3306},
      {"10.0.0.0/8", "", "10.0.0.0", 8, 0},
      {"10.0.0.0/8:3306", "", "10.0.0.0", 8, 3306},
      {"0.0.0.0/0", "", "0.0.0.0", 0, 0},
      {"::1", "", "::1", 128, 0},
      {"[::1]", "", "::1", 128, 0},
      {"[::1]:5432", "", "::1", 128, 5432},
      {"fd00::/8", "", "fd00::", 8, 0},
      {"[fd00::/8]:5432", "", "fd00::", 8, 5432},
      // An IPv4 range written as IPv4-mapped IPv6 is the IPv4 range.
      {"::ffff:10.0.0.0/104", "", "10.0.0.0", 8, 0},
  };
  for (const auto& c : valid) {
    SCOPED_TRACE(c.text);
    auto entry = ParseHostEntry(c.text);
    ASSERT_TRUE(entry.ok()) << entry.error().message();
    EXPECT_EQ(entry->name, c.name);
    // A name entry has no network, so its network and prefix are not looked at; the port is
    // checked for both kinds.
    if (c.name.empty()) {
      EXPECT_EQ(entry->network, Addr(c.network));
      EXPECT_EQ(entry->prefix_length, c.prefix);
    }
    EXPECT_EQ(entry->port, c.port);
  }
  struct Bad {
    std::string text, error;
  } invalid[] = {
      {"", "an empty entry"},
      {"   ", "an empty entry"},
      {"10.0.0.0/33", "the prefix length must be a number from 0 to 32"},
      {"fd00::/129", "the prefix length must be a number from 0 to 128"},
      {"10.0.0.0/", "the prefix length must be a number from 0 to 32"},
      {"10.1.0.0/8", "bits are set past the prefix length; the range is written 10.0.0.0/8"},
      {"10.1.2", "not an IP address"},
      {"300.1.2.3", "not an IP address"},
      {"[10.0.0.1]", "brackets hold an IPv6 address"},
      {"[::1", "a \"[\" without its \"]\""},
      {"[::1]5432", "only \":port\" may follow \"]\""},
      {"[::1]:", "the port must be a number from 1 to 65535"},
      {"db:", "the port must be a number from 1 to 65535"},
      {"db:0", "the port must be a number from 1 to 65535"},
      {"db:65536", "the port must be a number from 1 to 65535"},
      {"db:54x", "the port must be a number from 1 to 65535"},
      {"*.internal", "not a host name, an IP address or a range"},
      {"db internal", "not a host name, an IP address or a range"},
      {"fe80::1%eth0", "an address with a zone (%) cannot be allowed"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.text);
    auto entry = ParseHostEntry(c.text);
    // Must stop the row here, because the next line reads the error, which a successful result
    // does not have.
    ASSERT_FALSE(entry.ok());
    EXPECT_EQ(entry.error().message(), c.error);
  }
}

// Answers from a table; a name not in it does not resolve. Counts the look-ups.
class FakeResolver : public HostResolver {
 public:
  // Names are matched letter for letter, without folding case or dropping a trailing dot; a test
  // that asks for "DB.Internal." needs a row spelled that way.
  explicit FakeResolver(std::map<std::string, std::vector<std::string>> answers)
      : answers_(std::move(answers)) {}
  // The time limit is ignored because the answer is immediate. A name listed with no addresses
  // succeeds with an empty list, which is a different case from an unlisted name, where the
  // look-up fails.
  Result<std::vector<IpAddress>> Resolve(const std::string& name,
                                         std::chrono::milliseconds) const override {
    ++lookups;
    const auto it = answers_.find(name);
    if (it == answers_.end()) return Error("Name or service not known");
    std::vector<IpAddress> out;
    for (const std::string& a : it->second) out.push_back(Addr(a));
    return out;
  }
  // Mutable because Resolve is const, and atomic so that look-ups made on server threads can be
  // counted as well.
  mutable std::atomic<int> lookups{0};

 private:
  const std::map<std::string, std::vector<std::string>> answers_;
};

// For rules that are meant to be valid: bad ones throw, so a test cannot go on without a guard.
// Tests of the setting errors call TargetGuard::New themselves.
std::shared_ptr<const TargetGuard> Guard(TargetRules rules,
                                         std::shared_ptr<const HostResolver> resolver) {
  auto guard = TargetGuard::New(rules, std::move(resolver));
  if (!guard.ok()) throw std::runtime_error(guard.error().message());
  return *guard;
}

// Port 0 stands for a port that was not given. The user name and password are fixed, so tests can
// check that they are carried along or kept out of the log.
db::DBClientSettings Source(const std::string& kind, const std::string& host, int port) {
  db::DBClientSettings s;
  s.DriverName = kind;
  s.Host = host;
  s.Port = port;
  s.Username = "u";
  s.Password = "p";
  return s;
}

// Judges many sources against one list. A source passes when a name entry matches both its name
// and its port; otherwise every address it resolves to must be held by an address or range entry
// for that port. The table gives the attempts handed on for allowed sources and the exact reason
// for the others.
TEST(TargetGuardTest, HostVerdicts) {
  LogCapture log;
  auto resolver = std::make_shared<FakeResolver>(std::map<std::string, std::vector<std::string>>{
      {"db.internal", {"172.16.9.9"}},
      {"DB.Internal.", {"172.16.9.9"}},
      {"inside.example", {"10.1.0.5"}},
      {"mixed.example", {"10.1.0.5", "172.16.0.1"}},
      {"multi.example", {"::ffff:10.1.0.5", "10.1.0.5", "10.1.0.6", "fd00::7"}},
      {"empty.example", {}}});
  const auto guard = Guard({.database_hosts = {"db.internal:5432", "10.1.0.0/16",
                                               "192.168.7.7:3306", "[fd00::/8]:5432", "::1"}},
                           resolver);
  struct Case {
    std::string name;
    db::DBClientSettings source;
    Outcome outcome;
    std::vector<std::string> addresses;  // kAllowed: HostAddr of each attempt
    // The port judged, which can differ from the one in the source: MySQL with 0 becomes 3306, and
    // SQL Server with 9999 becomes 1433.
    int port = 0;                        // kAllowed: the attempts' port
    std::string reason;                  // else
  } cases[] = {
      {"a name entry, whatever it resolves to",
       Source("postgres", "db.internal", 5432),
       Outcome::kAllowed,
       {"172.16.9.9"},
       5432},
      {"a name entry in another letter case, with a trailing dot",
       Source("postgres", "DB.Internal.", 5432),
       Outcome::kAllowed,
       {"172.16.9.9"},
       5432},
      {"a name entry's other port: judged by its addresses",
       Source("postgres", "db.internal", 5433),
       Outcome::kRefused,
       {},
       0,
       "database host \"db.internal\" port 5433 is not allowed by HTTP.AllowedDatabaseHosts"},
      {"an address in a range",
       Source("postgres", "10.1.2.3", 5432),
       Outcome::kAllowed,
       {"10.1.2.3"},
       5432},
      {"an address outside",
       Source("postgres", "10.2.0.1", 5432),
       Outcome::kRefused,
       {},
       0,
       "database host \"10.2.0.1\" port 5432 is not allowed by HTTP.AllowedDatabaseHosts"},
      {"an address with its port",
       Source("mysql", "192.168.7.7", 3306),
       Outcome::kAllowed,
       {"192.168.7.7"},
       3306},
      {"MySQL without a port is 3306",
       Source("mysql", "192.168.7.7", 0),
       Outcome::kAllowed,
       {"192.168.7.7"},
       3306},
      {"an address with another port",
       Source("mysql", "192.168.7.7", 3307),
       Outcome::kRefused,
       {},
       0,
       "database host \"192.168.7.7\" port 3307 is not allowed by HTTP.AllowedDatabaseHosts"},
      {"an IPv6 range with its port",
       Source("postgres", "fd00::12", 5432),
       Outcome::kAllowed,
       {"fd00::12"},
       5432},
      {"an IPv6 range with another port",
       Source("postgres", "fd00::12", 6432),
       Outcome::kRefused,
       {},
       0,
       "database host \"fd00::12\" port 6432 is not allowed by HTTP.AllowedDatabaseHosts"},
      {"an IPv6 address, any port",
       Source("postgres", "::1", 6543),
       Outcome::kAllowed,
       {"::1"},
       6543},
      {"an IPv4-mapped address is its IPv4 address",
       Source("postgres", "::ffff:10.1.2.3", 5432),
       Outcome::kAllowed,
       {"10.1.2.3"},
       5432},
      {"SQL Server is judged on 1433, whatever the port says",
       Source("sqlserver", "10.1.2.3", 9999),
       Outcome::kAllowed,
       {"10.1.2.3"},
       1433},
      {"a name whose addresses are all allowed",
       Source("mysql", "inside.example", 3306),
       Outcome::kAllowed,
       {"10.1.0.5"},
       3306},
      {"a name with one address outside",
       Source("postgres", "mixed.example", 5432),
       Outcome::kRefused,
       {},
       0,
       "database host \"mixed.example\" port 5432 is not allowed by HTTP.AllowedDatabaseHosts"},
      {"every address found, each once, in the resolver's order",
       Source("postgres", "multi.example", 5432),
       Outcome::kAllowed,
       {"10.1.0.5", "10.1.0.6", "fd00::7"},
       5432},
      {"a name that does not resolve",
       Source("postgres", "nowhere.example", 5432),
       Outcome::kUnresolved,
       {},
       0,
       "could not look up database host \"nowhere.example\": Name or service not known"},
      {"a name without an address",
       Source("postgres", "empty.example", 5432),
       Outcome::kUnresolved,
       {},
       0,
       "could not look up database host \"empty.example\": no address"},
      {"no host",
       Source("mysql", "", 3306),
       Outcome::kRefused,
       {},
       0,
       "no database host given: HTTP.AllowedDatabaseHosts asks for one"},
      {"a list of hosts",
       Source("postgres", "10.1.2.3,10.9.9.9", 5432),
       Outcome::kRefused,
       {},
       0,
       "database host \"10.1.2.3,10.9.9.9\" port 5432 is not a host name or an IP address"},
      {"a socket folder",
       Source("postgres", "/var/run/postgresql", 5432),
       Outcome::kRefused,
       {},
       0,
       "database host \"/var/run/postgresql\" port 5432 is not a host name or an IP address"},
      {"an instance name",
       Source("sqlserver", "10.1.2.3\\SQLEXPRESS", 0),
       Outcome::kRefused,
       {},
       0,
       "database host \"10.1.2.3\\\\SQLEXPRESS\" port 1433 is not a host name or an IP "
       "address"},
      {"a kind without a client connects nowhere",
       Source("oracle", "10.9.9.9", 1521),
       Outcome::kAllowed,
       {""},
       1521},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 10 s are never used up, as the fake resolver answers at once.
    const TargetVerdict v = guard->Judge(Context(), c.source, 10s);
    EXPECT_EQ(v.outcome, c.outcome) << v.reason;
    if (c.outcome != Outcome::kAllowed) {
      EXPECT_EQ(v.reason, c.reason);
      // A caller connects by going through the attempts, so a refused or unresolved source must
      // leave none behind.
      EXPECT_TRUE(v.attempts.empty());
      continue;
    }
    std::vector<std::string> addresses;
    for (const auto& a : v.attempts) {
      addresses.push_back(a.HostAddr);
      EXPECT_EQ(a.Host, c.source.Host);  // kept for the certificate check and the messages
      EXPECT_EQ(a.Port, c.port);
      // Each attempt is a full copy of the settings with the address filled in, so the credentials
      // must survive the judging.
      EXPECT_EQ(a.Password, c.source.Password);
    }
    // Compares order as well as content: attempts are made in the order in which the resolver gave
    // the addresses.
    EXPECT_EQ(addresses, c.addresses);
  }
  // Refusals are logged with what the name resolved to; the answer does not say it.
  const auto refused = log.Find(
      "HTTP inspection refused: database host \"mixed.example\" port 5432 is not allowed by "
      "HTTP.AllowedDatabaseHosts (it resolves to 10.1.0.5, 172.16.0.1; 172.16.0.1 is not "
      "allowed)");
  // Exactly one line: a refusal is logged once for each judgement, not once for each address.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["level"], "warning");
  // The password is searched for with its quotes, so that a plain letter p within a word does not
  // count.
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.dump().find("\"p\""), std::string::npos) << line.dump();
  }
}

// Both guards share one resolver, so its counter adds up over all the judgements below and shows
// which of them asked for addresses.
TEST(TargetGuardTest, LookUpsOnlyWhenTheyCanDecide) {
  auto resolver = std::make_shared<FakeResolver>(
      std::map<std::string, std::vector<std::string>>{{"db.internal", {"10.0.0.1"}}});
  // No list: nothing is judged or looked up, the client library gets the settings as they are.
  const TargetVerdict open =
      Guard({}, resolver)->Judge(Context(), Source("postgres", "anything.example", 0), 10s);
  EXPECT_EQ(open.outcome, Outcome::kAllowed);
  ASSERT_EQ(open.attempts.size(), 1u);
  EXPECT_EQ(open.attempts[0].HostAddr, "");
  // The port stays 0: defaults such as 3306 are filled in only when there is a list to judge
  // against.
  EXPECT_EQ(open.attempts[0].Port, 0);
  EXPECT_FALSE(open.looked_up);
  // Names only in the list: another name cannot be allowed, so it is refused unasked.
  const auto names = Guard({.database_hosts = {"db.internal:5432"}}, resolver);
  EXPECT_EQ(names->Judge(Context(), Source("postgres", "other.example", 5432), 10s).outcome,
            Outcome::kRefused);
  // The name is in the list but with port 5432, and there is no range that an address could fall
  // into, so no look-up could change the verdict.
  EXPECT_EQ(names->Judge(Context(), Source("postgres", "db.internal", 6432), 10s).outcome,
            Outcome::kRefused);
  // Still zero after three judgements: the one without a list, the unknown name and the wrong
  // port.
  EXPECT_EQ(resolver->lookups.load(), 0);
  EXPECT_EQ(names->Judge(Context(), Source("postgres", "db.internal", 5432), 10s).outcome,
            Outcome::kAllowed);
  // A name allowed by its entry is looked up all the same, because the attempt has to carry the
  // address to connect to.
  EXPECT_EQ(resolver->lookups.load(), 1);
}

// A name is judged by what the system resolver says of it: "localhost" is a loopback address,
// which a list of the private network does not hold.
TEST(TargetGuardTest, NameResolvingOutsideTheListIsRefused) {
  LogCapture log;
  const auto guard = Guard({.database_hosts = {"10.0.0.0/8"}},
                           std::make_shared<SystemResolver>(SystemResolver::Settings{}));
  const TargetVerdict v = guard->Judge(Context(), Source("postgres", "localhost", 5432), 10s);
  EXPECT_EQ(v.outcome, Outcome::kRefused);
  EXPECT_EQ(v.reason,
            "database host \"localhost\" port 5432 is not allowed by HTTP.AllowedDatabaseHosts");
  // The text searched for stops before the addresses, since those do vary between machines.
  EXPECT_EQ(log.Find("HTTP inspection refused: database host \"localhost\" port 5432 is not "
                     "allowed by HTTP.AllowedDatabaseHosts (it resolves to ")
                .size(),
            1u);
}

// The index in the message counts from 0 and names the first bad entry: in the first case "db" is
// fine and [1] is the range. A setting error fails New, so a guard never exists with part of its
// list.
TEST(TargetGuardTest, SettingErrorsNameTheEntry) {
  auto resolver = std::make_shared<FakeResolver>(std::map<std::string, std::vector<std::string>>{});
  TempDir dir;
  struct Case {
    TargetRules rules;
    std::string error;
  } cases[] = {
      {{.database_hosts = {"db", "10.0.0.0/33"}},
       "HTTP.AllowedDatabaseHosts[1] \"10.0.0.0/33\": the prefix length must be a number from "
       "0 to 32"},
      {{.sqlite_dirs = {"data/sqlite"}},
       "HTTP.AllowedSqliteDirs[0] \"data/sqlite\": not an absolute path"},
      {{.sqlite_dirs = {dir.path(), dir.path() + "/missing"}},
       "HTTP.AllowedSqliteDirs[1] \"" + dir.path() + "/missing\": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto guard = TargetGuard::New(c.rules, resolver);
    ASSERT_FALSE(guard.ok()) << c.error;
    EXPECT_EQ(guard.error().message(), c.error);
  }
}

// Creating a table matters: SQLite writes the file only when there is something to store, so
// opening alone would leave no database to find. The columns id and note are what the endpoint
// test at the end expects.
void MakeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "CREATE TABLE orders (id INTEGER, note TEXT)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
}

// SQLite paths are judged where they lead: links are followed, ".." is resolved, and a folder
// whose name only begins like an allowed one is another folder.
class SqliteDirsTest : public ::testing::Test {
 protected:
  // Lays out databases inside and outside the allowed folder, together with links that cross the
  // border in both senses. "allowed-not" shares its first letters with "allowed", which catches a
  // comparison of paths as plain text.
  void SetUp() override {
    namespace fs = std::filesystem;
    allowed_ = dir_.path() + "/allowed";
    fs::create_directories(allowed_ + "/sub");
    fs::create_directories(dir_.path() + "/allowed-not");
    fs::create_directories(dir_.path() + "/outside");
    MakeDatabase(allowed_ + "/a.db");
    MakeDatabase(allowed_ + "/sub/b.db");
    MakeDatabase(dir_.path() + "/outside/c.db");
    MakeDatabase(dir_.path() + "/allowed-not/d.db");
    // Lies in the allowed folder but leads out of it, so it is to be refused; link-in.db below
    // leads to a file within and is to pass.
    fs::create_symlink(dir_.path() + "/outside/c.db", allowed_ + "/link-out.db");
    fs::create_symlink(allowed_ + "/sub/b.db", allowed_ + "/link-in.db");
    // Here the link is a folder in the middle of the path. The file name at the end is an ordinary
    // one, so looking at the last component alone would not reveal the way out.
    fs::create_symlink(dir_.path() + "/outside", allowed_ + "/folder-out");
    // The allowed folder given through a link of its own.
    fs::create_symlink(allowed_, dir_.path() + "/allowed-link");
  }

  TempDir dir_;
  std::string allowed_;
};

TEST_F(SqliteDirsTest, Verdicts) {
  LogCapture log;
  // The folder is configured through a link and with a trailing slash, while the paths asked for
  // use its direct name. They match only if both sides are resolved before they are compared. The
  // resolver has no answers, since files need none.
  const auto guard =
      Guard({.sqlite_dirs = {dir_.path() + "/allowed-link/"}},
            std::make_shared<FakeResolver>(std::map<std::string, std::vector<std::string>>{}));
  // The temporary folder may itself sit behind a link, so the expected paths are built from the
  // resolved folder and not from allowed_.
  const std::string real = std::filesystem::canonical(allowed_).string();
  // "sub/../a.db" resolves to a file within and passes, while "../outside/c.db" begins with the
  // allowed folder's path and still leads out. An empty path and ":memory:" would give SQLite a
  // temporary database; under a folder list they are refused, as they name no existing file.
  struct Case {
    std::string path;
    std::string opened;  // the path handed to the catalog; empty: refused
  } cases[] = {
      {allowed_ + "/a.db", real + "/a.db"},
      {allowed_ + "/sub/b.db", real + "/sub/b.db"},
      {allowed_ + "/link-in.db", real + "/sub/b.db"},
      {allowed_ + "/sub/../a.db", real + "/a.db"},
      {allowed_ + "/link-out.db", ""},
      {allowed_ + "/folder-out/c.db", ""},
      {allowed_ + "/../outside/c.db", ""},
      {dir_.path() + "/allowed-not/d.db", ""},
      {dir_.path() + "/outside/c.db", ""},
      {allowed_ + "/missing.db", ""},
      {"", ""},
      {":memory:", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    db::DBClientSettings s;
    s.DriverName = "sqlite3";
    s.Filepath = c.path;
    const TargetVerdict v = guard->Judge(Context(), s, 10s);
    if (c.opened.empty()) {
      EXPECT_EQ(v.outcome, Outcome::kRefused);
      // The same text whether the file is outside, missing or a link out: nothing is told of
      // files outside the folders.
      EXPECT_EQ(v.reason, "SQLite file \"" + c.path +
                              "\" is not an existing file within HTTP.AllowedSqliteDirs");
    } else {
      // Asserted, not just expected, because attempts[0] below needs an element to be there.
      ASSERT_EQ(v.outcome, Outcome::kAllowed) << v.reason;
      ASSERT_EQ(v.attempts.size(), 1u);
      // The resolved path is handed on in place of the one asked for, so that the file opened is
      // the file judged.
      EXPECT_EQ(v.attempts[0].Filepath, c.opened);
    }
  }
  // Where a link led is logged for the operator.
  EXPECT_EQ(log.Find("HTTP inspection refused: SQLite file \"" + allowed_ +
                     "/link-out.db\" is not an existing file within HTTP.AllowedSqliteDirs (it "
                     "resolves to \"" +
                     std::filesystem::canonical(dir_.path() + "/outside/c.db").string() + "\")")
                .size(),
            1u);
}

// The system resolver's look-up gets a time limit it does not have itself, and a resolver that
// has stopped answering cannot pile up threads.
TEST(SystemResolverTest, LookUpsAreBounded) {
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;
  // Captures mu, cv and answer by reference and goes on running after Resolve has given up on it.
  // Those three are therefore declared before the resolver, outside its block.
  const auto lookup = [&](const std::string& name) -> Result<std::vector<IpAddress>> {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answer; });
    if (name == "late.example") return std::vector<IpAddress>{Addr("10.0.0.1")};
    return Error("Name or service not known");
  };
  {
    // With one place, a single stuck look-up is enough to use up the limit.
    SystemResolver resolver({.max_pending = 1}, lookup);
    // Resolve returns after 200 ms while the look-up stays blocked in the background and keeps its
    // place.
    auto first = resolver.Resolve("late.example", 200ms);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message(), "no answer from the resolver within 200ms");
    // The first look-up is still under way: a second one is not started.
    auto second = resolver.Resolve("other.example", 10s);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "1 host name look-ups are under way already");
    {
      std::lock_guard lock(mu);
      answer = true;
    }
    cv.notify_all();
    // Once it has ended, look-ups go through again.
    Result<std::vector<IpAddress>> third = Error("not asked");
    // The first look-up gives up its place some time after the signal, so early tries may still be
    // turned away. The pauses allow for 500 times 10 ms, about 5 s, before the test fails.
    for (int i = 0; i < 500; ++i) {
      third = resolver.Resolve("late.example", 10s);
      if (third.ok()) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(third.ok()) << third.error().message();
    EXPECT_EQ(*third, std::vector<IpAddress>{Addr("10.0.0.1")});
  }

  auto local = SystemResolver::GetAddrInfo("localhost");
  ASSERT_TRUE(local.ok()) << local.error().message();
  ASSERT_FALSE(local->empty());
  // The system may list IPv4, IPv6 or both for localhost, so the test asks for loopback addresses
  // and not for a given one.
  for (const IpAddress& a : *local) EXPECT_TRUE(a.is_loopback()) << a.to_string();
  // The top-level domain .invalid is reserved never to exist, so this look-up fails on any
  // properly set up network.
  EXPECT_FALSE(SystemResolver::GetAddrInfo("no-such-host.invalid").ok());
}

// ---- Through the endpoints ----

PreviewSettings OneThreadPreview(const db::ConnectLimits& limits) {
  PreviewSettings settings;
  settings.database = limits;
  settings.threads = 1;
  return settings;
}

// Registers the inspection and preview routes around one shared guard, so both judge hosts and
// files by the same rules.
class GuardedRoutes : public IRouter {
 public:
  GuardedRoutes(std::shared_ptr<const TargetGuard> guard, db::ConnectLimits limits)
      : inspect_(DBClient(DBClientBll(limits, guard))),
        preview_(std::make_shared<const PreviewBll>(OneThreadPreview(limits), guard)) {}
  std::vector<std::string> Prefixes() const override { return {"/vandrel/"}; }
  Error Register(Engine& engine) override {
    (void)inspect_.Register(engine);
    RegisterPreview(engine, preview_);
    return {};
  }

 private:
  Router inspect_;
  std::shared_ptr<const PreviewBll> preview_;
};

// Builds the engine from a registrar that is gone when this returns, so the handlers have to hold
// on their own whatever they use later. Without a resolver argument the real system resolver is
// used.
std::shared_ptr<Engine> GuardedEngine(
    const TargetRules& rules, db::ConnectLimits limits = {},
    std::shared_ptr<const HostResolver> resolver =
        std::make_shared<SystemResolver>(SystemResolver::Settings{})) {
  GuardedRoutes routes(Guard(rules, std::move(resolver)), limits);
  EngineSettings settings;
  settings.run_mode = "test";
  return InitHTTPEngine(settings, routes).value();
}

// Host and kind go into the query as they are, so callers must pass text that needs no
// percent-encoding.
std::string ColumnsTarget(const std::string& host, int port, const std::string& kind = "postgres") {
  return "/vandrel/columns?driverName=" + kind + "&host=" + host + "&port=" + std::to_string(port) +
         "&username=u&password=p&dbName=d&tableName=t";
}

std::string DebugBody(const std::string& host, int port) {
  return json::Value{{"driverName", "postgres"}, {"host", host},    {"port", port},
                     {"username", "u"},          {"password", "p"}, {"dbName", "d"}}
      .dump();
}

// The tag maps the variable n to the column n, and n is 1, which yields the statement INSERT INTO
// "t" ("n") VALUES (1) that the refusal test expects.
std::string PreviewBody(const std::string& host, int port) {
  json::Value config = {{"driverName", "postgres"},
                        {"host", host},
                        {"port", port},
                        {"username", "u"},
                        {"password", "p"},
                        {"dbName", "d"},
                        {"tableName", "t"},
                        {"sendType", "insert"},
                        {"tags", json::Value::array({{{"srcField", "${n}"}, {"destField", "n"}}})}};
  return json::Value{{"config", config}, {"variables", {{"#project", "p"}, {"n", 1}}}}.dump();
}

// A host the list does not allow is answered 403 at once, naming it, and never contacted: the
// silent listener standing for it sees no connection. The preview still answers, with a
// warning in place of the column check.
TEST(GuardedEndpointsTest, RefusedHostsAreNeverContacted) {
  LogCapture log;
  SilentListener silent;
  db::ConnectLimits limits;
  limits.connect_timeout = 20s;  // a connection attempt would hold the answer this long
  RunningServer srv(GuardedEngine({.database_hosts = {"10.0.0.0/8"}}, limits));
  // The first host is judged as an address, the second only after a look-up; both must end in the
  // same refusal that names the host as it was asked for.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string refused = R"({"code":403,"message":"database host \")" + host +
                                R"(\" port )" + std::to_string(silent.port()) +
                                R"( is not allowed by HTTP.AllowedDatabaseHosts"})";
    const auto start = std::chrono::steady_clock::now();
    auto res = HttpSend(srv.port(), "GET", ColumnsTarget(host, silent.port()));
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, refused);
    res = HttpSend(srv.port(), "POST", "/vandrel/debug", {{"Content-Type", "application/json"}},
                   DebugBody(host, silent.port()));
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, refused);
    res = HttpSend(srv.port(), "POST", "/vandrel/preview", {{"Content-Type", "application/json"}},
                   PreviewBody(host, silent.port()));
    EXPECT_EQ(res.status, 200) << res.body;
    const json::Value preview = json::Value::parse(res.body);
    // The warning carries the same reason as the 403 answers. Comparing the whole array also rules
    // out any further warning.
    EXPECT_EQ(preview["warnings"],
              json::Value::array({"columns not checked: database host \"" + host + "\" port " +
                                  std::to_string(silent.port()) +
                                  " is not allowed by HTTP.AllowedDatabaseHosts"}));
    EXPECT_EQ(preview["sql"], "INSERT INTO \"t\" (\"n\") VALUES (1)");
    // Half of 20 s is 10 s for all three requests together; a single connection attempt held to
    // its limit would already exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, limits.connect_timeout / 2);
  }
  // Checked after both hosts and all endpoints, so one connection from any of them fails the test.
  EXPECT_EQ(silent.accepted(), 0);
}

// The other side of the test above: an allowed host is contacted, at the address judged, under
// the connect limit (the silent listener never answers). "localhost" allowed by name may
// resolve to ::1 before 127.0.0.1; where nothing listens on ::1, the next address is tried
// within the same limit. A name the system resolver does not know, which the guard's resolver
// resolves to the listener, shows that the client library connects to the judged address and
// looks nothing up again; one whose first address refuses shows the next one tried.
TEST(GuardedEndpointsTest, AllowedHostsAreContactedAtTheJudgedAddress) {
  LogCapture log;
  SilentListener silent;
  db::ConnectLimits limits;
  // Kept short because the listener never answers, so every case runs for the full limit.
  limits.connect_timeout = 1s;
  const std::string port = std::to_string(silent.port());
  // Nothing listens on 127.0.0.2: the first address of "two.invalid" refuses at once.
  auto pinned = std::make_shared<FakeResolver>(std::map<std::string, std::vector<std::string>>{
      {"pinned.invalid", {"127.0.0.1"}}, {"two.invalid", {"127.0.0.2", "127.0.0.1"}}});
  struct Case {
    std::string kind, entry, host;
    // Null selects the system resolver, by leaving the argument out in the call below.
    std::shared_ptr<const HostResolver> resolver;
  } cases[] = {
      {"postgres", "127.0.0.1:" + port, "127.0.0.1", nullptr},
      {"postgres", "localhost", "localhost", nullptr},
      {"postgres", "pinned.invalid", "pinned.invalid", pinned},
      {"mysql", "127.0.0.0/8", "pinned.invalid", pinned},
      {"postgres", "127.0.0.0/8", "two.invalid", pinned},
  };
  int contacted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.host + " allowed by " + c.entry);
    RunningServer srv(c.resolver ? GuardedEngine({.database_hosts = {c.entry}}, limits, c.resolver)
                                 : GuardedEngine({.database_hosts = {c.entry}}, limits));
    auto res = HttpSend(srv.port(), "GET", ColumnsTarget(c.host, silent.port(), c.kind));
    // 400 and not 403: the guard let the host through and it was the connection that failed.
    EXPECT_EQ(res.status, 400);
    // Only the beginning of the message is compared, which leaves the time given after it open.
    EXPECT_TRUE(json::Value::parse(res.body)["message"].get<std::string>().starts_with(
        "ping数据库失败:connect timed out after "))
        << res.body;
    // One listener serves all cases, so its total must grow by exactly one each time. For
    // "two.invalid" the refused first address does not count, and the second brings the one
    // connection.
    EXPECT_EQ(silent.accepted(), ++contacted);
  }
}

TEST(GuardedEndpointsTest, SqliteFilesOutsideTheFoldersAnswer403) {
  LogCapture log;
  TempDir dir;
  std::filesystem::create_directories(dir.path() + "/allowed");
  MakeDatabase(dir.path() + "/allowed/a.db");
  MakeDatabase(dir.path() + "/outside.db");
  std::filesystem::create_symlink(dir.path() + "/outside.db", dir.path() + "/allowed/out.db");
  RunningServer srv(GuardedEngine({.sqlite_dirs = {dir.path() + "/allowed"}}));
  // port=0 is needed although a file has no port: the endpoint converts the parameter first and
  // answers 400 when it is empty. The path goes into the query without encoding.
  const auto columns = [&](const std::string& path) {
    return HttpSend(srv.port(), "GET",
                    "/vandrel/columns?driverName=sqlite3&port=0&tableName=orders&filepath=" + path);
  };
  // An allowed file answers first, which shows that the refusals below come from where the paths
  // lead and not from the setup.
  auto res = columns(dir.path() + "/allowed/a.db");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"(["id","note"])");
  // One path is a link within the folder and the other the file it leads to. Each refusal repeats
  // the path as asked, so the answer for the link does not give away its target.
  for (const std::string& path : {dir.path() + "/allowed/out.db", dir.path() + "/outside.db"}) {
    SCOPED_TRACE(path);
    const std::string refused = R"({"code":403,"message":"SQLite file \")" + path +
                                R"(\" is not an existing file within HTTP.AllowedSqliteDirs"})";
    res = columns(path);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, refused);
    res = HttpSend(srv.port(), "POST", "/vandrel/debug", {{"Content-Type", "application/json"}},
                   json::Value{{"driverName", "sqlite3"}, {"filepath", path}}.dump());
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, refused);
  }
}

}  // namespace
}  // namespace vandrel::http::testing
