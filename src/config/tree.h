// The parsed configuration file as a tree of generic values, before it is decoded into Config.
// The JSON, YAML and TOML readers all produce this form, so that the environment overrides and
// the lenient decoder work the same whatever the file's format.
//
// Mapping keys are stored in lower case (keys are matched without regard to letter case); a
// key written twice in different cases keeps the value read last.
//
// A Node is a plain value: copy it freely; it is not shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/env.h"

namespace vandrel::config {

struct Node {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };

  // Declared here and defaulted in tree.cpp: clang 14 cannot check the containers of this
  // recursive type for an inline default constructor while Node is still incomplete.
  Node();

  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double number = 0;
  // kString: the text. For an unquoted YAML scalar of any kind: its text as written, which a
  // text field takes unchanged (a password written 0123 stays "0123").
  std::string text;
  bool written_plain = false;
  std::vector<Node> items;                            // kList
  std::vector<std::pair<std::string, Node>> members;  // kMap, keys in lower case

  static Node Null() { return Node{}; }
  static Node Bool(bool b);
  static Node Int(int64_t i);
  static Node Uint(uint64_t u);
  static Node Float(double d);
  static Node String(std::string s);
  static Node List();
  static Node Map();

  bool is_null() const { return kind == Kind::kNull; }
  bool is_map() const { return kind == Kind::kMap; }

  // kMap: sets `key` (lower-cased), replacing a value stored under any letter case.
  void Set(std::string_view key, Node value);
  // kMap: the value stored under `key` in any letter case, or nullptr.
  const Node* Find(std::string_view key) const;
};

// Lower-cases ASCII letters.
std::string ToLowerAscii(std::string_view s);

using vandrel::EnvLookup;

// For every leaf key of `root` (a value that is not a non-empty mapping; empty mappings hold no
// keys), looks up the variable named by the key's full path in upper case joined by "."
// (FLOWTYPENAME, ZEEBE.GATEWAYADDRESS) and, when it is set and not empty, replaces the value
// with that text.
void ApplyEnvOverrides(Node& root, const EnvLookup& env);

}  // namespace vandrel::config
