#include "db/row_batch.h"

#include <algorithm>
#include <bit>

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

size_t ParamBytes(const Param& p) {
  if (const auto* text = std::get_if<std::string>(&p)) return text->size();
  return 8;
}

// Bytes one row adds to its statement: its values, and its placeholders and names in the text.
size_t BytesOf(const RowWrite& w) {
  constexpr size_t kPerValue = 8;
  const Record& r = *w.record;
  size_t bytes = 0;
  for (const auto& [name, value] : r.row) bytes += ParamBytes(value) + name.size() + kPerValue;
  if (w.send_type == "update") bytes += ParamBytes(r.key_value) + r.key_column.size() + kPerValue;
  return bytes;
}

// The largest power of two that is at most n. REQUIRES: n >= 1.
size_t FloorPowerOfTwo(size_t n) { return size_t{1} << (std::bit_width(n) - 1); }

// Cuts `count` items into pieces of 2^k items, largest first, none over `most`; calls
// `piece(begin, size)` for each.
template <class Piece>
Error CutInPowersOfTwo(size_t count, size_t most, Piece piece) {
  size_t begin = 0;
  while (begin < count) {
    const size_t size = FloorPowerOfTwo(std::min(count - begin, most));
    if (Error err = piece(begin, size)) return err;
    begin += size;
  }
  return {};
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

size_t StatementBytes(const Statement& statement) {
  size_t bytes = statement.sql.size();
  for (const Param& p : statement.params) bytes += ParamBytes(p);
  return bytes;
}

Result<std::vector<WriteStep>> PlanBatch(Dialect dialect, std::span<const RowWrite* const> rows,
                                         size_t max_params, size_t max_bytes) {
  std::vector<WriteStep> steps;
  if (dialect == Dialect::kSQLServer) {
    for (const RowWrite* w : rows) steps.insert(steps.end(), w->alone.begin(), w->alone.end());
    return steps;
  }

  // The ledger entries, four values each (a few hundred bytes at most), in job key order.
  std::vector<const JobMark*> jobs;
  std::string_view ledger_table;
  bool ledger_tenant = true;
  for (const RowWrite* w : rows) {
    if (w->ledger_job == nullptr) continue;
    if (!jobs.empty() && (w->ledger_table != ledger_table || w->ledger_tenant != ledger_tenant)) {
      return Error("the rows of one group name different ledger tables");
    }
    ledger_table = w->ledger_table;
    ledger_tenant = w->ledger_tenant;
    jobs.push_back(w->ledger_job);
  }
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const JobMark* a, const JobMark* b) { return a->key < b->key; });
  constexpr size_t kEntryBytes = 768;
  const size_t entries_most =
      std::max<size_t>(1, std::min(max_params / 4, max_bytes / kEntryBytes));
  if (Error err = CutInPowersOfTwo(jobs.size(), entries_most, [&](size_t begin, size_t size) {
        auto entry = BuildLedgerEntries(dialect, ledger_table,
                                        std::span(jobs).subspan(begin, size), ledger_tenant);
        if (!entry.ok()) return entry.error();
        steps.push_back(WriteStep{std::move(*entry), true, static_cast<int64_t>(size)});
        return Error();
      })) {
    return err;
  }

  // The rows: each run of consecutive rows of one shape, an insert-or-update's in ascending key
  // (writes of one key keep their order), in segments that bind no key twice and stay under
  // the limits, each segment cut into statements.
  size_t begin = 0;
  std::vector<const RowWrite*> run;
  while (begin < rows.size()) {
    size_t run_end = begin + 1;
    while (run_end < rows.size() && SameShape(*rows[begin], *rows[run_end])) ++run_end;
    run.assign(rows.begin() + static_cast<ptrdiff_t>(begin),
               rows.begin() + static_cast<ptrdiff_t>(run_end));
    begin = run_end;
    const bool update = run.front()->send_type == "update";
    if (update) {
      std::stable_sort(run.begin(), run.end(), [](const RowWrite* a, const RowWrite* b) {
        return a->record->key_value < b->record->key_value;
      });
    }
    size_t at = 0;
    while (at < run.size()) {
      size_t end = at + 1;
      size_t params = ParamsOf(*run[at]);
      size_t bytes = BytesOf(*run[at]);
      while (end < run.size() && params + ParamsOf(*run[end]) <= max_params &&
             bytes + BytesOf(*run[end]) <= max_bytes &&
             !(update && run[end]->record->key_value == run[end - 1]->record->key_value)) {
        params += ParamsOf(*run[end]);
        bytes += BytesOf(*run[end]);
        ++end;
      }
      const auto segment = std::span(run).subspan(at, end - at);
      if (Error err = CutInPowersOfTwo(segment.size(), segment.size(), [&](size_t from, size_t n) {
            auto statement = SegmentStatement(dialect, segment.subspan(from, n));
            if (!statement.ok()) return statement.error();
            steps.push_back(WriteStep{std::move(*statement)});
            return Error();
          })) {
        return err;
      }
      at = end;
    }
  }
  return steps;
}

}  // namespace vandrel::db
