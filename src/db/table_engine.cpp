// WriterDB::Transactional: whether a table's writes can be rolled back, asked of the server
// once per table name and pool (writer_db.h).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/writer_db.h"

namespace vandrel::db {
namespace {

// The parts of a table name as the statements quote it (statement.h): split at every ".".
std::vector<std::string_view> NameParts(std::string_view table) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = table.find('.', start);
    parts.push_back(table.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

Result<bool> WriterDB::Transactional(std::string_view table, std::source_location where,
                                     bool* no_connection) {
  if (no_connection != nullptr) *no_connection = false;
  // PostgreSQL and SQL Server tables all take part in transactions.
  if (dialect_ != Dialect::kMySQL) return true;
  {
    std::lock_guard lock(engines_mu_);
    if (auto it = transactional_.find(std::string(table)); it != transactional_.end()) {
      return it->second;
    }
  }
  const std::vector<std::string_view> parts = NameParts(table);
  // A name MySQL cannot read as [database.]table: the write itself fails, saying so.
  if (parts.size() > 2) return true;
  for (std::string_view part : parts) {
    if (part.empty()) return true;
  }

  // The engine's own word (ENGINES.TRANSACTIONS) rather than a list of names: Aria, for one,
  // keeps a statement's changes when the transaction is rolled back, also with TRANSACTIONAL=1
  // (which makes it crash-safe, one statement at a time). A view has no engine and joins no
  // row.
  StatementBuilder b(Dialect::kMySQL);
  b.Text(
      "SELECT e.TRANSACTIONS FROM information_schema.TABLES t JOIN information_schema.ENGINES e "
      "ON e.ENGINE=t.ENGINE WHERE t.TABLE_SCHEMA=");
  if (parts.size() == 2) {
    b.Placeholder(std::string(parts[0]));
  } else {
    b.Text("DATABASE()");
  }
  b.Text(" AND t.TABLE_NAME=");
  b.Placeholder(std::string(parts.back()));
  WriteFault fault;
  auto row = ReadRow(b.Take(), where, &fault);
  if (!row.ok()) {
    if (no_connection != nullptr) *no_connection = fault.no_connection;
    return row.error();
  }
  const bool transactional =
      !row->has_value() || (*row)->empty() || (*row)->front() != std::optional<std::string>("NO");

  std::lock_guard lock(engines_mu_);
  if (transactional_.size() >= kMaxKnownEngines) transactional_.clear();
  transactional_.insert_or_assign(std::string(table), transactional);
  return transactional;
}

}  // namespace vandrel::db
