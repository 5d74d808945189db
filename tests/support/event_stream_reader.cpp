/*
 * Two test clients for the server's /api/stream event stream, each running its request on a
 * background thread and gathering every received byte under mutex_. EventStreamReader makes one
 * long GET and also records the status and headers. BrowserEventSource reconnects the way a
 * browser's EventSource does: it waits the last "retry:" value (3000 ms until one arrives) between
 * connections, and gives up once an answer is not a 200 text/event-stream. In both, text() returns
 * a snapshot, waitFor polls that snapshot, and close(), which the destructors also call, stops the
 * request and joins the thread.
 */
#include "support/event_stream_reader.h"

#include "support/helpers.h"

namespace testsupport {

EventStreamReader::EventStreamReader(int port) : client_("127.0.0.1", port) {
  client_.set_read_timeout(60, 0);
  thread_ = std::thread([this] {
    client_.Get(
        "/api/stream",
        [this](const httplib::Response& response) {
          std::lock_guard<std::mutex> lock(mutex_);
          headers_ = response.headers;
          status_ = response.status;
          return true;
        },
        [this](const char* data, std::size_t length) {
          std::lock_guard<std::mutex> lock(mutex_);
          text_.append(data, length);
          // Returning false makes the library abort the download, so close() ends the stream at
          // the next chunk.
          return !stop_.load();
        });
    // status_ is still 0 only when no response arrived; -1 marks a request that failed without
    // one.
    if (status_ == 0) status_ = -1;
  });
}

EventStreamReader::~EventStreamReader() { close(); }

void EventStreamReader::close() {
  stop_ = true;
  // stop() interrupts a read blocked on a quiet stream, which the stop_ check alone could not
  // reach.
  client_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string EventStreamReader::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

httplib::Headers EventStreamReader::headers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return headers_;
}

bool EventStreamReader::waitFor(const std::string& needle, std::chrono::milliseconds timeout, int times) const {
  return waitUntil([&] { return countOf(text(), needle) >= times; }, timeout);
}

BrowserEventSource::BrowserEventSource(int port) : port_(port) {
  thread_ = std::thread([this] {
    int retryMs = 3000;
    while (!stop_) {
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(60, 0);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // stop_ is checked under the lock close() takes, so close() either finds current_ set and
        // stops it, or the loop sees stop_ and never connects.
        if (stop_) break;
        current_ = &client;
      }
      ++connections_;
      bool eventStream = false;
      std::string received;
      auto res = client.Get(
          "/api/stream",
          [&](const httplib::Response& response) {
            lastStatus_ = response.status;
            eventStream = response.status == 200 &&
                          response.get_header_value("Content-Type").rfind("text/event-stream", 0) == 0;
            return true;
          },
          [&](const char* data, std::size_t length) {
            // received holds only this connection's bytes, for the retry scan; text_ keeps every
            // connection's.
            received.append(data, length);
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(data, length);
            return !stop_.load();
          });
      {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = nullptr;
      }
      if (!res && lastStatus_ == 0) lastStatus_ = -1;
      if (stop_) break;
      // An answer that is not an event stream ends reconnecting for good; a failed connection (-1)
      // is retried.
      if (lastStatus_ > 0 && !eventStream) {
        gaveUp_ = true;
        break;
      }
      for (auto at = received.find("retry: "); at != std::string::npos; at = received.find("retry: ", at + 1)) {
        // Only a "retry: " at a line start counts, and the last one wins: "retry: 500\n...retry:
        // 2000\n" gives 2000.
        if (at == 0 || received[at - 1] == '\n') retryMs = std::atoi(received.c_str() + at + 7);
      }
      // Until the retry time has passed on the clock, as a browser waits: a
      // count of short sleeps would stretch it on a busy machine.
      const auto retryAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(retryMs);
      while (!stop_ && std::chrono::steady_clock::now() < retryAt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
}

BrowserEventSource::~BrowserEventSource() { close(); }

void BrowserEventSource::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    // current_ points at the loop's local client and is cleared under this same lock, so it is
    // never stopped after it is gone.
    if (current_ != nullptr) current_->stop();
  }
  if (thread_.joinable()) thread_.join();
}

std::string BrowserEventSource::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

bool BrowserEventSource::waitFor(const std::string& needle, std::chrono::milliseconds timeout, int times) const {
  return waitUntil([&] { return countOf(text(), needle) >= times; }, timeout);
}

}  // namespace testsupport
