// Await: waits for a callback. `start` hands a callback to something that calls it exactly
// once, on this thread before `start` returns or later on another thread; Await returns the
// value it was called with. Header-only.
//
// Thread safety: the callback may run on any thread; it touches only Await's own state.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace vandrel {

// REQUIRES: the callback `start` hands on is called exactly once.
template <class T, class Start>
T Await(Start start) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  start([&](T v) {
    // Notified under the lock: the waiter cannot return (and end this state) before it is out.
    std::lock_guard lock(mu);
    value.emplace(std::move(v));
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return value.has_value(); });
  return std::move(*value);
}

}  // namespace vandrel
