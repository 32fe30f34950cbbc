#pragma once

namespace vandrel {

// The one version text of the service: shown by the command line and logged at start.
inline constexpr const char* kVersion = "v3.0.11";
inline constexpr const char* kProgramName = "vandrel";

}  // namespace vandrel
