// The configuration sections as the clients receive them.
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/fake_env.h"
#include "support/process.h"

namespace vandrel::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Zero or a negative number counts as not given, and a value above 86400 seconds (one day) is cut
// to it: 1 << 30 seconds, about 34 years, comes out as 86400, and so does 86401, the first value
// past the cap.
TEST(ConnectLimitsFromTest, SecondsWithDefaultsAndCap) {
  struct Case {
    int connect, statement;
    // The expectations are in milliseconds while the section counts in seconds. Writing them with
    // seconds() lets chrono convert without loss, so the cap is 86,400,000 ms, which still fits a
    // 32-bit count.
    milliseconds want_connect, want_statement;
  } cases[] = {
      {0, 0, seconds(10), seconds(30)},  // unset: the defaults
      {-5, -1, seconds(10), seconds(30)},
      {2, 1, seconds(2), seconds(1)},
      {3, 0, seconds(3), seconds(30)},  // each falls back on its own
      {1 << 30, 86401, seconds(86400), seconds(86400)},
  };
  for (const auto& c : cases) {
    // The checks below do not stop the loop, so each failure needs the pair that produced it;
    // "3/0" points at the row with a given connect time and a default statement time.
    SCOPED_TRACE(std::to_string(c.connect) + "/" + std::to_string(c.statement));
    config::Database database;
    database.ConnectTimeout = c.connect;
    database.StatementTimeout = c.statement;
    const db::ConnectLimits limits = ConnectLimitsFrom(database);
    EXPECT_EQ(limits.connect_timeout, c.want_connect);
    EXPECT_EQ(limits.statement_timeout, c.want_statement);
  }
}

// Database.TLS reaches every connection's limits (the pools' too); without the section nothing
// changes, and a Mode that is not one of the five never means less TLS than asked.
TEST(ConnectLimitsFromTest, TlsSection) {
  // Two outcomes stand side by side because the two translations treat a bad Mode differently. For
  // "ssl", TlsSettingsFrom returns an error, while ConnectLimitsFrom returns plain limits and
  // falls back to the strictest mode, kVerifyFull.
  struct Case {
    std::string mode;
    std::optional<db::TlsMode> parsed;  // none: TlsSettingsFrom refuses it
    db::TlsMode in_limits;
  } cases[] = {
      {"", db::TlsMode::kDisable, db::TlsMode::kDisable},
      {"Verify-Full", db::TlsMode::kVerifyFull, db::TlsMode::kVerifyFull},
      {"require", db::TlsMode::kRequire, db::TlsMode::kRequire},
      {"ssl", std::nullopt, db::TlsMode::kVerifyFull},
      {"off", std::nullopt, db::TlsMode::kVerifyFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    config::Database database;
    // Three different paths, so that two files swapped on the way to the limits would fail the
    // comparison below. The test creates none of them: the translation passes names on.
    database.TLS = {c.mode, "/etc/vandrel/ca.pem", "/etc/vandrel/c.pem", "/etc/vandrel/k.pem"};
    auto tls = TlsSettingsFrom(database.TLS);
    // This has to end the test on a mismatch: the branch below reads *c.parsed when the result is
    // ok, and with an unexpected success that optional would be empty.
    ASSERT_EQ(tls.ok(), c.parsed.has_value());
    if (tls.ok()) {
      EXPECT_EQ(tls->mode, *c.parsed);
    } else {
      // The message quotes the mode as it was written and lists the accepted spellings. Matching
      // ignores letter case, as "Verify-Full" in the cases shows.
      EXPECT_EQ(tls.error().message(),
                "Database.TLS.Mode \"" + c.mode +
                    "\" is not one of disable, prefer, require, verify-ca, verify-full");
    }
    // The same checks run on limits for a single connection and on those inside a pool's limits,
    // so the two paths cannot drift apart. The 4 is the pool's per-source number and has no
    // bearing on TLS.
    for (const db::ConnectLimits& limits :
         {ConnectLimitsFrom(database), PoolLimitsFrom(database, 4).connect}) {
      EXPECT_EQ(limits.tls.mode, c.in_limits);
      // The file names must arrive unchanged in every case, also when the mode is disable or was
      // refused. std::tie compares the three as one tuple of references.
      EXPECT_EQ(std::tie(limits.tls.ca_file, limits.tls.cert_file, limits.tls.key_file),
                std::tie(database.TLS.CAFile, database.TLS.CertFile, database.TLS.KeyFile));
    }
  }
  // No section: no TLS, no files, as before the setting existed.
  const db::ConnectLimits none = ConnectLimitsFrom(config::Database{});
  EXPECT_EQ(none.tls.mode, db::TlsMode::kDisable);
  EXPECT_TRUE(none.tls.ca_file.empty() && none.tls.cert_file.empty() && none.tls.key_file.empty());
}

// Two sections are translated: one that gives just a statement timeout, so the pool values fall
// back, and one that gives everything, with a batch size above its cap.
TEST(PoolLimitsFromTest, CapsAndTimesWithDefaults) {
  config::Database database;
  database.StatementTimeout = 2;
  // The second argument is passed beside the section and sets max_per_source. Zero means not given
  // and yields 4; the 6 passed further down arrives as it is.
  db::PoolLimits unset = PoolLimitsFrom(database, 0);
  EXPECT_EQ(unset.max_open, 64);
  EXPECT_EQ(unset.max_per_source, 4);
  EXPECT_EQ(unset.idle_timeout, seconds(300));
  EXPECT_EQ(unset.max_lifetime, seconds(3600));
  EXPECT_EQ(unset.wait_timeout, seconds(10));
  EXPECT_EQ(unset.batch_rows, 32);
  EXPECT_EQ(unset.connect.statement_timeout, seconds(2));  // the connections' own limits too

  // The list replaces the whole section, so the statement timeout of 2 set above is gone and
  // members past the seventh, TLS among them, return to their initial values. The values go in by
  // position: 8 open, 60 s idle, 120 s lifetime, 3 s wait, 5000 rows. A field added among these in
  // config::Database would shift them.
  database = {1, 1, 8, 60, 120, 3, 5000};
  db::PoolLimits set = PoolLimitsFrom(database, 6);
  EXPECT_EQ(set.max_open, 8);
  EXPECT_EQ(set.max_per_source, 6);
  EXPECT_EQ(set.idle_timeout, seconds(60));
  EXPECT_EQ(set.max_lifetime, seconds(120));
  EXPECT_EQ(set.wait_timeout, seconds(3));
  EXPECT_EQ(set.batch_rows, 1000);  // capped
  // The connection limits inside the pool limits come from the same section: its first value, 1,
  // arrives here as one second.
  EXPECT_EQ(set.connect.connect_timeout, seconds(1));
}

// Zero means different things in one section: for the two back-off times it selects the default,
// for the budget it switches retrying on a budget off. Negative values follow the same split, so
// -1 gives 1000 ms as a back-off and -7 gives 0 as a budget.
TEST(RetrySettingsFromTest, DefaultsFloorAndOff) {
  struct Case {
    // An empty list and an explicit zero budget must differ: {} ends at 900000 ms and a written 0
    // at 0. The default budget therefore has to be in the section before translation; a zero
    // arriving there is taken as meant.
    config::Retry section;
    milliseconds back_off, back_off_max, budget;
  } cases[] = {
      {{}, milliseconds(1000), milliseconds(60000), milliseconds(900000)},  // the defaults
      {{250, 4000, 30000}, milliseconds(250), milliseconds(4000), milliseconds(30000)},
      {{5000, 2000, 1}, milliseconds(5000), milliseconds(5000), milliseconds(1)},  // max >= first
      {{-1, -1, 0}, milliseconds(1000), milliseconds(60000), milliseconds(0)},     // 0: off
      {{0, 0, -7}, milliseconds(1000), milliseconds(60000), milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.section.BackoffMs) + "/" +
                 std::to_string(c.section.BackoffMaxMs) + "/" +
                 std::to_string(c.section.TransientBudgetMs));
    const RetrySettings s = RetrySettingsFrom(c.section);
    EXPECT_EQ(s.back_off, c.back_off);
    // The upper bound is raised to the first wait when it is smaller: 5000 with a maximum of 2000
    // gives 5000 for both. The raise works on the maximum, so the first wait stays as configured.
    EXPECT_EQ(s.back_off_max, c.back_off_max);
    EXPECT_EQ(s.transient_budget, c.budget);
  }
}

// Both numbers must be whole and within inclusive bounds: 86400000 is taken and 86400001 refused.
// A unit as in "10s", a sign as in "-1" and a number too long for any integer type get the same
// message. A timeout of 0 is a value of its own here and does not fall back to 10000.
TEST(ScriptSettingsFromTest, EnvironmentWithDefaultsAndBounds) {
  struct Case {
    std::map<std::string, std::string> env;
    milliseconds timeout;
    // Kept as size_t because it is shifted to bytes below: 4095 << 20 is 4,293,918,720, too large
    // for a 32-bit signed int and just under 4 GiB. One more megabyte would reach 2^32 exactly.
    size_t memory_mb;
    std::string module_root;
    // Compared as a whole, so the variable's name, the range and the quoted input are all part of
    // what must stay stable.
    std::string error;  // "" when accepted
  } cases[] = {
      {{}, milliseconds(10000), 128, "", ""},  // the defaults
      {{{"VANDREL_SCRIPT_TIMEOUT_MS", ""}, {"VANDREL_SCRIPT_MEMORY_MB", ""}},
       milliseconds(10000),
       128,
       "",
       ""},  // empty counts as unset
      {{{"VANDREL_SCRIPT_TIMEOUT_MS", "0"},
        {"VANDREL_SCRIPT_MEMORY_MB", "4095"},
        {"VANDREL_SCRIPT_MODULE_ROOT", "/srv/modules"}},
       milliseconds(0),
       4095,
       "/srv/modules",
       ""},
      {{{"VANDREL_SCRIPT_TIMEOUT_MS", "86400000"}}, milliseconds(86400000), 128, "", ""},
      {{{"VANDREL_SCRIPT_TIMEOUT_MS", "86400001"}},
       {},
       0,
       "",
       "VANDREL_SCRIPT_TIMEOUT_MS: not a whole number from 0 to 86400000: \"86400001\""},
      {{{"VANDREL_SCRIPT_TIMEOUT_MS", "10s"}},
       {},
       0,
       "",
       "VANDREL_SCRIPT_TIMEOUT_MS: not a whole number from 0 to 86400000: \"10s\""},
      {{{"VANDREL_SCRIPT_MEMORY_MB", "-1"}},
       {},
       0,
       "",
       "VANDREL_SCRIPT_MEMORY_MB: not a whole number from 0 to 4095: \"-1\""},
      {{{"VANDREL_SCRIPT_MEMORY_MB", "99999999999999999999"}},
       {},
       0,
       "",
       "VANDREL_SCRIPT_MEMORY_MB: not a whole number from 0 to 4095: \"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    // The environment is passed in as an argument, so the cases do not have to change the
    // variables of the test process.
    const auto s = ScriptSettingsFrom(testing::FakeEnv(c.env));
    // A refused case has no settings to look at. The {} and 0 in its other columns are fillers,
    // and the continue keeps them from being compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(s.ok()) << c.error;
      EXPECT_EQ(s.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->timeout, c.timeout);
    EXPECT_EQ(s->memory_limit_bytes, c.memory_mb << 20);
    EXPECT_EQ(s->module_root, c.module_root);
  }
}

// An empty table name and a retention of zero or less select the defaults, 168 hours being seven
// days. Switching the ledger off does not skip the translation: the disabled case still keeps its
// table "l" and turns -5 into 168.
TEST(LedgerSettingsFromTest, FieldsWithDefaults) {
  struct Case {
    bool enable;
    const char* table;
    int retention;
    bool want_enable;
    const char* want_table;
    int want_retention;
  } cases[] = {
      {true, "audit.job_ledger", 24, true, "audit.job_ledger", 24},
      {true, "", 0, true, "vandrel_job_ledger", 168},  // empty and zero: the defaults
      {false, "l", -5, false, "l", 168},
  };
  const db::LedgerSettings unset = LedgerSettingsFrom(config::Ledger{});  // as a file leaves it
  EXPECT_FALSE(unset.enable);
  EXPECT_EQ(unset.table, "vandrel_job_ledger");
  EXPECT_EQ(unset.retention_hours, 168);
  for (const auto& c : cases) {
    // The table is a const char*, so it is made a std::string first; adding "/" to the bare
    // pointer would not compile.
    SCOPED_TRACE(std::string(c.table) + "/" + std::to_string(c.retention));
    config::Ledger section;
    section.Enable = c.enable;
    section.Table = c.table;
    section.RetentionHours = c.retention;
    const db::LedgerSettings s = LedgerSettingsFrom(section);
    EXPECT_EQ(s.enable, c.want_enable);
    EXPECT_EQ(s.table, c.want_table);
    EXPECT_EQ(s.retention_hours, c.want_retention);
  }
}

// The threshold is held to at most the capacity less one. With a capacity of 5 the default of 10
// becomes 4, and a written 8 with a capacity of 8 becomes 7. Handlers are capped at 64 and
// capacity at 1000, and the threshold is fitted to the resulting capacity.
TEST(ConcurrencyFromTest, DefaultsCapsAndAThresholdBelowTheCapacity) {
  struct Case {
    // The three numbers fill Concurrency, MaxJobsActive and PollThreshold by position, the order
    // in which the trace below prints them.
    config::Worker section;
    int handlers, capacity, threshold;
  } cases[] = {
      {{0, 0, 0}, 4, 32, 10},          // as a file leaves it
      {{8, 100, 30}, 8, 100, 30},      // as written
      {{-1, -1, -1}, 4, 32, 10},       // zero or less: the defaults
      {{500, 5000, 0}, 64, 1000, 10},  // capped
      {{1, 5, 0}, 1, 5, 4},            // the default threshold would ask for nothing
      {{2, 8, 8}, 2, 8, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.section.Concurrency) + "/" +
                 std::to_string(c.section.MaxJobsActive) + "/" +
                 std::to_string(c.section.PollThreshold));
    const worker::JobWorkerOptions o = ConcurrencyFrom(c.section);
    EXPECT_EQ(o.handlers, c.handlers);
    EXPECT_EQ(o.capacity, c.capacity);
    EXPECT_EQ(o.poll_threshold, c.threshold);
    // The rows give no StreamEnabled, so this also holds the default: streaming has to be asked
    // for.
    EXPECT_FALSE(o.stream);
  }
  config::Worker push;
  push.StreamEnabled = true;
  EXPECT_TRUE(ConcurrencyFrom(push).stream);
}

// The Redis password as a value or as a mounted secret's file, through the translation the
// start and the check use. Errors name the file, never what it holds.
TEST(RedisSettingsFromTest, PasswordFromValueOrFile) {
  testing::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  // The FIFO has to exist before the cases run. Without it that case would report a missing file
  // and not one that is no regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The tab near the end also serves the leak check below, which looks for this tail in the error
  // texts.
  const std::string secret = "pa ss\tword";  // inner blanks belong to the password
  // The files are written while the array is being built, before the first case runs. Each needs a
  // name of its own, since a second write to the same name would change what an earlier case
  // reads.
  struct Case {
    const char* name;
    std::string value;
    std::string file;  // the PasswordFile setting
    std::string want;  // the password
    std::string error;
  } cases[] = {
      {"neither", "", "", "", ""},
      {"value", secret, "", secret, ""},
      {"file", "", dir.Write("plain", secret), secret, ""},
      {"one line end dropped", "", dir.Write("nl", secret + "\n"), secret, ""},
      {"a CR LF line end dropped", "", dir.Write("crlf", secret + "\r\n"), secret, ""},
      {"only the last line end dropped", "", dir.Write("two", secret + "\n\n"), secret + "\n", ""},
      {"a lone CR kept", "", dir.Write("cr", secret + "\r"), secret + "\r", ""},
      {"both", "other", dir.Write("both", secret), "",
       "Redis.Password and Redis.PasswordFile are both set: give the secret one way"},
      {"missing file", "", dir.path() + "/none", "",
       "Redis.PasswordFile: cannot read " + dir.path() + "/none: no such file or directory"},
      {"empty file", "", dir.Write("empty", ""), "",
       "Redis.PasswordFile: " + dir.path() + "/empty is empty"},
      {"a line end only", "", dir.Write("blank", "\n"), "",
       "Redis.PasswordFile: " + dir.path() + "/blank is empty"},
      {"a folder", "", dir.path(), "",
       "Redis.PasswordFile: " + dir.path() + " is not a regular file"},
      // A FIFO would block the start for ever if it were read.
      {"a FIFO", "", fifo, "", "Redis.PasswordFile: " + fifo + " is not a regular file"},
      {"larger than 64 KiB", "", dir.Write("large", std::string(65537, 'x')), "",
       "Redis.PasswordFile: " + dir.path() + "/large is larger than 65536 bytes"},
      {"64 KiB", "", dir.Write("limit", std::string(65536, 'x')), std::string(65536, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Redis section;
    section.Addrs = {"127.0.0.1:6379"};
    section.Password = c.value;
    section.PasswordFile = c.file;
    const auto r = RedisSettingsFrom(section);
    // The refused cases cover both reasons to stop: settings that contradict each other and a file
    // that gives no usable password. Size is one of them, with 65536 bytes accepted and 65537
    // refused.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // Several failing files do hold the secret, as in the case with both settings given, so a
      // message that quoted the content would be caught here.
      EXPECT_EQ(r.error().message().find("ss\tword"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // At most one line end is taken off, LF or CR LF. From "\n\n" one "\n" stays, and a CR with no
    // LF after it is part of the password.
    EXPECT_EQ(r->password, c.want);
    // The addresses must pass through unchanged, whichever way the password was given.
    EXPECT_EQ(r->addrs, section.Addrs);
  }
  // A file the service's user may not read (root reads every file).
  if (::geteuid() != 0) {
    const std::string locked = dir.Write("locked", secret);
    // Mode 0 takes the read right from the owner too, so opening fails although this process has
    // just written the file.
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    config::Redis section;
    section.PasswordFile = locked;
    const auto r = RedisSettingsFrom(section);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "Redis.PasswordFile: cannot read " + locked + ": permission denied");
  }
}

// The token file is read at the start: a file that cannot be read, or holds no token, stops it
// with the setting and the file named and no line of the file quoted.
TEST(BearerTokensFromTest, FileOrStartError) {
  testing::TempDir dir;
  // Every error begins with the setting's name, so whoever starts the service knows which entry to
  // correct.
  const std::string setting = "HTTP.AuthTokenFile: ";
  struct Case {
    const char* name;
    std::string file;
    // Counts tokens, not lines: the first file has four lines, of which the comment and the blank
    // one do not count, leaving 2.
    size_t tokens;      // accepted, when it reads
    std::string error;  // else
  } cases[] = {
      {"tokens with comments", dir.Write("ok", "# designer\nsecret-one\n\n  secret-two  \n"), 2,
       ""},
      {"missing", dir.path() + "/none", 0,
       setting + "cannot read " + dir.path() + "/none: no such file or directory"},
      {"empty", dir.Write("empty", ""), 0, setting + dir.path() + "/empty is empty"},
      {"comments only", dir.Write("comments", "# secret-one\n\n"), 0,
       setting + dir.path() + "/comments holds no token"},
      {"a line that is not a token", dir.Write("bad", "secret-one\nsecret two\n"), 0,
       setting + dir.path() +
           "/bad line 2 is not a bearer token (letters, digits, - . _ ~ + / and then any = "
           "signs; comments take lines of their own)"},
      {"a folder", dir.path(), 0, setting + dir.path() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::HTTP section;
    section.AuthTokenFile = c.file;
    const auto tokens = BearerTokensFrom(section);
    if (!c.error.empty()) {
      ASSERT_FALSE(tokens.ok());
      EXPECT_EQ(tokens.error().message(), c.error);
      // Each token and the comment in these files contain "secret", so one search finds any quoted
      // line. The bad line is reported by its number, 2, instead. Names given to the files here
      // must not contain that word, because messages do show the path.
      EXPECT_EQ(tokens.error().message().find("secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(tokens.ok()) << tokens.error().message();
    // Success and presence are separate: the result may be ok and still hold a null pointer, which
    // stands for no file configured. With a file given it must point to a token set.
    ASSERT_NE(*tokens, nullptr);
    EXPECT_EQ((*tokens)->size(), c.tokens);
    // Judge takes the header value with its scheme. This token is written with blanks around it in
    // the file, so being admitted shows that they were trimmed.
    EXPECT_EQ((*tokens)->Judge("Bearer secret-two"), http::BearerTokens::Verdict::kAdmitted);
  }
  // No file: no token asked for.
  const auto none = BearerTokensFrom(config::HTTP{});
  ASSERT_TRUE(none.ok());
  // Callers have to test ok() first and the pointer second; null here is a valid setting and not
  // an error.
  EXPECT_EQ(*none, nullptr);
}

// The rule applies once a client CA is named: then certificate and key must both be given. Without
// a CA even a certificate with no key passes, since that pair is not what this check judges.
TEST(CheckClientCertificatesTest, NeedBothServerFiles) {
  struct Case {
    std::string ca, cert, key;
    bool ok;
  } cases[] = {
      {"", "", "", true},        {"", "c.pem", "", true},        {"ca.pem", "c.pem", "k.pem", true},
      {"ca.pem", "", "", false}, {"ca.pem", "c.pem", "", false}, {"ca.pem", "", "k.pem", false},
  };
  for (const auto& c : cases) {
    config::HTTP section;
    section.ClientCAFile = c.ca;
    section.CertFile = c.cert;
    section.KeyFile = c.key;
    // Error doubles as the success value, so ok() is true when there is nothing to report. The
    // test creates none of the named files; the check goes by which settings are filled.
    const Error err = CheckClientCertificates(section);
    EXPECT_EQ(err.ok(), c.ok) << c.ca << " " << c.cert << " " << c.key;
    if (!c.ok) {
      EXPECT_EQ(err.message(),
                "HTTP.ClientCAFile is set but HTTP.CertFile and HTTP.KeyFile are not both set: "
                "client certificates need HTTPS");
    }
  }
}

// Tenant ids as the gateway takes them: up to 31 letters, digits, "_", "-", "." each, or the
// default tenant's own name.
TEST(TenantIdsFromTest, WellFormedIdsPassOthersNameTheirPlace) {
  struct Case {
    // A refused id is reported with its index counted from zero: in {"a", ""} the empty one is
    // [1]. Ids are not trimmed, so " ok" fails on its blank, and "letters" means ASCII ones, so
    // "ü" is refused. Angle brackets pass in "<default>" alone; "<other>" fails.
    std::vector<std::string> ids;
    std::string error;  // empty: taken as they are
  } cases[] = {
      {{}, ""},
      {{"a", "B-2", "x_y.z", std::string(31, 't'), "<default>"}, ""},
      {{"a", ""}, "Zeebe.TenantIds[1]: a tenant id is empty"},
      {{std::string(32, 't')},
       "Zeebe.TenantIds[0] \"" + std::string(32, 't') +
           "\": a tenant id has at most 31 characters"},
      {{"a b"}, "Zeebe.TenantIds[0] \"a b\": a tenant id holds only letters, digits, _, - and ."},
      {{"ok", " ok"},
       "Zeebe.TenantIds[1] \" ok\": a tenant id holds only letters, digits, _, - and ."},
      {{"<other>"},
       "Zeebe.TenantIds[0] \"<other>\": a tenant id holds only letters, digits, _, - and ."},
      {{"mandant-ü"},
       "Zeebe.TenantIds[0] \"mandant-ü\": a tenant id holds only letters, digits, _, - and ."},
      {{"a/b"}, "Zeebe.TenantIds[0] \"a/b\": a tenant id holds only letters, digits, _, - and ."},
  };
  for (const auto& c : cases) {
    config::Zeebe section;
    section.TenantIds = c.ids;
    const auto ids = TenantIdsFrom(section);
    if (c.error.empty()) {
      ASSERT_TRUE(ids.ok()) << ids.error().message();
      // The list comes back in the same order with nothing added; an empty list stays empty and no
      // default tenant is put in.
      EXPECT_EQ(*ids, c.ids);
    } else {
      ASSERT_FALSE(ids.ok()) << c.error;
      EXPECT_EQ(ids.error().message(), c.error);
    }
  }
}

// Each section carries many fields of one type side by side; distinct values show that each
// lands in its own setting. A value not given (zero, or negative where only a positive one
// means anything) leaves the settings struct's own default.
TEST(SectionTranslationTest, EveryFieldLandsInItsOwnSetting) {
  config::Config c;
  c.RunMode = "release";
  c.Swagger = true;
  // These sections are filled by position, so a field inserted in the middle of one moves every
  // value after it. The numbers are distinct to make such a shift visible.
  c.Log = {5, "json", "file", "/var/log/v.log", 11, 12, 13, 14, true, {"error"}, "h", 1, 2};
  c.Zeebe = {"zb:26500", true};
  // The pool size of -3 is the value not given here; the check below expects the client's default
  // for it.
  c.Redis = {"Cluster", {"r1:6379", "r2:6379"}, "pw", "", -3};
  // The 0 is the timeout and counts as not given, while 21 is the largest response size and is
  // taken as it is.
  c.API = {"https", "api:9000", 0, 21};
  // The total for bodies, 37, must not be smaller than the limit for one body, 33. A smaller total
  // would be raised to 33 and the comparison below would fail.
  c.HTTP = {"0.0.0.0", 31, "c.pem", "k.pem",  32,       33,          34,
            35,        36, 37,      "tokens", "ca.pem", {"db:5432"}, {"/srv/sqlite"}};
  c.CORS = {true, {"o"}, {"m"}, {"h"}, true, 41};
  c.GZIP = {true, {".e"}, {"/p"}};

  const log::Settings l = LogSettingsFrom(c.Log);
  EXPECT_EQ(
      std::tie(l.level, l.format, l.output, l.output_file),
      std::make_tuple(5, std::string("json"), std::string("file"), std::string("/var/log/v.log")));
  // The last two literals carry explicit types because tuple equality compares member by member,
  // and a plain int against an unsigned 64-bit count would mix signs.
  EXPECT_EQ(
      std::make_tuple(l.max_age_minutes, l.rotation_minutes, l.rotation_size, l.rotation_count),
      std::make_tuple(11, 12, int64_t{13}, uint64_t{14}));

  const worker::ZeebeGateway z = ZeebeGatewayFrom(c.Zeebe);
  EXPECT_EQ(z.address, "zb:26500");
  EXPECT_TRUE(z.plaintext);

  const auto redis = RedisSettingsFrom(c.Redis);
  ASSERT_TRUE(redis.ok()) << redis.error().message();
  // A reference into the result, so redis has to stay alive as long as r is used.
  const kv::RedisSettings& r = *redis;
  EXPECT_EQ(r.type, "Cluster");  // the client matches it in any letter case
  EXPECT_EQ(r.addrs, c.Redis.Addrs);
  EXPECT_EQ(r.password, "pw");
  // Compared with a default-built struct and not with a number, so the test keeps holding if that
  // default changes.
  EXPECT_EQ(r.pool_size, kv::RedisSettings().pool_size);

  const platform::Config a = PlatformConfigFrom(c.API);
  EXPECT_EQ(std::tie(a.schema, a.host),
            std::make_tuple(std::string("https"), std::string("api:9000")));
  EXPECT_EQ(a.timeout, platform::Config().timeout);
  EXPECT_EQ(a.max_response_size, 21);

  // The engine's settings draw on several sections, RunMode, Swagger, HTTP, CORS and GZIP, so this
  // call takes the whole configuration where the others take one section.
  const http::EngineSettings e = EngineSettingsFrom(c, nullptr);
  EXPECT_EQ(e.run_mode, "release");
  EXPECT_TRUE(e.swagger);
  const http::ServerSettings& h = e.server;
  EXPECT_EQ(std::tie(h.host, h.cert_file, h.key_file),
            std::make_tuple(std::string("0.0.0.0"), std::string("c.pem"), std::string("k.pem")));
  EXPECT_EQ(std::make_tuple(h.port, h.shutdown_timeout, h.max_content_length, h.max_logger_length,
                            h.request_timeout, h.max_connections, h.max_total_content_length),
            std::make_tuple(31, 32, int64_t{33}, 34, 35, 36, int64_t{37}));
  EXPECT_EQ(h.client_ca_file, "ca.pem");
  // The last two lists of the HTTP section have their own translation; they are read from the same
  // section as the server settings but not through the engine's.
  const http::TargetRules t = TargetRulesFrom(c.HTTP);
  EXPECT_EQ(t.database_hosts, std::vector<std::string>{"db:5432"});
  EXPECT_EQ(t.sqlite_dirs, std::vector<std::string>{"/srv/sqlite"});
  const http::CorsSettings& o = e.cors;
  EXPECT_TRUE(o.enable);
  EXPECT_EQ(o.allow_origins, std::vector<std::string>{"o"});
  EXPECT_EQ(o.allow_methods, std::vector<std::string>{"m"});
  EXPECT_EQ(o.allow_headers, std::vector<std::string>{"h"});
  EXPECT_TRUE(o.allow_credentials);
  EXPECT_EQ(o.max_age, 41);
  EXPECT_TRUE(e.gzip.enable);
  EXPECT_EQ(e.gzip.excluded_extensions, std::vector<std::string>{".e"});
  EXPECT_EQ(e.gzip.excluded_paths, std::vector<std::string>{"/p"});
}

// The HTTP bounds not given keep the struct's defaults; the body total follows a given body
// limit and is never below it.
TEST(SectionTranslationTest, HttpBoundsNotGivenKeepTheirDefaults) {
  // The expected defaults are read from the struct itself, so changing one there needs no change
  // in these cases.
  const http::ServerSettings defaults;
  struct Case {
    // With a body limit of 1 << 20 and no total, the total becomes 8 << 20, eight bodies of full
    // size. A given total of 1000 would not admit even one such body and is raised to 1 << 20.
    // With neither given, both keep the struct's values.
    int64_t body, total;
    int timeout, connections;
    int64_t want_body, want_total;
    int want_timeout, want_connections;
  } cases[] = {
      {0, 0, 0, 0, defaults.max_content_length, defaults.max_total_content_length,
       defaults.request_timeout, defaults.max_connections},
      {-1, -1, -5, -5, defaults.max_content_length, defaults.max_total_content_length,
       defaults.request_timeout, defaults.max_connections},
      {1 << 20, 0, 7, 9, 1 << 20, 8 << 20, 7, 9},
      {1 << 20, 1000, 7, 9, 1 << 20, 1 << 20, 7, 9},
  };
  for (const Case& c : cases) {
    config::HTTP section;
    section.MaxContentLength = c.body;
    section.MaxTotalContentLength = c.total;
    section.RequestTimeout = c.timeout;
    section.MaxConnections = c.connections;
    const http::ServerSettings s = ServerSettingsFrom(section);
    EXPECT_EQ(std::make_tuple(s.max_content_length, s.max_total_content_length, s.request_timeout,
                              s.max_connections),
              std::make_tuple(c.want_body, c.want_total, c.want_timeout, c.want_connections))
        << c.body << " " << c.total;
  }
}

}  // namespace
}  // namespace vandrel::app
