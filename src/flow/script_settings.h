// Limits and options of script evaluation. The start sequence sets them once from the
// configuration; until then the defaults apply.
//
// Thread safety: SetScriptSettings and GetScriptSettings may be called from any thread; an
// evaluation reads the settings once when it starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vandrel::flow {

struct ScriptSettings {
  // An evaluation that runs longer than this is stopped ("脚本执行错误,..." or
  // "脚本函数执行错误,..." with the reason). Zero: no limit.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Each thread's engine keeps its garbage-collected heap below this, and an evaluation is
  // stopped when the process's resident memory grows by more than this while it runs (which
  // also catches buffers outside that heap). Zero: the engine's default heap limit and no
  // growth check. At most 4 GiB - 1.
  size_t memory_limit_bytes = size_t{512} << 20;
  // The directory below which require() may load CommonJS module files. Empty: only the
  // built-in modules "console" and "util".
  std::string module_root;
};

// Applies `settings` to evaluations that start after the call.
void SetScriptSettings(ScriptSettings settings);
ScriptSettings GetScriptSettings();

}  // namespace vandrel::flow
