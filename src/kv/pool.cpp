/*
 * Lends out at most a fixed number of connections to one address. Get reuses an idle connection,
 * dials a new one or waits, and the Lease it returns gives the connection back through Put when
 * destroyed, so the pool must still exist then. `open_` counts idle, lent and still dialing
 * connections together.
 */
#include "kv/pool.h"

#include <utility>

namespace vandrel::kv {

Pool::Lease::~Lease() {
  if (conn_) pool_->Put(std::move(conn_));
}

Pool::Pool(std::string addr, ConnectionOptions options, int size)
    : addr_(std::move(addr)),
      options_(std::move(options)),
      size_(size),
      wait_limit_(options_.pool_timeout.count() > 0
                      ? options_.pool_timeout
                      : options_.read_timeout + std::chrono::seconds(1)) {}

Pool::~Pool() { Close(); }

Result<Pool::Lease> Pool::Get() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
    while (true) {
      if (closed_) return Error("redis: client is closed");
      if (!idle_.empty()) {
        std::unique_ptr<Connection> conn = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(conn));
      }
      if (open_ < size_) break;
      // The state is checked again after a time-out, as a connection or a free place may have come
      // up just then.
      if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= size_) {
        return Error::Transient("redis: connection pool timeout");
      }
    }
    ++open_;  // the slot is ours while we dial, outside the lock
  }
  Result<std::unique_ptr<Connection>> conn = Connection::Open(addr_, options_);
  if (!conn.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    // A failed dial gives its place back and wakes a waiter, which can then dial itself.
    --open_;
    returned_.notify_one();
    return conn.error();
  }
  return Lease(this, std::move(conn).value());
}

void Pool::Put(std::unique_ptr<Connection> conn) {
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || conn->broken()) {
      --open_;
      drop = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  returned_.notify_one();
  // `drop` closes its socket here, outside the lock.
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // Lent connections stay counted until Put drops them.
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
  }
  returned_.notify_all();
}

}  // namespace vandrel::kv
