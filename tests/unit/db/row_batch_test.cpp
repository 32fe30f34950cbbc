// The statements of a group commit: which rows share a statement, the ledger entries ahead of
// them, the order of keys, statements of 2^k rows, and the parameter and byte limits.
#include "db/row_batch.h"

#include <gtest/gtest.h>

namespace vandrel::db {
namespace {

// Runs short lists of jobs through PlanBatch and compares the resulting steps as text. The helpers
// build a Job, Plan turns the jobs into RowWrite objects and hands PlanBatch pointers to them, and
// the returned steps become strings of the guard's expected row count and the explained SQL.
// Because the explained text holds values as literals, one expected string fixes the grouping, the
// row order and the values together. The writes point into the jobs, so the jobs must stay alive
// until Plan returns.
struct Job {
  std::string mode;
  Record record;
  bool ledger = false;
  JobMark mark;
  bool tenant_column = true;  // the ledger table has one
};

// The id is both a column value and the job key of the mark, so Insert(2, "b", true) gives a
// ledger entry with job_key 2 ahead of a row with id 2. The 1 and "e" of the mark show up as
// process_instance_key and element_id.
Job Insert(int64_t id, std::string n, bool ledger = false) {
  return {"insert", Record{{{"id", id}, {"n", std::move(n)}}, "", {}}, ledger, JobMark{id, 1, "e"}};
}
// The id is passed as the key and not as a column of the row. It still appears in the column list,
// so Upsert(1, "b") writes (id, n) and updates n alone on a conflict.
Job Upsert(int64_t id, std::string n, bool ledger = false) {
  return {"update", Record{{{"n", std::move(n)}}, "id", id}, ledger, JobMark{id, 1, "e"}};
}
// With no n column the statement has a different column list from that of Insert, so the two
// cannot share one VALUES list.
Job Other(int64_t id) {  // another column set
  return {"insert", Record{{{"id", id}}, "", {}}, false, JobMark{id, 1, "e"}};
}
Job OfTenant(Job job, std::string tenant) {
  job.mark.tenant_id = std::move(tenant);
  return job;
}
Job IntoALedgerWithoutTenants(Job job) {  // a ledger table of an earlier version
  job.tenant_column = false;
  return job;
}

// The steps of a group of `jobs`, each step as "<guard expected rows>|<explained SQL>".
std::vector<std::string> Plan(Dialect dialect, const std::vector<Job>& jobs,
                              size_t max_params = kMaxStatementParams,
                              size_t max_bytes = kDefaultMaxStatementBytes) {
  // Sized once, before any address is taken: rows keeps pointers to the elements, and growing the
  // vector inside the loop could move them and leave those pointers dangling.
  std::vector<RowWrite> writes(jobs.size());
  std::vector<const RowWrite*> rows;
  for (size_t i = 0; i < jobs.size(); ++i) {
    RowWrite& w = writes[i];
    w.table = "t";
    w.send_type = jobs[i].mode;
    w.record = &jobs[i].record;
    // The ledger entry is pushed before the row's write, so the row's own steps have the same
    // order that the group plan is expected to have: entry first, then data.
    if (jobs[i].ledger) {
      w.ledger_job = &jobs[i].mark;
      w.ledger_table = "ledger";
      w.ledger_tenant = jobs[i].tenant_column;
      w.alone.push_back(WriteStep{
          *BuildLedgerEntry(dialect, "ledger", jobs[i].mark, jobs[i].tenant_column), true});
    }
    // Dereferenced without a check, so a job's mode has to be one that BuildWrite accepts; the
    // helpers use "insert" and "update".
    w.alone.push_back(WriteStep{*BuildWrite(dialect, jobs[i].mode, "t", jobs[i].record)});
    rows.push_back(&w);
  }
  auto steps = PlanBatch(dialect, rows, max_params, max_bytes);
  EXPECT_TRUE(steps.ok()) << steps.error().message();
  std::vector<std::string> out;
  // EXPECT_TRUE does not leave the function, so a failed plan returns here with an empty list
  // before steps is dereferenced below.
  if (!steps.ok()) return out;
  for (const WriteStep& s : *steps) {
    // A guarded step over two ledger entries starts with "2|", and a step without a guard starts
    // with "-|" whatever its expected_rows holds.
    out.push_back((s.guard ? std::to_string(s.expected_rows) : "-") + "|" +
                  s.statement.explained);
  }
  return out;
}

// Seven like rows become statements of 4, 2 and 1. With two columns and a limit of 4 parameters,
// four rows become two statements of 2. Under the 200 byte limit, two texts of 100 bytes already
// fill it before any SQL is counted, so they part. The upserts 3, 1, 3, 2 sort to 1, 2, 3 with the
// second 3 held back: PostgreSQL refuses to update one row twice in a single ON CONFLICT
// statement, and the later value "c" must be written last.
TEST(PlanBatchTest, RowsShareStatementsAsTheirShapesAllow) {
  struct Case {
    const char* name;
    Dialect dialect;
    std::vector<Job> jobs;
    size_t max_params;
    std::vector<std::string> steps;
    // Last and defaulted, so that a case not about the byte limit can leave it out.
    size_t max_bytes = kDefaultMaxStatementBytes;
  } cases[] = {
      {"one shape, one statement",
       Dialect::kMySQL,
       {Insert(1, "a"), Insert(2, "b"), Insert(3, "c"), Insert(4, "d")},
       kMaxStatementParams,
       {"-|INSERT INTO `t` (`id`,`n`) VALUES (1,'a'),(2,'b'),(3,'c'),(4,'d')"}},
      {"statements of 2^k rows, largest first",
       Dialect::kMySQL,
       {Insert(1, "a"), Insert(2, "b"), Insert(3, "c"), Insert(4, "d"), Insert(5, "e"),
        Insert(6, "f"), Insert(7, "g")},
       kMaxStatementParams,
       {"-|INSERT INTO `t` (`id`,`n`) VALUES (1,'a'),(2,'b'),(3,'c'),(4,'d')",
        "-|INSERT INTO `t` (`id`,`n`) VALUES (5,'e'),(6,'f')",
        "-|INSERT INTO `t` (`id`,`n`) VALUES (7,'g')"}},
      {"the byte limit splits; a row over it goes alone",
       Dialect::kMySQL,
       {Insert(1, std::string(100, 'a')), Insert(2, std::string(100, 'b')),
        Insert(3, std::string(300, 'c')), Insert(4, "d")},
       kMaxStatementParams,
       {"-|INSERT INTO `t` (`id`,`n`) VALUES (1,'" + std::string(100, 'a') + "')",
        "-|INSERT INTO `t` (`id`,`n`) VALUES (2,'" + std::string(100, 'b') + "')",
        "-|INSERT INTO `t` (`id`,`n`) VALUES (3,'" + std::string(300, 'c') + "')",
        "-|INSERT INTO `t` (`id`,`n`) VALUES (4,'d')"},
       200},
      {"entries in job key order, upsert rows in key order",
       Dialect::kPostgres,
       {Upsert(3, "c", true), Upsert(1, "a", true), Upsert(2, "b", true), Upsert(9, "z", true)},
       kMaxStatementParams,
       {R"(4|INSERT INTO "ledger" ("job_key","written_at","process_instance_key","element_id","tenant_id") VALUES (1,(now() AT TIME ZONE 'UTC'),1,'e',''),(2,(now() AT TIME ZONE 'UTC'),1,'e',''),(3,(now() AT TIME ZONE 'UTC'),1,'e',''),(9,(now() AT TIME ZONE 'UTC'),1,'e','') ON CONFLICT ("job_key") DO NOTHING)",
        R"(-|INSERT INTO "t" ("id","n") VALUES (1,'a'),(2,'b'),(3,'c'),(9,'z') ON CONFLICT ("id") DO UPDATE SET "n"="excluded"."n")"}},
      {"another shape in between keeps the order",
       Dialect::kPostgres,
       {Insert(1, "a"), Other(2), Insert(3, "c")},
       kMaxStatementParams,
       {R"(-|INSERT INTO "t" ("id","n") VALUES (1,'a'))", R"(-|INSERT INTO "t" ("id") VALUES (2))",
        R"(-|INSERT INTO "t" ("id","n") VALUES (3,'c'))"}},
      {"upserts in key order, a key met again in a later statement",
       Dialect::kPostgres,
       {Upsert(3, "a"), Upsert(1, "b"), Upsert(3, "c"), Upsert(2, "d")},
       kMaxStatementParams,
       {R"(-|INSERT INTO "t" ("id","n") VALUES (1,'b'),(2,'d') ON CONFLICT ("id") DO UPDATE SET "n"="excluded"."n")",
        R"(-|INSERT INTO "t" ("id","n") VALUES (3,'a') ON CONFLICT ("id") DO UPDATE SET "n"="excluded"."n")",
        R"(-|INSERT INTO "t" ("id","n") VALUES (3,'c') ON CONFLICT ("id") DO UPDATE SET "n"="excluded"."n")"}},
      {"the parameter limit splits",
       Dialect::kMySQL,
       {Insert(1, "a"), Insert(2, "b"), Insert(3, "c"), Insert(4, "d")},
       4,
       {"-|INSERT INTO `t` (`id`,`n`) VALUES (1,'a'),(2,'b')",
        "-|INSERT INTO `t` (`id`,`n`) VALUES (3,'c'),(4,'d')"}},
      {"ledger entries first, expecting one per job, with their tenants",
       Dialect::kMySQL,
       {OfTenant(Insert(1, "a", true), "plant-1"), OfTenant(Insert(2, "b", true), "plant-2")},
       kMaxStatementParams,
       {"2|INSERT INTO `ledger` (`job_key`,`written_at`,`process_instance_key`,`element_id`,"
        "`tenant_id`) VALUES (1,UTC_TIMESTAMP(6),1,'e','plant-1'),(2,UTC_TIMESTAMP(6),1,'e',"
        "'plant-2') ON DUPLICATE KEY UPDATE `job_key`=`job_key`",
        "-|INSERT INTO `t` (`id`,`n`) VALUES (1,'a'),(2,'b')"}},
      {"a ledger table without the tenant column",
       Dialect::kMySQL,
       {IntoALedgerWithoutTenants(OfTenant(Insert(1, "a", true), "plant-1")),
        IntoALedgerWithoutTenants(Insert(2, "b", true))},
       kMaxStatementParams,
       {"2|INSERT INTO `ledger` (`job_key`,`written_at`,`process_instance_key`,`element_id`) "
        "VALUES (1,UTC_TIMESTAMP(6),1,'e'),(2,UTC_TIMESTAMP(6),1,'e') ON DUPLICATE KEY UPDATE "
        "`job_key`=`job_key`",
        "-|INSERT INTO `t` (`id`,`n`) VALUES (1,'a'),(2,'b')"}},
      {"SQL Server: each row's own steps in turn",
       Dialect::kSQLServer,
       {Insert(1, "a"), Insert(2, "b")},
       kMaxStatementParams,
       {R"(-|INSERT INTO "t" ("id","n") VALUES (1,'a'))",
        R"(-|INSERT INTO "t" ("id","n") VALUES (2,'b'))"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Plan(c.dialect, c.jobs, c.max_params, c.max_bytes), c.steps) << c.name;
  }
}

// A group statement of one row is the row's own statement, so the statement log and the
// prepared shapes read the same whether a row was grouped or not.
TEST(PlanBatchTest, OneRowIsItsOwnStatement) {
  // SQL Server is absent because its grouped rows already run as their own steps, which the table
  // above checks.
  for (Dialect d : {Dialect::kMySQL, Dialect::kPostgres}) {
    for (const Job& job : {Insert(1, "a"), Upsert(1, "a")}) {
      const auto alone = BuildWrite(d, job.mode, "t", job.record);
      ASSERT_TRUE(alone.ok());
      // The job has no ledger entry, so exactly one unguarded step is expected, and its text must
      // equal what BuildWrite gives for the same record.
      EXPECT_EQ(Plan(d, {job}), std::vector<std::string>{"-|" + alone->explained});
    }
  }
}

}  // namespace
}  // namespace vandrel::db
