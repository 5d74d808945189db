#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/console.h"
#include "support/helpers.h"
#include "util/text_util.h"

TEST(TrimBlanks, RemovesOnlyTheFourBlanks) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n \n", ""},
      {"  Springfield , Illinois \r\n", "Springfield , Illinois"},
      {"\vx\f", "\vx\f"},                      // vertical tab and form feed are not blank
      {"x\xC2\xA0", "x\xC2\xA0"},              // a UTF-8 no-break space is kept
      {"DTSTART:20240101\r\n", "DTSTART:20240101"},
      {std::string("a\0b ", 4), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(trimBlanks(c.in), c.out) << c.in;
}

TEST(ConsoleSafe, ControlCharactersBecomeSpaces) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"empty", "", ""},
      {"plain text stays", "Calendar \"School\": 12 events", "Calendar \"School\": 12 events"},
      {"line breaks", "a\r\nb\nc\rd", "a  b c d"},
      {"tab, vertical tab, form feed", "a\tb\vc\fd", "a b c d"},
      {"escape sequence", "\x1b[2J\x1b]0;title\x07", " [2J ]0;title "},
      {"zero byte and DEL", std::string("a\0b\x7f", 4), "a b "},
      {"every C0 byte", std::string("\x01\x08\x0e\x1f"), "    "},
      {"C1 controls in UTF-8", "a\xC2\x80" "b\xC2\x9B" "1mc\xC2\x9F", "a b 1mc "},
      {"accents, degrees, no-break space", "S\xC3\xA3o Paulo 21\xC2\xB0" "C\xC2\xA0", "S\xC3\xA3o Paulo 21\xC2\xB0" "C\xC2\xA0"},
      {"first character after C1", "\xC2\xA0", "\xC2\xA0"},
      {"three and four bytes", "\xE2\x82\xAC \xE2\x98\x80 \xF0\x9F\x8C\xA4", "\xE2\x82\xAC \xE2\x98\x80 \xF0\x9F\x8C\xA4"},
      {"a raw C1 byte", "a\x9B" "1m", "a 1m"},
      {"overlong forms of controls", "\xC0\x8A|\xC1\x9B|\xE0\x82\x9B", "  |  |   "},
      {"cut-off character at the end", "ab\xE2\x82", "ab  "},
      {"stray lead byte", "\xC3x", " x"},
      {"surrogate and beyond U+10FFFF", "\xED\xA0\x80|\xF4\x90\x80\x80", "   |    "},
  };
  for (const Case& c : cases) EXPECT_EQ(consoleSafe(c.in), c.out) << c.name;
}

// A console that stops reading: a pipe of one page that nobody reads until
// the test says so.
struct UnreadConsole {
  int fds[2] = {-1, -1};
  UnreadConsole() {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  }
  ~UnreadConsole() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  ConsoleWriter::Sink sink() {
    const int fd = fds[1];
    return [fd](const std::string& bytes) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    };
  }
  // Reads until `end` has come (at most 10 s).
  std::string readUntil(const std::string& end) {
    std::string text;
    testsupport::waitUntil(
        [&] {
          pollfd entry{fds[0], POLLIN, 0};
          if (::poll(&entry, 1, 100) == 1) {
            char buffer[4096];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
          }
          return text.find(end) != std::string::npos;
        },
        std::chrono::seconds(10));
    return text;
  }
};

// Nobody reads the console: printing goes on at once, what finds no room is
// dropped and counted, and once the console reads again every count comes out
// exactly where its lines are missing, before the lines that came after.
TEST(ConsoleWriter, APausedConsoleHoldsUpNoPrinterAndDroppedLinesAreCounted) {
  UnreadConsole console;
  // Full from the start: the writer's first write waits.
  const int room = ::fcntl(console.fds[1], F_GETPIPE_SZ);
  ASSERT_GT(room, 1);
  const std::string filler = std::string(static_cast<std::size_t>(room) - 1, 'x') + "\n";
  ASSERT_EQ(::write(console.fds[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  ConsoleWriter writer(console.sink(), 1000);
  constexpr int kLines = 2000;  // 20 KB: far more than the pipe and the queue hold
  std::atomic<bool> printed{false};
  std::thread printer([&] {
    for (int i = 0; i < kLines; ++i) {
      char line[16];
      std::snprintf(line, sizeof line, "line %04d", i);
      writer.print(line);
    }
    printed = true;
  });
  EXPECT_TRUE(testsupport::waitUntil([&] { return printed.load(); }, std::chrono::seconds(10)));
  // The console still takes nothing, so the lines cannot all be out.
  EXPECT_FALSE(writer.finish(std::chrono::milliseconds(50)));

  std::string text;
  std::thread reader([&] { text = console.readUntil("done\n"); });
  EXPECT_TRUE(writer.finish(std::chrono::seconds(10)));
  writer.print("done");
  reader.join();
  printer.join();

  std::istringstream lines(text);
  int next = 0, notes = 0;
  for (std::string line; std::getline(lines, line);) {
    int number = 0;
    std::size_t count = 0;
    if (std::sscanf(line.c_str(), "line %d", &number) == 1) {
      ASSERT_EQ(number, next) << line;
      ++next;
    } else if (line != "done" && line != filler.substr(0, filler.size() - 1)) {
      ASSERT_EQ(std::sscanf(line.c_str(), "%zu", &count), 1) << line;
      ASSERT_EQ(line, droppedLinesNote(count));
      next += static_cast<int>(count);
      ++notes;
    }
  }
  EXPECT_EQ(next, kLines);
  EXPECT_GE(notes, 1);
  EXPECT_EQ(text.substr(text.size() - 5), "done\n");
}

TEST(ConsoleWriter, TheDroppedLinesNoteIsOnePlainLine) {
  EXPECT_EQ(droppedLinesNote(1), "1 console line was left out here while the console was not taking lines.");
  EXPECT_EQ(droppedLinesNote(37), "37 console lines were left out here while the console was not taking lines.");
}
