#pragma once
// Lock rules the compiler checks. Each mutex of ours is a Mutex, each piece of
// data it guards says GUARDED_BY, and each function that expects a lock held
// (or not held) says REQUIRES (or EXCLUDES). clang's -Wthread-safety reads
// these (scripts/thread_safety_check.sh runs one such pass over the sources,
// and CI runs the script) and refuses an access outside its lock; other
// compilers see nothing, and a Mutex is a std::mutex.
//
// platform/ sits below this folder and keeps plain std::mutex for its own
// registries; everything above it uses Mutex and MutexLock.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define BRIMLOFT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRIMLOFT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BRIMLOFT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BRIMLOFT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BRIMLOFT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BRIMLOFT_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) BRIMLOFT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BRIMLOFT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) BRIMLOFT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) BRIMLOFT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) BRIMLOFT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BRIMLOFT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BRIMLOFT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) BRIMLOFT_THREAD_ANNOTATION(lock_returned(x))
// Turns the check off for one function. Use it only where the locking is
// sound but clang cannot follow it, with a comment that says why.
#define NO_THREAD_SAFETY_ANALYSIS BRIMLOFT_THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex the check knows. It is one (publicly), so code that only needs
// a std::mutex& (a test's std::lock_guard<std::mutex>) still takes it; such
// uses are outside the check, and the program's own code uses MutexLock.
class CAPABILITY("mutex") Mutex : public std::mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // These hide std::mutex's own, so that a direct call is seen by the check.
  void lock() ACQUIRE() { std::mutex::lock(); }
  void unlock() RELEASE() { std::mutex::unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return std::mutex::try_lock(); }
};

// Holds a Mutex for its scope, as std::unique_lock does: it may be let go and
// taken again inside the scope, and a wait on a std::condition_variable gives
// it up and takes it back (the check sees it held throughout, which is what
// the code after the wait may assume).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex) {}
  // Takes over a Mutex the caller has just locked.
  MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : lock_(mutex, std::adopt_lock) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  void wait(std::condition_variable& cond) { cond.wait(lock_); }
  template <class Clock, class Duration>
  std::cv_status waitUntil(std::condition_variable& cond, const std::chrono::time_point<Clock, Duration>& when) {
    return cond.wait_until(lock_, when);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};
