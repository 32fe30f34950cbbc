// NodeSettingsCache: the node settings read from a job's custom headers, kept for the next job
// with the same headers. The jobs of one flow node carry the same headers (the node's "config"
// among them), so the envelope reads each distinct headers text once instead of per job.
//
// An entry holds what reading the headers gave: the headers and the settings decoded from
// "config", or the error and the envelope step it belongs to. It is keyed by the whole headers
// text and never changes; a headers text longer than `max_text` is read every time. At most
// `capacity` entries holding at most `max_total` bytes of headers text together are kept
// (the decoded forms are of the same order); beyond either, the least recently used go.
//
// Thread safety: Find and Keep may be called from any number of threads at once (one mutex,
// held only to look up or insert). Entries are shared read-only.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "json/codec.h"

namespace vandrel::flow {

// What reading a job's custom headers gave.
struct NodeSettings {
  Error headers_error;  // the headers could not be read, or hold no "config"
  std::map<std::string, std::string> headers;
  Result<json::Value> settings = json::Value();  // decoded from "config", or why not
};

class NodeSettingsCache {
 public:
  static constexpr size_t kDefaultCapacity = 256;
  static constexpr size_t kDefaultMaxText = 64 * 1024;
  static constexpr size_t kDefaultMaxTotal = 4 * 1024 * 1024;

  // REQUIRES: max_text <= max_total.
  explicit NodeSettingsCache(size_t capacity = kDefaultCapacity,
                             size_t max_text = kDefaultMaxText,
                             size_t max_total = kDefaultMaxTotal);
  NodeSettingsCache(const NodeSettingsCache&) = delete;
  NodeSettingsCache& operator=(const NodeSettingsCache&) = delete;

  // The entry kept for `headers_text`, or null.
  std::shared_ptr<const NodeSettings> Find(std::string_view headers_text);
  // Keeps `entry` for `headers_text` (nothing when the text is too long) and returns it.
  std::shared_ptr<const NodeSettings> Keep(std::string_view headers_text, NodeSettings entry);

  size_t size() const;

 private:
  // Looks texts up without copying them.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  struct Slot {
    std::shared_ptr<const NodeSettings> entry;
    std::list<std::string_view>::iterator use;  // its place in uses_
  };
  const size_t capacity_;
  const size_t max_text_;
  const size_t max_total_;
  mutable std::mutex mu_;
  size_t total_ = 0;  // bytes of the kept texts; guarded by mu_
  std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> slots_;  // guarded by mu_
  std::list<std::string_view> uses_;             // keys, most recently used first; guarded by mu_
};

}  // namespace vandrel::flow
