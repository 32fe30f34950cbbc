/*
 * Checks JSON encoding and decoding by the exact text written and the exact error messages. The
 * Codec tests take text through Unmarshal into a Value and, in the main table, back through
 * Marshal, so a single row covers both directions. The CodecRecord tests work on two structs whose
 * Visit methods pass each member's JSON name and storage to a visitor, which serves reading and
 * writing alike. CopyByJson joins the two halves by marshalling a Value and unmarshalling the text
 * into a record. The tests share no state.
 */
#include "json/codec.h"

#include <gtest/gtest.h>

namespace vandrel::json {
namespace {

// Numbers pass through a double: 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
// comes back as 9007199254740992. Exponents start at 1e21, while 1e20 is written out. Object
// members are sorted by byte value, which puts "A" before "a", and the last of two equal names
// wins.
TEST(Codec, MarshalMatchesPeers) {
  struct Case {
    const char* in;   // parsed with Unmarshal
    const char* out;  // what Marshal writes
  } cases[] = {
      {"9007199254740993", "9007199254740992"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"1.50", "1.5"},
      {"-0.0", "-0"},
      {"123456789.125", "123456789.125"},
      {R"({"b":1,"a":[true,null,"x"],"A":{}})", R"({"A":{},"a":[true,null,"x"],"b":1})"},
      {R"("<a href='x'>&</a>")", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {R"("温度 22°C")", R"("温度 22°C")"},
      {R"("\u2028\n\t\u0001\"\\/")", R"("\u2028\n\t\u0001\"\\/")"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud800x")", "\"\xEF\xBF\xBDx\""},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {" [ ] ", "[]"},
  };
  for (const auto& c : cases) {
    auto v = Unmarshal(c.in);
    // The result may be dereferenced only once it is known to hold a value, so a failure here ends
    // the test.
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    auto text = Marshal(*v);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.out) << c.in;
  }
}

TEST(Codec, NumbersDecodeAsDoubles) {
  auto v = Unmarshal(R"({"n":42,"m":-7})");
  ASSERT_TRUE(v.ok());
  // The type is checked directly because an integer 42 would compare equal to 42.0.
  EXPECT_TRUE((*v)["n"].is_number_float());
  EXPECT_TRUE((*v)["m"].is_number_float());
}

TEST(Codec, InvalidUtf8IsReplaced) {
  // The literal is split because a hex escape takes in every hex digit that follows, so the "b"
  // would otherwise become part of it. The byte 0xff cannot occur in UTF-8 and is written as an
  // escape, whereas the lone surrogate in the table above comes out as the raw character.
  Value v = std::string("a\xff" "b");
  EXPECT_EQ(*Marshal(v), "\"a\\ufffdb\"");
}

// Input that merely stops early, such as "tru", is reported as an unexpected end; otherwise the
// message names the first character that does not fit. In "01" the 0 is already a complete number,
// so the 1 counts as following the top-level value.
TEST(Codec, SyntaxErrorsUsePeerWording) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "unexpected end of JSON input"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
  };
  for (const auto& c : cases) {
    auto v = Unmarshal(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().message(), c.err) << c.in;
  }
}

// The brackets are never closed, yet the depth error is reported and not an unexpected end, so the
// limit applies while reading. It lies somewhere between the accepted 5000 levels and 100000.
TEST(Codec, DeepNestingIsRefused) {
  std::string deep(100000, '[');
  auto v = Unmarshal(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "exceeded max depth");
  std::string ok = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(Unmarshal(ok).ok());
}

TEST(Codec, NonFiniteNumbersCannotBeEncoded) {
  auto text = Marshal(Value(std::nan("")));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "json: unsupported value: NaN");
}

TEST(Codec, MarshalIndent) {
  auto v = Unmarshal(R"({"b":[1,2],"a":{}})");
  // The indent is repeated once per level, so array elements get two spaces here, and an empty
  // object stays on one line.
  EXPECT_EQ(*MarshalIndent(*v, " "), "{\n \"a\": {},\n \"b\": [\n  1,\n  2\n ]\n}");
}

// A record needs kJsonName, which appears in error messages, and Visit. The names given to the
// visitor are the JSON names and may differ from the C++ ones, as isPrimaryKey does for primary.
struct Tag {
  static constexpr std::string_view kJsonName = "Tag";
  std::string field;
  bool primary = false;
  template <class V>
  void Visit(V&& v) {
    v("field", field);
    v("isPrimaryKey", primary);
  }
};

struct Settings {
  static constexpr std::string_view kJsonName = "Settings";
  std::string name;
  int port = 0;
  std::vector<Tag> tags;
  std::string note;
  Value extra;
  template <class V>
  void Visit(V&& v) {
    v("name", name);
    v("port", port);
    v("tags", tags);
    // An empty note is left out of the output, unlike the other members, which are written even
    // when empty.
    v("note", note, kOmitEmpty);
    v("extra", extra);
  }
};

TEST(CodecRecord, DecodesCaseInsensitivelyAndIgnoresUnknownMembers) {
  Settings s;
  Error err = UnmarshalRecord(
      R"({"NAME":"db","Port":5432,"unknown":1,"tags":[{"FIELD":"a","isprimarykey":true}]})", s);
  // An Error tests true when it holds a failure, so ASSERT_FALSE is the check for success.
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(s.name, "db");
  EXPECT_EQ(s.port, 5432);
  ASSERT_EQ(s.tags.size(), 1u);
  EXPECT_EQ(s.tags[0].field, "a");
  EXPECT_TRUE(s.tags[0].primary);
}

// The other spelling comes last in the text, so simply letting the last match win would give
// "other".
TEST(CodecRecord, ExactNameWinsOverOtherCase) {
  Settings s;
  ASSERT_FALSE(UnmarshalRecord(R"({"name":"exact","NAME":"other"})", s));
  EXPECT_EQ(s.name, "exact");
}

// Nothing is converted: neither the string "5432" nor 1.5 fits an int. For nested records the
// message starts with the innermost type and then gives the path from the outer record, as in
// Tag.tags.isPrimaryKey.
TEST(CodecRecord, WrongTypeIsAnError) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"port":"5432"})",
       "json: cannot unmarshal string into Go struct field Settings.port of type int"},
      {R"({"port":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Settings.port of type int"},
      {R"({"tags":{}})",
       "json: cannot unmarshal object into Go struct field Settings.tags of type []Tag"},
      {R"({"tags":[{"isPrimaryKey":"yes"}]})",
       "json: cannot unmarshal string into Go struct field Tag.tags.isPrimaryKey of type bool"},
      {R"([])", "json: cannot unmarshal array into Go value of type Settings"},
  };
  for (const auto& c : cases) {
    Settings s;
    Error err = UnmarshalRecord(c.in, s);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.message(), c.err) << c.in;
  }
}

// An empty list is written as null, and note appears between tags and extra, its place in Visit,
// once it is set.
TEST(CodecRecord, MarshalKeepsDeclarationOrder) {
  Settings s;
  s.name = "a<b";
  s.port = 1;
  EXPECT_EQ(*MarshalRecord(s), R"({"name":"a\u003cb","port":1,"tags":null,"extra":null})");
  s.note = "n";
  s.tags.push_back({"f", true});
  EXPECT_EQ(*MarshalRecord(s),
            R"({"name":"a\u003cb","port":1,"tags":[{"field":"f","isPrimaryKey":true}],)"
            R"("note":"n","extra":null})");
}

// A null pointer and a JSON null are refused alike. Later failures carry a prefix telling whether
// writing src or reading into dst went wrong.
TEST(CodecRecord, CopyByJson) {
  Settings s;
  EXPECT_EQ(CopyByJson(s, nullptr).message(), "src cannot be nil");
  Value null_value;
  EXPECT_EQ(CopyByJson(s, &null_value).message(), "src cannot be nil");
  Value nan = std::nan("");
  EXPECT_EQ(CopyByJson(s, &nan).message(),
            "unable to marshal src: json: unsupported value: NaN");
  Value bad = {{"port", "x"}};
  EXPECT_EQ(CopyByJson(s, &bad).message(),
            "unable to unmarshal into dst: json: cannot unmarshal string into Go struct field "
            "Settings.port of type int");
  // The double 3306.0 is written without a fraction, so the int member accepts it.
  Value good = {{"name", "n"}, {"port", 3306.0}, {"extra", {{"k", 1}}}};
  ASSERT_FALSE(CopyByJson(s, &good));
  EXPECT_EQ(s.port, 3306);
  EXPECT_EQ(s.extra["k"].get<double>(), 1.0);
}

}  // namespace
}  // namespace vandrel::json
