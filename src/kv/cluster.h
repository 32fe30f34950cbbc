// Cluster: the client of a Redis Cluster. It learns which master serves each of the 16384
// key slots from CLUSTER SLOTS (asked of the known masters, then of the seed addresses), sends
// each command to the master of its key's slot over that node's connection pool, and follows
// the cluster's redirections:
//   - MOVED <slot> <addr>: the slot has a new owner for good; the slot is re-pointed at once,
//     the whole table is read again (at most every 100 ms), and the command is re-sent there;
//   - ASK <slot> <addr>: the slot is being migrated and this key already lives on the target;
//     the command is re-sent there once, preceded by ASKING on the same connection, and the
//     table is left alone;
//   - TRYAGAIN and CLUSTERDOWN: the command is re-sent after a short pause.
// At most 8 attempts are made for one command. A connection failure marks the table stale,
// so the next command reads it again; the failed command itself is not re-sent (it may have
// been executed).
//
// A stalled node costs only the commands sent to it: each node has its own pool (with the
// pool time-out of ConnectionOptions), a node that failed is asked for the slot table only
// after the others, and while one thread reads the table the others keep routing with the
// table they have instead of queueing behind it. Threads that must wait for a table (none
// known yet) share the read in flight rather than each making their own.
//
// Thread safety: every method may be called from any thread. A shared mutex guards the slot
// table and the node list; another guards the per-node pools; one more the list of nodes that
// failed; reloads are serialised.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "kv/client.h"
#include "kv/connection.h"
#include "kv/pool.h"

namespace vandrel::kv {

class Cluster {
 public:
  // Connects lazily: the slot table is read with the first command.
  // REQUIRES: pool_size > 0
  Cluster(std::vector<std::string> seeds, ConnectionOptions options, int pool_size);

  // One command, routed by its key (a command without a key goes to any master). Server
  // error replies and connection failures are errors.
  Result<Reply> Do(const Args& args);

  // Commands grouped by node, each group sent together. Commands redirected by the cluster are
  // re-sent one by one as Do would. With `transaction`, the commands are grouped by slot and
  // each group runs in one MULTI/EXEC on its master (re-sent whole after a MOVED).
  std::vector<Result<Reply>> Pipeline(const std::vector<Args>& commands, bool transaction);

  // Reads the slot table again now, or, when another thread is reading it already, waits for
  // that read and returns its outcome. Errors: the failure of the last address asked, or
  // "redis: cluster has no nodes" when there is none to ask.
  Error Reload() { return Reload(/*wait=*/true); }

  // Whether the cluster can serve commands: reads the slot table, asks one node (the first
  // that answers) for CLUSTER INFO, and PINGs every master. Errors: "redis <addr>:
  // cluster_state:<state>" when the node reports a state other than "ok", the failure of a
  // master's PING, or the table read's failure.
  Error Health();

  // Closes every node's connections; later commands fail with "redis: client is closed", and
  // so does a second Close.
  Error Close();

 private:
  struct Redirect {
    enum class Kind { kNone, kMoved, kAsk, kRetry } kind = Kind::kNone;
    int slot = -1;
    std::string addr;
  };

  // The master serving `slot` (or any master for slot -1); empty when unknown.
  std::string AddrFor(int slot);
  std::shared_ptr<Pool> PoolFor(const std::string& addr);
  // With `wait` false, returns at once (no error) when another thread is reading the table.
  Error Reload(bool wait);
  // Reads the table when it is stale or empty; the error of the read.
  Error EnsureTable();
  // Notes that `addr` failed at the connection level (or answered again): failed nodes are
  // asked for the table last.
  void Suspect(const std::string& addr, bool failed);
  // `addrs` with the nodes that failed moved to the end, order otherwise kept.
  std::vector<std::string> HealthyFirst(std::vector<std::string> addrs);
  // Reads the table unless it was read less than 100 ms ago.
  void ReloadSoon();
  void MarkStale() { stale_.store(true); }
  // Understands a server error reply; `from` completes an address without a host.
  Redirect ParseRedirect(const std::string& error, const std::string& from) const;
  void PointSlot(int slot, const std::string& addr);
  int SlotOf(const Args& args) const;
  // Sends to the master at `addr` on a connection of its pool; the connection is back in the
  // pool when these return, so the caller may take another.
  Result<Reply> SendTo(const std::string& addr, const Args& args, bool asking);
  // Non-transaction replies are raw (server errors as Replies); transaction ones are errors.
  std::vector<Result<Reply>> SendTogether(const std::string& addr,
                                          const std::vector<Args>& commands,
                                          bool transaction = false);

  const std::vector<std::string> seeds_;
  const ConnectionOptions options_;
  const int pool_size_;

  std::shared_mutex table_mu_;
  std::vector<int> slot_owner_;       // guarded by table_mu_: index into masters_, -1 unknown
  std::vector<std::string> masters_;  // guarded by table_mu_
  std::atomic<bool> stale_{true};

  std::mutex reload_mu_;                               // one reload at a time
  std::chrono::steady_clock::time_point last_reload_;  // guarded by reload_mu_
  Error last_reload_error_;                            // guarded by reload_mu_
  std::atomic<uint64_t> reloads_{0};                   // reloads ended so far

  std::mutex suspects_mu_;
  std::set<std::string> suspects_;  // guarded by suspects_mu_

  std::mutex pools_mu_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;  // guarded by pools_mu_
  bool closed_ = false;                                 // guarded by pools_mu_
};

}  // namespace vandrel::kv
