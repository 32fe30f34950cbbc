/*
 * Checks lookups of dotted paths in JSON text and the conversion of what they find. GetPath takes
 * a document and a path and returns a PathResult, from which Text gives a string and Native a
 * typed Value. A lookup that fails gives no error but an empty result that is not found, whether
 * the path leads nowhere or the document is broken. Most lookups share the constant kVars, and
 * FormatPlainFloat is also tested on its own.
 */
#include "json/path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vandrel::json {
namespace {

// Variables text in the codec's form, as templates see it.
constexpr std::string_view kVars =
    R"({"#project":"p1","0":"zero","a.b":"dotted","e":"a\"b\\c\u00e9\ud83d\ude00","list":[1,2,3],)"
    R"("n":5,"neg":-7,"o":{"a":[1,2],"b":2},"p":1.50,"q":true,"r":null,"s":"x}{][,","t":false,)"
    R"("big":1e+21,"small":1e-7,"huge":12345678901234567890})";

// raw is the value exactly as the document spells it, with quotes, escapes and inner blanks, while
// text is the converted form. For "p" these are 1.50 and 1.5.
struct Case {
  std::string_view doc;
  std::string_view path;
  bool found;
  PathKind kind;
  std::string_view raw;
  std::string_view text;
};

// A step names an object member or, in an array, a zero-based index; "#" gives an array's length,
// and a backslash keeps a dot inside a name. So "o.a.1" goes from o to [1,2] and on to 2, while
// "a.b" looks for a member "a" and finds none.
TEST(PathTest, LooksUpPathsAndConvertsToText) {
  const Case cases[] = {
      {kVars, "n", true, PathKind::kNumber, "5", "5"},
      {kVars, "neg", true, PathKind::kNumber, "-7", "-7"},
      {kVars, "p", true, PathKind::kNumber, "1.50", "1.5"},
      {kVars, "big", true, PathKind::kNumber, "1e+21", "1000000000000000000000"},
      {kVars, "small", true, PathKind::kNumber, "1e-7", "0.0000001"},
      // Integers are kept as written, also beyond what a double holds.
      {kVars, "huge", true, PathKind::kNumber, "12345678901234567890", "12345678901234567890"},
      {kVars, "q", true, PathKind::kTrue, "true", "true"},
      {kVars, "t", true, PathKind::kFalse, "false", "false"},
      {kVars, "r", true, PathKind::kNull, "null", ""},
      {kVars, "#project", true, PathKind::kString, R"("p1")", "p1"},
      {kVars, "e", true, PathKind::kString, R"("a\"b\\c\u00e9\ud83d\ude00")",
       "a\"b\\c\u00e9\U0001F600"},
      {kVars, "s", true, PathKind::kString, R"("x}{][,")", "x}{][,"},
      {kVars, "o", true, PathKind::kJSON, R"({"a":[1,2],"b":2})", R"({"a":[1,2],"b":2})"},
      {kVars, "o.a", true, PathKind::kJSON, "[1,2]", "[1,2]"},
      {kVars, "o.a.1", true, PathKind::kNumber, "2", "2"},
      {kVars, "o.b", true, PathKind::kNumber, "2", "2"},
      {kVars, "list.#", true, PathKind::kNumber, "3", "3"},
      {kVars, "0", true, PathKind::kString, R"("zero")", "zero"},  // digits name a member
      {kVars, R"(a\.b)", true, PathKind::kString, R"("dotted")", "dotted"},
      // Leads nowhere.
      {kVars, "", false, PathKind::kNull, "", ""},
      {kVars, "N", false, PathKind::kNull, "", ""},  // letter case matters
      {kVars, "missing", false, PathKind::kNull, "", ""},
      {kVars, "a.b", false, PathKind::kNull, "", ""},
      {kVars, "o.a.2", false, PathKind::kNull, "", ""},
      {kVars, "o.a.x", false, PathKind::kNull, "", ""},
      {kVars, "o.a.-1", false, PathKind::kNull, "", ""},
      {kVars, "n.x", false, PathKind::kNull, "", ""},
      {kVars, "s.0", false, PathKind::kNull, "", ""},
      {kVars, "r.x", false, PathKind::kNull, "", ""},
      {kVars, "list.#.x", false, PathKind::kNull, "", ""},
      {kVars, "list.99999999999999999999999", false, PathKind::kNull, "", ""},
      // Other documents: blanks, escaped names, first duplicate, broken text.
      {R"( { "a" : [ 1 , { "b" : true } ] } )", "a.1.b", true, PathKind::kTrue, "true", "true"},
      {R"( { "a" : [ 1 , { "b" : true } ] } )", "a.1", true, PathKind::kJSON, R"({ "b" : true })",
       R"({ "b" : true })"},
      {R"({"k\"q":1,"k\u0041":2})", "k\"q", true, PathKind::kNumber, "1", "1"},
      {R"({"k\"q":1,"k\u0041":2})", "kA", true, PathKind::kNumber, "2", "2"},
      {R"({"d":1,"d":2})", "d", true, PathKind::kNumber, "1", "1"},
      {R"([[0,1],[2,3]])", "1.0", true, PathKind::kNumber, "2", "2"},
      {R"([])", "#", true, PathKind::kNumber, "0", "0"},
      {R"({"a":)", "a", false, PathKind::kNull, "", ""},
      {R"({"a":"abc)", "a", false, PathKind::kNull, "", ""},
      {R"({"a":{"b":1)", "a", false, PathKind::kNull, "", ""},
      {R"({"a" 1})", "a", false, PathKind::kNull, "", ""},
      {R"({"x":1 "a":2})", "a", false, PathKind::kNull, "", ""},
      {R"([1,2)", "#", false, PathKind::kNull, "", ""},
      {"", "a", false, PathKind::kNull, "", ""},
      {R"({"a":nope})", "a", false, PathKind::kNull, "", ""},
  };
  // The first of two equal names wins here, whereas Unmarshal keeps the last. The value must also
  // be complete: an object, array or string that is never closed is not found, and even "#" needs
  // the closing bracket.
  for (const Case& c : cases) {
    // The views are turned into strings first because string_view has no operator+.
    SCOPED_TRACE(std::string(c.doc) + " @ " + std::string(c.path));
    const PathResult r = GetPath(c.doc, c.path);
    // A JSON null and a missing value share kNull and an empty Text, so Found, along with raw, is
    // what tells them apart.
    EXPECT_EQ(r.Found(), c.found);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.raw, c.raw);
    EXPECT_EQ(r.Text(), c.text);
  }
}

TEST(PathTest, NativeValueKeepsTheType) {
  EXPECT_EQ(GetPath(kVars, "n").Native(), Value(5.0));
  // Value(5.0) would also equal an integer 5, so the comparison above does not prove the type.
  EXPECT_TRUE(GetPath(kVars, "n").Native().is_number_float());
  EXPECT_EQ(GetPath(kVars, "p").Native(), Value(1.5));
  EXPECT_EQ(GetPath(kVars, "big").Native(), Value(1e21));
  EXPECT_EQ(GetPath(kVars, "q").Native(), Value(true));
  EXPECT_EQ(GetPath(kVars, "t").Native(), Value(false));
  EXPECT_TRUE(GetPath(kVars, "r").Native().is_null());
  // Native gives null for a missing path as well, so callers that must tell it from a JSON null
  // need Found.
  EXPECT_TRUE(GetPath(kVars, "missing").Native().is_null());
  EXPECT_EQ(GetPath(kVars, "e").Native(), Value("a\"b\\c\u00e9\U0001F600"));
  const Value o = GetPath(kVars, "o").Native();
  // Numbers nested in objects and arrays become doubles too. The expected text is written with
  // fractions so that it parses to the same types.
  EXPECT_EQ(o, Value::parse(R"({"a":[1.0,2.0],"b":2.0})"));
  EXPECT_TRUE(o["a"][0].is_number_float());
}

TEST(PathTest, StringEscapesAreUndone) {
  struct {
    std::string_view doc, want;
  } cases[] = {
      {R"({"s":"\b\f\n\r\t\/"})", "\b\f\n\r\t/"},
      {R"({"s":"\u4e2d\u6587"})", "中文"},
      {R"({"s":"\ud83d"})", "\uFFFD"},    // lone high surrogate
      {R"({"s":"\ude00x"})", "\uFFFDx"},  // lone low surrogate
      {R"({"s":"\u12"})", "\uFFFD12"},    // broken escape
      {R"({"s":"plain 中文"})", "plain 中文"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.doc));
    EXPECT_EQ(GetPath(c.doc, "s").str, c.want);
  }
}

// The result never uses an exponent, so 1e21 takes 22 digits. It has just enough digits to read
// back as the same double: 0.1 + 0.2 is not the double nearest 0.3 and therefore shows its final
// 4. Negative zero keeps its sign.
TEST(PathTest, FormatPlainFloat) {
  struct {
    double v;
    std::string_view want;
  } cases[] = {
      {1.5, "1.5"},
      {0, "0"},
      {-0.0, "-0"},
      {5, "5"},
      {100, "100"},
      {-0.25, "-0.25"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345680000.0, "123456789012345680000"},
      {NAN, "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatPlainFloat(c.v), c.want) << c.v;
  // The extremes still read back exactly.
  for (double v : {5e-324, 1.7976931348623157e308}) {
    EXPECT_EQ(std::strtod(FormatPlainFloat(v).c_str(), nullptr), v);
  }
}

}  // namespace
}  // namespace vandrel::json
