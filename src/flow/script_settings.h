// Limits and options of script evaluation. A ScriptRunner (script.h) owns one set; the start
// sequence fills it from the environment, tests build the set they need.
//
// Thread safety: a plain value.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vandrel::flow {

struct ScriptSettings {
  // An evaluation that runs longer than this is stopped ("脚本执行错误,..." or
  // "脚本函数执行错误,..." with the reason). Zero: no limit.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Each thread's engine keeps its garbage-collected heap below half of this (a script that
  // needs more fails with "...,out of memory"), and an evaluation is stopped when the
  // process's resident memory grows by more than this while it runs (which also catches
  // buffers outside that heap). The text of a result is held to an eighth of it in
  // characters. The four handler threads' engines together stay within twice this even when
  // all of them run away at once. Zero: the engine's default heap limit and no growth check.
  // At most 4 GiB - 1.
  size_t memory_limit_bytes = size_t{128} << 20;
  // The directory below which require() may load CommonJS module files. Empty: only the
  // built-in modules "console" and "util".
  std::string module_root;
  // After an evaluation, once the thread's engine heap has grown by this much since its last
  // collection, the engine collects its garbage before the next evaluation and keeps the
  // freed memory for the next globals. Zero: only the engine's own allocation triggers
  // collect. Either way a stopped evaluation's garbage is collected at once and its memory
  // handed back to the operating system.
  size_t collect_growth_bytes = size_t{8} << 20;
  // The console output of one evaluation (console.log, .warn, .error), in bytes with the
  // lines' date prefixes. Output beyond it is dropped and one line
  // "console output cut at <limit> bytes" says so.
  size_t console_limit_bytes = size_t{1} << 20;
};

}  // namespace vandrel::flow
