#pragma once
// Console output.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "util/thread_safety.h"

// Writes `text` and a line end to the console; all console output goes
// through here. Once startConsoleWriter has run, it only hands the line to
// the console writer and returns at once, whatever the console does (a
// terminal paused with Ctrl-S, a pipe nobody reads); before that (start-up's
// first steps, tests) it writes the line itself. Called from any thread, with
// or without locks held.
void printLine(const std::string& text);

// Starts the console writer, from main, before anything is printed.
void startConsoleWriter();

// Waits until the console has taken every line printed so far, for at most
// `bound`; true when it has (or when no console writer runs). For the last
// lines before the process ends.
bool finishConsoleLines(std::chrono::milliseconds bound);

// The time a stopping program gives the console to take its closing lines.
constexpr std::chrono::milliseconds kClosingLinesBound{1500};

// Lines on their way to a console, written by a thread of their own so that
// no thread that prints ever waits for the console. At most `capacity` bytes
// wait; a line that finds no room is dropped and counted, and the count goes
// out as one line of its own where the lines went missing, as soon as the
// console takes lines again.
class ConsoleWriter {
 public:
  // Writes bytes to the console, waiting as long as the console makes it.
  using Sink = std::function<void(const std::string& bytes)>;

  ConsoleWriter(Sink sink, std::size_t capacity);
  // Ends the writer's thread once the sink has taken what it holds: the
  // sink must return by then.
  ~ConsoleWriter() EXCLUDES(mutex_);
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues `text` and a line end; never waits for the sink.
  void print(const std::string& text) EXCLUDES(mutex_);
  // Waits until the sink has taken everything queued, for at most `bound`.
  bool finish(std::chrono::milliseconds bound) EXCLUDES(mutex_);

 private:
  void run() EXCLUDES(mutex_);

  Sink sink_;
  const std::size_t capacity_;
  Mutex mutex_;                   // guards everything below; never held while the sink writes
  std::condition_variable wake_;  // lines to write, or the end
  std::condition_variable idle_;  // the sink has taken everything
  std::deque<std::string> lines_ GUARDED_BY(mutex_);
  std::size_t queuedBytes_ GUARDED_BY(mutex_) = 0;
  std::size_t dropped_ GUARDED_BY(mutex_) = 0;  // lines dropped since the last count went out
  bool writing_ GUARDED_BY(mutex_) = false;
  bool ending_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

// The line that stands for `count` dropped lines.
std::string droppedLinesNote(std::size_t count);

// `text` fit to print as one console line: every control character (C0 and
// DEL, and C1 written in UTF-8), and every byte that is not part of valid
// UTF-8, becomes a space. For texts from items and from the internet, which
// could otherwise break the line or send escape codes to the terminal.
std::string consoleSafe(const std::string& text);
