/*
 * Checks the process-wide logger, from its settings to the lines that reach the destination.
 * Level, format, version and destination are global, so the fixture resets them before each test
 * and puts a capture in place of the real output. Lines come from plain functions such as Infof,
 * which add no fields, or from an Entry made by WithContext, which carries the context's values
 * and the version. NewLogger applies a whole Settings at once, and the last test uses it to write
 * real files from several threads.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/rotating_writer.h"
#include "support/log_capture.h"

namespace vandrel::log {
namespace {

// Keeps every line the logger writes.
// The part of a text line after its time: "level=... msg=... fields".
std::string AfterTime(const std::string& line) {
  // The time differs on each run, so it is cut off before comparing; the + 1 skips the space
  // before "level=". A line without that text, such as a JSON one, is returned whole.
  const size_t level = line.find(" level=");
  return level == std::string::npos ? line : line.substr(level + 1);
}

class LoggerTest : public ::testing::Test {
 protected:
  // Some tests also call this inside a loop to get an empty capture and default settings for the
  // next case.
  void SetUp() override {
    capture_ = std::make_shared<vandrel::testing::CapturedLog>();
    SetOutput(capture_);
    SetLevel(kInfo);
    SetFormatter("text");
    SetVersion("v3.0.11");
  }
  // Takes the capture out of the global logger, which outlives the fixture.
  void TearDown() override { SetOutput(nullptr); }

  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const std::string& line : capture_->Lines()) out.push_back(AfterTime(line));
    return out;
  }

  std::shared_ptr<vandrel::testing::CapturedLog> capture_;
};

TEST_F(LoggerTest, LevelFiltering) {
  struct Case {
    int configured;
    std::vector<std::string> want;
  } cases[] = {
      {kWarning, {"level=error msg=e\n", "level=warning msg=w\n"}},
      {kInfo, {"level=error msg=e\n", "level=warning msg=w\n", "level=info msg=i\n"}},
      {kPanic, {}},
      {kTrace,
       {"level=error msg=e\n", "level=warning msg=w\n", "level=info msg=i\n", "level=debug msg=d\n",
        "level=trace msg=t\n"}},
  };
  for (const Case& c : cases) {
    // This must come before SetLevel, since it sets the level back to kInfo. Without the new
    // capture, lines from earlier cases would add up.
    SetUp();
    SetLevel(c.configured);
    // An Entry made without WithContext has no version field.
    const Entry entry;
    entry.Log(kError, "e");
    entry.Log(kWarning, "w");
    entry.Log(kInfo, "i");
    entry.Log(kDebug, "d");
    entry.Log(kTrace, "t");
    EXPECT_EQ(Lines(), c.want) << "level " << c.configured;
  }
}

TEST_F(LoggerTest, OnlyLowerCaseJsonSelectsJson) {
  struct Case {
    const char* format;
    bool json;
  } cases[] = {{"json", true}, {"JSON", false}, {"Json", false}, {"text", false}, {"", false}};
  for (const Case& c : cases) {
    SetUp();
    SetFormatter(c.format);
    Infof("x");
    ASSERT_EQ(capture_->Lines().size(), 1u);
    // A text line starts with "time=", so the first character is enough to tell the formats apart.
    // Other spellings of "json" silently give text.
    EXPECT_EQ(capture_->Lines()[0].front() == '{', c.json) << c.format;
  }
}

// Each New...Context call wraps the context it is given, so the nested calls build one context
// holding all four values. Values never set are left out, while an empty stack that was set, or an
// empty version, still appears as a name with nothing after the equals sign.
TEST_F(LoggerTest, ContextFields) {
  WithContext(Context()).Log(kInfo, "bare");
  const Context full = NewStackContext(
      NewTagContext(NewUserIDContext(NewTraceIDContext(Context(), "t-1"), "u 2"), "__request__"),
      "boom\nat f()");
  WithContext(full).WithField("status", int64_t{500}).Logf(kError, "GET {}", "/x");
  SetVersion("");
  WithContext(NewTagContext(Context(), "__main__")).Log(kInfo, "no version text");
  WithContext(NewStackContext(Context(), "")).Log(kInfo, "empty stack");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "level=info msg=bare version=v3.0.11\n",
                         "level=error msg=\"GET /x\" stack=\"boom\\nat f()\" status=500 "
                         "tag=__request__ trace_id=t-1 user_id=\"u 2\" version=v3.0.11\n",
                         "level=info msg=\"no version text\" tag=__main__ version=\n",
                         "level=info msg=\"empty stack\" stack= version=\n",
                     }));
}

TEST_F(LoggerTest, PlainFunctionsAddNoFields) {
  SetLevel(kDebug);
  Errorf("failed: {}", "x y");
  Errorln({"a", "b c", "d"});
  // Only braces are filled in; "%s" passes through as ordinary text.
  Infof("{}%s{}", 1, 2);
  Debugf("d");
  SetLevel(kInfo);
  Debugf("dropped");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "level=error msg=\"failed: x y\"\n",
                         "level=error msg=\"a b c d\"\n",
                         "level=info msg=\"1%s2\"\n",
                         "level=debug msg=d\n",
                     }));
}

// Here "file" comes without a file name, and the other two outputs name no destination either. All
// three succeed and still apply level and format, so the capture receives three errors as JSON and
// none of the info lines.
TEST_F(LoggerTest, NewLoggerKeepsDestinationForUnknownOrIncompleteOutput) {
  for (const char* output : {"file", "console", ""}) {
    Settings settings;
    settings.level = kWarning;
    settings.format = "json";
    settings.output = output;
    const vandrel::Error err = NewLogger(settings);
    ASSERT_FALSE(err) << output << ": " << err.message();
    Errorf("kept {}", output);
    Infof("dropped");
  }
  const std::vector<std::string> lines = capture_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"msg\":\"kept file\""), std::string::npos) << lines[0];
}

TEST_F(LoggerTest, NewLoggerRejectsBothRetentionSettings) {
  Settings settings;
  settings.level = kDebug;
  settings.output = "file";
  settings.output_file = "/nonexistent-dir/app.log";
  settings.max_age_minutes = 10080;
  settings.rotation_count = 5;
  const vandrel::Error err = NewLogger(settings);
  EXPECT_EQ(err.message(), "options MaxAge and RotationCount cannot be both set");
  // Nothing was applied.
  Debugf("dropped");
  EXPECT_TRUE(capture_->Lines().empty());
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lines from several threads go whole into rotating files while files switch by size.
TEST_F(LoggerTest, FileOutputKeepsLinesWholeAcrossThreads) {
  // mkdtemp replaces the X characters in place, so it needs a writable array.
  char dir_template[] = "/tmp/vandrel-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  Settings settings;
  settings.level = kInfo;
  settings.output = "file";
  settings.output_file = (dir / "sub" / "app.log").string();
  settings.rotation_minutes = 60;
  // A line is about 80 bytes, so the 2000 lines fill roughly 40 files of this size. That stays far
  // below the rotation count of 1000, so no file is removed before its lines are counted.
  settings.rotation_size = 4096;
  settings.rotation_count = 1000;
  ASSERT_FALSE(NewLogger(settings));

  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        WithContext(NewTagContext(Context(), fmt::format("w{}", t))).Logf(kInfo, "line {}", i);
      }
    });
  }
  // All threads must finish before the destination is taken away, or their last lines would be
  // missing from the count.
  for (std::thread& t : threads) t.join();
  SetOutput(nullptr);

  // The writer's background clean-up may still be removing its marker files ("_lock"): they
  // are no log files, and the directory is removed once they are gone.
  int lines = 0, files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "sub")) {
    const std::string name = entry.path().filename().string();
    // The length check comes first because size() - 5 would wrap around for a shorter name.
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, "_lock") == 0) continue;
    // Following a link to a log file would count that file's lines twice.
    if (entry.is_symlink()) continue;
    ++files;
    std::istringstream in(ReadAll(entry.path()));
    // Each line must start with the time and contain the version, which is its last field, so a
    // line torn or split between files fails. Together with the total of 4 * 500 below, this also
    // catches lost lines.
    for (std::string line; std::getline(in, line); ++lines) {
      ASSERT_EQ(line.rfind("time=", 0), 0u) << line;
      ASSERT_NE(line.find(" version=v3.0.11"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_GT(files, 2);
  std::error_code ec;
  // With an error code argument remove_all reports failure as uintmax_t(-1). Up to 100 tries, 10
  // ms apart, give the background clean-up about a second.
  for (int attempt = 0; attempt < 100 && std::filesystem::remove_all(dir, ec) == uintmax_t(-1);
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
}  // namespace vandrel::log
