#include "kv/cluster.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "kv/slot.h"

namespace vandrel::kv {
namespace {

constexpr int kMaxAttempts = 8;
constexpr auto kReloadInterval = std::chrono::milliseconds(100);

const Error kClosed("redis: client is closed");

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The pause before re-sending after TRYAGAIN or CLUSTERDOWN: 10 ms, growing to 160 ms.
void Backoff(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(10 << std::min(attempt, 4)));
}

}  // namespace

Cluster::Cluster(std::vector<std::string> seeds, ConnectionOptions options, int pool_size)
    : seeds_(std::move(seeds)),
      options_(std::move(options)),
      pool_size_(pool_size),
      slot_owner_(kSlotCount, -1) {}

std::shared_ptr<Pool> Cluster::PoolFor(const std::string& addr) {
  std::lock_guard<std::mutex> lock(pools_mu_);
  if (closed_) return nullptr;
  std::shared_ptr<Pool>& pool = pools_[addr];
  if (!pool) pool = std::make_shared<Pool>(addr, options_, pool_size_);
  return pool;
}

std::string Cluster::AddrFor(int slot) {
  std::shared_lock<std::shared_mutex> lock(table_mu_);
  if (masters_.empty()) return {};
  if (slot < 0) return masters_.front();
  const int owner = slot_owner_[slot];
  return owner < 0 ? std::string() : masters_[owner];
}

void Cluster::PointSlot(int slot, const std::string& addr) {
  std::unique_lock<std::shared_mutex> lock(table_mu_);
  auto it = std::find(masters_.begin(), masters_.end(), addr);
  if (it == masters_.end()) it = masters_.insert(masters_.end(), addr);
  slot_owner_[slot] = static_cast<int>(it - masters_.begin());
}

int Cluster::SlotOf(const Args& args) const {
  const size_t key = RoutingKeyIndex(args);
  return key == 0 ? -1 : KeySlot(args[key]);
}

Cluster::Redirect Cluster::ParseRedirect(const std::string& error, const std::string& from) const {
  Redirect out;
  const bool moved = StartsWith(error, "MOVED ");
  if (moved || StartsWith(error, "ASK ")) {
    // "MOVED 3999 127.0.0.1:6381"; the host may be left out (":6381") when the node does
    // not know its own address, meaning the host we are talking to.
    const size_t slot_at = error.find(' ') + 1;
    const size_t addr_at = error.find(' ', slot_at);
    if (addr_at == std::string::npos) return out;
    int slot = -1;
    auto [end, ec] = std::from_chars(error.data() + slot_at, error.data() + addr_at, slot);
    if (ec != std::errc() || slot < 0 || slot >= kSlotCount) return out;
    out.slot = slot;
    out.addr = error.substr(addr_at + 1);
    if (!out.addr.empty() && out.addr.front() == ':') {
      Result<HostPort> hp = SplitAddress(from);
      if (hp.ok()) out.addr = hp->host + out.addr;
    }
    out.kind = moved ? Redirect::Kind::kMoved : Redirect::Kind::kAsk;
  } else if (StartsWith(error, "TRYAGAIN") || StartsWith(error, "CLUSTERDOWN") ||
             StartsWith(error, "LOADING")) {
    out.kind = Redirect::Kind::kRetry;
  }
  return out;
}

void Cluster::Suspect(const std::string& addr, bool failed) {
  std::lock_guard<std::mutex> lock(suspects_mu_);
  if (failed) {
    suspects_.insert(addr);
  } else {
    suspects_.erase(addr);
  }
}

std::vector<std::string> Cluster::HealthyFirst(std::vector<std::string> addrs) {
  std::lock_guard<std::mutex> lock(suspects_mu_);
  std::stable_partition(addrs.begin(), addrs.end(),
                        [this](const std::string& addr) { return !suspects_.contains(addr); });
  return addrs;
}

Error Cluster::Reload(bool wait) {
  const uint64_t seen = reloads_.load();
  std::unique_lock<std::mutex> lock(reload_mu_, std::defer_lock);
  if (wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return {};  // someone else is reading it; the caller goes on with the table it has
  }
  // A read that ended while we waited for the lock is as fresh as ours would be.
  if (reloads_.load() != seen) return last_reload_error_;

  // Ask the masters we know first (they know the newest table), then the seeds; nodes that
  // failed lately come last, so one stalled node does not delay every reload.
  std::vector<std::string> candidates;
  {
    std::shared_lock<std::shared_mutex> table_lock(table_mu_);
    candidates = masters_;
  }
  for (const std::string& seed : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) {
      candidates.push_back(seed);
    }
  }
  candidates = HealthyFirst(std::move(candidates));
  Error last = candidates.empty() ? Error("redis: cluster has no nodes") : Error();
  for (const std::string& addr : candidates) {
    std::shared_ptr<Pool> pool = PoolFor(addr);
    if (!pool) {
      last = kClosed;
      break;
    }
    Result<Pool::Lease> conn = pool->Get();
    if (!conn.ok()) {
      Suspect(addr, true);
      last = conn.error();
      continue;
    }
    Result<Reply> r = (*conn)->Command({"CLUSTER", "SLOTS"});
    Suspect(addr, !r.ok());
    r = ServerErrorAsError(std::move(r));
    if (!r.ok()) {
      last = r.error();
      continue;
    }
    if (r->type != Reply::Type::kArray || r->elements.empty()) {
      last = Error(fmt::format("redis: {} serves no slots", addr));
      continue;
    }
    // Each entry: first slot, last slot, then the master [ip, port, id, ...] and replicas.
    std::vector<int> owner(kSlotCount, -1);
    std::vector<std::string> masters;
    for (const Reply& range : r->elements) {
      if (range.type != Reply::Type::kArray || range.elements.size() < 3) continue;
      const Reply& node = range.elements[2];
      if (node.type != Reply::Type::kArray || node.elements.size() < 2) continue;
      std::string host = node.elements[0].str;
      if (host.empty() || host == "?") {
        Result<HostPort> hp = SplitAddress(addr);
        host = hp.ok() ? hp->host : "127.0.0.1";
      }
      const std::string node_addr =
          (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
          std::to_string(node.elements[1].integer);
      auto it = std::find(masters.begin(), masters.end(), node_addr);
      if (it == masters.end()) it = masters.insert(masters.end(), node_addr);
      const int index = static_cast<int>(it - masters.begin());
      const int64_t first = std::max<int64_t>(range.elements[0].integer, 0);
      const int64_t end_slot = std::min<int64_t>(range.elements[1].integer, kSlotCount - 1);
      for (int64_t s = first; s <= end_slot; ++s) owner[s] = index;
    }
    {
      std::unique_lock<std::shared_mutex> table_lock(table_mu_);
      slot_owner_ = std::move(owner);
      masters_ = std::move(masters);
    }
    stale_.store(false);
    last_reload_ = std::chrono::steady_clock::now();
    last = Error();
    break;
  }
  last_reload_error_ = last;
  reloads_.fetch_add(1);
  return last;
}

Error Cluster::EnsureTable() {
  if (!stale_.load()) return {};
  bool have_table;
  {
    std::shared_lock<std::shared_mutex> lock(table_mu_);
    have_table = !masters_.empty();
  }
  // A table read earlier still routes most commands: with one, nobody waits for a read that
  // another thread is making, and a failed read is no reason to fail the command.
  Error err = Reload(/*wait=*/!have_table);
  return have_table ? Error() : err;
}

void Cluster::ReloadSoon() {
  {
    std::lock_guard<std::mutex> lock(reload_mu_);
    if (std::chrono::steady_clock::now() - last_reload_ < kReloadInterval) return;
  }
  // A failed read leaves the table as the redirection has already patched it.
  if (Reload(/*wait=*/false)) MarkStale();
}

Error Cluster::Health() {
  const Error table = Reload(/*wait=*/true);
  std::vector<std::string> masters;
  {
    std::shared_lock<std::shared_mutex> lock(table_mu_);
    masters = masters_;
  }
  // The cluster's own view, asked also when the table cannot be read (a node that serves
  // no slot still tells its state): a node reports "fail" when slots are unserved or it
  // cannot reach a majority of masters.
  std::vector<std::string> nodes = masters;
  for (const std::string& seed : seeds_) {
    if (std::find(nodes.begin(), nodes.end(), seed) == nodes.end()) nodes.push_back(seed);
  }
  Error last = table ? table : Error("redis: cluster has no nodes");
  bool answered = false;
  for (const std::string& addr : HealthyFirst(std::move(nodes))) {
    Result<Reply> info = SendTo(addr, {"CLUSTER", "INFO"}, /*asking=*/false);
    if (info.ok()) info = ServerErrorAsError(std::move(info));
    if (!info.ok()) {
      last = info.error();
      continue;
    }
    answered = true;
    std::string state = "unknown";
    constexpr std::string_view kStateField = "cluster_state:";
    if (const size_t at = info->str.find(kStateField); at != std::string::npos) {
      const size_t from = at + kStateField.size();
      state = info->str.substr(from, info->str.find_first_of("\r\n", from) - from);
    }
    if (state != "ok") return Error(fmt::format("redis {}: cluster_state:{}", addr, state));
    break;
  }
  if (!answered) return last;
  if (table) return table;
  // Every master must answer: a stalled master fails its slots' commands before the others
  // notice and change the cluster's state.
  for (const std::string& addr : masters) {
    Result<Reply> pong = SendTo(addr, {"PING"}, /*asking=*/false);
    if (pong.ok()) pong = ServerErrorAsError(std::move(pong));
    if (!pong.ok()) return pong.error();
    if (pong->str != "PONG") {
      return Error(fmt::format("redis {}: unexpected answer to PING: {}", addr, pong->str));
    }
  }
  return {};
}

Result<Reply> Cluster::SendTo(const std::string& addr, const Args& args, bool asking) {
  std::shared_ptr<Pool> pool = PoolFor(addr);
  if (!pool) return kClosed;
  Result<Pool::Lease> conn = pool->Get();
  if (!conn.ok()) {
    MarkStale();
    Suspect(addr, true);
    return conn.error();
  }
  // ASKING lets the migration target serve the next command on this connection.
  Result<Reply> r =
      asking ? std::move((*conn)->Pipeline({{"ASKING"}, args})[1]) : (*conn)->Command(args);
  if (!r.ok()) {
    MarkStale();
    Suspect(addr, true);
  }
  return r;
}

Result<Reply> Cluster::Do(const Args& args) {
  if (Error err = EnsureTable()) return err;
  const int slot = SlotOf(args);
  std::string addr = AddrFor(slot);
  if (addr.empty()) {
    // A failed reload leaves the table as it was; the look-up below tells.
    (void)Reload(/*wait=*/true);
    addr = AddrFor(slot);
    if (addr.empty()) {
      return Error::Transient(fmt::format("CLUSTERDOWN Hash slot not served: {}", slot));
    }
  }
  bool asking = false;
  Error last;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Result<Reply> r = SendTo(addr, args, asking);
    if (!r.ok()) return r.error();
    if (r->type != Reply::Type::kError) return r;

    const Redirect redirect = ParseRedirect(r->str, addr);
    last = ServerErrorAsError(std::move(r)).error();
    switch (redirect.kind) {
      case Redirect::Kind::kNone:
        return last;
      case Redirect::Kind::kMoved:
        PointSlot(redirect.slot, redirect.addr);
        ReloadSoon();
        addr = redirect.addr;
        asking = false;
        break;
      case Redirect::Kind::kAsk:
        addr = redirect.addr;
        asking = true;
        break;
      case Redirect::Kind::kRetry:
        Backoff(attempt);
        break;
    }
  }
  return last;
}

std::vector<Result<Reply>> Cluster::Pipeline(const std::vector<Args>& commands, bool transaction) {
  std::vector<Result<Reply>> out(commands.size(), Error("redis: command not sent"));
  if (Error err = EnsureTable()) {
    std::fill(out.begin(), out.end(), err);
    return out;
  }

  if (!transaction) {
    std::map<std::string, std::vector<size_t>> by_node;
    for (size_t i = 0; i < commands.size(); ++i) {
      const std::string addr = AddrFor(SlotOf(commands[i]));
      if (addr.empty()) {
        out[i] = Do(commands[i]);  // Do reads the table again and reports an unserved slot
      } else {
        by_node[addr].push_back(i);
      }
    }
    std::vector<size_t> redirected;
    for (const auto& [addr, indexes] : by_node) {
      std::vector<Args> group;
      for (size_t i : indexes) group.push_back(commands[i]);
      std::vector<Result<Reply>> replies = SendTogether(addr, group);
      for (size_t k = 0; k < indexes.size(); ++k) {
        Result<Reply>& r = replies[k];
        if (r.ok() && r->type == Reply::Type::kError &&
            ParseRedirect(r->str, addr).kind != Redirect::Kind::kNone) {
          redirected.push_back(indexes[k]);
        } else {
          out[indexes[k]] = ServerErrorAsError(std::move(r));
        }
      }
    }
    // Sent again one by one once every connection of the first round is back in its pool.
    for (size_t i : redirected) out[i] = Do(commands[i]);
    return out;
  }

  // A transaction cannot span slots: one MULTI/EXEC per slot.
  std::map<int, std::vector<size_t>> by_slot;
  for (size_t i = 0; i < commands.size(); ++i) by_slot[SlotOf(commands[i])].push_back(i);
  for (const auto& [slot, indexes] : by_slot) {
    std::vector<Args> group;
    for (size_t i : indexes) group.push_back(commands[i]);
    std::vector<Result<Reply>> replies;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      std::string addr = AddrFor(slot);
      if (addr.empty()) {
        // A failed reload leaves the table as it was; the look-up below tells.
        (void)Reload(/*wait=*/true);
        addr = AddrFor(slot);
      }
      if (addr.empty()) {
        replies.assign(group.size(),
                       Error::Transient(fmt::format("CLUSTERDOWN Hash slot not served: {}", slot)));
        break;
      }
      replies = SendTogether(addr, group, /*transaction=*/true);
      // A MOVED while queueing aborts the whole transaction, so it is safe to send it again
      // to the new owner.
      Redirect moved;
      for (const Result<Reply>& r : replies) {
        if (r.ok()) continue;
        const Redirect redirect = ParseRedirect(r.error().message(), addr);
        if (redirect.kind == Redirect::Kind::kMoved) moved = redirect;
      }
      if (moved.kind != Redirect::Kind::kMoved) break;
      PointSlot(moved.slot, moved.addr);
      ReloadSoon();
    }
    for (size_t k = 0; k < indexes.size(); ++k) out[indexes[k]] = std::move(replies[k]);
  }
  return out;
}

std::vector<Result<Reply>> Cluster::SendTogether(const std::string& addr,
                                                 const std::vector<Args>& commands,
                                                 bool transaction) {
  std::shared_ptr<Pool> pool = PoolFor(addr);
  if (!pool) return std::vector<Result<Reply>>(commands.size(), kClosed);
  Result<Pool::Lease> conn = pool->Get();
  if (!conn.ok()) {
    MarkStale();
    Suspect(addr, true);
    return std::vector<Result<Reply>>(commands.size(), conn.error());
  }
  std::vector<Result<Reply>> replies =
      transaction ? RunTransaction(**conn, commands) : (*conn)->Pipeline(commands);
  if ((*conn)->broken()) {
    MarkStale();
    Suspect(addr, true);
  }
  return replies;
}

Error Cluster::Close() {
  std::map<std::string, std::shared_ptr<Pool>> pools;
  {
    std::lock_guard<std::mutex> lock(pools_mu_);
    if (closed_) return kClosed;
    closed_ = true;
    pools.swap(pools_);
  }
  for (auto& [addr, pool] : pools) pool->Close();
  return {};
}

}  // namespace vandrel::kv
