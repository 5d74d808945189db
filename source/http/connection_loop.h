#pragma once
// How the HTTP server holds its connections: where each request ends, how
// long one may wait between requests or take to send one, and how a peer
// that went away is noticed. The workers that run it: http/worker_pool.h.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string_view>

// HouseholdServer reads and overrides parts of the library that are not its
// public interface (README, "What the server relies on inside the HTTP
// library"); each release changes some of them, so no other one is taken.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "Brimloft builds against cpp-httplib 0.11.4 only: HouseholdServer relies on its internals (see the "
              "README's list before moving to another release)");

// A request's line, headers and body must all arrive within
// timings.requestSeconds (10 s) from its first byte, plus one second for each
// kRequestBytesPerSecond received, until its answer begins ("100 Continue"
// does not count): a client that sends a byte now and then cannot hold a
// thread for long, while a 2 MB write on slow Wi-Fi still has two minutes. A
// request cut off by it is answered 408 and its connection ends.
constexpr std::size_t kRequestBytesPerSecond = 16 * 1024;
// A request's line and headers together; a longer head is answered 431 and
// its connection ends, before more of it is held.
constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;
// After an answer that ends its connection, what the client still sends (the
// rest of a body the server refused) is read and dropped for up to this long
// and this much, so that the client's sending does not fail before it reads
// the answer; the reading stops sooner at the client's end or once it sends
// nothing for kLingerQuietTime.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::chrono::milliseconds kLingerQuietTime{500};
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

// The server with this program's connection handling in place of the
// library's own keep-alive loop (whose time-outs restart with every byte).
// The connection's own loop reads and checks each request's head before the
// library parses it (the cap, the deadline and the framing), keeps the
// connection only after a request it checked whose body was read to its
// exact end, and ends it after any other answer, which is made to say
// "Connection: close". Runs on the pool's workers; takes no lock.
class HouseholdServer : public httplib::Server {
 public:
  HouseholdServer();

 private:
  bool process_and_close_socket(socket_t sock) override;
};
