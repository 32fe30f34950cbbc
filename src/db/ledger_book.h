// LedgerBook: what the write-pool cache remembers about the job ledger (see ledger.h) for the
// life of the process: the data sources the ledger has been used on, so the purge can reach
// them after their pools were closed for idleness, and whether the ledger table is known to be
// there (and with a tenant column or not), so it is looked for once per data source instead of
// once per job.
//
// The book is bounded: it keeps at most `max_sources` data sources, and a new one makes the
// least recently used one forgotten (its entries are then no longer purged until a job writes
// there again). Keys are cache keys and the settings hold credentials: nothing of them is
// logged.
//
// Thread safety: every method may be called from any thread; one mutex guards the book and is
// never held while talking to a server.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/ledger_settings.h"
#include "db/settings.h"

namespace vandrel::db {

inline constexpr size_t kMaxLedgerSources = 256;

// What is known of a data source's ledger table.
enum class LedgerTable {
  kUnknown,        // to be looked for (and made or completed) before the next entry
  kReady,          // there, with every column
  kWithoutTenant,  // there, made by an earlier version without the tenant column, which could
                   // not be added: entries are written without the tenant
};

class LedgerBook {
 public:
  // REQUIRES: max_sources >= 1.
  explicit LedgerBook(size_t max_sources = kMaxLedgerSources);
  LedgerBook(const LedgerBook&) = delete;
  LedgerBook& operator=(const LedgerBook&) = delete;

  // Notes a ledger write on the data source `key` reached with `where` (its mappings are not
  // kept), making it the most recently used. Returns what is known of its ledger table.
  LedgerTable Use(const std::string& key, const DBClientSettings& where);

  // Records what was found of the ledger table of `key`: there (found or created, with the
  // tenant column or without), or unknown again (a ledger statement failed: it is looked for
  // again at the next write). Nothing when `key` is not in the book.
  void Set(const std::string& key, LedgerTable table);

  struct Source {
    std::string key;
    DBClientSettings where;
  };
  // The data sources whose ledger table is known to be there (either way), most recently used
  // first.
  std::vector<Source> ReadySources() const;

  size_t size() const;

 private:
  struct Entry {
    std::string key;
    DBClientSettings where;
    LedgerTable table = LedgerTable::kUnknown;
  };

  const size_t max_sources_;
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // most recently used first; guarded by mu_
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;  // guarded by mu_
};

}  // namespace vandrel::db
