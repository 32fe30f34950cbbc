// The group commit of a write pool over a scripted connection: how each kind of failure of a
// group's transaction reaches its rows (each row its own outcome) and the rows waiting behind
// it, and which statements went out.
//
// Each case runs the same way: a first row is held at its statement while four rows gather
// into the group under test; that group is held at its first statement while two more rows
// gather behind it; then the script answers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "db/row_batch.h"
#include "db/statement_log.h"
#include "db/writer_db.h"
#include "support/log_capture.h"

namespace vandrel::db {
namespace {

using namespace std::chrono_literals;

// A reply of the scripted server to the statements whose explained text holds `match`.
struct Rule {
  std::string match;
  Result<int64_t> reply = int64_t{1};
  bool at_commit = false;  // the COMMIT of a transaction that ran such a statement fails instead
  int times = -1;          // replies left; -1: every time
  bool breaks = false;     // the connection is lost with the reply
};

struct Server {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Rule> rules;
  std::deque<std::string> holds;  // the next statement holding the front waits for Release
  bool held = false;
  std::vector<std::string> sent;  // tags of what went out, in order

  void Release() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
  bool Held() {
    std::lock_guard lock(mu);
    return held;
  }
};

// The rows of a multi-row statement.
int64_t RowsOf(const Statement& st) {
  int64_t rows = 1;
  for (size_t at = st.sql.find("),("); at != std::string::npos; at = st.sql.find("),(", at + 1)) {
    ++rows;
  }
  return rows;
}

// "BEGIN", "COMMIT", "ROLLBACK", or the table and the rows of a statement: "t×4".
std::string Tag(const Statement& st) {
  const size_t into = st.sql.find("INTO `");
  const size_t end = st.sql.find('`', into + 6);
  return st.sql.substr(into + 6, end - into - 6) + "×" + std::to_string(RowsOf(st));
}

class ScriptedConn : public Conn {
 public:
  explicit ScriptedConn(Server* s) : s_(s) {}
  Error Ping() override { return {}; }
  Error Begin() override {
    Send("BEGIN");
    ran_.clear();
    return {};
  }
  Result<int64_t> Execute(const Statement& st) override {
    std::unique_lock lock(s_->mu);
    s_->sent.push_back(Tag(st));
    if (!s_->holds.empty() && st.explained.find(s_->holds.front()) != std::string::npos) {
      s_->holds.pop_front();
      s_->held = true;
      s_->cv.wait(lock, [this] { return !s_->held; });
    }
    ran_.push_back(st.explained);
    for (Rule& r : s_->rules) {
      if (r.at_commit || r.times == 0 || st.explained.find(r.match) == std::string::npos) continue;
      if (r.times > 0) --r.times;
      broken_ = r.breaks;
      return r.reply;
    }
    return RowsOf(st);  // every row inserted, every ledger entry new
  }
  Error Commit() override {
    std::lock_guard lock(s_->mu);
    s_->sent.push_back("COMMIT");
    for (Rule& r : s_->rules) {
      if (!r.at_commit || r.times == 0) continue;
      for (const std::string& text : ran_) {
        if (text.find(r.match) == std::string::npos) continue;
        if (r.times > 0) --r.times;
        return r.reply.error();
      }
    }
    return {};
  }
  Error Rollback() override {
    Send("ROLLBACK");
    return {};
  }
  bool Broken() const override { return broken_; }
  Error Close() override { return {}; }

 private:
  void Send(std::string what) {
    std::lock_guard lock(s_->mu);
    s_->sent.push_back(std::move(what));
  }
  Server* s_;
  std::vector<std::string> ran_;  // explained statements of the transaction under way
  bool broken_ = false;
};

// One job's row of table `table`, with its ledger entry when `ledger`.
struct Job {
  Job(std::string table, int64_t id, bool ledger) : table(std::move(table)) {
    record.row = {{"id", id}, {"n", std::string("v") + std::to_string(id)}};
    mark = JobMark{id, 1, "e"};
    write.table = this->table;
    write.send_type = "insert";
    write.record = &record;
    if (ledger) {
      write.ledger_job = &mark;
      write.ledger_table = "ledger";
      write.alone.push_back(WriteStep{*BuildLedgerEntry(Dialect::kMySQL, "ledger", mark), true});
    }
    write.alone.push_back(WriteStep{*BuildInsert(Dialect::kMySQL, this->table, record.row)});
  }
  std::string table;
  Record record;
  JobMark mark;
  RowWrite write;
};

// What a row was told: "ok", "already" (its ledger entry was there), or its error's text.
struct Told {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> outcome;  // "<table><id>" -> what
  std::map<std::string, int> step;             // "<table><id>" -> fault.step
  size_t count = 0;
};

TEST(GroupCommitTest, EachFailureReachesOnlyTheRowsItConcerns) {
  const Error timed_out = Error::Transient(StatementTimedOut(2s));
  struct Case {
    std::string name;
    bool ledger;
    std::vector<Rule> rules;
    std::map<std::string, std::string> group;  // outcomes of the group's rows t1..t4
    std::string behind;                         // outcome of both rows behind it
    std::vector<std::string> sent;              // from the group's BEGIN on
  } cases[] = {
      {"a refused statement: each row alone, only the faulty one fails",
       false,
       {{"(2,'v2')", Error("Duplicate entry '2'")}},
       {{"t1", "ok"}, {"t2", "Duplicate entry '2'"}, {"t3", "ok"}, {"t4", "ok"}},
       "ok",
       {"BEGIN", "t×4", "ROLLBACK", "BEGIN", "t×1", "COMMIT", "BEGIN", "t×1", "ROLLBACK", "BEGIN",
        "t×1", "COMMIT", "BEGIN", "t×1", "COMMIT", "BEGIN", "behind×2", "COMMIT"}},
      {"a refused COMMIT (a deferred constraint): each row alone, only the faulty one fails",
       false,
       {{"(3,'v3')", Error("violates foreign key constraint"), true}},
       {{"t1", "ok"}, {"t2", "ok"}, {"t3", "violates foreign key constraint"}, {"t4", "ok"}},
       "ok",
       {"BEGIN", "t×4", "COMMIT", "ROLLBACK", "BEGIN", "t×1", "COMMIT", "BEGIN", "t×1", "COMMIT",
        "BEGIN", "t×1", "COMMIT", "ROLLBACK", "BEGIN", "t×1", "COMMIT", "BEGIN", "behind×2",
        "COMMIT"}},
      {"a deadlock at the ledger entries fails the group, not the rows behind",
       true,
       {{"INTO `ledger`", Error::Contention("Deadlock found when trying to get lock"), false, 1}},
       {{"t1", "Deadlock found"}, {"t2", "Deadlock found"}, {"t3", "Deadlock found"},
        {"t4", "Deadlock found"}},
       "ok",
       {"BEGIN", "ledger×4", "ROLLBACK", "BEGIN", "ledger×2", "behind×2", "COMMIT"}},
      {"the client's time limit: the server is silent, the rows behind fail at once",
       false,
       {{"(1,'v1')", timed_out, false, -1, true}},
       {{"t1", "statement timed out"}, {"t2", "statement timed out"},
        {"t3", "statement timed out"}, {"t4", "statement timed out"}},
       "statement timed out",
       {"BEGIN", "t×4"}},
      {"a ledger count the driver cannot tell: nothing is kept, the group fails transiently",
       true,
       {{"INTO `ledger`", int64_t{-1}, false, 1}},
       {{"t1", "did not report"}, {"t2", "did not report"}, {"t3", "did not report"},
        {"t4", "did not report"}},
       "ok",
       {"BEGIN", "ledger×4", "ROLLBACK", "BEGIN", "ledger×2", "behind×2", "COMMIT"}},
      {"a ledger count short by one: each row alone finds which job was written before",
       true,
       {{"INTO `ledger`", int64_t{3}, false, 1}, {"(2,UTC", int64_t{0}}},
       {{"t1", "ok"}, {"t2", "already"}, {"t3", "ok"}, {"t4", "ok"}},
       "ok",
       {"BEGIN", "ledger×4", "ROLLBACK", "BEGIN", "ledger×1", "t×1", "COMMIT", "BEGIN",
        "ledger×1", "ROLLBACK", "BEGIN", "ledger×1", "t×1", "COMMIT", "BEGIN", "ledger×1", "t×1",
        "COMMIT", "BEGIN", "ledger×2", "behind×2", "COMMIT"}},
      {"a statement too large for the server: sent once, then each row alone",
       false,
       {{"(1,'v1'),", Error("Got a packet bigger than 'max_allowed_packet' bytes")
                          .OfKind(ErrorKind::kTooLarge),
         false, -1, true}},
       {{"t1", "ok"}, {"t2", "ok"}, {"t3", "ok"}, {"t4", "ok"}},
       "ok",
       {"BEGIN", "t×4", "BEGIN", "t×1", "COMMIT", "BEGIN", "t×1", "COMMIT", "BEGIN", "t×1",
        "COMMIT", "BEGIN", "t×1", "COMMIT", "BEGIN", "behind×2", "COMMIT"}},
  };
  SetStatementLogOutput(std::make_shared<vandrel::testing::CapturedLog>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    server.rules = c.rules;
    server.holds = {"`first`", c.ledger ? "INTO `ledger`" : "INTO `t`"};
    PoolLimits limits;
    limits.batch_rows = 32;
    WriterDB pool(
        Dialect::kMySQL,
        [&server]() -> Result<std::unique_ptr<Conn>> {
          return std::unique_ptr<Conn>(std::make_unique<ScriptedConn>(&server));
        },
        std::make_shared<PoolGroup>(limits));

    Told told;
    auto done_of = [&told](std::string name) {
      return [&told, name](Result<WriteOutcome> outcome, const WriteFault& fault) {
        std::lock_guard lock(told.mu);
        told.outcome[name] = !outcome.ok()      ? outcome.error().message()
                             : outcome->stopped ? "already"
                                                : "ok";
        told.step[name] = fault.step;
        ++told.count;
        told.cv.notify_all();
      };
    };
    auto eventually = [](auto ready) {
      for (int i = 0; i < 5000 && !ready(); ++i) std::this_thread::sleep_for(1ms);
      return ready();
    };

    Job first("first", 100, false);
    std::vector<std::unique_ptr<Job>> group, behind;
    for (int id = 1; id <= 4; ++id) group.push_back(std::make_unique<Job>("t", id, c.ledger));
    for (int id = 5; id <= 6; ++id) behind.push_back(std::make_unique<Job>("behind", id, c.ledger));

    pool.WriteRowAsync(first.write, done_of("first"));
    ASSERT_TRUE(eventually([&] { return server.Held(); }));
    for (auto& j : group) pool.WriteRowAsync(j->write, done_of("t" + std::to_string(j->mark.key)));
    ASSERT_TRUE(eventually([&] { return pool.WaitingRows() == 4; }));
    {
      std::lock_guard lock(server.mu);
      server.sent.clear();
    }
    server.Release();
    ASSERT_TRUE(eventually([&] { return server.Held(); }));  // now the group's first statement
    for (auto& j : behind) {
      pool.WriteRowAsync(j->write, done_of("behind" + std::to_string(j->mark.key)));
    }
    ASSERT_TRUE(eventually([&] { return pool.WaitingRows() == 2; }));
    server.Release();
    {
      std::unique_lock lock(told.mu);
      ASSERT_TRUE(told.cv.wait_for(lock, 10s, [&] { return told.count == 7; })) << told.count;
    }

    EXPECT_EQ(told.outcome["first"], "ok");
    for (const auto& [name, want] : c.group) {
      EXPECT_NE(told.outcome[name].find(want), std::string::npos)
          << name << ": " << told.outcome[name] << ", wanted " << want;
    }
    for (const char* name : {"behind5", "behind6"}) {
      EXPECT_NE(told.outcome[name].find(c.behind), std::string::npos)
          << name << ": " << told.outcome[name];
    }
    // A ledger statement that failed stands for each row's own entry: its first step.
    if (c.ledger && told.outcome["t1"].find("Deadlock") != std::string::npos) {
      EXPECT_EQ(told.step["t1"], 0);
    }
    std::lock_guard lock(server.mu);
    // The first row's COMMIT may go out before or after the group's BEGIN is recorded.
    std::erase(server.sent, std::string("first×1"));
    auto sent = server.sent;
    if (!sent.empty() && sent.front() == "COMMIT") sent.erase(sent.begin());
    EXPECT_EQ(sent, c.sent);
  }
  SetStatementLogOutput(nullptr);
}

}  // namespace
}  // namespace vandrel::db
