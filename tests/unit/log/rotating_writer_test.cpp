/*
 * Drives a rotating log writer in a fresh temporary directory, with its clock replaced by a
 * variable the tests set, so that period changes and ageing need no waiting. A typical test builds
 * options, hands them to Make, which keeps the writer in the fixture, then writes lines and
 * compares file names, contents and the link with what it expects. Clean-up may still be going on
 * after Write returns, so tests that check what it removed call WaitForCleanup first. File names
 * carry local time, so the fixture pins the time zone before it computes any time.
 */
#include "log/rotating_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace vandrel::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Local wall-clock time in the test zone (UTC+8).
system_clock::time_point Local(int year, int month, int day, int hour, int minute, int second = 0) {
  // tm counts years from 1900 and months from 0, so December 2021 is stored as 121 and 11. A
  // tm_isdst of -1 leaves daylight saving to mktime, which reads the zone SetUp has set.
  std::tm tm{};
  tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day;
  tm.tm_hour = hour, tm.tm_min = minute, tm.tm_sec = second, tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// The path stays empty for Make to fill in. A max_age or count of 0 leaves that setting unset, so
// either one can be given alone.
RotationOptions Options(int minutes, int64_t size = 0, int max_age = 0, uint64_t count = 0) {
  RotationOptions o;
  o.rotation_minutes = minutes;
  o.rotation_size = size;
  o.max_age_minutes = max_age;
  o.rotation_count = count;
  return o;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a mismatch
// against the expected text.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX zone strings count hours west of UTC as positive, so -8 means eight hours ahead. This
    // must come before the call to Local below.
    setenv("TZ", "XYZ-8", 1);
    tzset();
    // The modes checked later, 0755 and 0644, depend on the process umask, so it is fixed here and
    // put back in TearDown.
    old_umask_ = umask(022);
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char dir_template[] = "/tmp/vandrel-rotate-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    now_ = Local(2021, 12, 1, 8, 5, 9);
  }
  void TearDown() override {
    // The writer goes before the directory it works in is deleted.
    writer_.reset();
    fs::remove_all(dir_);
    umask(old_umask_);
  }

  // Replaces the writer of an earlier call, so a reference returned before is dead after the next
  // Make. One test can thus run several writers in turn over the same directory.
  RotatingWriter& Make(RotationOptions options) {
    if (options.path.empty()) options.path = (dir_ / "app.log").string();
    // The clock reads now_ on every call, so a test moves the writer's time just by assigning to
    // it.
    options.clock = [this] { return now_.load(); };
    auto writer = RotatingWriter::Create(std::move(options));
    EXPECT_TRUE(writer.ok());
    writer_ = std::move(*writer);
    return *writer_;
  }

  // A failed ASSERT returns from this helper only; the calling test goes on.
  void Write(const std::string& line) { ASSERT_FALSE(writer_->Write(line)) << line; }

  // Names in the directory, symbolic links marked with "@".
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      // is_symlink looks at the entry itself and not its target, so a link whose target is gone is
      // still marked.
      out.insert(e.path().filename().string() + (e.is_symlink() ? "@" : ""));
    }
    return out;
  }

  void Touch(const std::string& name, system_clock::time_point mtime) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so its write cannot overwrite the
    // modification time set below.
    std::ofstream(p) << "old\n";
    const timespec times[2] = {{system_clock::to_time_t(mtime), 0},
                               {system_clock::to_time_t(mtime), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  fs::path dir_;
  std::atomic<system_clock::time_point> now_;
  // Declared after now_ and so destroyed before it, since the writer's clock reads now_.
  std::unique_ptr<RotatingWriter> writer_;
  mode_t old_umask_ = 0;
};

// A name carries the start of the period: 08:59:59 with 15 minutes gives 0845. Lengths of 0 and -5
// both act as one minute. The day case at 07:00 local is still the previous day in UTC, so it
// tells local midnight from UTC midnight. 1 December 2021 is a Wednesday, so its week starts on 29
// November.
TEST_F(RotatingWriterTest, PeriodNamesFollowTheLocalClock) {
  struct Case {
    int minutes;
    system_clock::time_point at;
    const char* want;
  } cases[] = {
      {60, Local(2021, 12, 1, 8, 5, 9), "app.log.202112010800"},
      {0, Local(2021, 12, 1, 8, 5, 9), "app.log.202112010805"},
      {-5, Local(2021, 12, 1, 8, 5, 9), "app.log.202112010805"},
      {15, Local(2021, 12, 1, 8, 59, 59), "app.log.202112010845"},
      {1440, Local(2021, 12, 1, 7, 0), "app.log.202112010000"},  // local midnight
      {360, Local(2021, 12, 1, 5, 59), "app.log.202112010000"},
      {10080, Local(2021, 12, 1, 8, 5), "app.log.202111290000"},  // weeks start on Monday
  };
  for (const Case& c : cases) {
    now_ = c.at;
    Make(Options(c.minutes));
    Write("x\n");
    EXPECT_EQ(fs::path(writer_->CurrentFile()).filename(), c.want) << c.minutes;
  }
}

TEST_F(RotatingWriterTest, PeriodChangeOpensNewFileAndMovesTheLink) {
  Make(Options(60));
  Write("one\n");
  now_ = Local(2021, 12, 1, 8, 59, 59);
  Write("two\n");
  // The period ends exactly on the hour: 08:59:59 still went to the old file, 09:00:00 opens the
  // next.
  now_ = Local(2021, 12, 1, 9, 0, 0);
  Write("three\n");
  writer_->WaitForCleanup();

  EXPECT_EQ(Names(),
            (std::set<std::string>{"app.log@", "app.log.202112010800", "app.log.202112010900"}));
  EXPECT_EQ(ReadAll(dir_ / "app.log.202112010800"), "one\ntwo\n");
  EXPECT_EQ(ReadAll(dir_ / "app.log.202112010900"), "three\n");
  // The link holds a bare file name, so it resolves within its own directory.
  EXPECT_EQ(fs::read_symlink(dir_ / "app.log"), "app.log.202112010900");
  EXPECT_EQ(ReadAll(dir_ / "app.log"), "three\n");
}

TEST_F(RotatingWriterTest, SizeGenerationsAndResetPerPeriod) {
  // A line is 7 bytes: one leaves the file below 10, the second takes it to 14, and the third goes
  // to a new file. Six lines therefore fill the plain name, .1 and .2, and the new period starts
  // again without a suffix.
  Make(Options(60, 10));
  const std::string line = "123456\n";  // two lines reach the limit
  for (int i = 0; i < 6; ++i) Write(line);
  now_ = Local(2021, 12, 1, 9, 0, 0);
  Write(line);
  writer_->WaitForCleanup();

  EXPECT_EQ(Names(),
            (std::set<std::string>{"app.log@", "app.log.202112010800", "app.log.202112010800.1",
                                   "app.log.202112010800.2", "app.log.202112010900"}));
  for (const char* name :
       {"app.log.202112010800", "app.log.202112010800.1", "app.log.202112010800.2"}) {
    EXPECT_EQ(ReadAll(dir_ / name), line + line) << name;
  }
  EXPECT_EQ(fs::read_symlink(dir_ / "app.log"), "app.log.202112010900");
}

TEST_F(RotatingWriterTest, GenerationsSkipExistingFiles) {
  // An earlier run left a full period file and its first generation.
  std::ofstream(dir_ / "app.log.202112010800") << "earlier run\n";
  std::ofstream(dir_ / "app.log.202112010800.1") << "x\n";
  // The period file already holds 12 bytes against a limit of 5. Generation .1 has only 2 bytes,
  // yet it is passed over because it exists.
  Make(Options(60, 5));
  Write("new\n");
  EXPECT_EQ(fs::path(writer_->CurrentFile()).filename(), "app.log.202112010800.2");
  Write("more\n");  // still below the limit: same file
  // The first line left 4 bytes in .2 and the second made 9, so this one opens .3.
  Write("full\n");
  EXPECT_EQ(fs::path(writer_->CurrentFile()).filename(), "app.log.202112010800.3");
  EXPECT_EQ(ReadAll(dir_ / "app.log.202112010800.1"), "x\n");
}

TEST_F(RotatingWriterTest, CreatesDirectoriesAndFilesWithTheirModes) {
  RotationOptions options = Options(60);
  options.path = (dir_ / "a" / "b" / "app.log").string();
  Make(options);
  Write("x\n");
  struct stat st;
  ASSERT_EQ(stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(writer_->CurrentFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadAll(dir_ / "a" / "b" / "app.log"), "x\n");
}

TEST_F(RotatingWriterTest, RetentionByCountKeepsTheLastFilesByName) {
  // All the files get the same modification time, so only their names can order them. It is also
  // 30 days back, which shows that the 7-day default age does not apply when a count is set. The
  // count of 2 includes the file being written, so just one older file stays.
  const auto old = Local(2021, 11, 1, 0, 0);
  for (const char* name : {"app.log.202111300000", "app.log.202111300100", "app.log.202111300200",
                           "app.log.x_lock", "app.log.y_symlink", "other.log.202111300000"}) {
    Touch(name, old);
  }
  // This link sorts after the dated names but takes no place in the count, and it stays although
  // its target is removed.
  fs::create_symlink("app.log.202111300000", dir_ / "app.log.zz-link");
  Make(Options(60, 0, 0, 2));
  Write("x\n");
  writer_->WaitForCleanup();

  EXPECT_EQ(Names(),
            (std::set<std::string>{"app.log@", "app.log.202111300200", "app.log.202112010800",
                                   "app.log.x_lock", "app.log.y_symlink", "app.log.zz-link@",
                                   "other.log.202111300000"}));
}

TEST_F(RotatingWriterTest, RetentionByAge) {
  struct Case {
    const char* name;
    int max_age;
    int age_minutes;
    bool kept;
  } cases[] = {
      {"set max age, older", 60, 61, false},
      {"set max age, younger", 60, 59, true},
      {"default 7 days, older", 0, 8 * 1440, false},
      {"default 7 days, younger", 0, 6 * 1440, true},
      {"negative counts as unset", -5, 8 * 1440, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = Local(2021, 12, 1, 8, 5, 9);
    // The name says January while the modification time is recent, so the cases that keep the file
    // show that the time decides and not the name.
    Touch("app.log.202101010000", now_.load() - std::chrono::minutes(c.age_minutes));
    Make(Options(60, 0, c.max_age));
    Write("x\n");
    writer_->WaitForCleanup();
    EXPECT_EQ(fs::exists(dir_ / "app.log.202101010000"), c.kept);
    // Clears a file that was kept; removing one already gone is not an error.
    fs::remove(dir_ / "app.log.202101010000");
  }
  // The file being written is never removed, even when the clock runs far ahead of its
  // modification time.
  now_ = system_clock::now() + std::chrono::hours(24 * 30);
  // The new file is stamped by the system's own clock, so to the writer it looks 30 days old
  // against a limit of 60 minutes.
  Make(Options(60, 0, 60));
  Write("x\n");
  writer_->WaitForCleanup();
  EXPECT_TRUE(fs::exists(writer_->CurrentFile()));
}

TEST_F(RotatingWriterTest, BothRetentionSettingsAreRejected) {
  RotationOptions both = Options(60, 0, 10080, 5);
  both.path = (dir_ / "app.log").string();
  auto writer = RotatingWriter::Create(both);
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error().message(), "options MaxAge and RotationCount cannot be both set");
  // A negative age counts as unset, so a count alone is accepted.
  RotationOptions count_only = Options(60, 0, -1, 5);
  count_only.path = both.path;
  EXPECT_TRUE(RotatingWriter::Create(count_only).ok());
}

TEST_F(RotatingWriterTest, LockOrLinkFailuresAreReportedAndWritingGoesOn) {
  // A marker left over for the first file: no link, no clean-up for it, but the line is kept.
  std::ofstream(dir_ / "app.log.202112010800_lock");
  Make(Options(60));
  // The helper still expects Write to succeed, so the failure shows only on standard error.
  testing::internal::CaptureStderr();
  Write("first\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("app.log.202112010800_lock"), std::string::npos) << err;
  EXPECT_EQ(ReadAll(dir_ / "app.log.202112010800"), "first\n");
  EXPECT_FALSE(fs::exists(dir_ / "app.log"));

  // A regular file at the link's path is left alone.
  std::ofstream(dir_ / "app.log") << "operator's file\n";
  // The 09:00 file has no leftover marker, so the writer gets as far as the link and meets the
  // regular file there.
  now_ = Local(2021, 12, 1, 9, 0);
  testing::internal::CaptureStderr();
  Write("second\n");
  // Waiting before the capture ends keeps messages from the clean-up in the captured text.
  writer_->WaitForCleanup();
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not a symbolic link"), std::string::npos) << err;
  EXPECT_EQ(ReadAll(dir_ / "app.log"), "operator's file\n");
  EXPECT_EQ(ReadAll(dir_ / "app.log.202112010900"), "second\n");
  // The marker is removed even though the link could not be made.
  EXPECT_FALSE(fs::exists(dir_ / "app.log.202112010900_lock"));
}

TEST_F(RotatingWriterTest, OpenFailureIsReturned) {
  std::ofstream(dir_ / "blocker") << "x";
  RotationOptions options = Options(60);
  options.path = (dir_ / "blocker" / "app.log").string();
  // Create succeeds even though a regular file stands where a directory is needed; the failure
  // comes from the first Write, called directly because the helper would reject the error.
  Make(options);
  const vandrel::Error err = writer_->Write("x\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace vandrel::log
