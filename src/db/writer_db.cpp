#include "db/writer_db.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/await.h"
#include "db/row_batch.h"
#include "db/statement_log.h"

namespace vandrel::db {
namespace {

// "10s", or "250ms" when not a whole number of seconds.
std::string Span(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

// ---- PoolGroup ----

PoolGroup::PoolGroup(PoolLimits limits, Executor* completions)
    : limits_(limits), completions_(completions) {}

int PoolGroup::OpenCount() const {
  std::lock_guard lock(mu_);
  return open_;
}

PoolGroup::Clock::time_point PoolGroup::Sweep(Clock::time_point now) {
  std::vector<std::pair<WriterDB*, std::unique_ptr<Conn>>> expired;
  Clock::time_point next = now + limits_.idle_timeout;
  {
    std::lock_guard lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      const Clock::time_point due =
          std::min(it->since + limits_.idle_timeout, it->opened + limits_.max_lifetime);
      if (due > now) {
        next = std::min(next, due);
        ++it;
        continue;
      }
      // Still counted, by its pool and the group, until it is closed: the pool waits for
      // that before it goes.
      expired.emplace_back(it->owner, std::move(it->conn));
      it = idle_.erase(it);
    }
  }
  for (auto& [owner, conn] : expired) {
    (void)conn->Close();
    std::lock_guard lock(mu_);
    owner->Forget();
  }
  return next;
}

// ---- WriterDB ----

WriterDB::WriterDB(Dialect dialect, Opener open, std::shared_ptr<PoolGroup> group)
    : dialect_(dialect), open_(std::move(open)), group_(std::move(group)) {}

WriterDB::WriterDB(Dialect dialect, Opener open, std::unique_ptr<Conn> first)
    : WriterDB(dialect, std::move(open), std::make_shared<PoolGroup>(PoolLimits{})) {
  if (!first) return;
  std::lock_guard lock(group_->mu_);
  ++open_count_;
  ++group_->open_;
  const Clock::time_point now = Clock::now();
  group_->idle_.push_back({this, std::move(first), now, now});
}

WriterDB::~WriterDB() {
  {
    std::lock_guard lock(commit_mu_);
    stopping_ = true;
  }
  rows_arrived_.notify_all();
  if (committer_.joinable()) committer_.join();
  (void)Close();
  // Connections of this pool that another thread is closing (the timer, or a write that took
  // their room) still count here until they are closed.
  std::unique_lock lock(group_->mu_);
  group_->freed_.wait(lock, [this] { return open_count_ == 0; });
}

void WriterDB::Forget() {
  --open_count_;
  --group_->open_;
  group_->freed_.notify_all();
}

Result<WriterDB::Lease> WriterDB::Acquire(const Opener& open) {
  PoolGroup& g = *group_;
  const PoolLimits& limits = g.limits_;
  const Clock::time_point deadline = Clock::now() + limits.wait_timeout;
  // A connection whose room this one takes over, and its pool when that is another one,
  // which counts it until it is closed.
  std::unique_ptr<Conn> to_close;
  WriterDB* to_close_owner = nullptr;
  bool timed_out = false;
  std::unique_lock lock(g.mu_);
  for (;;) {
    if (closed_) return Error("database is closed");

    // The most recently used idle connection of this pool: the others may then time out.
    auto mine = g.idle_.end();
    for (auto it = g.idle_.end(); it != g.idle_.begin();) {
      if ((--it)->owner == this) {
        mine = it;
        break;
      }
    }
    if (mine != g.idle_.end()) {
      PoolGroup::Idle idle = std::move(*mine);
      g.idle_.erase(mine);
      if (Clock::now() - idle.opened < limits.max_lifetime) {
        return Lease{std::move(idle.conn), idle.opened, true};
      }
      // Too old: a fresh connection takes its room.
      to_close = std::move(idle.conn);
      break;
    }

    const bool source_full = open_count_ >= limits.max_per_source;
    if (!source_full) {
      if (g.open_ < limits.max_open) {
        ++open_count_;
        ++g.open_;
        break;
      }
      if (!g.idle_.empty()) {
        // Every room is taken: the least recently used idle connection, of another data
        // source since this one has none idle, gives up its room.
        PoolGroup::Idle victim = std::move(g.idle_.front());
        g.idle_.pop_front();
        ++open_count_;
        to_close = std::move(victim.conn);
        to_close_owner = victim.owner;
        break;
      }
    }

    if (timed_out) {
      if (source_full) {
        return Error::Transient("等待写连接超时(" + Span(limits.wait_timeout) + "): 该数据源的" +
                                std::to_string(limits.max_per_source) + "个写连接都在使用中");
      }
      return Error::Transient("等待写连接超时(" + Span(limits.wait_timeout) +
                              "): 全部数据源的写连接已达上限" + std::to_string(limits.max_open) +
                              "个(MaxOpenConns)，且都在使用中");
    }
    if (g.freed_.wait_until(lock, deadline) == std::cv_status::timeout) timed_out = true;
  }
  lock.unlock();

  if (to_close) (void)to_close->Close();
  if (to_close_owner != nullptr) {
    std::lock_guard relock(g.mu_);
    --to_close_owner->open_count_;  // the room stays counted by the group, now for this pool
    g.freed_.notify_all();
  }
  auto opened = open();
  if (!opened.ok()) {
    std::lock_guard relock(g.mu_);
    Forget();
    return opened.error();
  }
  return Lease{std::move(*opened), Clock::now(), false};
}

void WriterDB::Release(Lease lease) {
  PoolGroup& g = *group_;
  {
    std::lock_guard lock(g.mu_);
    const bool keep =
        !closed_ && !lease.conn->Broken() && Clock::now() - lease.opened < g.limits_.max_lifetime;
    if (keep) {
      g.idle_.push_back({this, std::move(lease.conn), lease.opened, Clock::now()});
      g.freed_.notify_all();
      return;
    }
  }
  // Closed before its room is given back, so the server never sees more than the cap.
  (void)lease.conn->Close();
  std::lock_guard lock(g.mu_);
  Forget();
}

Error WriterDB::Connect(const Opener& first) {
  auto lease = Acquire(first);
  if (!lease.ok()) return lease.error();
  if (Error err = lease->conn->Ping()) {
    (void)lease->conn->Close();
    std::lock_guard lock(group_->mu_);
    Forget();
    return err;
  }
  statement_bytes_ = lease->conn->MaxStatementBytes();
  Release(std::move(*lease));
  return {};
}

Result<int64_t> WriterDB::Write(const Statement& statement, std::source_location where,
                                bool* no_connection) {
  WriteFault fault;
  auto outcome = WriteSteps({WriteStep{statement}}, where, &fault);
  if (!outcome.ok()) {
    if (no_connection != nullptr) *no_connection = fault.no_connection;
    return outcome.error();
  }
  return outcome->rows;
}

Result<WriteOutcome> WriterDB::WriteSteps(const std::vector<WriteStep>& steps,
                                          std::source_location where, WriteFault* fault) {
  WriteFault ignored;
  WriteFault& f = fault != nullptr ? *fault : ignored;
  f = WriteFault{};
  for (;;) {
    auto lease = AcquireBegun(f);
    if (!lease.ok()) return lease.error();
    Conn& conn = *lease->conn;

    WriteOutcome outcome;
    bool retry = false;
    for (size_t i = 0; i < steps.size() && !retry; ++i) {
      const Statement& statement = steps[i].statement;
      const bool last = i + 1 == steps.size();
      const auto start = std::chrono::steady_clock::now();
      auto rows = conn.Execute(statement);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (!rows.ok()) {
        // Nothing of the transaction commits before COMMIT is sent, so when the connection
        // turns out dead at the first statement (one from before a server restart that the
        // stale check could not tell), another may serve. A time-out is no stale connection
        // but a peer that stopped answering, and a statement the server refused as too large
        // would only be refused again.
        if (i == 0 && lease->reused && conn.Broken() && !IsTimedOut(rows.error()) &&
            rows.error().kind() != ErrorKind::kTooLarge) {
          retry = true;
          continue;
        }
        LogStatement(where, elapsed, 0, statement.explained, rows.error());
        if (!conn.Broken()) (void)conn.Rollback();
        Release(std::move(*lease));
        f.step = static_cast<int>(i);
        return rows.error();
      }
      outcome.rows = *rows;
      if (steps[i].guard && *rows < 0) {
        // A guard whose count is unknown cannot tell a new entry from one there before: give
        // the transaction up rather than write the row a second time.
        Error err = Error::Transient("the database did not report how many rows the guard "
                                     "statement inserted");
        LogStatement(where, elapsed, *rows, statement.explained, err);
        if (!conn.Broken()) (void)conn.Rollback();
        Release(std::move(*lease));
        f.step = static_cast<int>(i);
        return err;
      }
      if (steps[i].guard && *rows < steps[i].expected_rows) {
        LogStatement(where, elapsed, *rows, statement.explained, {});
        // Nothing was written: the transaction is only given up.
        (void)conn.Rollback();
        Release(std::move(*lease));
        outcome.stopped = true;
        return outcome;
      }
      if (!last) {
        LogStatement(where, elapsed, *rows, statement.explained, {});
        continue;
      }
      // The last statement's record waits for the commit, so a failed commit shows on it.
      Error err = conn.Commit();
      LogStatement(where, elapsed, *rows, statement.explained, err);
      if (err) {
        if (!conn.Broken()) (void)conn.Rollback();
        Release(std::move(*lease));
        f.at_commit = true;
        return err;
      }
    }
    Release(std::move(*lease));
    if (!retry) return outcome;
  }
}

void WriterDB::WriteRowAsync(const RowWrite& row, RowDone done, std::source_location where) {
  if (group_->limits_.batch_rows <= 1) {
    WriteFault fault;
    auto outcome = WriteSteps(row.alone, where, &fault);
    if (outcome.ok() && !outcome->stopped) {
      outcome->group_rows = 1;
      outcome->counts_group = true;
    }
    std::vector<Finished> finished;
    finished.push_back({std::move(done), std::move(outcome), fault});
    Tell(std::move(finished));
    return;
  }
  {
    std::lock_guard lock(commit_mu_);
    forming_.push_back(Waiting{&row, std::move(done)});
    where_ = where;
    if (!committer_.joinable()) committer_ = std::thread([this] { Commit(); });
  }
  rows_arrived_.notify_one();
}

Result<WriteOutcome> WriterDB::WriteRow(const RowWrite& row, std::source_location where,
                                        WriteFault* fault) {
  using Told = std::pair<Result<WriteOutcome>, WriteFault>;
  Told told = Await<Told>([&](auto tell) {
    WriteRowAsync(
        row,
        [tell](Result<WriteOutcome> outcome, const WriteFault& f) {
          tell(Told(std::move(outcome), f));
        },
        where);
  });
  if (fault != nullptr) *fault = told.second;
  return std::move(told.first);
}

size_t WriterDB::WaitingRows() const {
  std::lock_guard lock(commit_mu_);
  return forming_.size();
}

void WriterDB::Commit() {
  for (;;) {
    std::vector<Waiting> members;
    std::source_location where;
    {
      std::unique_lock lock(commit_mu_);
      rows_arrived_.wait(lock, [this] { return stopping_ || !forming_.empty(); });
      if (forming_.empty()) return;  // the pool is going and no row is left
      const size_t n = std::min(forming_.size(), static_cast<size_t>(group_->limits_.batch_rows));
      const auto end = forming_.begin() + static_cast<ptrdiff_t>(n);
      members.assign(std::make_move_iterator(forming_.begin()), std::make_move_iterator(end));
      forming_.erase(forming_.begin(), end);
      where = where_;
    }
    Tell(RunGroup(members, where));
  }
}

void WriterDB::Tell(std::vector<Finished> finished) {
  if (finished.empty()) return;
  if (Executor* const completions = group_->completions_) {
    for (Finished& f : finished) {
      completions->Post([f = std::move(f)]() mutable { f.done(std::move(f.outcome), f.fault); });
    }
    return;
  }
  for (Finished& f : finished) f.done(std::move(f.outcome), f.fault);
}

void WriterDB::RunAlone(std::vector<Waiting>& members, std::source_location where,
                        std::vector<Finished>& finished) {
  for (Waiting& m : members) {
    WriteFault own;
    auto outcome = WriteSteps(m.row->alone, where, &own);
    if (outcome.ok() && !outcome->stopped) {
      outcome->group_rows = 1;
      outcome->counts_group = true;
    }
    finished.push_back({std::move(m.done), std::move(outcome), own});
  }
}

std::vector<WriterDB::Finished> WriterDB::RunGroup(std::vector<Waiting>& members,
                                                   std::source_location where) {
  std::vector<Finished> finished;
  finished.reserve(members.size());
  // Rows of tables without transactions never share one: a group taken apart would write
  // them a second time.
  std::vector<Waiting> single;
  std::erase_if(members, [&single](Waiting& m) {
    if (!m.row->alone_only) return false;
    single.push_back(std::move(m));
    return true;
  });
  RunAlone(single, where, finished);
  if (members.empty()) return finished;

  Result<WriteOutcome> outcome = WriteOutcome{};
  WriteFault f;
  std::vector<WriteStep> planned;
  if (members.size() == 1) {
    planned = members.front().row->alone;
  } else {
    std::vector<const RowWrite*> rows;
    rows.reserve(members.size());
    for (const Waiting& m : members) rows.push_back(m.row);
    auto plan = PlanBatch(dialect_, rows, kMaxStatementParams, statement_bytes_.load());
    if (!plan.ok()) {
      RunAlone(members, where, finished);
      return finished;
    }
    planned = std::move(*plan);
  }
  outcome = WriteSteps(planned, where, &f);

  // Whether only some rows of the group are at fault, so that each row written on its own
  // finds out which: a job written before, or a refusal that is no outage (a constraint at a
  // statement or at COMMIT, a type, a statement too large for the server).
  bool apart = false;
  if (outcome.ok()) {
    apart = outcome->stopped;
  } else {
    const Error& err = outcome.error();
    apart = !f.no_connection && (f.step >= 0 || f.at_commit) &&
            (err.kind() == ErrorKind::kTooLarge || (!err.transient() && !IsTimedOut(err)));
  }
  if (members.size() > 1 && apart) {
    RunAlone(members, where, finished);
    return finished;
  }
  if (outcome.ok() && !outcome->stopped) {
    outcome->rows = members.size() == 1 ? outcome->rows : -1;
    outcome->group_rows = members.size();
  }
  bool first = true;
  for (Waiting& m : members) {
    WriteFault own = f;
    if (f.step >= 0 || f.at_commit) {
      // The step of the row's own transaction that stands for the failed statement.
      const bool entry = planned[static_cast<size_t>(f.step)].guard;
      own.step = entry ? 0 : static_cast<int>(m.row->alone.size()) - 1;
    }
    Result<WriteOutcome> own_outcome = outcome;
    if (own_outcome.ok() && !own_outcome->stopped) {
      own_outcome->counts_group = std::exchange(first, false);
    }
    finished.push_back({std::move(m.done), std::move(own_outcome), own});
  }
  // The rows waiting for the next group would meet the same unreachable or silent peer.
  if (!outcome.ok() && (f.no_connection || IsTimedOut(outcome.error()))) {
    std::lock_guard lock(commit_mu_);
    for (Waiting& m : forming_) {
      finished.push_back({std::move(m.done), outcome.error(), WriteFault{f.no_connection, -1}});
    }
    forming_.clear();
  }
  return finished;
}

Result<WriterDB::Lease> WriterDB::AcquireBegun(WriteFault& f) {
  for (;;) {
    auto lease = AcquireLive(f);
    if (!lease.ok()) return lease.error();
    Error err = lease->conn->Begin();
    if (!err) return lease;
    // Nothing has run on this connection: when it is a stale one (the server restarted),
    // another may serve. A time-out is no stale connection but a peer that stopped answering:
    // every other connection to it would cost the job one more statement limit.
    const bool retry = lease->reused && lease->conn->Broken() && !IsTimedOut(err);
    Release(std::move(*lease));
    if (!retry) return err;
  }
}

Result<WriterDB::Lease> WriterDB::AcquireLive(WriteFault& f) {
  for (;;) {
    auto lease = Acquire(open_);
    if (!lease.ok()) {
      f.no_connection = true;
      return lease.error();
    }
    // A connection the server ended while it was idle (a restart) is dropped before anything
    // runs on it.
    if (!lease->reused || !lease->conn->Stale()) {
      statement_bytes_ = lease->conn->MaxStatementBytes();
      return lease;
    }
    Release(std::move(*lease));
  }
}

Result<std::optional<Conn::TextRow>> WriterDB::ReadRow(const Statement& statement,
                                                       std::source_location where,
                                                       WriteFault* fault) {
  WriteFault ignored;
  WriteFault& f = fault != nullptr ? *fault : ignored;
  f = WriteFault{};
  for (;;) {
    auto lease = AcquireBegun(f);
    if (!lease.ok()) return lease.error();
    Conn& conn = *lease->conn;
    const auto start = std::chrono::steady_clock::now();
    auto row = conn.QueryRow(statement);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!row.ok()) {
      const bool retry = lease->reused && conn.Broken() && !IsTimedOut(row.error());
      if (!retry) LogStatement(where, elapsed, 0, statement.explained, row.error());
      if (!conn.Broken()) (void)conn.Rollback();
      Release(std::move(*lease));
      if (retry) continue;
      f.step = 0;
      return row.error();
    }
    LogStatement(where, elapsed, row->has_value() ? 1 : 0, statement.explained, {});
    // Nothing was written. A failed rollback leaves the connection broken (it is then closed
    // when handed back); the row read stands.
    (void)conn.Rollback();
    Release(std::move(*lease));
    return row;
  }
}

Error WriterDB::Close() {
  PoolGroup& g = *group_;
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(g.mu_);
    closed_ = true;
    for (auto it = g.idle_.begin(); it != g.idle_.end();) {
      if (it->owner == this) {
        idle.push_back(std::move(it->conn));
        it = g.idle_.erase(it);
      } else {
        ++it;
      }
    }
    g.freed_.notify_all();  // writes waiting for this pool fail now
  }
  Error first;
  for (auto& conn : idle) {
    Error err = conn->Close();
    if (err && !first) first = err;
  }
  if (!idle.empty()) {
    std::lock_guard lock(g.mu_);
    open_count_ -= static_cast<int>(idle.size());
    g.open_ -= static_cast<int>(idle.size());
    g.freed_.notify_all();
  }
  return first;
}

size_t WriterDB::IdleCount() const {
  std::lock_guard lock(group_->mu_);
  size_t n = 0;
  for (const auto& idle : group_->idle_) n += idle.owner == this;
  return n;
}

int WriterDB::OpenCount() const {
  std::lock_guard lock(group_->mu_);
  return open_count_;
}

}  // namespace vandrel::db
