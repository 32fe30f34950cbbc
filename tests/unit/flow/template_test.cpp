#include "flow/template.h"

#include <gtest/gtest.h>

#include <string>

#include "flow/pattern.h"
#include "flow/script.h"
#include "json/codec.h"

namespace vandrel::flow {
namespace {

using json::Value;

// The variables text as the job envelope writes it: sorted members, compact.
std::string Vars(std::string_view json_text) {
  return json::Marshal(json::Unmarshal(json_text).value()).value();
}

Result<Value> Convert(std::string_view vars, const Value& settings) {
  return ConvertVariable(Context(), nullptr, ScriptRunner(), Vars(vars), settings);
}

constexpr std::string_view kVars =
    R"({"n":5,"p":1.5,"q":true,"r":null,"o":{"b":2,"a":[1,2]},"s":"say \"hi\"",)"
    R"("d":"a@#$b","od":{"k":"@#$"},"}":7,"中文":"值","big":1e21})";

struct TextCase {
  std::string_view text;
  std::string_view want;  // JSON of the expected value, or the expected error text
  bool fails = false;
};

TEST(ConvertVariableTest, ResolvesVariableFormsInText) {
  const TextCase cases[] = {
      {"plain text", R"("plain text")"},
      {"cost @#$5 and @#$@#$", R"("cost $5 and $$")"},
      // A whole-text template keeps the variable's type.
      {"${n}", "5"},
      {"{{n}}", "5"},
      {"${p}", "1.5"},
      {"${q}", "true"},
      {"${r}", "null"},
      {"${o}", R"({"a":[1,2],"b":2})"},
      {"${o.a.1}", "2"},
      {"${big}", "1e21"},
      // Inside longer text each template becomes the value's text.
      {" ${n}", R"(" 5")"},
      {"n=${n}, again {{n}}", R"("n=5, again 5")"},
      {"v${p}", R"("v1.5")"},
      {"v${q}", R"("vtrue")"},
      {"v${r}", R"("v")"},
      {"v${o}", R"("v{\"a\":[1,2],\"b\":2}")"},
      {"v${big}", R"("v1000000000000000000000")"},
      {"${s}", R"("say \"hi\"")"},
      {"<${s}>", R"("<say \"hi\">")"},
      {"温度${n}度，${中文}", R"("温度5度，值")"},
      {"${n}${n}{{n}}${p}", R"("5551.5")"},
      // "@#$" in a variable's text also becomes "$"; other kinds are left alone.
      {"${d}", R"("a$b")"},
      {"x${d}", R"("xa$b")"},
      {"${od}", R"({"k":"@#$"})"},
      // No template: cut by a line feed, empty, or not closed.
      {"${n\n}", R"("${n\n}")"},
      {"${}", R"("${}")"},
      {"{{}}", R"("{{}}")"},
      {"${n", R"("${n")"},
      // The shortest run: "${}}" names the path "}".
      {"${}}", "7"},
      {"a${}}b", R"("a7b")"},
      // Failures, wrapped once with the text before substitution.
      {"${a}", "替换模版[${a}]数据错误,变量值[a]不存在或格式不正确", true},
      {"x {{n}} ${ n}", "替换模版[x {{n}} ${ n}]数据错误,变量值[ n]不存在或格式不正确", true},
      {"${N}", "替换模版[${N}]数据错误,变量值[N]不存在或格式不正确", true},
      {"${o.a.2}", "替换模版[${o.a.2}]数据错误,变量值[o.a.2]不存在或格式不正确", true},
      {"${#$nothing}", "替换模版[${#$nothing}]数据错误,变量[#$nothing]配置格式不正确", true},
      {"100%d ${a}", "替换模版[100%d ${a}]数据错误,变量值[a]不存在或格式不正确", true},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Result<Value> r = Convert(kVars, Value(std::string(c.text)));
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << r->dump();
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Numbers from variables are doubles, as the codec reads them.
      const Value want = json::Unmarshal(c.want).value();
      EXPECT_EQ(*r, want);
      EXPECT_EQ(r->type(), want.type());
    }
  }
}

TEST(ConvertVariableTest, WalksObjectsAndLists) {
  const Value settings = Value::parse(R"({
    "k@#$x": "${n}",
    "num": 3, "flag": false, "none": null,
    "list": ["${n}", 3, ["{{n}}"]],
    "deep": {"a@#$": {"b@#$c": ["${o.a.0}", "id-{{n}}"]}}
  })");
  Result<Value> r = Convert(kVars, settings);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, Value::parse(R"({
    "k$x": 5,
    "num": 3, "flag": false, "none": null,
    "list": [5, 3, [5]],
    "deep": {"a$": {"b$c": [1, "id-5"]}}
  })"));
  // The input is left as it was.
  EXPECT_TRUE(settings.contains("k@#$x"));
}

TEST(ConvertVariableTest, ErrorsAreWrappedOnceAtAnyDepth) {
  Result<Value> r = Convert(kVars, Value::parse(R"({"a": {"b": [1, "ok ${n}", "${zz}"]}})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "替换模版[${zz}]数据错误,变量值[zz]不存在或格式不正确");
}

// A walk that leaves platform-backed paths unresolved keeps their templates as written (a
// script form using one stays whole and is not run), resolves everything else as usual, and
// lists each such path once.
TEST(ConvertVariableTest, LeavesPlatformBackedPathsAsWritten) {
  const std::string vars = Vars(R"({"n": 5, "#$dev": {"id": "d1", "_tableName": "node"}})");
  const TextCase cases[] = {
      {"${#$time}", R"("${#$time}")"},
      {"at ${#$time,date} n=${n}", R"("at ${#$time,date} n=5")"},
      {"{{#$systemVariable.limit}}", R"("{{#$systemVariable.limit}}")"},
      {"${#$dev.name}/{{#$dev.name}}", R"("${#$dev.name}/{{#$dev.name}}")"},
      {"${#$dev.id}", R"("d1")"},  // a member of the variables is no platform reference
      {"{#${#$dev.name} + ${n}#}", R"("{#${#$dev.name} + ${n}#}")"},
      {"<js>{{#$systemVariable.limit}} * 2</js>", R"("<js>{{#$systemVariable.limit}} * 2</js>")"},
      {"${n}: {#${#$dev.name} + ${n}#}", R"("5: {#${#$dev.name} + ${n}#}")"},
      {"{#${n} * 2#} {#${#$dev.name}#}", R"("10 {#${#$dev.name}#}")"},
      {"${a} ${#$time}", "替换模版[${a} ${#$time}]数据错误,变量值[a]不存在或格式不正确", true},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    UnresolvedPaths left;
    Result<Value> r = ConvertVariable(Context(), nullptr, ScriptRunner(), vars,
                                      Value(std::string(c.text)), &left);
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << r->dump();
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, Value::parse(c.want));
    }
  }

  UnresolvedPaths left;
  Result<Value> r = ConvertVariable(
      Context(), nullptr, ScriptRunner(), vars,
      Value::parse(R"({"a": "${#$time}", "b": ["{{#$time}}", "{#${#$x.y} + 1#}"], "c": "${n}"})"),
      &left);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["c"], 5.0);
  EXPECT_EQ(left.paths(), (std::vector<std::string>{"#$time", "#$x.y"}));
  EXPECT_EQ(left.more(), 0u);
  for (size_t i = 0; i < UnresolvedPaths::kMaxListed + 3; ++i) left.Add("#$p" + std::to_string(i));
  EXPECT_EQ(left.paths().size(), UnresolvedPaths::kMaxListed);
  EXPECT_EQ(left.more(), 5u);
}

TEST(PatternTest, FindsShortestNonOverlappingMatches) {
  struct {
    const Pattern* pattern;
    std::string_view text;
    std::vector<std::string_view> inners;
  } cases[] = {
      {&Reg, "${a}${b}", {"a", "b"}},
      {&Reg, "${${a}", {"${a"}},
      {&Reg, "${a\n${b}", {"b"}},
      {&Reg, "${\n}", {}},
      {&Reg, "${}}}", {"}"}},
      {&Reg, "${é}x${中}", {"é", "中"}},
      {&Reg, "$${a}}", {"a"}},
      {&RegTemplate, "{{{a}}}", {"{a"}},
      {&RegTemplate, "{{}}}", {"}"}},
      {&RegTemplate, "{{a}} {{b}", {"a"}},
      {&RegScripts, "{#}", {}},
      {&RegScripts, "{##}", {}},
      {&RegScripts, "{###}", {"#"}},
      {&RegScripts, "{#a#}{#b#}", {"a", "b"}},
      {&RegJS, "<js>1</js><js>2</js>", {"1", "2"}},
      {&RegJS, "<js></js></js>", {"</js>"}},
      {&RegJS, "<js>a\nb</js><js>c</js>", {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::vector<std::string_view> got;
    for (const Pattern::Match& m : c.pattern->FindAll(c.text)) got.push_back(m.inner);
    EXPECT_EQ(got, c.inners);
  }
}

TEST(PatternTest, GroupsTheSamePathWrittenInBothForms) {
  const std::vector<TemplateGroup> g = CollectTemplates("${a} {{a}} ${b} ${a}", Reg, RegTemplate);
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].inner, "a");
  EXPECT_EQ(g[0].matches, (std::vector<std::string_view>{"${a}", "{{a}}"}));
  EXPECT_EQ(g[1].inner, "b");
}

}  // namespace
}  // namespace vandrel::flow
