// The JavaScript engine (SpiderMonkey) that runs script expressions.
//
// Each thread that runs scripts gets an engine context of its own on first use, kept until
// the thread ends. Every evaluation runs in a new global object, so nothing one script
// defines is seen by another; the globals of a thread share one memory zone, so garbage is
// collected across evaluations. The globals `moment` (moment.js) and `_` (Lodash) are loaded
// into a global the first time a script looks them up, from code compiled once per thread; a
// script that uses neither pays nothing for them. A handler whose whole work is one of a few
// library calls that leave the library as they found it (moment(number).format(text) and
// Lodash's sum, max, min, mean, head, first, last; see js_engine.cpp) takes the library from
// a copy its thread keeps instead of loading its own, and still runs in a new global; no other
// code ever reaches that copy. `console` and `require` (js_console.h,
// js_require.h) are likewise made on first use. Handler programs are compiled once per
// thread and instantiated afresh in each global.
//
// Evaluations are bounded by the ScriptSettings (script_settings.h) each call passes (the
// engine's heap limit follows the settings of the latest call): one that runs too long,
// makes memory grow too far or needs more heap than the engine has is stopped, and the
// thread's engine stays usable. Its console output is held to a limit. Between evaluations,
// once the heap has grown by collect_growth_bytes since the last such collection, the engine
// collects everything and keeps the freed memory for the next globals, so a handler thread
// holds about what a few evaluations need at once; after a stopped evaluation it collects at
// once and hands the freed memory back to the operating system.
//
// The engine library is set up once per process (InitScriptEngine) and shut down at process
// exit once every thread's context is gone.
//
// Thread safety: all functions may be called from any thread; each call uses the calling
// thread's own context.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "flow/script_settings.h"
#include "json/codec.h"

namespace vandrel::flow {

// Which conversion of a script's result the caller wants: the native value (see
// JsToNative in js_convert.h) or the ECMAScript ToString text (as a JSON string).
enum class ScriptForm { kNative, kText };

// Sets the engine library up for the process; later calls do nothing. Runs by itself on the
// first evaluation; the start sequence may call it early, on the main thread.
// Returns false when the library cannot be initialised.
bool InitScriptEngine();

// How many evaluations on the calling thread took moment or Lodash from the copy the thread
// keeps, rather than loading the library into their own global (see js_engine.cpp for the
// expressions that may); for tests and benchmarks.
size_t SharedLibraryEvaluations();

// Runs `program` (a script that defines the global function `handler`) in a fresh global of
// the calling thread's engine, then calls handler(args...) with `this` undefined and returns
// its result in the form asked for. Errors:
//   "脚本执行错误,<reason>"     the program did not compile or threw while running;
//   "脚本函数获取错误"          afterwards the global `handler` is not a function;
//   "脚本函数执行错误,<reason>" the call threw, or its result could not be converted.
// A stopped evaluation fails in the same forms with a reason naming the limit of `settings`.
Result<json::Value> RunScript(const ScriptSettings& settings, std::string_view program,
                              const std::vector<json::Value>& args, ScriptForm form);

}  // namespace vandrel::flow
