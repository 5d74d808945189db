/*
 * Keeps a numbered, bounded log of change texts for streams that wait on it. publishChange and
 * askStreamsToCheck update state under mutex, then wakeAll sets a flag for the waker thread.
 * wakeLoop folds pending wake-ups into one notify_all on cond. cond is notified nowhere else, so
 * until startWaker runs, waiters return only at their deadline.
 */
#include "household/change_hub.h"

ChangeHub changeHub;

void ChangeHub::publishChange(const std::string& text) {
  {
    MutexLock lock(mutex);
    ++seq;
    log.push_back(ChangeLogEntry{seq, text});
    logBytes += text.size();
    // The newest entry always stays, whatever its size.
    while (log.size() > kLogSize || (logBytes > kLogBytes && log.size() > 1)) {
      logBytes -= log.front().text.size();
      log.pop_front();
    }
  }
  wakeAll();
}

void ChangeHub::askStreamsToCheck() {
  {
    MutexLock lock(mutex);
    ++checkRound;
  }
  wakeAll();
}

void ChangeHub::startWaker() { waker = std::thread(&ChangeHub::wakeLoop, this); }

void ChangeHub::wakeAll() {
  {
    MutexLock lock(wakeMutex);
    wakePending = true;
  }
  wakeCond.notify_one();
}

void ChangeHub::wakeLoop() {
  MutexLock lock(wakeMutex);
  for (;;) {
    while (!wakePending && !stopping) lock.wait(wakeCond);
    if (stopping) return;
    // Publishes that come in meanwhile share this wake-up: a woken stream
    // takes every event newer than its cursor.
    wakePending = false;
    // wakeMutex is dropped while notifying, so publishers can set wakePending meanwhile.
    lock.unlock();
    cond.notify_all();
    lock.lock();
  }
}

ChangeHub::~ChangeHub() {
  {
    MutexLock lock(wakeMutex);
    stopping = true;
  }
  wakeCond.notify_one();
  if (waker.joinable()) waker.join();
}

bool ChangeHub::waitForChanges(std::uint64_t& cursor, std::vector<std::string>& texts, bool& missed,
                               std::uint64_t* checkSeen) {
  MutexLock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() + waitLimit;
  auto checkAsked = [&]() REQUIRES(mutex) { return checkSeen != nullptr && checkRound != *checkSeen; };
  // The loop absorbs spurious wake-ups; only new entries, a new check round, or the deadline end
  // it.
  while (seq <= cursor && !checkAsked()) {
    if (lock.waitUntil(cond, deadline) == std::cv_status::timeout) break;
  }
  if (seq <= cursor) {
    // Recording the round stops the next call from returning at once for the same request.
    if (checkAsked()) *checkSeen = checkRound;
    return false;
  }
  missed = !log.empty() && log.front().seq > cursor + 1;
  // The log's numbers rise by one, so the first newer entry sits at a known place.
  std::size_t at = missed || log.empty() ? 0 : static_cast<std::size_t>(cursor + 1 - log.front().seq);
  std::size_t bytes = 0;
  for (; at < log.size(); ++at) {
    const ChangeLogEntry& entry = log[at];
    // The first entry is always taken, even when oversized; entries not taken stay past cursor for
    // the next call.
    if (!texts.empty() && bytes + entry.text.size() > kBatchBytes) break;
    texts.push_back(entry.text);
    bytes += entry.text.size();
    cursor = entry.seq;
  }
  return true;
}

std::uint64_t ChangeHub::currentSeq() {
  MutexLock lock(mutex);
  return seq;
}
