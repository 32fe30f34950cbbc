// Script expressions: the {#expression#} and <js>expression</js> template forms. Variables
// referenced inside an expression with ${path} or {{path}} are handed to the script as
// members of its argument object `c` (c["path"]), and the expression becomes the return
// value of `function handler(c) { return <expression> }`, run by the JavaScript engine
// (js_engine.h) with moment.js and Lodash at hand.
//
// A ScriptRunner carries what an evaluation needs from outside: its limits (ScriptSettings)
// and where it is counted (metrics). The start sequence builds one and hands it down the
// job's way (the envelope passes it to the template walk); tests build their own.
//
// Thread safety: a ScriptRunner is immutable after construction; its methods and the free
// functions may run on several threads at once, each thread using its own engine.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "flow/js_engine.h"
#include "flow/script_metrics.h"
#include "flow/script_settings.h"
#include "json/codec.h"
#include "log/context.h"

namespace vandrel::platform {
class Client;
}  // namespace vandrel::platform

namespace vandrel::flow {

class ScriptRunner {
 public:
  // `metrics` (may be null: nothing recorded) counts and times every evaluation.
  // REQUIRES: `*metrics` outlives the runner.
  explicit ScriptRunner(ScriptSettings settings = {}, ScriptMetrics* metrics = nullptr)
      : settings_(std::move(settings)), metrics_(metrics) {}

  // Runs a handler program with `args` in the calling thread's engine under this runner's
  // settings (see RunScript in js_engine.h for the errors), after writing two lines to
  // standard output: "脚本处理的值 " with the arguments as JSON (members named "password"
  // masked), and "脚本 " with the program.
  Result<json::Value> DoScript(std::string_view program, const std::vector<json::Value>& args,
                               ScriptForm form) const;

 private:
  const ScriptSettings settings_;
  ScriptMetrics* const metrics_;
};

// Evaluates one expression (the inner text of a script form) against `variables`. Each
// ${path} and {{path}} inside becomes c["path"] and is looked up with GetVariableVal (its
// error comes back unchanged). An expression that references no variable is not run: the
// result is the expression's own text. Otherwise the result of scripts.DoScript, in `form`.
Result<json::Value> TemplateScript(const Context& ctx, platform::Client* api,
                                   const ScriptRunner& scripts, std::string_view expression,
                                   std::string_view variables, ScriptForm form);

// "function handler(c) { return <expression> }".
std::string HandlerWrapper(std::string_view expression);

}  // namespace vandrel::flow
