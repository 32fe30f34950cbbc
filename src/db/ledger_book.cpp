/*
 * A recency list holds the entries and a hash index holds iterators into it; both change together
 * under the mutex.
 */
#include "db/ledger_book.h"

namespace vandrel::db {

// With zero, Use would call back() on an empty list.
LedgerBook::LedgerBook(size_t max_sources) : max_sources_(max_sources < 1 ? 1 : max_sources) {}

LedgerTable LedgerBook::Use(const std::string& key, const DBClientSettings& where) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    // Splicing relinks the node, so the iterator in index_ stays valid.
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->table;
  }
  if (entries_.size() >= max_sources_) {
    // Goes before pop_back, which destroys the key read here.
    index_.erase(entries_.back().key);
    entries_.pop_back();
  }
  Entry entry{key, where, LedgerTable::kUnknown};
  entry.where.Tags.clear();
  entries_.push_front(std::move(entry));
  index_.emplace(key, entries_.begin());
  return LedgerTable::kUnknown;
}

void LedgerBook::Set(const std::string& key, LedgerTable table) {
  std::lock_guard lock(mu_);
  // Leaves the recency order alone; a key evicted since its Use is not re-added.
  if (auto it = index_.find(key); it != index_.end()) it->second->table = table;
}

std::vector<LedgerBook::Source> LedgerBook::ReadySources() const {
  std::lock_guard lock(mu_);
  std::vector<Source> out;
  for (const Entry& e : entries_) {
    if (e.table != LedgerTable::kUnknown) out.push_back({e.key, e.where});
  }
  return out;
}

size_t LedgerBook::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vandrel::db
