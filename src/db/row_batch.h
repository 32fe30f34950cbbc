// Group commit for the table write: the rows that jobs of one data source hand to the write
// pool at the same time go into one transaction. RowWrite is one job's row as the pool needs
// it; PlanBatch turns the rows of a group into the statements of that transaction. Pure
// functions, no connection involved, safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/ledger.h"
#include "db/record.h"
#include "db/statement.h"
#include "db/writer_db.h"

namespace vandrel::db {

// One job's row. The views and pointers belong to the caller and outlive the write.
struct RowWrite {
  std::string_view table;
  std::string_view send_type;  // "insert" or "update"
  const Record* record = nullptr;
  // With the job ledger: the job and the ledger's table; its entry goes first, naming the
  // tenant column when `ledger_tenant`.
  const JobMark* ledger_job = nullptr;
  std::string_view ledger_table;
  bool ledger_tenant = true;
  // The row's own transaction: the job's ledger entry (a guard) when there is one, then the
  // row's statement. The group of one runs exactly this, and so does a row taken out of a
  // group that failed.
  std::vector<WriteStep> alone;
  // Written in a transaction of its own, never in a group: the table's engine cannot roll
  // back (WriterDB::Transactional), so a group that failed would leave the row behind and its
  // rows written alone afterwards would write it twice.
  bool alone_only = false;
};

// Parameters one statement may bind: PostgreSQL and MySQL count them in 16 bits; SQL Server
// takes 2,100.
inline constexpr size_t kMaxStatementParams = 65535;

// The bytes a statement takes on the wire, near enough: its text and its bound values.
size_t StatementBytes(const Statement& statement);

// The steps writing `rows` in one transaction. MySQL and PostgreSQL: first the ledger entries
// of the rows that have one, as guards that expect one inserted entry per job (an entry
// already there stops the group), then the rows, as few statements as their shapes allow:
// consecutive rows of one table, mode, column set and key column share multi-row statements.
// SQL Server: each row's own steps one after the other.
//
// So that two writers (two instances, two data sources on one database) take the locks of the
// keys they share in the same order, the entries go in ascending job key, and a run of
// consecutive insert-or-update rows of one shape in ascending key; writes of one key keep
// their order and go in separate statements (PostgreSQL and SQL Server refuse to touch a row
// twice in one). No statement binds more than `max_params` values or takes more than
// `max_bytes` (a row larger than that goes in a statement of its own), and statements hold
// 2^k rows, largest first, so that a table's statements come in few shapes (a connection keeps
// only so many prepared).
// Fails as the statement builders do; the rows are then written one by one.
// REQUIRES: `rows` is not empty; max_params >= the parameters of one row or of one entry.
Result<std::vector<WriteStep>> PlanBatch(Dialect dialect, std::span<const RowWrite* const> rows,
                                         size_t max_params = kMaxStatementParams,
                                         size_t max_bytes = kDefaultMaxStatementBytes);

}  // namespace vandrel::db
