// Executor: a few threads of its own that run posted tasks in the order they were posted (one
// at a time per thread; with more than one thread, tasks posted together may run at once).
// The write pools hand job outcomes to one, so that what follows a row's write (the complete
// command, its log lines, a token refresh) never runs on the thread that writes the next
// transaction, nor on another job's handler thread.
//
// The queue is not bounded here: its callers bound what they post (every task is the outcome
// of a held job, and the held jobs are capped).
//
// Thread safety: Post may be called from any thread, also from a task. The destructor runs every
// task already posted, then joins the threads; it must not run on one of them, and nothing may
// be posted once it has begun.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vandrel {

class Executor {
 public:
  // REQUIRES: threads >= 1.
  explicit Executor(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~Executor() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, and nothing is left to run
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace vandrel
