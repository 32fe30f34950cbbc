/*
 * Holds one process-wide ScriptSettings behind a mutex; readers get a full copy, so a later
 * SetScriptSettings does not change settings already handed out.
 */
#include "flow/script_settings.h"

#include <mutex>

namespace vandrel::flow {
namespace {

std::mutex& SettingsLock() {
  static std::mutex mu;
  return mu;
}

ScriptSettings& Current() {
  static ScriptSettings settings;
  return settings;
}

}  // namespace

void SetScriptSettings(ScriptSettings settings) {
  std::lock_guard<std::mutex> lock(SettingsLock());
  Current() = std::move(settings);
}

ScriptSettings GetScriptSettings() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  return Current();
}

}  // namespace vandrel::flow
