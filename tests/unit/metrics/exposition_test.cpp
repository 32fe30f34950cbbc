// The Prometheus text the registry renders, and the registry's refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "metrics/registry.h"
#include "metrics/stopwatch.h"

namespace vandrel::metrics {
namespace {

// The name also becomes the test's name, so it must be unique and hold only letters, digits and
// underscores. The whole rendered text is compared with want, so header lines, order and the final
// newline all count.
struct RenderCase {
  const char* name;
  std::function<void(Registry&)> fill;
  const char* want;
};

class Rendering : public ::testing::TestWithParam<RenderCase> {};

TEST_P(Rendering, WritesTheExpositionText) {
  // Every case fills its own registry, so no family carries over from one case to another.
  Registry r;
  GetParam().fill(r);
  EXPECT_EQ(r.Render(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rendering,
    ::testing::Values(
        RenderCase{"CounterWithoutLabelsShowsZeroOnceTouched",
                   [](Registry& r) { (*r.AddCounter("a_total", "As."))->With({}); },
                   "# HELP a_total As.\n# TYPE a_total counter\na_total 0\n"},
        RenderCase{"LabelledChildrenSortedByValues",
                   [](Registry& r) {
                     // Children are made in the order /b 200, /a 404, /a 200 but come out sorted
                     // by route and then status. Families, by contrast, keep the order in which
                     // they were added, as the last case shows.
                     auto* f = *r.AddCounter("req_total", "Requests.", {"route", "status"});
                     f->With({"/b", "200"}).Inc(2);
                     f->With({"/a", "404"}).Inc();
                     f->With({"/a", "200"}).Inc(3);
                   },
                   "# HELP req_total Requests.\n# TYPE req_total counter\n"
                   "req_total{route=\"/a\",status=\"200\"} 3\n"
                   "req_total{route=\"/a\",status=\"404\"} 1\n"
                   "req_total{route=\"/b\",status=\"200\"} 2\n"},
        RenderCase{"LabelValuesAndHelpEscaped",
                   [](Registry& r) {
                     // In the help text the backslash and the newline become two characters each,
                     // which keeps the comment on one line.
                     auto* f = *r.AddCounter("e_total", "Back\\slash and\nline.", {"v"});
                     // In a label value the double quote is escaped as well, since it would
                     // otherwise end the value. The expected literal looks doubled again because
                     // C++ needs its own escapes.
                     f->With({"a\\b\"c\nd"}).Inc();
                     f->With({"名字"}).Inc();  // UTF-8 passes as it is
                   },
                   "# HELP e_total Back\\\\slash and\\nline.\n# TYPE e_total counter\n"
                   "e_total{v=\"a\\\\b\\\"c\\nd\"} 1\n"
                   "e_total{v=\"名字\"} 1\n"},
        RenderCase{"LabelledFamilyWithoutChildrenHasOnlyItsHeader",
                   [](Registry& r) { (void)r.AddCounter("n_total", "None yet.", {"k"}); },
                   "# HELP n_total None yet.\n# TYPE n_total counter\n"},
        RenderCase{"GaugeValues",
                   [](Registry& r) {
                     // Sorting goes by label value and not by number, so nan comes before neg.
                     auto* f = *r.AddGauge("g", "G.", {"k"});
                     f->With({"half"}).Set(0.5);
                     f->With({"inf"}).Set(std::numeric_limits<double>::infinity());
                     // A new gauge starts at 0, so adding -3 gives -3.
                     f->With({"neg"}).Add(-3);
                     f->With({"nan"}).Set(std::nan(""));
                   },
                   "# HELP g G.\n# TYPE g gauge\n"
                   "g{k=\"half\"} 0.5\ng{k=\"inf\"} +Inf\ng{k=\"nan\"} NaN\ng{k=\"neg\"} -3\n"},
        RenderCase{"HistogramBucketsAreCumulativeAndBoundsInclusive",
                   [](Registry& r) {
                     // Each bucket counts all observations up to its bound. 0.1 and 0.05 give 2 in
                     // the first; nothing lies between 0.1 and 1, so the second stays at 2; the
                     // value 2 makes 3 at 2.5; and 7.25 brings +Inf to 4, the same as the count.
                     // The sum is 0.1 + 0.05 + 2 + 7.25 = 9.4.
                     auto& h = (*r.AddHistogram("d_seconds", "D.", {}, {0.1, 1, 2.5}))->With({});
                     h.Observe(0.1);  // on the bound: counts in le="0.1"
                     h.Observe(0.05);
                     h.Observe(2);
                     h.Observe(7.25);  // above every bound: +Inf only
                   },
                   "# HELP d_seconds D.\n# TYPE d_seconds histogram\n"
                   "d_seconds_bucket{le=\"0.1\"} 2\n"
                   "d_seconds_bucket{le=\"1\"} 2\n"
                   "d_seconds_bucket{le=\"2.5\"} 3\n"
                   "d_seconds_bucket{le=\"+Inf\"} 4\n"
                   "d_seconds_sum 9.4\n"
                   "d_seconds_count 4\n"},
        RenderCase{"HistogramLabelsComeBeforeLe",
                   [](Registry& r) {
                     // The bucket lines add le after the family's own label; the sum and count
                     // lines carry only the family's label.
                     auto* f = *r.AddHistogram("w_seconds", "W.", {"kind"}, {0.001});
                     f->With({"pg"}).Observe(0.0005);
                   },
                   "# HELP w_seconds W.\n# TYPE w_seconds histogram\n"
                   "w_seconds_bucket{kind=\"pg\",le=\"0.001\"} 1\n"
                   "w_seconds_bucket{kind=\"pg\",le=\"+Inf\"} 1\n"
                   "w_seconds_sum{kind=\"pg\"} 0.0005\n"
                   "w_seconds_count{kind=\"pg\"} 1\n"},
        RenderCase{"GaugeFuncReadAtRenderAndFamiliesInOrderAdded",
                   [](Registry& r) {
                     (void)r.AddGaugeFunc("z_open", "Open.", [] { return 7.0; });
                     (*r.AddCounter("a_total", "A."))->With({}).Inc();
                   },
                   "# HELP z_open Open.\n# TYPE z_open gauge\nz_open 7\n"
                   "# HELP a_total A.\n# TYPE a_total counter\na_total 1\n"}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return info.param.name; });

TEST(Registry, RefusesBadNamesAndDuplicates) {
  struct Case {
    const char* why;
    // Returns the error of the refused call; an Error converts to true when it holds one.
    // AddGaugeFunc hands back its Error directly, the other calls through a result.
    std::function<Error(Registry&)> add;
  };
  const std::vector<Case> cases = {
      {"metric name with a dash", [](Registry& r) { return r.AddCounter("a-b", "").error(); }},
      {"metric name with a leading digit",
       [](Registry& r) { return r.AddCounter("1a", "").error(); }},
      {"empty metric name", [](Registry& r) { return r.AddGauge("", "").error(); }},
      {"label with a colon", [](Registry& r) { return r.AddCounter("a", "", {"x:y"}).error(); }},
      {"reserved label le",
       [](Registry& r) { return r.AddHistogram("h", "", {"le"}, {1}).error(); }},
      {"reserved label prefix", [](Registry& r) { return r.AddGauge("g", "", {"__x"}).error(); }},
      {"descending buckets",
       [](Registry& r) {
         // Bounds must rise strictly, as the cumulative counts are written in their order.
         return r.AddHistogram("h", "", {}, {1, 0.5}).error();
       }},
      {"repeated bucket",
       [](Registry& r) {
         // Equal bounds would render two bucket lines with the same le.
         return r.AddHistogram("h", "", {}, {1, 1}).error();
       }},
      {"infinite bucket",
       [](Registry& r) {
         // The +Inf bucket is rendered without being asked for, so naming it would repeat it.
         return r.AddHistogram("h", "", {}, {std::numeric_limits<double>::infinity()}).error();
       }},
      {"name taken by another kind",
       [](Registry& r) {
         (void)r.AddCounter("taken", "");
         // Names are shared by all kinds: the counter added just before blocks a gauge of the same
         // name.
         return r.AddGaugeFunc("taken", "", [] { return 0.0; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Several cases use the same names, such as h. With one shared registry, a bad family let in
    // by mistake could make the next case fail as a duplicate and hide the real cause.
    Registry r;
    EXPECT_TRUE(c.add(r));
  }
  Registry r;
  // The counterpart to the refusals: a colon is accepted in a metric name though not in a label,
  // and a digit is accepted when it is not the first character.
  EXPECT_TRUE(r.AddCounter("ns:sub_total", "colons are allowed in metric names", {"a_1"}).ok());
}

TEST(FormatValue, ShortestTextThatReadsBack) {
  // Plain notation holds down to 0.0001, while 1e-05 takes an exponent of at least two digits.
  // 9007199254740992 is 2 to the power 53 and keeps all sixteen digits.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},           {1, "1"},          {0.1, "0.1"},
      {2.5, "2.5"},       {1e-05, "1e-05"},  {123456789, "123456789"},
      {-0.25, "-0.25"},   {1e300, "1e+300"}, {9007199254740992, "9007199254740992"},
      {0.0001, "0.0001"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatValue(v), want) << v;
}

// Children made concurrently are made once: every increment lands in the same child.
TEST(Family, ConcurrentFirstUseMakesOneChildPerLabelSet) {
  Registry r;
  auto* f = *r.AddCounter("c_total", "C.", {"k"});
  constexpr int kThreads = 8, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([f] {
      // The keys repeat every four rounds, so each thread adds 2000 / 4 = 500 to each child and
      // eight threads make 4000. A lost increment would lower a total, and a second child for the
      // same key would split it.
      for (int i = 0; i < kRounds; ++i) f->With({std::to_string(i % 4)}).Inc();
    });
  }
  // Joining first makes the totals final before Render, and ends all use of f while the registry
  // still lives.
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.Render(),
            "# HELP c_total C.\n# TYPE c_total counter\n"
            "c_total{k=\"0\"} 4000\nc_total{k=\"1\"} 4000\n"
            "c_total{k=\"2\"} 4000\nc_total{k=\"3\"} 4000\n");
}

// A caller that passes the wrong number of values must not make a new child on every call.
TEST(Family, WrongValueCountStillFindsOneChild) {
  Registry r;
  auto* f = *r.AddCounter("w_total", "W.", {"k"});
  for (int i = 0; i < 3; ++i) {
    // Surplus values are dropped, so this counts as "a"; the call below lacks a value and gets an
    // empty one. Three rounds give 3 for each child.
    f->With({"a", "extra"}).Inc();
    f->With({}).Inc();
  }
  EXPECT_EQ(r.Render(),
            "# HELP w_total W.\n# TYPE w_total counter\nw_total{k=\"\"} 3\nw_total{k=\"a\"} 3\n");
}

// A watch built from a null recorder never starts (the clock is not read, nothing to record);
// one built from a recorder measures the time since it was made.
TEST(Stopwatch, RunsOnlyForARecorder) {
  // A plain int serves as the recorder, since only whether the pointer is null matters here.
  const int recorder = 0;
  const Stopwatch off(static_cast<const int*>(nullptr));
  const Stopwatch on(&recorder);
  // The sleep lasts at least 20 ms and the watch was made before it, hence the lower bound of 0.02
  // s.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(off.running());
  EXPECT_EQ(off.Seconds(), 0);
  EXPECT_TRUE(on.running());
  // Reading the watch neither stops nor resets it, so the later reading cannot be smaller.
  const double first = on.Seconds();
  EXPECT_GE(first, 0.02);
  EXPECT_LT(first, 60);  // seconds, not another unit
  EXPECT_GE(on.Seconds(), first);
}

}  // namespace
}  // namespace vandrel::metrics
