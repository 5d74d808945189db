#pragma once
// The server's settings in the HTTP library, its listening socket and its
// accept loop: how this program starts the library's server.
#include <httplib.h>

#include <cstddef>
#include <string>

#include "http/connection_loop.h"

// The library's settings for `server`: a keep-alive count of 100 and the
// keep-alive and read time-outs from timings, no delayed small answers, and
// no request body over `bodyLimit` bytes (the library refuses a larger one
// with a 413 without a body). Its pool, keep-alive loop and dead-peer
// detection come with HouseholdServer; the listening socket's options with
// bindServer.
void applyServerSettings(HouseholdServer& server, std::size_t bodyLimit);

// Binds `server` to `port` on `host`, with the listening socket's options
// (platform::prepareListeningSocket) and a queue of kListenQueue connections
// or more; port 0 asks the system for any free port. Returns the port in use,
// or -1 when the port cannot be had.
int bindServer(httplib::Server& server, const std::string& host, int port);

// Accepts connections on the socket bindServer bound, each served on the
// pool's workers, until listening fails (the server stopped). Returns then.
void serve(httplib::Server& server);
