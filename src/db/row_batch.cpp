#include "db/row_batch.h"

#include <algorithm>

namespace vandrel::db {
namespace {

// Whether two rows can share one statement.
bool SameShape(const RowWrite& a, const RowWrite& b) {
  if (a.table != b.table || a.send_type != b.send_type) return false;
  const Record& ra = *a.record;
  const Record& rb = *b.record;
  if (a.send_type == "update" && ra.key_column != rb.key_column) return false;
  return ra.row.size() == rb.row.size() &&
         std::equal(ra.row.begin(), ra.row.end(), rb.row.begin(),
                    [](const auto& x, const auto& y) { return x.first == y.first; });
}

// Values one row binds in its statement.
size_t ParamsOf(const RowWrite& w) {
  const Record& r = *w.record;
  if (w.send_type != "update") return r.row.size();
  return r.row.size() + (r.row.contains(r.key_column) ? 0 : 1);
}

// The statement writing the rows of one segment (same shape, no repeated key).
Result<Statement> SegmentStatement(Dialect dialect, std::span<const RowWrite* const> segment) {
  const RowWrite& first = *segment.front();
  std::vector<const Row*> rows;
  rows.reserve(segment.size());
  if (first.send_type != "update") {
    for (const RowWrite* w : segment) rows.push_back(&w->record->row);
    return BuildInsertRows(dialect, first.table, rows);
  }
  // Full rows: the mapped columns and the key, which takes the key's value.
  std::vector<Row> full;
  full.reserve(segment.size());
  for (const RowWrite* w : segment) {
    Row& row = full.emplace_back(w->record->row);
    row[w->record->key_column] = w->record->key_value;
  }
  for (const Row& row : full) rows.push_back(&row);
  return BuildUpsertRows(dialect, first.table, rows, first.record->key_column);
}

}  // namespace

Result<std::vector<WriteStep>> PlanBatch(Dialect dialect, std::span<const RowWrite* const> rows,
                                         size_t max_params) {
  std::vector<WriteStep> steps;
  if (dialect == Dialect::kSQLServer) {
    for (const RowWrite* w : rows) steps.insert(steps.end(), w->alone.begin(), w->alone.end());
    return steps;
  }

  // The ledger entries: three values per job.
  std::vector<const JobMark*> jobs;
  std::string_view ledger_table;
  for (const RowWrite* w : rows) {
    if (w->ledger_job == nullptr) continue;
    if (!jobs.empty() && w->ledger_table != ledger_table) {
      return Error("the rows of one group name different ledger tables");
    }
    ledger_table = w->ledger_table;
    jobs.push_back(w->ledger_job);
  }
  const size_t per_entry_chunk = std::max<size_t>(1, max_params / 3);
  for (size_t i = 0; i < jobs.size(); i += per_entry_chunk) {
    const auto chunk = std::span(jobs).subspan(i, std::min(per_entry_chunk, jobs.size() - i));
    auto entry = BuildLedgerEntries(dialect, ledger_table, chunk);
    if (!entry.ok()) return entry.error();
    steps.push_back(WriteStep{std::move(*entry), true, static_cast<int64_t>(chunk.size())});
  }

  // The rows, in segments.
  size_t begin = 0;
  while (begin < rows.size()) {
    size_t end = begin + 1;
    size_t params = ParamsOf(*rows[begin]);
    const bool update = rows[begin]->send_type == "update";
    std::vector<const Param*> keys;
    if (update) keys.push_back(&rows[begin]->record->key_value);
    while (end < rows.size() && SameShape(*rows[begin], *rows[end]) &&
           params + ParamsOf(*rows[end]) <= max_params) {
      const Param& key = rows[end]->record->key_value;
      if (update && std::any_of(keys.begin(), keys.end(), [&](const Param* k) { return *k == key; })) {
        break;
      }
      if (update) keys.push_back(&key);
      params += ParamsOf(*rows[end]);
      ++end;
    }
    auto statement = SegmentStatement(dialect, rows.subspan(begin, end - begin));
    if (!statement.ok()) return statement.error();
    steps.push_back(WriteStep{std::move(*statement)});
    begin = end;
  }
  return steps;
}

}  // namespace vandrel::db
