// The clean-up types the start and stop sequence is built on: every clean-up runs exactly once,
// the last step set up is released first, and a step's clean-up runs before its object goes.
#include "common/cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrel {
namespace {

using Lines = std::vector<std::string>;

ScopedCleanup Note(Lines& lines, std::string what) {
  return ScopedCleanup([&lines, what = std::move(what)] { lines.push_back(what); });
}

TEST(ScopedCleanup, RunsOnceWhetherRunMovedReplacedOrDestroyed) {
  Lines ran;
  {
    ScopedCleanup a = Note(ran, "a");
    ScopedCleanup b = std::move(a);
    a.Run();  // moved from: holds nothing
    EXPECT_EQ(ran, Lines{});
    b.Run();
    b.Run();
    EXPECT_EQ(ran, Lines{"a"});
  }
  EXPECT_EQ(ran, Lines{"a"});  // already run: destruction adds nothing

  {
    ScopedCleanup c = Note(ran, "c");
    c = Note(ran, "d");  // the function it held runs now, the new one later
    EXPECT_EQ(ran, (Lines{"a", "c"}));
  }
  EXPECT_EQ(ran, (Lines{"a", "c", "d"}));
}

TEST(CleanupStack, ReleasesTheLastFirstEachOnce) {
  Lines ran;
  {
    CleanupStack steps;
    steps.Push(Note(ran, "scheduler"));
    steps.Push(Note(ran, "zeebe"));
    steps.Push(ScopedCleanup());  // a step with nothing to release
    steps.Push(Note(ran, "redis"));
    steps.Run();
    steps.Run();
    EXPECT_EQ(ran, (Lines{"redis", "zeebe", "scheduler"}));
    steps.Push(Note(ran, "late"));
  }
  // Destruction runs only what is left.
  EXPECT_EQ(ran, (Lines{"redis", "zeebe", "scheduler", "late"}));
}

// A step that records when it is deleted, to see that its clean-up ran before.
struct Probe {
  explicit Probe(Lines& lines) : lines(lines) {}
  ~Probe() { lines.push_back("deleted"); }
  Lines& lines;
};

TEST(CleanupStack, AFailedStartUnwindsByDestructionCleanupBeforeObject) {
  Lines ran;
  {
    std::unique_ptr<Probe> kept;
    CleanupStack steps;  // declared after the objects, so destroyed (and run) first
    kept = steps.Adopt(Started<Probe>{std::make_unique<Probe>(ran), Note(ran, "closed")});
    steps.Push(Note(ran, "second step"));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(ran, Lines{});
  }
  EXPECT_EQ(ran, (Lines{"second step", "closed", "deleted"}));

  ran.clear();
  { Started<Probe> step{std::make_unique<Probe>(ran), Note(ran, "closed")}; }
  EXPECT_EQ(ran, (Lines{"closed", "deleted"}));
}

}  // namespace
}  // namespace vandrel
