/*
 * Pairs a hash map that owns the texts with a list of views into its keys, ordered by last use.
 * Find and Keep move a hit to the front; Keep evicts from the back until both limits hold.
 */
#include "flow/node_settings_cache.h"

namespace vandrel::flow {

NodeSettingsCache::NodeSettingsCache(size_t capacity, size_t max_text, size_t max_total)
    : capacity_(capacity < 1 ? 1 : capacity), max_text_(max_text), max_total_(max_total) {}

std::shared_ptr<const NodeSettings> NodeSettingsCache::Find(std::string_view headers_text) {
  if (headers_text.size() > max_text_) return nullptr;
  std::lock_guard lock(mu_);
  auto it = slots_.find(headers_text);
  if (it == slots_.end()) return nullptr;
  uses_.splice(uses_.begin(), uses_, it->second.use);
  return it->second.entry;
}

std::shared_ptr<const NodeSettings> NodeSettingsCache::Keep(std::string_view headers_text,
                                                           NodeSettings entry) {
  auto kept = std::make_shared<const NodeSettings>(std::move(entry));
  if (headers_text.size() > max_text_) return kept;
  std::lock_guard lock(mu_);
  auto [it, inserted] = slots_.try_emplace(std::string(headers_text));
  if (!inserted) {  // another thread read the same headers meanwhile
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return it->second.entry;
  }
  // Views the map's own key, which stays put through rehashing, unlike the caller's text.
  uses_.push_front(it->first);
  it->second = Slot{kept, uses_.begin()};
  total_ += headers_text.size();
  // The new entry, at the front, survives: capacity_ is at least 1 and its text fits max_total_.
  while (slots_.size() > capacity_ || total_ > max_total_) {
    // Read before the erase, which frees the key this view points to.
    total_ -= uses_.back().size();
    slots_.erase(slots_.find(uses_.back()));
    uses_.pop_back();
  }
  return kept;
}

size_t NodeSettingsCache::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

}  // namespace vandrel::flow
