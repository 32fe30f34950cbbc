// The job ledger: writes that happen once per job. The gateway hands a job out again when its
// completion was lost (the service killed, the gateway restarted), and an insert node would
// then write a second row. With the ledger on (LedgerSettings, held by the write-pool cache),
// the table write records the job's key in a ledger table of the same data source, first in
// the row's transaction:
//
//   BEGIN; insert the job's entry unless its key is there; [no entry inserted: ROLLBACK, done]
//          the row; COMMIT
//
// A job whose key is already there is not written again. Its entry is then read back (in a
// transaction of its own): when it names the job's process instance and element (and its
// tenant, when the entry and the job both know theirs), the write reports "already written"
// and the job completes as a success; the statement log says so in one line, with the job's
// tenant when it has one. When it names another process instance, element or tenant, the key
// belongs to another job (job keys start again when a Zeebe cluster is made anew, and two
// clusters may write into one database): the job fails, its row unwritten, and the error log
// says so. Two deliveries of
// one job at the same moment (two instances) meet at the entry's key: the database makes the
// second wait for the first's transaction and then finds the key. A row the database refuses
// rolls the entry back with it, so a failed job is written when it is retried.
//
// The ledger table (job_key BIGINT primary key, written_at in UTC by the database's clock,
// process_instance_key, element_id, tenant_id (NULL allowed); written_at indexed) is created
// when missing, once per data source, outside the write transaction. When creating is refused
// but the table is usable (an operator made it and granted only SELECT, INSERT, UPDATE,
// DELETE), that is enough. The purge (PurgeLedgers) deletes entries older than the retention,
// in small batches.
//
// A ledger table made by an earlier version has no tenant_id column. It is added then (ALTER
// TABLE ... ADD, the column allowing NULL: the entries already there and those an instance of
// the earlier version still writes during a rolling upgrade have no tenant). When the
// database refuses that (the user may not alter the table), the ledger goes on without the
// tenant on that data source: entries are written and read back without it, so an upgrade
// never stops writes, and the service log says so at warning level once per data source
// ("任务记录表[<table>]缺少tenant_id列且无法添加, 其记录不含租户(<kind> <host>:<port>/<db>):
// <database text>"). The column is looked for again when a ledger statement fails, and at the
// next start.
//
// Errors (each fails the job):
//   "任务记录表[<table>]不可用: <database text>"  the ledger table can neither be created nor
//                                               used, or its entry was refused (no right to
//                                               insert, a lock wait that ran out, ...)
//   "任务记录表[<table>]中任务<key>的记录读取失败: <database text>"
//                                               the entry found could not be read back;
//                                               transient (with the outage tracker on, the
//                                               job keeps its retries)
//   "任务记录表[<table>]中任务键<key>已属于另一任务(流程实例<key>, 节点<id>[, 租户<id>]),
//    与本任务(流程实例<key>, 节点<id>[, 租户<id>])不符, 本行未写入"
//                                               the entry found is another job's; permanent
//                                               (each side's tenant shown when known)
//   the table write's own errors (table_write.h), unchanged
//
// Thread safety: the statement builders are pure; the rest may run on any thread at once (the
// cache and its book are safe for concurrent use).
#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/settings.h"
#include "db/statement.h"
#include "db/writer_cache.h"
#include "db/writer_db.h"

namespace vandrel::db {

// The job a table write comes from, as far as the ledger needs it.
struct JobMark {
  int64_t key = 0;                   // the job's key: the ledger's primary key
  int64_t process_instance_key = 0;  // for people reading the ledger
  std::string element_id;            // the flow node; cut to 255 bytes (whole characters)
  // The job's tenant; empty when not known (a gateway before Zeebe 8.3). Cut as element_id.
  std::string tenant_id = {};
};

// The column names of the ledger table.
inline constexpr std::string_view kLedgerKeyColumn = "job_key";
inline constexpr std::string_view kLedgerTimeColumn = "written_at";
inline constexpr std::string_view kLedgerInstanceColumn = "process_instance_key";
inline constexpr std::string_view kLedgerElementColumn = "element_id";
inline constexpr std::string_view kLedgerTenantColumn = "tenant_id";

// "任务记录表[<table>]不可用: <cause>"
Error LedgerUnavailable(std::string_view table, const Error& cause);

// ---- Statements (pure) ----

// The statements that create the ledger table and its time index when missing, run in order
// in one transaction: MySQL one CREATE TABLE IF NOT EXISTS (InnoDB, utf8mb4), PostgreSQL
// (notices silenced for the transaction) CREATE TABLE IF NOT EXISTS and CREATE INDEX IF NOT
// EXISTS "<table>_written_at", SQL Server
// one batch under IF OBJECT_ID(@p1, N'U') IS NULL. Fails when the name is empty or holds NUL.
Result<std::vector<Statement>> BuildLedgerCreate(Dialect dialect, std::string_view table);

// A statement that succeeds, touching nothing, exactly when the ledger table is there and
// usable: DELETE FROM <table> WHERE 1=0; with `tenant_column`, only when it also has the
// tenant column: DELETE FROM <table> WHERE 1=0 AND tenant_id IS NULL.
Result<Statement> BuildLedgerProbe(Dialect dialect, std::string_view table,
                                   bool tenant_column = false);

// Adds the tenant column (allowing NULL) to a ledger table made without it: ALTER TABLE
// <table> ADD [COLUMN] tenant_id VARCHAR(255) (SQL Server NVARCHAR).
Result<Statement> BuildLedgerAddTenant(Dialect dialect, std::string_view table);

// The job's entry, inserted unless its key is there (one affected row when inserted, none
// otherwise): MySQL ON DUPLICATE KEY UPDATE job_key=job_key, PostgreSQL ON CONFLICT DO
// NOTHING, SQL Server MERGE WITH (HOLDLOCK) inserting when not matched. Each form waits for
// a transaction that holds the same key. With `tenant_column` the job's tenant is written too
// (an unknown one as an empty text).
Result<Statement> BuildLedgerEntry(Dialect dialect, std::string_view table, const JobMark& job,
                                   bool tenant_column = true);
// The entries of several jobs in one statement (MySQL and PostgreSQL; SQL Server takes one),
// inserted as BuildLedgerEntry's: the affected rows count the jobs not entered before.
Result<Statement> BuildLedgerEntries(Dialect dialect, std::string_view table,
                                     std::span<const JobMark* const> jobs,
                                     bool tenant_column = true);

// The stored entry of the job with key `job_key`: SELECT process_instance_key, element_id
// [,tenant_id] FROM <table> WHERE job_key = <placeholder>.
Result<Statement> BuildLedgerRead(Dialect dialect, std::string_view table, int64_t job_key,
                                  bool tenant_column = true);

// Deletes at most `batch` entries written more than `retention_hours` ago by the database's
// UTC clock: MySQL DELETE ... LIMIT, PostgreSQL DELETE ... WHERE job_key IN (SELECT ...
// LIMIT), SQL Server DELETE TOP (n).
Result<Statement> BuildLedgerPurge(Dialect dialect, std::string_view table, int retention_hours,
                                   int batch);

// ---- Use ----

// The job ledger in a row's write, in two halves around WriterDB::WriteRowAsync on `db`, the
// pool of `settings`' data source.
//
// AddLedgerEntry makes sure the ledger table is there, with its tenant column when that can be
// had (once per data source, remembered in the cache's book), and puts the job's entry first
// in the row's own transaction (`row.alone`, which holds the row's statement), so the row is
// written with its entry or not at all; `row.ledger_tenant` tells whether the entry names the
// tenant column. Errors: LedgerUnavailable, or the error of getting a connection with
// `*no_connection` set.
//
// LedgerWriteOutcome reads the write's outcome: the row statement's affected rows (-1 when
// written in a group), or, when the job's key was in the ledger (nothing written), what the
// entry there says, read back on `db` (WriterDB::ReadRow, with the tenant column when
// `tenant_column`, as AddLedgerEntry set `row.ledger_tenant`): the same process instance and
// element id (as the entry stores it, cut), and the same tenant when both the entry and the
// job name one, give 0 with `*already_written` set (the statement log says so), and so does an
// entry gone meanwhile (the purge); another job's entry fails the job (logged at error level,
// naming the data source without credentials). `*no_connection`
// is set when the write's failure was that no connection could be had. Errors:
// LedgerUnavailable for the entry (the table is looked for again at the next write), the
// database's own text for the row, the two texts above for the entry read back. The read
// takes a connection of the pool as a write does (waiting at its caps); it runs where the
// row's outcome is told, on the group commit's leading thread, and only when a job was found
// in the ledger.
// REQUIRES: cache.ledger().enable; `job` outlives the write.
struct RowWrite;
Error AddLedgerEntry(WriterDBCache& cache, const DBClientSettings& settings, WriterDB& db,
                     RowWrite& row, const JobMark& job, std::source_location where,
                     bool* no_connection);
Result<int64_t> LedgerWriteOutcome(WriterDBCache& cache, const DBClientSettings& settings,
                                   WriterDB& db, const JobMark& job, bool tenant_column,
                                   std::source_location where, Result<WriteOutcome> outcome,
                                   const WriteFault& fault, bool* no_connection,
                                   bool* already_written);

struct PurgeBounds {
  int batch = 1000;     // entries one statement deletes at most
  int statements = 10;  // statements per data source in one run at most
  // When it turns true the run ends before its next statement (the scheduler is stopping).
  const std::atomic<bool>* stopping = nullptr;
};

// Deletes the entries older than the cache's ledger retention on every data source of its
// book whose ledger table is known, in statements of at most `bounds.batch` entries, moving to
// the next data source when a statement deletes fewer or `bounds.statements` have run. Each
// statement is its own transaction under the statement time limit. A failure is logged at
// error level ("任务记录表[<table>]清理失败(<kind> <host>:<port>/<db>): <error>", never the
// credentials) and the next data source is tried; the first failure is returned, already
// logged, for the caller's information. Nothing happens with the ledger off.
// For the scheduler: call it every so often (e.g. hourly) from one thread at a time.
Error PurgeLedgers(WriterDBCache& cache, PurgeBounds bounds = {});

}  // namespace vandrel::db
