// The server's own connection handling: its pool of workers and the options
// every accepted connection gets.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "http/connection_loop.h"
#include "http/worker_pool.h"
#include "support/test_timings.h"
#include "support/raw_http.h"

namespace {

TEST(WorkerPool, GrowsSoThatNoJobWaitsBehindOnesThatOnlyWait) {
  // Core of 4, most of 40. Each of the 30 jobs blocks until release, so they can all be running
  // only if the pool grows to at least 30 threads.
  WorkerPool pool(4, 40);
  std::mutex mutex;
  std::condition_variable cond;
  int running = 0;
  bool release = false;
  for (int i = 0; i < 30; ++i) {
    pool.enqueue([&] {
      std::unique_lock<std::mutex> lock(mutex);
      ++running;
      cond.notify_all();
      cond.wait(lock, [&] { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    // This succeeds only if every job runs at once, which with 4 core threads means at least 26
    // were added.
    EXPECT_TRUE(cond.wait_for(lock, std::chrono::seconds(10), [&] { return running == 30; })) << running;
    release = true;
  }
  cond.notify_all();
  // Threads still starting count as busy, so a few more may have been added.
  EXPECT_GE(pool.threadCount(), 30u);
  EXPECT_LE(pool.threadCount(), 34u);
  pool.shutdown();
}

TEST(WorkerPool, NeverGrowsBeyondItsMostAndStillRunsEveryJob) {
  // Fifty 5 ms jobs on at most 5 threads: the extra jobs must queue, and all 50 must finish within
  // the polling window of 1000 × 10 ms.
  WorkerPool pool(2, 5);
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    pool.enqueue([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++done;
    });
  }
  for (int i = 0; i < 1000 && done < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done.load(), 50);
  EXPECT_LE(pool.threadCount(), 5u);
  pool.shutdown();
}

TEST(WorkerPool, ThreadsBeyondTheCoreEndAfterTheirIdleTimeAndComeBackWhenNeeded) {
  // The third argument is the idle time after which threads above the core of 3 end.
  WorkerPool pool(3, 20, std::chrono::milliseconds(200));
  for (int burst = 0; burst < 2; ++burst) {
    std::mutex mutex;
    std::condition_variable cond;
    int running = 0;
    bool release = false;
    // Twelve jobs that each block until release need at least twelve threads, nine beyond the
    // core.
    for (int i = 0; i < 12; ++i) {
      pool.enqueue([&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++running;
        cond.notify_all();
        cond.wait(lock, [&] { return release; });
        --running;
        cond.notify_all();
      });
    }
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(10), [&] { return running == 12; })) << running;
      release = true;
      cond.notify_all();
      // Waiting for running to fall to 0 makes every thread idle before the count is watched.
      ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(10), [&] { return running == 0; }));
    }
    EXPECT_GE(pool.threadCount(), 12u) << burst;
    // Spare threads go after their idle time; the core stays, however long it waits.
    for (int i = 0; i < 500 && pool.threadCount() > 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pool.threadCount(), 3u) << burst;
    // 300 ms is past the 200 ms idle time, so any core thread that also ended would show here.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(pool.threadCount(), 3u) << burst;
  }
  std::atomic<int> done{0};
  // After two rounds of growth and shrinking, ten short jobs still all run.
  for (int i = 0; i < 10; ++i) pool.enqueue([&] { ++done; });
  for (int i = 0; i < 1000 && done < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done.load(), 10);
  pool.shutdown();
}

// The accepted end of a connection to `port` in this process, found among
// its open files; -1 when there is none.
int acceptedSocket(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // 0 to 2 are the standard streams. "." and ".." become 0 through atoi, so they are skipped
    // here too.
    if (fd <= 2) continue;
    sockaddr_in local{}, peer{};
    socklen_t length = sizeof local;
    int listening = 0;
    socklen_t size = sizeof listening;
    // Only IPv4 sockets bound locally to `port` that also have a connected peer go on to the final
    // check.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
    length = sizeof peer;
    if (ntohs(local.sin_port) != port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    // A nonzero SO_ACCEPTCONN marks a listening socket. If several sockets match, the last one
    // found wins.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 0) found = fd;
  }
  ::closedir(dir);
  return found;
}

int intOption(int fd, int level, int name) {
  // -1 stays when getsockopt fails, so a failed read cannot pass as a real option value.
  int value = -1;
  socklen_t size = sizeof value;
  ::getsockopt(fd, level, name, &value, &size);
  return value;
}

struct Option {
  int level, name, expected;
  const char* what;
};

// The options of the connection that carries one request to a HouseholdServer.
void expectAcceptedOptions(const std::vector<Option>& options) {
  HouseholdServer server;
  std::vector<int> seen;
  std::atomic<bool> answered{false};
  int port = 0;
  // Read while the request is served, on the connection that carries it.
  server.Get("/x", [&](const httplib::Request&, httplib::Response& response) {
    // The handler runs while its connection is open, so the accepted socket can be found among
    // this process's files; -2 in `seen` means it was not found.
    const int fd = acceptedSocket(port);
    for (const auto& o : options) seen.push_back(fd < 0 ? -2 : intOption(fd, o.level, o.name));
    answered = true;
    response.set_content("ok", "text/plain");
  });
  // `port` is set before any request can reach the handler that reads it.
  port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/x");
  // Stopping and joining before the assertions keeps a failed check from leaving the serving
  // thread running.
  server.stop();
  serving.join();
  ASSERT_TRUE(res);
  ASSERT_TRUE(answered.load());
  ASSERT_EQ(seen.size(), options.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], options[i].expected) << options[i].what;
}

TEST(HouseholdServer, EveryAcceptedConnectionWatchesForAVanishedPeer) {
  expectAcceptedOptions({
      {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"},
      {IPPROTO_TCP, TCP_KEEPIDLE, platform::kKeepAliveIdleSeconds, "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, platform::kKeepAliveIntervalSeconds, "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, platform::kKeepAliveProbes, "TCP_KEEPCNT"},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, platform::kUnacknowledgedSeconds * 1000, "TCP_USER_TIMEOUT"},
  });
  // The keep-alive detection time, idle plus interval × probes, must fit within kDeadPeerSeconds.
  EXPECT_LE(platform::kKeepAliveIdleSeconds + platform::kKeepAliveIntervalSeconds * platform::kKeepAliveProbes,
            platform::kDeadPeerSeconds);
}

// Tests shorten the times to see a vanished peer noticed in seconds.
TEST(HouseholdServer, ShortenedDeadPeerTimesReachTheConnection) {
  // These values must reach the accepted socket. TCP_USER_TIMEOUT is in milliseconds, so 3 s reads
  // back as 3000.
  testsupport::ScopedTimings shortened("peeridle=1,peerinterval=2,peerprobes=4,peerunacked=3");
  expectAcceptedOptions({
      {IPPROTO_TCP, TCP_KEEPIDLE, 1, "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, 2, "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, 4, "TCP_KEEPCNT"},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, 3000, "TCP_USER_TIMEOUT"},
  });
}

// A server with one route whose answer says "Connection: close", and one
// that counts the requests it runs.
struct ClosingServer {
  HouseholdServer server;
  std::atomic<int> counted{0};
  int port = 0;
  std::thread serving;
  ClosingServer() {
    server.Get("/closing", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Connection", "close");
      response.set_content("last", "text/plain");
    });
    server.Get("/count", [this](const httplib::Request&, httplib::Response& response) {
      ++counted;
      response.set_content("counted", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server.listen_after_bind(); });
    // Waits up to 1000 × 5 ms for the server to run before a test connects.
    for (int i = 0; i < 1000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stopping first lets listen_after_bind return, so the join ends before the server is destroyed.
  ~ClosingServer() {
    server.stop();
    serving.join();
  }
};

TEST(HouseholdServer, AnAnswerThatSaysCloseIsTheLastOnItsConnection) {
  ClosingServer s;
  ASSERT_GT(s.port, 0);
  // The answer to HEAD has no body at all; it ends its connection the same.
  for (const char* method : {"GET", "HEAD"}) {
    const int fd = testsupport::connectLoopback(s.port);
    ASSERT_GE(fd, 0);
    // Two requests in one send. If the close is honoured the second never runs, so "counted" never
    // appears and the counter stays 0.
    const std::string requests =
        std::string(method) + " /closing HTTP/1.1\r\nHost: x\r\n\r\nGET /count HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    std::string received;
    char buffer[4096];
    // Reads until the server closes the connection, which is when recv returns 0.
    for (long n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << method;
    EXPECT_EQ(received.find("counted"), std::string::npos) << method;
  }
  EXPECT_EQ(s.counted.load(), 0);
}

TEST(ListeningSocket, ReusesTheAddressButNeverSharesThePort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  platform::prepareListeningSocket(fd);
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  // SO_REUSEADDR lets a bind succeed despite connections left in TIME_WAIT. SO_REUSEPORT off means
  // another socket cannot bind the same port alongside this one.
  EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEPORT), 0);
  ::close(fd);
}

}  // namespace
