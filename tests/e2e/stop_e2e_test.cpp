// Stopping the real program as a household does: Ctrl-C in its window, the
// window closed, or a request to end from the system. Every change it
// answered {"ok":true} for is in the data file when it has gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/running_server.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::readFile;
using testsupport::RunningServer;
using testsupport::ServerOptions;
using testsupport::ServerProcess;
using testsupport::TempFolder;
using testsupport::writeFile;

namespace {

struct Signal {
  int number;
  const char* name;
};
const Signal kStopSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

json storedState(const TempFolder& folder) {
  return json::parse(readFile(folder.path() / "family-data.json"), nullptr, false);
}

// A change answered just before the stop is there after a restart; a stop
// with nothing new to save writes nothing.
TEST(StopE2E, AChangeAnsweredRightBeforeTheStopIsKept) {
  for (const Signal& signal : kStopSignals) {
    SCOPED_TRACE(signal.name);
    TempFolder folder;
    {
      RunningServer server(folder.path());
      ASSERT_TRUE(server.started()) << server.console();
      auto put = server.client().Put("/api/doc/events/e1", R"({"title":"Swim"})", "application/json");
      ASSERT_TRUE(put);
      ASSERT_EQ(put->body, "{\"ok\":true}");
      ASSERT_EQ(::kill(server.pid(), signal.number), 0);  // at once: the saver has not had its 400 ms
      EXPECT_EQ(server.waitForExit(5s), 0) << server.console();
      EXPECT_NE(server.console().find("\n  The calendar has stopped. Every change is saved.\n"), std::string::npos)
          << server.console();
    }
    {
      RunningServer server(folder.path());
      ASSERT_TRUE(server.started()) << server.console();
      auto state = server.client().Get("/api/state");
      ASSERT_TRUE(state);
      EXPECT_EQ(json::parse(state->body)["events"]["e1"], (json{{"title", "Swim"}}));

      // Nothing changed in this run: the stop leaves the file as it was.
      const auto before = std::filesystem::last_write_time(folder.path() / "family-data.json");
      ASSERT_EQ(::kill(server.pid(), signal.number), 0);
      EXPECT_EQ(server.waitForExit(5s), 0);
      EXPECT_EQ(std::filesystem::last_write_time(folder.path() / "family-data.json"), before);
    }
  }
}

// Writers that keep writing while the program is stopped: the last change
// each was told {"ok":true} for is in the data file; a change answered after
// the last save began is refused (503) or not answered at all, never "ok".
TEST(StopE2E, DuringAWriteStormEveryAnsweredChangeIsSaved) {
  for (const Signal& signal : kStopSignals) {
    SCOPED_TRACE(signal.name);
    TempFolder folder;
    RunningServer server(folder.path());
    ASSERT_TRUE(server.started()) << server.console();
    constexpr int kWriters = 6;
    std::vector<int> lastOk(kWriters, -1);
    std::vector<int> refused(kWriters, 0);
    std::atomic<int> answered{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        auto client = server.newClient(5);
        for (int n = 0; n < 100000; ++n) {
          auto res = client->Put("/api/doc/lists/w" + std::to_string(w), json{{"n", n}}.dump(), "application/json");
          if (!res) return;  // the program has gone
          if (res->status == 200 && res->body == "{\"ok\":true}") {
            lastOk[w] = n;
            ++answered;
          } else {
            EXPECT_EQ(res->status, 503) << res->body;
            ++refused[w];
          }
        }
      });
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return answered >= 300; }, 10s));
    ASSERT_EQ(::kill(server.pid(), signal.number), 0);
    EXPECT_EQ(server.waitForExit(5s), 0) << server.console();
    for (auto& writer : writers) writer.join();

    const json stored = storedState(folder);
    ASSERT_TRUE(stored.is_object()) << readFile(folder.path() / "family-data.json");
    for (int w = 0; w < kWriters; ++w) {
      SCOPED_TRACE(w);
      ASSERT_GE(lastOk[w], 0);
      const json& item = stored["lists"]["w" + std::to_string(w)];
      ASSERT_TRUE(item.is_object()) << stored["lists"].dump();
      // A change stored whose answer never left is there too, hence >=.
      EXPECT_GE(item["n"].get<int>(), lastOk[w]);
    }
  }
}

// The program with its console on a pipe of one page that the test reads
// until the banner, and then as it likes.
struct PipedConsole {
  int fds[2] = {-1, -1};
  int port = testsupport::freeLoopbackPort();
  std::unique_ptr<ServerProcess> server;

  explicit PipedConsole(const TempFolder& folder) {
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ServerOptions options;
    options.folder = folder.path();
    options.args = std::vector<std::string>{"--port", std::to_string(port)};
    options.pathPrefix = BRIMLOFT_FAKE_CURL_DIR;  // answers "no fixture": every refresh prints a problem line
    options.consoleFd = fds[1];
    server = std::make_unique<ServerProcess>(options);
  }
  ~PipedConsole() {
    server.reset();
    closeReadEnd();
    ::close(fds[1]);
  }
  bool readBanner() {
    std::string text;
    return testsupport::waitUntil(
        [&] {
          pollfd entry{fds[0], POLLIN, 0};
          char buffer[4096];
          if (::poll(&entry, 1, 100) == 1) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
          }
          return text.find("Close it to stop the calendar.") != std::string::npos;
        },
        10s);
  }
  // Fills the pipe through a non-blocking description of its own: from now
  // on the console takes nothing, as a terminal paused with Ctrl-S.
  void pause() {
    const int filler = ::open(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::string block(512, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
  }
  void closeReadEnd() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_read_timeout(10, 0);
    return c;
  }
};

// A console that takes nothing (paused) or has gone (its reader closed):
// refreshes still answer, and a stop still ends the program after its last
// save, closing sentence or not.
TEST(StopE2E, AConsoleThatTakesNothingHoldsUpNeitherRefreshesNorTheStop) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "console gone" : "console paused");
    TempFolder folder;
    PipedConsole console(folder);
    ASSERT_TRUE(console.server);
    ASSERT_TRUE(console.readBanner());
    if (gone) {
      console.closeReadEnd();
    } else {
      console.pause();
    }
    auto client = console.client();
    // Each refresh prints a line for the calendar that cannot be fetched.
    auto feed = client->Put("/api/doc/feeds/f1", R"({"name":"School","url":"https://school.example/cal.ics"})",
                            "application/json");
    ASSERT_TRUE(feed);
    ASSERT_EQ(feed->status, 200);
    for (int i = 0; i < 3; ++i) {
      auto refresh = client->Post("/api/refresh", "", "application/json");
      ASSERT_TRUE(refresh) << "refresh " << i << " never answered";
      EXPECT_EQ(refresh->body, "{\"ok\":true}");
    }
    auto put = client->Put("/api/doc/events/e1", R"({"title":"Swim"})", "application/json");
    ASSERT_TRUE(put);
    ASSERT_EQ(put->body, "{\"ok\":true}");
    ASSERT_EQ(::kill(console.server->pid(), SIGTERM), 0);
    EXPECT_EQ(console.server->waitForExit(10s), 0);
    EXPECT_EQ(storedState(folder)["events"]["e1"], (json{{"title", "Swim"}}));
  }
}

// A stop whose last save fails ends with status 1 and says what is lost and
// where the household's data still is.
TEST(StopE2E, AFailedLastSaveEndsWithAFailureAndSaysWhereTheDataIs) {
  for (const bool hadFile : {true, false}) {
    SCOPED_TRACE(hadFile ? "with a data file" : "without one");
    TempFolder folder;
    const std::string before = "{\n \"events\": {\n  \"old\": {}\n }\n}";
    if (hadFile) writeFile(folder.path() / "family-data.json", before);
    RunningServer server(folder.path());
    ASSERT_TRUE(server.started()) << server.console();
    // Saves fail while a folder holds the temporary file's name.
    std::filesystem::create_directory(folder.path() / "family-data.json.tmp");
    writeFile(folder.path() / "family-data.json.tmp" / "keep", "x");
    auto put = server.client().Put("/api/doc/events/e1", R"({"title":"Swim"})", "application/json");
    ASSERT_TRUE(put);
    ASSERT_EQ(put->body, "{\"ok\":true}");
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.waitForExit(5s), 1) << server.console();
    const std::string console = server.console();
    EXPECT_NE(console.find("\n  The calendar has stopped. Its latest changes could not be saved (see above).\n"
                           "  Not saved: every change made after "),
              std::string::npos)
        << console;
    const std::string where =
        hadFile ? "The data file " + (folder.path() / "family-data.json").string() + " is left as it was before them.\n"
                : "There is no saved data file in " + folder.path().string() + ".\n";
    EXPECT_NE(console.find(where), std::string::npos) << console;
    EXPECT_EQ(console.find("Every change is saved."), std::string::npos);
    if (hadFile) {
      EXPECT_EQ(readFile(folder.path() / "family-data.json"), before);
    } else {
      EXPECT_FALSE(std::filesystem::exists(folder.path() / "family-data.json"));
    }
  }
}

}  // namespace
