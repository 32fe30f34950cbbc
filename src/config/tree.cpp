/*
 * Builds and searches the generic value tree and lays environment variables over it. Keys pass
 * through ToLowerAscii both when Set stores and when Find looks up, so the lookup works only for
 * members stored in lower case, as Set does. ApplyEnvOverrides walks a finished tree down to its
 * leaves, so a key the file lacks is not looked up.
 */
#include "config/tree.h"

namespace vandrel::config {

Node::Node() = default;

Node Node::Bool(bool b) {
  Node n;
  n.kind = Kind::kBool;
  n.boolean = b;
  return n;
}

Node Node::Int(int64_t i) {
  Node n;
  n.kind = Kind::kInt;
  n.integer = i;
  return n;
}

Node Node::Uint(uint64_t u) {
  Node n;
  n.kind = Kind::kUint;
  n.unsigned_integer = u;
  return n;
}

Node Node::Float(double d) {
  Node n;
  n.kind = Kind::kFloat;
  n.number = d;
  return n;
}

Node Node::String(std::string s) {
  Node n;
  n.kind = Kind::kString;
  n.text = std::move(s);
  return n;
}

Node Node::List() {
  Node n;
  n.kind = Kind::kList;
  return n;
}

Node Node::Map() {
  Node n;
  n.kind = Kind::kMap;
  return n;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void Node::Set(std::string_view key, Node value) {
  std::string lower = ToLowerAscii(key);
  for (auto& [k, v] : members) {
    if (k == lower) {
      // A repeated key keeps its first position and takes the new value.
      v = std::move(value);
      return;
    }
  }
  members.emplace_back(std::move(lower), std::move(value));
}

// The pointer leads into members, so a later Set that adds a member can leave it dangling.
const Node* Node::Find(std::string_view key) const {
  const std::string lower = ToLowerAscii(key);
  for (const auto& [k, v] : members) {
    if (k == lower) return &v;
  }
  return nullptr;
}

namespace {

void Override(Node& node, const std::string& path, const EnvLookup& env) {
  if (node.is_map() && !node.members.empty()) {
    for (auto& [key, value] : node.members) {
      Override(value, path.empty() ? key : path + "." + key, env);
    }
    return;
  }
  if (node.is_map()) return;  // an empty mapping holds no keys
  std::string name = path;
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::optional<std::string> value = env(name);
  // A list is a leaf and is replaced as a whole. The new value is a string whatever kind was
  // there, so a number becomes text such as "8080".
  if (value && !value->empty()) node = Node::String(std::move(*value));
}

}  // namespace

void ApplyEnvOverrides(Node& root, const EnvLookup& env) {
  if (root.is_map()) Override(root, "", env);
}

}  // namespace vandrel::config
