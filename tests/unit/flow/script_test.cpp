#include "flow/script.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "flow/console_output.h"
#include "flow/js_engine.h"
#include "flow/template.h"
#include "json/codec.h"

namespace vandrel::flow {
namespace {

using json::Value;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Dates below are checked in a zone east of UTC; ctest sets TZ too.
const bool kZoneSet = [] {
  setenv("TZ", "Asia/Shanghai", 0);
  tzset();
  return true;
}();

constexpr std::string_view kVars =
    R"({"t":21.5,"ts":1638346509000,"list":[1,2,3],"a":null,"n":5,"o":{"x":1},)"
    R"("s":"cost @#$9","db":{"host":"h","password":"s3cret"}})";

std::string Vars(std::string_view text) {
  return json::Marshal(json::Unmarshal(text).value()).value();
}

// Resolves `text` with a runner of the default settings unless given one.
Result<Value> Resolve(std::string_view text, const ScriptRunner& scripts = ScriptRunner()) {
  return ConvertVariable(Context(), nullptr, scripts, Vars(kVars), Value(std::string(text)));
}

class ScriptTest : public ::testing::Test {};

struct Case {
  std::string_view text;
  std::string_view want;  // JSON of the value, or the start of the error text
  bool fails = false;
};

TEST_F(ScriptTest, ExpressionsInTemplates) {
  const Case cases[] = {
      {"{#${t} > 20 ? 'hot' : 'cold'#}", R"("hot")"},
      {"<js>{{t}} * 2</js>", "43"},
      {"<js>{{t}} / 2</js>", "10.75"},
      {"Temp: <js>${t}.toFixed(0)</js>°C", R"("Temp: 22°C")"},
      // No variable: the expression is not run.
      {"{#1+1#}", R"("1+1")"},
      {"{#moment().format('YYYY')#}", R"j("moment().format('YYYY')")j"},
      {"{#moment(${ts}).format('YYYY-MM-DD HH:mm')#}", R"("2021-12-01 16:15")"},
      {"{#_.sum(${list})#}", "6"},
      {"{#_.map(${list}, x => x * 2)#}", "[2,4,6]"},
      {"{#${t} + {{t}}#}", "43"},
      {"{#${n}*2#} and ${n}", R"("10 and 5")"},
      {"{#${n}+1#}-<js>${n}+2</js>", R"("6-7")"},
      // A whole-text script's value is final; inside longer text, variable forms that the
      // script wrote are resolved afterwards.
      {"{#'$' + '{n}' + (${n} - 5)#}", R"("${n}0")"},
      {"x {#'$' + '{n}' + (${n} - 5)#}", R"("x 50")"},
      // Whole text: native value; inside text: ToString.
      {"{#({v: ${n}, w: [${t}, null, undefined]})#}", R"({"v":5,"w":[21.5,null,null]})"},
      {"x {#({v: ${n}})#}", R"("x [object Object]")"},
      {"{#[${n}, 'a', true]#}", R"([5,"a",true])"},
      {"v{#[${n}, 2]#}", R"("v5,2")"},
      {"{#${o}#}", R"({"x":1})"},
      {"{#${a}#}", "null"},
      {"v{#${a}#}", R"("vnull")"},
      {"{#${n} === 5 ? undefined : 1#}", "null"},
      {"v{#${n} === 5 ? undefined : 1#}", R"("vundefined")"},
      {"{#new Date(${ts})#}", R"("2021-12-01T16:15:09+08:00")"},
      {"{#new Date(${ts} + 250)#}", R"("2021-12-01T16:15:09.25+08:00")"},
      {"{#new Date(NaN + ${n})#}", "null"},
      {"{#2**53 + ${n}*0#}", "9007199254740992"},
      {"{#BigInt(${n}) * 2n#}", "10"},
      // "@#$" in a script's text result becomes "$" like any text.
      {"{#${s}#}", R"("cost $9")"},
      {"{#'@#$' + ${n}#}", R"("$5")"},
      // Several lines: no script form (the variable form is still resolved).
      {"{#1 +\n 1#}", R"("{#1 +\n 1#}")"},
      {"{#${n} +\n 1#}", R"("{#5 +\n 1#}")"},
      // Built-in modules.
      {"{#require('util').format('%s=%d %j %o%%', 'n', ${n}, {a: [1]}, 'q')#}",
       R"("n=5 {\"a\":[1]} 'q'%")"},
      {"{#require('util').format('%s', ${o}, 'x', 7)#}", R"("{ x: 1 } x 7")"},
      {"{#require('console') === console && typeof require('util').inspect + ${n}#}",
       R"("function5")"},
      // Failures.
      {"{#${a}.b#}", "替换模版[{#${a}.b#}]数据错误,脚本函数执行错误,TypeError: ", true},
      {"{#${t} +#}", "替换模版[{#${t} +#}]数据错误,脚本执行错误,SyntaxError: ", true},
      {"{#1 }; var handler = 5; function x() { return ${n}#}",
       "替换模版[{#1 }; var handler = 5; function x() { return ${n}#}]数据错误,脚本函数获取错误",
       true},
      {"{#${zz} + 1#}", "替换模版[{#${zz} + 1#}]数据错误,变量值[zz]不存在或格式不正确", true},
      {"{#require('fs') + ${n}#}",
       "替换模版[{#require('fs') + ${n}#}]数据错误,脚本函数执行错误,Error: Cannot find module 'fs'",
       true},
      {"{#(() => { throw 'plain' })() + ${n}#}",
       "替换模版[{#(() => { throw 'plain' })() + ${n}#}]数据错误,脚本函数执行错误,plain", true},
      {"{#(() => { const o = {}; o.o = o; return o; })(${n})#}",
       "替换模版[{#(() => { const o = {}; o.o = o; return o; "
       "})(${n})#}]数据错误,脚本函数执行错误,cyclic object value",
       true},
      {"{#() => ${n}#}",
       "替换模版[{#() => ${n}#}]数据错误,脚本函数执行错误,a function has no value outside the "
       "script",
       true},
      {"{#(function f(){ return f() + 1; })(${n})#}",
       "替换模版[{#(function f(){ return f() + 1; "
       "})(${n})#}]数据错误,脚本函数执行错误,InternalError: too much recursion",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Result<Value> r = Resolve(c.text);
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << r->dump();
      EXPECT_THAT(r.error().message(), StartsWith(std::string(c.want)));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, Value::parse(c.want));
    }
  }
}

TEST_F(ScriptTest, IntegralResultsAreIntegersOthersDoubles) {
  struct {
    std::string_view text;
    bool integer;
  } cases[] = {
      {"<js>{{t}} * 2</js>", true}, {"<js>{{t}} / 2</js>", false},     {"{#-${n}#}", true},
      {"{#2**53 + ${n}*0#}", true}, {"{#2**53 + 2 + ${n}*0#}", false}, {"{#-0 * ${n}#}", false},
      {"{#${n} / 0#}", false},      {"{#Math.sqrt(-${n})#}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Result<Value> r = Resolve(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->is_number_integer(), c.integer) << r->dump();
    EXPECT_TRUE(r->is_number());
  }
  EXPECT_TRUE(std::isinf(Resolve("{#${n} / 0#}")->get<double>()));
  EXPECT_TRUE(std::isnan(Resolve("{#Math.sqrt(-${n})#}")->get<double>()));
}

TEST_F(ScriptTest, RewritesBothPathFormsAndPrintsDiagnostics) {
  ::testing::internal::CaptureStdout();
  Result<Value> r = Resolve("{#${t} > 20 && {{t}} < 30 ? ${db}.host : 'cold'#}");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, Value("h"));
  EXPECT_EQ(out,
            "脚本处理的值 [{\"db\":{\"host\":\"h\",\"password\":\"******\"},\"t\":21.5}]\n"
            "脚本 function handler(c) { return c[\"t\"] > 20 && c[\"t\"] < 30 ? "
            "c[\"db\"].host : 'cold' }\n");

  ::testing::internal::CaptureStdout();
  r = Resolve("{#${db.password}.length#}");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr(R"({"db.password":"******"})"));
  EXPECT_EQ(*r, Value(6));
}

TEST_F(ScriptTest, ConsoleWritesFormattedLinesToStandardError) {
  ::testing::internal::CaptureStderr();
  Result<Value> r = Resolve(
      "{#(console.log('v=%d %s %j', ${n}, 'x', {a: [1]}), console.warn([1, 'b'], {k: {d: {e: 1}}}),"
      " console.error('%i%%', 4.7), 1)#}");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(
      err, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                        "v=5 x \\{\"a\":\\[1\\]\\}\n"
                        "[0-9/]{10} [0-9:]{8} \\[ 1, 'b' \\] \\{ k: \\{ d: \\{ e: 1 \\} \\} \\}\n"
                        "[0-9/]{10} [0-9:]{8} 4%\n"));
}

TEST_F(ScriptTest, EveryEvaluationStartsFromAFreshGlobal) {
  // Globals, library state and module objects from one evaluation are gone in the next.
  const std::string expr =
      "{#[globalThis.k = (globalThis.k || 0) + 1, moment.fn.k = (moment.fn.k || 0) + 1,"
      " _.k = (_.k || 0) + 1, require('util').k = (require('util').k || 0) + 1, ${n}]#}";
  for (int i = 0; i < 3; ++i) {
    Result<Value> r = Resolve(expr);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, Value::parse("[1,1,1,1,5]"));
  }
  // Assigning a library global before reading it replaces it.
  EXPECT_EQ(*Resolve("{#(moment = ${n}, _ = 2, moment + _)#}"), Value(7));
  EXPECT_EQ(*Resolve("{#typeof moment + typeof _ + ${n}#}"), Value("functionfunction5"));
}

TEST_F(ScriptTest, WhatOneEvaluationChangesInTheLibrariesAndBuiltinsIsGoneInTheNext) {
  // Each change takes effect inside its own evaluation (`changed` shows it), and the check
  // that follows sees what it saw before the change.
  struct {
    std::string_view change;
    std::string_view changed;  // JSON of the change's result
    std::string_view check;
    std::string_view pristine;  // JSON of the check's result, before and after
  } cases[] = {
      // moment's locale state lives in the library's closure, not in its objects.
      {"{#(moment.defineLocale('xx', {months: 'a_b_c_d_e_f_g_h_i_j_k_l'.split('_')}),"
       " moment.locale() + moment(${ts}).format('MMMM'))#}",
       R"("xxl")", "{#moment.locale() + moment(${ts}).format('MMMM')#}", R"("enDecember")"},
      {"{#(moment.updateLocale('en', {months: 'a_b_c_d_e_f_g_h_i_j_k_l'.split('_')}),"
       " moment(${ts}).format('MMMM'))#}",
       R"("l")", "{#moment(${ts}).format('MMMM')#}", R"("December")"},
      {"{#(moment.relativeTimeThreshold('d', ${n}), moment.relativeTimeThreshold('d'))#}", "5",
       "{#moment.relativeTimeThreshold('d') + ${n}#}", "31"},
      {"{#(moment.fn.k = ${n}, moment.k = 1, moment(0).k + moment.k)#}", "6",
       "{#typeof moment(0).k + typeof moment.k + ${n}#}", R"("undefinedundefined5")"},
      // Lodash: a mixin, its settings, its id counter (closure state) and its prototype.
      {"{#(_.mixin({twice: x => x * 2}), _.twice(${n}) + _(${n}).twice())#}", "20",
       "{#typeof _.twice + typeof _.prototype.twice + ${n}#}", R"("undefinedundefined5")"},
      {"{#(_.templateSettings.interpolate = /%([a-z]+)%/g, _.template('%v%')({v: ${n}}))#}",
       R"("5")", "{#_.template('%v%<%= v %>')({v: ${n}})#}", R"("%v%5")"},
      {"{#[_.uniqueId(), _.uniqueId(), ${n}]#}", R"(["1","2",5])", "{#_.uniqueId() + ${n}#}",
       R"("15")"},
      {"{#(_.prototype.k = ${n}, _([]).k)#}", "5", "{#typeof _([]).k + ${n}#}", R"("undefined5")"},
      // Checks of the shapes that take the thread's kept copy of the library.
      {"{#(moment.fn.format = () => 'changed', moment(${ts}).format('YYYY'))#}", R"("changed")",
       "{#moment(${ts}).format('YYYY')#}", R"("2021")"},
      {"{#(_.sum = () => ${n}, _.sum([1]))#}", "5", "{#_.sum(${list})#}", "6"},
      {"{#(Date.prototype.getFullYear = () => ${n}, new Date(0).getFullYear())#}", "5",
       "{#moment(${ts}).format('YYYY MMMM')#}", R"("2021 December")"},
      // The built-ins the libraries stand on.
      {"{#(Date.prototype.getTime = () => ${n}, new Date(0).getTime())#}", "5",
       "{#new Date(${ts}).getTime() + moment(${ts}).format(' YYYY')#}", R"("1638346509000 2021")"},
      {"{#(Array.prototype.sum = () => ${n}, [].sum())#}", "5",
       "{#typeof [].sum + _.sum(${list})#}", R"("undefined6")"},
      {"{#(Object.prototype.k = ${n}, ({}).k + _.k + moment.k)#}", "15",
       "{#typeof ({}).k + typeof _.k + typeof moment.k + ${n}#}",
       R"("undefinedundefinedundefined5")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.change));
    Result<Value> before = Resolve(c.check);
    ASSERT_TRUE(before.ok()) << before.error().message();
    EXPECT_EQ(*before, Value::parse(c.pristine));
    Result<Value> changed = Resolve(c.change);
    ASSERT_TRUE(changed.ok()) << changed.error().message();
    EXPECT_EQ(*changed, Value::parse(c.changed));
    Result<Value> after = Resolve(c.check);
    ASSERT_TRUE(after.ok()) << after.error().message();
    EXPECT_EQ(*after, Value::parse(c.pristine));
  }
}

TEST_F(ScriptTest, CallsThatTakeTheKeptLibraryGiveWhatALoadedLibraryGives) {
  // Each expression against its twin, which a pair of parentheses keeps on the general way
  // (the library loaded into the evaluation's own global): same value or same error.
  const std::string vars =
      Vars(R"({"ts":1638346509000,"neg":-1e13,"frac":21.5,"big":9e15,"list":[1,2,3],"o":{"x":1},)"
           R"("mixed":[{"a":1},"b",2],"s":"abc","a":null})");
  struct {
    std::string_view expression;
    bool shared;  // takes the kept copy
  } cases[] = {
      {"moment(${ts}).format('YYYY-MM-DD HH:mm:ss.SSS')", true},
      {"moment(${neg}).format('dddd, MMMM Do YYYY, h:mm:ss a A')", true},
      {"moment(${frac}).format('x X Z ZZ z zz Q Qo DDD DDDo d do e E w wo W Wo')", true},
      {"moment(${ts}).format(\"gg gggg GG GGGG k kk S SS SSSSSSSSS [at] HHmm hmmss\")", true},
      {"moment(${ts}).format('YYYY年MM月DD日')", true},
      {"moment( ${ts} ).format( '' )", true},
      {"moment(${big}).format('YYYY')", true},          // an invalid date
      {"moment(${ts}).format('toString')", true},       // a name the format cache inherits
      {"moment(${ts}).format('__proto__')", true},      // fails, and the copy is dropped
      {"moment(${ts}).format('LLLL l')", false},        // the locale's long formats
      {"moment(${ts}).format('[Today] NNNN')", false},  // era tokens
      {"moment(${ts}).format('YYYY\\\\')", false},      // a backslash
      {"moment(${s}).format('YYYY')", false},           // not a number
      {"moment(${ts}).add(1, 'd').format('YYYY-MM-DD')", false},
      {"_.sum(${list})", true},
      {"_.sum(${mixed})", true},
      {"_.sum(${s})", true},
      {"_.mean(${list})", true},
      {"_.max(${mixed})", true},
      {"_.min(${o})", true},
      {"_.head(${mixed})", true},
      {"_.first(${a})", true},
      {"_.last(${s})", true},
      {"_.sum(${list}) + 1", false},
      {"_.map(${list}, x => x * 2)", false},
  };
  auto resolve = [&](std::string expression) {
    return ConvertVariable(Context(), nullptr, ScriptRunner(), vars,
                           Value("{#" + expression + "#}"));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expression));
    const std::string_view library = c.expression.starts_with("_") ? "_" : "moment";
    const std::string twin = fmt::format("({}){}", library, c.expression.substr(library.size()));
    const size_t before = SharedLibraryEvaluations();
    Result<Value> shared = resolve(std::string(c.expression));
    EXPECT_EQ(SharedLibraryEvaluations() - before, c.shared ? 1u : 0u);
    Result<Value> general = resolve(twin);
    EXPECT_EQ(SharedLibraryEvaluations() - before, c.shared ? 1u : 0u) << twin;
    ASSERT_EQ(shared.ok(), general.ok()) << twin;
    if (shared.ok()) {
      EXPECT_EQ(*shared, *general) << twin;
    } else {
      // The messages quote their templates, which differ by the parentheses.
      const std::string mine = shared.error().message(), its = general.error().message();
      EXPECT_EQ(mine.substr(mine.find("]数据错误,")), its.substr(its.find("]数据错误,")));
    }
  }
  // A few values written out, so that both ways cannot agree on something wrong.
  EXPECT_EQ(*resolve("moment(${ts}).format('YYYY-MM-DD HH:mm:ss.SSS')"),
            Value("2021-12-01 16:15:09.000"));
  EXPECT_EQ(*resolve("moment(${big}).format('YYYY')"), Value("Invalid date"));
  EXPECT_EQ(*resolve("_.sum(${mixed})"), Value("[object Object]b2"));
  EXPECT_EQ(*resolve("_.max(${mixed})"), Value("b"));
  EXPECT_THAT(resolve("moment(${ts}).format('__proto__')").error().message(),
              HasSubstr("脚本函数执行错误,TypeError: "));
}

TEST_F(ScriptTest, RequireLoadsModulesOnlyFromTheModuleRoot) {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("vandrel_modules_" + std::to_string(getpid()));
  fs::create_directories(base / "root/node_modules/pkg/lib");
  fs::create_directories(base / "outside");
  auto write = [](const fs::path& p, std::string_view text) { std::ofstream(p) << text; };
  write(base / "root/helper.js",
        "const data = require('./data.json'); exports.twice = x => x * 2 + data.add;");
  write(base / "root/data.json", R"({"add": 1})");
  write(base / "root/node_modules/pkg/package.json", R"({"main": "lib/main.js"})");
  write(base / "root/node_modules/pkg/lib/main.js",
        "module.exports = { name: 'pkg', dir: __dirname.endsWith('lib') };");
  write(base / "root/a.js", "exports.a = 1; exports.b = require('./b').b;");
  write(base / "root/b.js", "exports.b = require('./a').a + 1;");  // a cycle
  write(base / "outside/secret.json", R"({"password": "x"})");
  fs::create_symlink(base / "outside/secret.json", base / "root/link.json");

  ScriptSettings s;
  s.module_root = (base / "root").string();
  const ScriptRunner scripts(s);
  const std::string absolute =
      "{#require('" + (base / "outside/secret.json").string() + "') + ${n}#}";
  const Case cases[] = {
      {"{#require('./helper').twice(${n})#}", "11"},
      {"{#require('pkg').name + require('pkg').dir + ${n}#}", R"("pkgtrue5")"},
      {"{#require('./a').b + ${n}#}", "7"},
      {"{#require('../outside/secret.json') + ${n}#}",
       "Cannot find module '../outside/secret.json'", true},
      {absolute, "Cannot find module", true},
      {"{#require('./link.json') + ${n}#}", "Cannot find module './link.json'", true},
      {"{#require('/etc/passwd') + ${n}#}", "Cannot find module '/etc/passwd'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    Result<Value> r = Resolve(c.text, scripts);
    if (c.fails) {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), HasSubstr(std::string(c.want)));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, Value::parse(c.want));
    }
  }
  // Without a root only the built-in modules exist.
  Result<Value> r = Resolve("{#require('./helper').twice(${n})#}");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("Cannot find module './helper'"));
  fs::remove_all(base);
}

TEST_F(ScriptTest, EndlessScriptsAreStoppedAndTheEngineStaysUsable) {
  ScriptSettings s;
  s.timeout = std::chrono::milliseconds(300);
  const ScriptRunner scripts(s);
  const Case cases[] = {
      {"{#(() => { while (true) {} })() + ${n}#}",
       "脚本函数执行错误,script ran longer than 300 ms and was stopped"},
      // The program itself never ends.
      {"{#1 }; while (true) {} function h() { return ${n}#}",
       "脚本执行错误,script ran longer than 300 ms and was stopped"},
      // A getter that never ends, met while converting the result.
      {"{#({get x() { for (;;) {} }, n: ${n}})#}",
       "脚本函数执行错误,script ran longer than 300 ms and was stopped"},
      // A promise reaction that never ends, run after the call.
      {"{#(Promise.resolve().then(() => { for (;;) {} }), ${n})#}",
       "脚本函数执行错误,script ran longer than 300 ms and was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto start = std::chrono::steady_clock::now();
    Result<Value> r = Resolve(c.text, scripts);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(std::string(c.want)));
    EXPECT_LT(took, std::chrono::seconds(5));
    Result<Value> next = Resolve("{#moment(${ts}).format('YYYY-MM-DD')#}", scripts);
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(*next, Value("2021-12-01"));
  }
}

TEST_F(ScriptTest, RunawayAllocationIsStopped) {
  ScriptSettings s;
  s.memory_limit_bytes = size_t{64} << 20;
  s.timeout = std::chrono::seconds(60);
  const ScriptRunner scripts(s);
  for (std::string_view text : {
           "{#(() => { const a = []; for (;;) a.push(a.length); })() + ${n}#}",
           "{#(() => { const a = []; for (;;) a.push('x'.repeat(1 << 20) + a.length); })() + "
           "${n}#}",
           // A sparse array is small for the script and huge as a list.
           "{#(() => { const a = [${n}]; a.length = 1e9; return a; })()#}",
       }) {
    SCOPED_TRACE(std::string(text));
    Result<Value> r = Resolve(text, scripts);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(),
                ::testing::AnyOf(HasSubstr("脚本函数执行错误,script used more than 64 MiB"),
                                 HasSubstr("脚本函数执行错误,out of memory")));
    Result<Value> next = Resolve("{#_.sum(${list})#}", scripts);
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(*next, Value(6));
  }
}

// A repeat makes a huge string for almost nothing inside the engine; the result's text is
// refused before it is copied out (the copies would take gigabytes and a long time).
TEST_F(ScriptTest, HugeResultTextIsRefusedBeforeItIsCopied) {
  ScriptSettings s;
  s.memory_limit_bytes = size_t{64} << 20;  // text up to 8 Mi characters
  s.timeout = std::chrono::seconds(60);
  const ScriptRunner scripts(s);
  for (std::string_view text : {
           "{#'x'.repeat(1 << 29) + ${n}#}",
           "a {#'x'.repeat(1 << 29) + ${n}#}",
           "{#({k: [${n}, 'y'.repeat(5 << 20), 'z'.repeat(5 << 20)]})#}",
       }) {
    SCOPED_TRACE(std::string(text));
    Result<Value> r = Resolve(text, scripts);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(
        r.error().message(),
        HasSubstr("脚本函数执行错误,the result holds more than 8388608 characters of text"));
  }
  // Up to the limit, text comes out whole.
  Result<Value> fits = Resolve("{#'x'.repeat((8 << 20) - 1) + ${n}#}", scripts);
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits->get<std::string>().size(), size_t{8} << 20);
}

// The whole of what a ConsoleOutput wrote.
std::string ReadAll(FILE* f) {
  std::string text;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

TEST(ConsoleOutputTest, WritesUpToTheLimitThenOneCutLine) {
  const std::string cut_line = "console output cut at 10 bytes\n";
  struct {
    std::vector<std::string_view> lines;
    std::string_view head;  // what comes before the cut line
    bool cut;
  } cases[] = {
      {{"abcd\n", "efgh\n"}, "abcd\nefgh\n", false},           // exactly the limit
      {{"abcd\n", "efgh\n", "i\n"}, "abcd\nefgh\n", true},     // nothing fits any more
      {{"abcd\n", "efghijk\n", "l\n"}, "abcd\nefgh\n", true},  // cut inside a line
      {{"abcdefgh°\n"}, "abcdefgh\n", true},                   // not inside a character
      {{"abcdefg°h\n"}, "abcdefg°\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.head));
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    ConsoleOutput out(f);
    out.Reset(10);
    for (std::string_view line : c.lines) out.Write(line);
    const std::string text = ReadAll(f);
    fclose(f);
    EXPECT_EQ(out.cut(), c.cut);
    if (!c.cut) {
      EXPECT_EQ(text, c.head);
      continue;
    }
    ASSERT_GT(text.size(), c.head.size());
    EXPECT_EQ(text.substr(0, c.head.size()), c.head);
    EXPECT_THAT(text.substr(c.head.size()),
                MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} " + cut_line));
  }
}

// Standard error of one resolution, with its result.
std::pair<Result<Value>, std::string> ResolveCapturingConsole(std::string_view text,
                                                              const ScriptRunner& scripts) {
  ::testing::internal::CaptureStderr();
  Result<Value> r = Resolve(text, scripts);
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

TEST_F(ScriptTest, ConsoleFloodIsCutAtTheLimit) {
  // The scripts that end run without a tight time limit (they are slow in an instrumented
  // build); the endless one is stopped by the limit.
  ScriptSettings s;
  s.timeout = std::chrono::seconds(60);
  const ScriptRunner scripts(s);
  ScriptSettings limited = s;
  limited.timeout = std::chrono::milliseconds(500);
  const ScriptRunner limited_scripts(limited);
  const size_t limit = s.console_limit_bytes;
  const std::string cut_line_end = fmt::format("console output cut at {} bytes\n", limit);
  struct {
    std::string_view text;
    std::string_view want;  // JSON of the result, or the error's end
    bool fails;
  } cases[] = {
      // Many lines, then a result.
      {"{#(() => { for (let i = 0; i < 200000; i++) console.log('line %d', i); return ${n}; })()#}",
       "5", false},
      // One line far beyond the limit: it is not copied whole before it is cut.
      {"{#(console.warn('°'.repeat(1 << 27)), ${n})#}", "5", false},
      // Logging on past the cut (the first line alone crosses the limit) until the time runs
      // out.
      {"{#(() => { console.error('°'.repeat(1 << 20)); for (;;) console.error({n: ${n}}); })()#}",
       "脚本函数执行错误,script ran longer than 500 ms and was stopped", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto start = std::chrono::steady_clock::now();
    auto [r, err] = ResolveCapturingConsole(c.text, c.fails ? limited_scripts : scripts);
    if (c.fails) {
      // Stopped by the limit, not held up by the output.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error().message(), ::testing::EndsWith(std::string(c.want)));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, Value::parse(c.want));
    }
    // The limit is used up, and one cut line ends the output.
    ASSERT_TRUE(err.ends_with(cut_line_end))
        << err.substr(err.size() - std::min<size_t>(err.size(), 200));
    // The last line written is cut at a character boundary, at most 3 bytes short.
    const size_t cut_line = err.rfind('\n', err.size() - 2) + 1;
    EXPECT_LE(cut_line, limit);
    EXPECT_GE(cut_line + 3, limit);
    EXPECT_THAT(err.substr(cut_line), MatchesRegex("[0-9/]{10} [0-9:]{8} " + cut_line_end));
    EXPECT_EQ(err.find("console output cut"), cut_line + 20);
  }
  // The cut ends with the evaluation: the next one has its own limit.
  auto [r, err] = ResolveCapturingConsole("{#(console.log('again', ${n}), 1)#}", scripts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(err, MatchesRegex("[0-9/]{10} [0-9:]{8} again 5\n"));
}

TEST_F(ScriptTest, FillingTheEngineHeapFailsWithOutOfMemoryAndTheEngineRecovers) {
  // Default limits: objects fill the engine's heap before the process has grown by the
  // memory limit, so the engine's own error comes back.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Result<Value> r =
        Resolve("{#(() => { const a = []; for (;;) a.push({k: a.length}); })() + ${n}#}");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("脚本函数执行错误,out of memory"));
    Result<Value> next = Resolve("{#moment(${ts}).format('YYYY-MM-DD') + _.sum(${list})#}");
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(*next, Value("2021-12-016"));
  }
}

TEST_F(ScriptTest, EvaluationsKeepWorkingAcrossCollections) {
  // Collecting after every evaluation: the libraries' compiled code and the compiled
  // handlers, kept by the thread, survive the collections that free the globals using them.
  ScriptSettings s;
  s.collect_growth_bytes = 1;
  const ScriptRunner scripts(s);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Result<Value> r = Resolve(
        "{#(globalThis.g = Array.from({length: 100000}, (_, i) => ({i})), ${n})#}", scripts);
    ASSERT_TRUE(r.ok()) << r.error().message();
    r = Resolve(
        "{#[moment(${ts}).format('YYYY'), _.sum(${list}), require('util').format('%d', ${n})]#}",
        scripts);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, Value::parse(R"(["2021",6,"5"])"));
  }
}

TEST_F(ScriptTest, LongExpressionsRunAgainAndAgain) {
  // Programs too long to keep compiled are compiled for each evaluation.
  std::string text = "{#${n}";
  while (text.size() < (100 << 10)) text += " + 1";
  text += "#}";
  for (int i = 0; i < 3; ++i) {
    Result<Value> r = Resolve(text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, Value(5 + (text.size() - 8) / 4));
  }
}

TEST_F(ScriptTest, FourThreadsEvaluateAtOnceWithIsolatedResults) {
  constexpr int kThreads = 4, kRounds = 30;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  const ScriptRunner scripts;  // one runner, an engine per thread
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures, &scripts] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string vars = fmt::format(R"({{"t":{},"i":{},"list":[{},{}]}})", t, i, t, i);
        // Each global counts its own evaluations: always 1 when nothing is shared.
        Result<Value> r = ConvertVariable(
            Context(), nullptr, scripts, Vars(vars),
            Value::parse(
                R"({"sum": "{#_.sum(${list})#}", "day": "{#moment(0).add(${i}, 'd').format('MM-DD')#}",
                             "own": "{#(globalThis.seen = (globalThis.seen || 0) + 1) * 100 + ${t}#}",
                             "text": "t=${t} i={{i}}"})"));
        const Value want = {{"sum", t + i},
                            {"day", fmt::format("01-{:02}", 1 + i)},
                            {"own", 100 + t},
                            {"text", fmt::format("t={} i={}", t, i)}};
        if (!r.ok()) {
          failures[t] = r.error().message();
          return;
        }
        if (*r != want) {
          failures[t] = r->dump() + " != " + want.dump();
          return;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace vandrel::flow
