#include "http/server_setup.h"

#include "platform/platform.h"
#include "util/timings.h"

void applyServerSettings(HouseholdServer& server, std::size_t bodyLimit) {
  // The library's own keep-alive count is fixed when it is built, so it is set here.
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(timings.keepAliveSeconds);
  // The library's own read time-out, which a household keeps; named here so
  // that tests can shorten it.
  server.set_read_timeout(timings.readSeconds, 0);
  // Without this every answer on a kept-alive connection waits for the
  // browser's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(bodyLimit);
}

int bindServer(httplib::Server& server, const std::string& host, int port) {
  // The library listens with a queue of 5 connections and keeps its socket to
  // itself; the options step hands the socket over, so that the queue can be
  // widened once the library listens.
  socket_t listening = INVALID_SOCKET;
  server.set_socket_options([&listening](socket_t sock) {
    platform::prepareListeningSocket(sock);
    listening = sock;
  });
  const int bound = port == 0 ? server.bind_to_any_port(host) : server.bind_to_port(host, port) ? port : -1;
  server.set_socket_options(platform::prepareListeningSocket);
  if (bound > 0 && listening != INVALID_SOCKET) platform::widenListenQueue(listening);
  return bound;
}

void serve(httplib::Server& server) { server.listen_after_bind(); }
