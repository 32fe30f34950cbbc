// Fuzzes the configuration loader short of the file system and the process exit: the format's
// reader, the environment overrides and the lenient decoder, then the printout. Built once per
// format (VANDREL_FUZZ_CONFIG_JSON, _YAML or _TOML).
//
// Checks: a tree has a mapping on top and lower-case, distinct keys at every level; the
// overrides ask for upper-case names only; a decoding error lists its errors in the decoder's
// words; and a decoded configuration survives its own printout: reading the printed JSON back
// gives the same printout (as a JSON value).
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/decode.h"
#include "config/readers.h"
#include "config/tree.h"
#include "fuzz_support.h"
#include "json/codec.h"

namespace {

using vandrel::config::Node;
using vandrel::fuzz::Check;

vandrel::Result<Node> Read(std::string_view text) {
#if defined(VANDREL_FUZZ_CONFIG_JSON)
  return vandrel::config::ReadJSON(text);
#elif defined(VANDREL_FUZZ_CONFIG_YAML)
  return vandrel::config::ReadYAML(text);
#elif defined(VANDREL_FUZZ_CONFIG_TOML)
  return vandrel::config::ReadTOML(text);
#else
#error "define the format to fuzz"
#endif
}

void CheckKeys(const Node& node, int depth = 0) {
  Check(depth < 100000, "tree depth is bounded");
  if (node.kind == Node::Kind::kMap) {
    std::set<std::string_view> seen;
    for (const auto& member : node.members) {
      for (char c : member.first) Check(!(c >= 'A' && c <= 'Z'), "keys are lower case", member.first);
      Check(seen.insert(member.first).second, "keys are distinct", member.first);
      CheckKeys(member.second, depth + 1);
    }
  } else if (node.kind == Node::Kind::kList) {
    for (const Node& item : node.items) CheckKeys(item, depth + 1);
  }
}

// JSON reads numbers as doubles, so integers beyond 2^53 do not survive a printout.
bool ExactInDouble(int64_t signed_value, uint64_t unsigned_value) {
  constexpr uint64_t kLimit = uint64_t{1} << 53;
  const uint64_t magnitude = signed_value < 0 ? 0 - static_cast<uint64_t>(signed_value)
                                              : static_cast<uint64_t>(signed_value);
  return magnitude <= kLimit && unsigned_value <= kLimit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = Read(text);
  if (!tree.ok()) {
    Check(!tree.error().message().empty(), "a reading error has a message");
    return 0;
  }
  Check(tree->is_map(), "the top level is a mapping");
  CheckKeys(*tree);

  // Every variable name asked for is answered for names holding "PORT" or "ENABLE", so that the
  // overrides take part in the decoding too.
  vandrel::config::ApplyEnvOverrides(*tree, [](const std::string& name) -> std::optional<std::string> {
    for (char c : name) Check(!(c >= 'a' && c <= 'z'), "variable names are upper case", name);
    if (name.find("PORT") != std::string::npos) return "8080";
    if (name.find("ENABLE") != std::string::npos) return "true";
    return std::nullopt;
  });

  vandrel::config::Config config;
  if (vandrel::Error err = vandrel::config::DecodeConfig(*tree, config)) {
    const std::string& msg = err.message();
    Check(msg.find(" error(s) decoding:\n\n* ") != std::string::npos, "decoder error form", msg);
    return 0;
  }

  const std::string shown = vandrel::config::RenderJSON(config);
  auto first = vandrel::json::Unmarshal(shown);
  Check(first.ok(), "the printout is JSON", shown);
  if (!ExactInDouble(config.Log.RotationSize, config.Log.RotationCount)) return 0;
  auto reread = vandrel::config::ReadJSON(shown);
  Check(reread.ok(), "the printout reads back", shown);
  vandrel::config::Config again;
  vandrel::Error err = vandrel::config::DecodeConfig(*reread, again);
  Check(!err, "the printout decodes", err ? err.message() : std::string());
  // Compared as values: the printer writes an invalid byte as "\ufffd" and the character
  // U+FFFD as it is, so the texts may differ where the values do not.
  auto second = vandrel::json::Unmarshal(vandrel::config::RenderJSON(again));
  Check(second.ok() && *second == *first, "the printout is stable", shown);
  return 0;
}
