#include "refresh/refresh_requests.h"

#include <utility>

#include "refresh/feeds.h"
#include "refresh/weather.h"

Mutex refreshMutex;
std::condition_variable refreshCond;
bool weatherFresh GUARDED_BY(refreshMutex) = false;
bool feedsFresh GUARDED_BY(refreshMutex) = false;
Mutex refreshWorkMutex;

// The flag is named under the lock (not handed in by reference), so that
// the check sees every write of it made with refreshMutex held.
static void markDue(bool weather) EXCLUDES(refreshMutex) {
  {
    MutexLock lock(refreshMutex);
    (weather ? weatherFresh : feedsFresh) = false;
  }
  refreshCond.notify_one();
}

void requestWeatherRefresh() { markDue(true); }
void requestFeedsRefresh() { markDue(false); }

SharedRefreshRuns::SharedRefreshRuns(int maxWaiting, std::function<void()> run)
    : maxWaiting_(maxWaiting), run_(std::move(run)) {}

int SharedRefreshRuns::waiting() {
  MutexLock lock(mutex_);
  return waiting_;
}

bool SharedRefreshRuns::awaitRunStartedAfterNow() {
  MutexLock lock(mutex_);
  if (waiting_ >= maxWaiting_) return false;
  ++waiting_;
  // Leaves the count however this call ends; mutex_ is held again by then.
  struct Leave {
    int& count;
    ~Leave() { --count; }
  } leave{waiting_};
  // Runs are numbered as they start, under refreshWorkMutex, so they end in
  // the order of their numbers, and the first run to start from now on gets
  // this one.
  const std::uint64_t wanted = started_ + 1;
  while (ended_ < wanted) {
    if (claimed_) {
      // Another waiting request starts the next run, and that run starts
      // after this request arrived: share it.
      lock.wait(runEnded_);
      continue;
    }
    claimed_ = true;
    lock.unlock();
    std::exception_ptr failure;
    {
      // Never taken while mutex_ is held: refreshWorkMutex comes first.
      try {
        refreshWorkMutex.lock();
      } catch (...) {
        lock.lock();
        claimed_ = false;  // for another request to try
        runEnded_.notify_all();
        throw;
      }
      MutexLock work(refreshWorkMutex, std::adopt_lock);
      lock.lock();
      const std::uint64_t number = ++started_;
      // Requests that arrive from now on want the run after this one; the
      // first of them claims it and waits above for refreshWorkMutex.
      claimed_ = false;
      lock.unlock();
      try {
        run_();
      } catch (...) {
        failure = std::current_exception();
      }
      // Recorded before refreshWorkMutex is released, so that no later run
      // can end first.
      lock.lock();
      ended_ = number;
      lastFailure_ = failure;
    }
    runEnded_.notify_all();
    if (failure) std::rethrow_exception(failure);
    return true;
  }
  // The latest run that ended started after this request arrived. When it
  // let an exception out, every request that waited for it fails with it too:
  // none of them may be told that the refresh was done.
  if (lastFailure_) std::rethrow_exception(lastFailure_);
  return true;
}

bool awaitRequestedRefresh() {
  static SharedRefreshRuns runs(kMaxRefreshWaiters, []() REQUIRES(refreshWorkMutex) {
    refreshWeather();
    refreshFeeds();
  });
  return runs.awaitRunStartedAfterNow();
}
