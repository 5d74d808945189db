#include "util/console.h"

#include <atomic>

#include "platform/platform.h"

namespace {

// Far more than a burst of refresh lines; a console that takes nothing for a
// long while loses lines, never memory.
constexpr std::size_t kConsoleQueueBytes = 64 * 1024;

std::atomic<ConsoleWriter*> consoleWriter{nullptr};

void writeToConsole(const std::string& bytes) {
  // Raw bytes, no character-set conversion: UTF-8 names reach the console as
  // is. A closed console must not stop the program: errors are dropped.
  platform::writeToStandardOutput(bytes);
}

}  // namespace

void printLine(const std::string& text) {
  if (ConsoleWriter* writer = consoleWriter.load()) {
    writer->print(text);
    return;
  }
  writeToConsole(text + "\n");
}

void startConsoleWriter() {
  if (consoleWriter.load()) return;
  // Never destroyed: threads may print until the process ends.
  consoleWriter = new ConsoleWriter(writeToConsole, kConsoleQueueBytes);
}

bool finishConsoleLines(std::chrono::milliseconds bound) {
  ConsoleWriter* writer = consoleWriter.load();
  return !writer || writer->finish(bound);
}

std::string droppedLinesNote(std::size_t count) {
  return count == 1
             ? "1 console line was left out here while the console was not taking lines."
             : std::to_string(count) + " console lines were left out here while the console was not taking lines.";
}

ConsoleWriter::ConsoleWriter(Sink sink, std::size_t capacity) : sink_(std::move(sink)), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

ConsoleWriter::~ConsoleWriter() {
  {
    MutexLock lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ConsoleWriter::print(const std::string& text) {
  {
    MutexLock lock(mutex_);
    const std::size_t size = text.size() + 1;
    if (queuedBytes_ + size > capacity_) {
      ++dropped_;
      return;
    }
    // The count goes where the lines went missing, before the first line
    // that found room again (it may pass the capacity by its own length).
    if (dropped_ > 0) {
      lines_.push_back(droppedLinesNote(dropped_) + "\n");
      queuedBytes_ += lines_.back().size();
      dropped_ = 0;
    }
    lines_.push_back(text + "\n");
    queuedBytes_ += size;
  }
  wake_.notify_one();
}

bool ConsoleWriter::finish(std::chrono::milliseconds bound) {
  MutexLock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto idle = [this]() REQUIRES(mutex_) { return lines_.empty() && dropped_ == 0 && !writing_; };
  while (!idle()) {
    if (lock.waitUntil(idle_, deadline) == std::cv_status::timeout) return idle();
  }
  return true;
}

void ConsoleWriter::run() {
  MutexLock lock(mutex_);
  for (;;) {
    while (lines_.empty() && dropped_ == 0 && !ending_) lock.wait(wake_);
    std::string bytes;
    if (!lines_.empty()) {
      // Everything waiting in one write: a console that takes lines slowly
      // is not asked once per line.
      for (const std::string& line : lines_) bytes += line;
      lines_.clear();
      queuedBytes_ = 0;
    } else if (dropped_ > 0) {
      bytes = droppedLinesNote(dropped_) + "\n";
      dropped_ = 0;
    } else {
      return;  // ending, with everything written
    }
    writing_ = true;
    lock.unlock();
    sink_(bytes);
    lock.lock();
    writing_ = false;
    if (lines_.empty() && dropped_ == 0) idle_.notify_all();
  }
}

namespace {

// The length of the valid UTF-8 character of two or more bytes that starts at
// `at`, or 0. Overlong forms are refused: they could spell a control
// character that a lenient terminal would still act on.
std::size_t multiByteLength(const std::string& text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string consoleSafe(const std::string& text) {
  // A space rather than U+FFFD: it keeps the line readable (a label split over
  // two lines reads as two words) and shows the same on every console, also on
  // one that does not take UTF-8.
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      out.push_back(lead < 0x20 || lead == 0x7F ? ' ' : text[at]);
      ++at;
      continue;
    }
    std::size_t length = multiByteLength(text, at);
    // U+0080 to U+009F are C2 80 to C2 9F; terminals take U+009B as an escape.
    bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
    if (length == 0 || c1) {
      out.push_back(' ');
      at += length == 0 ? 1 : length;
      continue;
    }
    out.append(text, at, length);
    at += length;
  }
  return out;
}
