#pragma once
// The common shape of every HTTP answer: never cached, JSON written compactly.
#include <httplib.h>

#include <functional>

#include <nlohmann/json.hpp>

// Adds Cache-Control: no-store.
void setNoStore(httplib::Response& response);
// Status, no-store and the compact JSON body with its content type.
void sendJson(httplib::Response& response, int status, const nlohmann::json& value);

// Makes the answer the last one on its connection: "Connection: close" tells
// the browser, and the server's connection loop ends every connection whose
// answer says so (http/connection_loop.h). Used where part of a request is left
// unread, which must never be taken for the next request.
void closeConnection(httplib::Response& response);
// Run just before the library writes an answer: the library offers
// keep-alive on every answer it does not close itself, which an answer that
// says "Connection: close" must not.
void withdrawKeepAliveFromClosingAnswer(httplib::Response& response);

// Sends what `next` writes as the answer's body, as it comes, until it
// returns false (or a write fails): as "text/event-stream" in chunks, or to
// an HTTP/1.0 client, which reads no chunks, as it is, the answer then saying
// "Connection: close" and its body ending with the connection.
void sendEventStream(const httplib::Request& request, httplib::Response& response,
                     std::function<bool(httplib::DataSink&)> next);
// Whether the client of a streamed answer is still there to read it: the
// library asks the connection, which finds a window that has gone. A sink
// that cannot tell (one of a test) counts as read.
bool clientStillReading(httplib::DataSink& sink);
