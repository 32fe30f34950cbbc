// Script expressions: the {#expression#} and <js>expression</js> template forms. Variables
// referenced inside an expression with ${path} or {{path}} are handed to the script as
// members of its argument object `c` (c["path"]), and the expression becomes the return
// value of `function handler(c) { return <expression> }`, run by the JavaScript engine
// (js_engine.h) with moment.js and Lodash at hand.
//
// Thread safety: the functions keep no state of their own beyond the metrics hook (an atomic
// pointer); they may run on several threads at once, each thread using its own engine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "flow/js_engine.h"
#include "flow/script_settings.h"
#include "json/codec.h"
#include "log/context.h"
#include "metrics/instruments.h"

namespace vandrel::platform {
class Client;
}  // namespace vandrel::platform

namespace vandrel::flow {

// Evaluates one expression (the inner text of a script form) against `variables`. Each
// ${path} and {{path}} inside becomes c["path"] and is looked up with GetVariableVal (its
// error comes back unchanged). An expression that references no variable is not run: the
// result is the expression's own text. Otherwise the result of DoScript, in `form`.
Result<json::Value> TemplateScript(const Context& ctx, platform::Client* api,
                                   std::string_view expression, std::string_view variables,
                                   ScriptForm form);

// Runs a handler program with `args` (see RunScript in js_engine.h for the errors), after
// writing two lines to standard output: "脚本处理的值 " with the arguments as JSON (members
// named "password" masked), and "脚本 " with the program.
Result<json::Value> DoScript(std::string_view program, const std::vector<json::Value>& args,
                             ScriptForm form);

// Where DoScript counts and times its evaluations; null (the default) records nothing. The
// start sequence sets it once, before any job runs, like the script settings.
// REQUIRES: `*metrics` outlives every evaluation that starts after the call.
void SetScriptMetrics(metrics::Instruments* metrics);

// "function handler(c) { return <expression> }".
std::string HandlerWrapper(std::string_view expression);

}  // namespace vandrel::flow
