// Clean-up: releasing what one start step set up (closing a client's connections, stopping a
// thread). Every start step of the service has the same shape:
//
//   Result<Started<T>> NewThing(settings);   // a step that builds an object
//   Result<ScopedCleanup> StartThing(...);   // a step that only starts something
//   Error ConfigureThing(settings);          // a step with nothing to release
//
// A ScopedCleanup runs its function exactly once: when Run() is called or, if it never was,
// when it is destroyed. So a failure between two steps releases the earlier ones by itself, and
// a CleanupStack releases a sequence of steps in reverse order of creation.
//
// Thread safety: none of these types is safe for concurrent use; the start and stop sequence
// uses them from one thread.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace vandrel {

// A clean-up function. Empty means nothing to release.
using Cleanup = std::function<void()>;

// Owns one clean-up function and runs it once. Move-only.
class ScopedCleanup {
 public:
  ScopedCleanup() = default;
  explicit ScopedCleanup(Cleanup fn) : fn_(std::move(fn)) {}
  ScopedCleanup(ScopedCleanup&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  // Runs the function this one held before taking over `other`'s.
  ScopedCleanup& operator=(ScopedCleanup&& other) noexcept {
    if (this != &other) {
      Run();
      fn_ = std::exchange(other.fn_, nullptr);
    }
    return *this;
  }
  ScopedCleanup(const ScopedCleanup&) = delete;
  ScopedCleanup& operator=(const ScopedCleanup&) = delete;
  ~ScopedCleanup() { Run(); }

  // Runs the function unless it has run already (or there is none).
  void Run() {
    if (Cleanup fn = std::exchange(fn_, nullptr)) fn();
  }

 private:
  Cleanup fn_;
};

// What a start step that builds an object hands back: the object and the clean-up that releases
// what the step set up. The clean-up may run (cleanup.Run()) while the object is still in use
// elsewhere: a closed client answers every later call with an error. When a Started is
// destroyed, its clean-up runs before the object is deleted (member order).
template <class T>
struct Started {
  std::unique_ptr<T> object;
  ScopedCleanup cleanup;
};

// Clean-ups of a sequence of steps, run in reverse order of pushing (the last step set up is
// the first released), each once: by Run() or, for those not yet run, at destruction.
class CleanupStack {
 public:
  CleanupStack() = default;
  CleanupStack(CleanupStack&&) = default;
  CleanupStack& operator=(CleanupStack&&) = delete;  // would drop the clean-ups held
  ~CleanupStack() { Run(); }

  void Push(ScopedCleanup cleanup) { stack_.push_back(std::move(cleanup)); }

  // Keeps the step's clean-up and hands back its object.
  template <class T>
  std::unique_ptr<T> Adopt(Started<T> step) {
    Push(std::move(step.cleanup));
    return std::move(step.object);
  }

  // Runs the clean-ups pushed so far, the last pushed first. A clean-up pushed later joins
  // the next Run().
  void Run() {
    while (!stack_.empty()) {
      ScopedCleanup last = std::move(stack_.back());
      stack_.pop_back();
      last.Run();
    }
  }

 private:
  std::vector<ScopedCleanup> stack_;
};

}  // namespace vandrel
