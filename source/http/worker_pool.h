#pragma once
// The workers that serve the connections: a pool that grows when a
// connection would wait and gives its spare threads back when they idle.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "util/thread_safety.h"

// The pool starts with kCoreWorkers threads and adds one whenever a
// connection would otherwise wait for a free thread, up to kMostWorkers. Most
// connections only wait (open event streams, browsers keeping a connection
// for their next request, slow senders): a household with many tablets and
// phones would otherwise queue its page loads and writes behind them.
constexpr std::size_t kCoreWorkers = 64;
constexpr std::size_t kMostWorkers = 192;

// Threads beyond the pool's first `core` end after this long without a job,
// so that a burst's threads (and their stacks) are given back.
constexpr std::chrono::seconds kSpareWorkerIdle{60};

class WorkerPool : public httplib::TaskQueue {
 public:
  WorkerPool(std::size_t core, std::size_t most,
             std::chrono::milliseconds spareIdle = std::chrono::milliseconds(kSpareWorkerIdle));
  ~WorkerPool() override;
  void enqueue(std::function<void()> job) override EXCLUDES(mutex_);
  void shutdown() override EXCLUDES(mutex_);
  // For tests: the threads running now.
  std::size_t threadCount() EXCLUDES(mutex_);

 private:
  void work() EXCLUDES(mutex_);
  void startThread() REQUIRES(mutex_);
  // Joins the threads that ended for want of work (the last to end waits in
  // ended_ for the next job or the next to end).
  void joinEnded() EXCLUDES(mutex_);
  // Guards everything below. Taken by the accept loop (enqueue) and by the
  // workers between jobs, never with another lock; jobs run without it.
  Mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  // Written under mutex_; once stopping_ is set no thread adds or removes
  // itself, and shutdown joins them without it.
  std::map<std::thread::id, std::thread> threads_ GUARDED_BY(mutex_);
  std::vector<std::thread> ended_ GUARDED_BY(mutex_);  // spare threads that returned, to be joined
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  const std::size_t core_;
  const std::size_t most_;
  const std::chrono::milliseconds spareIdle_;
  bool stopping_ GUARDED_BY(mutex_) = false;
};
