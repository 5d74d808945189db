#include "http/worker_pool.h"

#include <algorithm>
#include <system_error>

WorkerPool::WorkerPool(std::size_t core, std::size_t most, std::chrono::milliseconds spareIdle)
    : core_(core), most_(std::max(core, most)), spareIdle_(spareIdle) {
  MutexLock lock(mutex_);
  for (std::size_t i = 0; i < core; ++i) startThread();
}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::startThread() {
  try {
    std::thread thread(&WorkerPool::work, this);
    // The new thread takes mutex_ before it looks itself up, so it finds itself here.
    const std::thread::id id = thread.get_id();
    threads_.emplace(id, std::move(thread));
  } catch (const std::system_error&) {
    // The system has no thread to spare: the job waits for one of those running.
  }
}

void WorkerPool::joinEnded() {
  std::vector<std::thread> ended;
  {
    MutexLock lock(mutex_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void WorkerPool::enqueue(std::function<void()> job) {
  {
    MutexLock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < most_) startThread();
  }
  cond_.notify_one();
  joinEnded();
}

void WorkerPool::shutdown() {
  // No thread starts or ends by itself once stopping_ is set, so threads_
  // keeps these entries where they are while they are joined without the lock
  // (each thread needs it to return when the jobs are done).
  std::vector<std::thread*> running;
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& entry : threads_) running.push_back(&entry.second);
  }
  cond_.notify_all();
  for (std::thread* thread : running) thread->join();
  joinEnded();
}

std::size_t WorkerPool::threadCount() {
  MutexLock lock(mutex_);
  return threads_.size();
}

void WorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mutex_);
      ++idle_;
      auto giveUp = std::chrono::steady_clock::now() + spareIdle_;
      while (!stopping_ && jobs_.empty()) {
        if (lock.waitUntil(cond_, giveUp) != std::cv_status::timeout) continue;
        if (stopping_ || !jobs_.empty()) break;
        if (threads_.size() > core_) {
          // A spare thread without work for spareIdle_ hands itself over to
          // be joined, joins those that ended before it (so that their
          // stacks are freed without waiting for the next connection), and ends.
          --idle_;
          std::vector<std::thread> earlier;
          earlier.swap(ended_);
          auto self = threads_.find(std::this_thread::get_id());
          ended_.push_back(std::move(self->second));
          threads_.erase(self);
          lock.unlock();
          for (auto& t : earlier) t.join();
          return;
        }
        giveUp = std::chrono::steady_clock::now() + spareIdle_;
      }
      --idle_;
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}
