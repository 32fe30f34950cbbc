#include "db/ledger.h"

#include <fmt/format.h>

#include <optional>

#include "db/row_batch.h"
#include "db/statement_log.h"
#include "log/log.h"

namespace vandrel::db {
namespace {

// The element and tenant ids are for people reading the ledger; their columns hold 255
// characters at most.
constexpr size_t kMaxIdBytes = 255;

std::string CutId(const std::string& id) {
  if (id.size() <= kMaxIdBytes) return id;
  size_t end = kMaxIdBytes;
  // Back off continuation bytes so no character is cut in half.
  while (end > 0 && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) --end;
  return id.substr(0, end);
}

Error CheckTable(std::string_view table) {
  if (table.empty()) return Error("no ledger table name");
  if (table.find('\0') != std::string_view::npos) {
    return Error("ledger table name contains a NUL character");
  }
  return {};
}

// The last part of a possibly schema-qualified name: the table's own name.
std::string_view OwnName(std::string_view table) {
  const size_t dot = table.rfind('.');
  return dot == std::string_view::npos ? table : table.substr(dot + 1);
}

// SQL Server's OBJECT_ID reads a name as T-SQL writes it; brackets quote each part
// whatever characters it holds ("]" doubled).
std::string Bracketed(std::string_view table) {
  std::string out = "[";
  for (char c : table) {
    if (c == '.') {
      out += "].[";
    } else {
      if (c == ']') out += ']';
      out += c;
    }
  }
  return out + "]";
}

// The type of the text columns.
const char* IdType(Dialect d) { return d == Dialect::kSQLServer ? "NVARCHAR(255)" : "VARCHAR(255)"; }

// The column definitions, in the dialect's types.
void Columns(StatementBuilder& b) {
  const Dialect d = b.dialect();
  const char* time = d == Dialect::kMySQL      ? "DATETIME(6)"
                     : d == Dialect::kPostgres ? "TIMESTAMP(6)"
                                               : "DATETIME2(6)";
  const char* text = IdType(d);
  b.Text("(");
  b.Name(kLedgerKeyColumn);
  b.Text(d == Dialect::kMySQL ? " BIGINT NOT NULL," : " BIGINT NOT NULL PRIMARY KEY,");
  b.Name(kLedgerTimeColumn);
  b.Text(fmt::format(" {} NOT NULL,", time));
  b.Name(kLedgerInstanceColumn);
  b.Text(" BIGINT NOT NULL,");
  b.Name(kLedgerElementColumn);
  b.Text(fmt::format(" {} NOT NULL,", text));
  // NULL: the entries of instances of earlier versions, which know no tenant.
  b.Name(kLedgerTenantColumn);
  b.Text(fmt::format(" {} NULL", text));
}

// The database's clock in UTC, as a value of the time column.
std::string_view UtcNow(Dialect d) {
  switch (d) {
    case Dialect::kMySQL:
      return "UTC_TIMESTAMP(6)";
    case Dialect::kPostgres:
      return "(now() AT TIME ZONE 'UTC')";
    case Dialect::kSQLServer:
      return "SYSUTCDATETIME()";
  }
  return "";
}

std::string Where(const DBClientSettings& s) {
  return fmt::format("{} {}:{}/{}", s.DriverName, s.Host, s.Port, s.DbName);
}

}  // namespace

Error LedgerUnavailable(std::string_view table, const Error& cause) {
  // A server that went away is still an outage, not a ledger without rights.
  return cause.Prefixed(fmt::format("任务记录表[{}]不可用: ", table));
}

Result<std::vector<Statement>> BuildLedgerCreate(Dialect dialect, std::string_view table) {
  if (Error err = CheckTable(table)) return err;
  const std::string index = std::string(OwnName(table)) + "_written_at";
  std::vector<Statement> out;
  StatementBuilder b(dialect);
  switch (dialect) {
    case Dialect::kMySQL:
      b.Text("CREATE TABLE IF NOT EXISTS ");
      b.Name(table);
      b.Text(" ");
      Columns(b);
      b.Text(",PRIMARY KEY (");
      b.Name(kLedgerKeyColumn);
      b.Text("),KEY ");
      b.Name(kLedgerTimeColumn);
      b.Text(" (");
      b.Name(kLedgerTimeColumn);
      // The ledger must take part in the row's transaction, whatever the server's default
      // engine; element ids may hold any character.
      b.Text(")) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
      out.push_back(b.Take());
      break;
    case Dialect::kPostgres: {
      // A table that is there draws a notice, which libpq would print on standard error at
      // every start; the setting ends with this transaction.
      StatementBuilder quiet(dialect);
      quiet.Text("SET LOCAL client_min_messages TO WARNING");
      out.push_back(quiet.Take());
      b.Text("CREATE TABLE IF NOT EXISTS ");
      b.Name(table);
      b.Text(" ");
      Columns(b);
      b.Text(")");
      out.push_back(b.Take());
      // PostgreSQL puts the index beside its table; only the table's name takes a schema.
      StatementBuilder i(dialect);
      i.Text("CREATE INDEX IF NOT EXISTS ");
      i.Name(index);
      i.Text(" ON ");
      i.Name(table);
      i.Text(" (");
      i.Name(kLedgerTimeColumn);
      i.Text(")");
      out.push_back(i.Take());
      break;
    }
    case Dialect::kSQLServer:
      // No IF NOT EXISTS for tables: the existence test and both creations run as one batch.
      b.Text("IF OBJECT_ID(");
      b.Placeholder(Bracketed(table));
      b.Text(",N'U') IS NULL BEGIN CREATE TABLE ");
      b.Name(table);
      b.Text(" ");
      Columns(b);
      b.Text(");CREATE INDEX ");
      b.Name(index);
      b.Text(" ON ");
      b.Name(table);
      b.Text(" (");
      b.Name(kLedgerTimeColumn);
      b.Text(");END");
      out.push_back(b.Take());
      break;
  }
  return out;
}

Result<Statement> BuildLedgerProbe(Dialect dialect, std::string_view table, bool tenant_column) {
  if (Error err = CheckTable(table)) return err;
  StatementBuilder b(dialect);
  b.Text("DELETE FROM ");
  b.Name(table);
  b.Text(" WHERE 1=0");
  if (tenant_column) {
    // A column that is not there fails the statement when it is compiled, whatever the rows.
    b.Text(" AND ");
    b.Name(kLedgerTenantColumn);
    b.Text(" IS NULL");
  }
  return b.Take();
}

Result<Statement> BuildLedgerAddTenant(Dialect dialect, std::string_view table) {
  if (Error err = CheckTable(table)) return err;
  StatementBuilder b(dialect);
  b.Text("ALTER TABLE ");
  b.Name(table);
  b.Text(dialect == Dialect::kSQLServer ? " ADD " : " ADD COLUMN ");
  b.Name(kLedgerTenantColumn);
  b.Text(fmt::format(" {} NULL", IdType(dialect)));
  return b.Take();
}

Result<Statement> BuildLedgerEntry(Dialect dialect, std::string_view table, const JobMark& job,
                                   bool tenant_column) {
  const JobMark* jobs[] = {&job};
  return BuildLedgerEntries(dialect, table, jobs, tenant_column);
}

Result<Statement> BuildLedgerEntries(Dialect dialect, std::string_view table,
                                     std::span<const JobMark* const> jobs, bool tenant_column) {
  if (Error err = CheckTable(table)) return err;
  if (jobs.empty()) return Error("no jobs to enter");
  if (dialect == Dialect::kSQLServer && jobs.size() > 1) {
    return Error("SQL Server enters one job per statement");
  }
  const JobMark& job = *jobs.front();
  StatementBuilder b(dialect);
  auto column_list = [&b, tenant_column](bool with_time) {
    b.Text("(");
    b.Name(kLedgerKeyColumn);
    if (with_time) {
      b.Text(",");
      b.Name(kLedgerTimeColumn);
    }
    b.Text(",");
    b.Name(kLedgerInstanceColumn);
    b.Text(",");
    b.Name(kLedgerElementColumn);
    if (tenant_column) {
      b.Text(",");
      b.Name(kLedgerTenantColumn);
    }
    b.Text(")");
  };
  auto insert_values = [&] {
    b.Text("INSERT INTO ");
    b.Name(table);
    b.Text(" ");
    column_list(true);
    b.Text(" VALUES ");
    bool first = true;
    for (const JobMark* mark : jobs) {
      if (!first) b.Text(",");
      first = false;
      b.Text("(");
      b.Placeholder(mark->key);
      b.Text(fmt::format(",{},", UtcNow(dialect)));
      b.Placeholder(mark->process_instance_key);
      b.Text(",");
      b.Placeholder(CutId(mark->element_id));
      if (tenant_column) {
        b.Text(",");
        b.Placeholder(CutId(mark->tenant_id));
      }
      b.Text(")");
    }
  };
  switch (dialect) {
    case Dialect::kMySQL:
      // Reports no affected row when the key is there (the update changes nothing); unlike
      // INSERT IGNORE it lets every other error through.
      insert_values();
      b.Text(" ON DUPLICATE KEY UPDATE ");
      b.Name(kLedgerKeyColumn);
      b.Text("=");
      b.Name(kLedgerKeyColumn);
      break;
    case Dialect::kPostgres:
      insert_values();
      b.Text(" ON CONFLICT (");
      b.Name(kLedgerKeyColumn);
      b.Text(") DO NOTHING");
      break;
    case Dialect::kSQLServer: {
      // UPDLOCK takes the key range with an update lock at the match and HOLDLOCK keeps it to
      // the insert, so a second delivery waits and then matches instead of failing on the
      // primary key or deadlocking with the first.
      b.Text("MERGE INTO ");
      b.Name(table);
      b.Text(" WITH (UPDLOCK, HOLDLOCK) AS \"target\" USING (VALUES (");
      b.Placeholder(job.key);
      b.Text(",");
      b.Placeholder(job.process_instance_key);
      b.Text(",");
      b.Placeholder(CutId(job.element_id));
      if (tenant_column) {
        b.Text(",");
        b.Placeholder(CutId(job.tenant_id));
      }
      b.Text(")) AS \"source\" ");
      column_list(false);
      b.Text(" ON \"target\".");
      b.Name(kLedgerKeyColumn);
      b.Text("=\"source\".");
      b.Name(kLedgerKeyColumn);
      b.Text(" WHEN NOT MATCHED THEN INSERT ");
      column_list(true);
      b.Text(" VALUES (\"source\".");
      b.Name(kLedgerKeyColumn);
      b.Text(fmt::format(",{},\"source\".", UtcNow(dialect)));
      b.Name(kLedgerInstanceColumn);
      b.Text(",\"source\".");
      b.Name(kLedgerElementColumn);
      if (tenant_column) {
        b.Text(",\"source\".");
        b.Name(kLedgerTenantColumn);
      }
      b.Text(");");  // MERGE must end with a semicolon
      break;
    }
  }
  return b.Take();
}

Result<Statement> BuildLedgerRead(Dialect dialect, std::string_view table, int64_t job_key,
                                  bool tenant_column) {
  if (Error err = CheckTable(table)) return err;
  StatementBuilder b(dialect);
  b.Text("SELECT ");
  b.Name(kLedgerInstanceColumn);
  b.Text(",");
  b.Name(kLedgerElementColumn);
  if (tenant_column) {
    b.Text(",");
    b.Name(kLedgerTenantColumn);
  }
  b.Text(" FROM ");
  b.Name(table);
  b.Text(" WHERE ");
  b.Name(kLedgerKeyColumn);
  b.Text("=");
  b.Placeholder(job_key);
  return b.Take();
}

Result<Statement> BuildLedgerPurge(Dialect dialect, std::string_view table, int retention_hours,
                                   int batch) {
  if (Error err = CheckTable(table)) return err;
  if (batch < 1) return Error("purge batch must be at least 1");
  const int64_t hours = retention_hours;
  StatementBuilder b(dialect);
  switch (dialect) {
    case Dialect::kMySQL:
      b.Text("DELETE FROM ");
      b.Name(table);
      b.Text(" WHERE ");
      b.Name(kLedgerTimeColumn);
      b.Text(fmt::format("<{}-INTERVAL ", UtcNow(dialect)));
      b.Placeholder(hours);
      b.Text(fmt::format(" HOUR LIMIT {}", batch));
      break;
    case Dialect::kPostgres:
      // No LIMIT on DELETE: the batch is chosen by key in a sub-select.
      b.Text("DELETE FROM ");
      b.Name(table);
      b.Text(" WHERE ");
      b.Name(kLedgerKeyColumn);
      b.Text(" IN (SELECT ");
      b.Name(kLedgerKeyColumn);
      b.Text(" FROM ");
      b.Name(table);
      b.Text(" WHERE ");
      b.Name(kLedgerTimeColumn);
      b.Text(fmt::format("<{}-", UtcNow(dialect)));
      b.Placeholder(hours);
      b.Text(fmt::format("*INTERVAL '1 hour' LIMIT {})", batch));
      break;
    case Dialect::kSQLServer:
      // DATEADD takes an int, not the bigint the parameter is declared as.
      b.Text(fmt::format("DELETE TOP ({}) FROM ", batch));
      b.Name(table);
      b.Text(" WHERE ");
      b.Name(kLedgerTimeColumn);
      b.Text("<DATEADD(HOUR,-CAST(");
      b.Placeholder(hours);
      b.Text(fmt::format(" AS INT),{})", UtcNow(dialect)));
      break;
  }
  return b.Take();
}

namespace {

// Runs `statements` in a transaction of their own on `db`; sets `*no_connection` when no
// connection could be had.
Error RunAlone(WriterDB& db, Result<std::vector<Statement>> statements, std::source_location where,
               bool* no_connection) {
  if (!statements.ok()) return statements.error();
  std::vector<WriteStep> steps;
  for (Statement& st : *statements) steps.push_back({std::move(st)});
  WriteFault fault;
  auto done = db.WriteSteps(steps, where, &fault);
  if (fault.no_connection) *no_connection = true;
  return done.ok() ? Error() : done.error();
}

Result<std::vector<Statement>> One(Result<Statement> statement) {
  if (!statement.ok()) return statement.error();
  std::vector<Statement> out;
  out.push_back(std::move(*statement));
  return out;
}

// Makes sure the ledger table is there on `db`: creates it when missing; when creating fails
// (no right to create, or another instance creating it at the same moment), a table that is
// there and usable is enough. A table without the tenant column (made by an earlier version)
// gets it added; when that is refused, the table serves without it.
Result<LedgerTable> EnsureTable(const DBClientSettings& settings, const std::string& table,
                                WriterDB& db, std::source_location where, bool* no_connection) {
  const Dialect d = db.dialect();
  Error created = RunAlone(db, BuildLedgerCreate(d, table), where, no_connection);
  if (*no_connection) return created;
  if (created) {
    if (Error unusable = RunAlone(db, One(BuildLedgerProbe(d, table)), where, no_connection)) {
      if (*no_connection) return unusable;
      // The creation's text says why the table is not there (no right to create, ...).
      return LedgerUnavailable(table, created);
    }
  }
  const auto probe_tenant = [&] {
    return RunAlone(db, One(BuildLedgerProbe(d, table, true)), where, no_connection);
  };
  Error missing = probe_tenant();
  if (!missing) return LedgerTable::kReady;
  if (*no_connection) return missing;
  Error refused = RunAlone(db, One(BuildLedgerAddTenant(d, table)), where, no_connection);
  if (!refused) return LedgerTable::kReady;
  if (*no_connection) return refused;
  // Another instance may have added it meanwhile (this one's ALTER then failed).
  missing = probe_tenant();
  if (!missing) return LedgerTable::kReady;
  if (*no_connection) return missing;
  log::WithContext(Context())
      .Logf(log::kWarning, "任务记录表[{}]缺少{}列且无法添加, 其记录不含租户({}): {}", table,
            kLedgerTenantColumn, Where(settings), refused.message());
  return LedgerTable::kWithoutTenant;
}

// ", 租户<id>" when the tenant is known, else nothing.
std::string TenantPart(const std::optional<std::string>& tenant) {
  if (!tenant || tenant->empty()) return "";
  return ", 租户" + *tenant;
}

// Reads back the entry that stopped the job's write and fails when it is another job's: another
// process instance or element, or another tenant when the entry and the job both name one.
Error CheckEntry(const DBClientSettings& settings, WriterDB& db, const std::string& table,
                 const JobMark& job, bool tenant_column, std::source_location where) {
  auto unread = [&](const Error& cause) {
    // The row is not written either way; transient, so that with the outage tracker on
    // (table_write.h) the job comes back without using up a retry.
    return Error::Transient(
        fmt::format("任务记录表[{}]中任务{}的记录读取失败: {}", table, job.key, cause.message()));
  };
  auto read = BuildLedgerRead(db.dialect(), table, job.key, tenant_column);
  if (!read.ok()) return unread(read.error());
  auto entry = db.ReadRow(*read, where);
  if (!entry.ok()) return unread(entry.error());
  // Gone since (purged): nothing tells of another job.
  if (!entry->has_value()) return {};
  const Conn::TextRow& stored = **entry;
  const std::string instance = std::to_string(job.process_instance_key);
  const std::string element = CutId(job.element_id);
  const std::optional<std::string> tenant = CutId(job.tenant_id);
  const std::optional<std::string> stored_tenant =
      tenant_column && stored.size() > 2 ? stored[2] : std::nullopt;
  const bool tenants_known = !TenantPart(tenant).empty() && !TenantPart(stored_tenant).empty();
  if (stored.size() >= 2 && stored[0] == instance && stored[1] == element &&
      (!tenants_known || *stored_tenant == *tenant)) {
    return {};
  }
  auto shown = [&stored](size_t i) -> std::string {
    return i < stored.size() && stored[i] ? *stored[i] : "NULL";
  };
  std::string text = fmt::format(
      "任务记录表[{}]中任务键{}已属于另一任务(流程实例{}, 节点{}{}), 与本任务(流程实例{}, 节点{}{})"
      "不符, 本行未写入",
      table, job.key, shown(0), shown(1), TenantPart(stored_tenant), instance, element,
      TenantPart(tenant));
  log::Errorf("{}({})", text, Where(settings));
  return Error(std::move(text));
}

}  // namespace

Error AddLedgerEntry(WriterDBCache& cache, const DBClientSettings& settings, WriterDB& db,
                    RowWrite& row, const JobMark& job, std::source_location where,
                    bool* no_connection) {
  *no_connection = false;
  const std::string& table = cache.ledger().table;
  const std::string key = WriterDBCache::KeyOf(settings);
  LedgerBook& book = cache.ledger_book();
  LedgerTable known = book.Use(key, settings);
  if (known == LedgerTable::kUnknown) {
    auto found = EnsureTable(settings, table, db, where, no_connection);
    if (!found.ok()) return found.error();
    known = *found;
    book.Set(key, known);
  }
  const bool tenant_column = known == LedgerTable::kReady;
  auto entry = BuildLedgerEntry(db.dialect(), table, job, tenant_column);
  if (!entry.ok()) return LedgerUnavailable(table, entry.error());
  row.alone.insert(row.alone.begin(), WriteStep{std::move(*entry), true});
  row.ledger_job = &job;
  row.ledger_table = table;
  row.ledger_tenant = tenant_column;
  return {};
}

Result<int64_t> LedgerWriteOutcome(WriterDBCache& cache, const DBClientSettings& settings,
                                   WriterDB& db, const JobMark& job, bool tenant_column,
                                   std::source_location where, Result<WriteOutcome> outcome,
                                   const WriteFault& fault, bool* no_connection,
                                   bool* already_written) {
  *no_connection = false;
  *already_written = false;
  const std::string& table = cache.ledger().table;
  if (!outcome.ok()) {
    *no_connection = fault.no_connection;
    if (fault.step != 0) return outcome.error();
    // The table may have gone (dropped by hand) or changed: look for it again at the next
    // write.
    cache.ledger_book().Set(WriterDBCache::KeyOf(settings), LedgerTable::kUnknown);
    return LedgerUnavailable(table, outcome.error());
  }
  if (outcome->stopped) {
    if (Error err = CheckEntry(settings, db, table, job, tenant_column, where)) return err;
    *already_written = true;
    const std::string tenant =
        job.tenant_id.empty() ? "" : " of tenant " + CutId(job.tenant_id);
    LogNote(where, fmt::format("job {}{} already written (ledger {}): the row is not written again",
                               job.key, tenant, table));
    return int64_t{0};
  }
  return outcome->rows;
}

Error PurgeLedgers(WriterDBCache& cache, PurgeBounds bounds) {
  const LedgerSettings& ledger = cache.ledger();
  if (!ledger.enable) return {};
  Error first;
  auto fail = [&](const DBClientSettings& where, const Error& err) {
    log::Errorf("任务记录表[{}]清理失败({}): {}", ledger.table, Where(where), err.message());
    if (first.ok()) first = err;
  };
  const auto stopping = [&bounds] { return bounds.stopping != nullptr && bounds.stopping->load(); };
  for (const LedgerBook::Source& source : cache.ledger_book().ReadySources()) {
    if (stopping()) break;
    auto db = cache.Get(source.where);
    if (!db.ok()) {
      fail(source.where, db.error());
      continue;
    }
    if (!*db) continue;
    auto purge =
        BuildLedgerPurge((*db)->dialect(), ledger.table, ledger.retention_hours, bounds.batch);
    if (!purge.ok()) {
      fail(source.where, purge.error());
      continue;
    }
    for (int i = 0; i < bounds.statements && !stopping(); ++i) {
      auto rows = (*db)->Write(*purge, std::source_location::current());
      if (!rows.ok()) {
        fail(source.where, rows.error());
        break;
      }
      if (*rows < bounds.batch) break;
    }
  }
  return first;
}

}  // namespace vandrel::db
