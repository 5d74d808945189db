#include "http/request_screens.h"

#include "http/answers.h"
#include "http/request_reading.h"

using nlohmann::json;

void answerWholeAndAsIs(const httplib::Request& request) {
  auto& modifiable = const_cast<httplib::Request&>(request);
  modifiable.ranges.clear();
  modifiable.headers.erase("Accept-Encoding");
}

namespace {

// No answer of this server is sent in parts or compressed. The library would
// cut every answer to the ranges of a Range header (building a copy of the
// whole answer per range) and compress it for an Accept-Encoding header
// (brotli at its highest level, seconds for the app page), both when it
// writes the answer, after every handler has run; answerWholeAndAsIs
// (above) keeps every answer whole and as it is.

// Runs for every request once its headers are read and before any of its body is.
httplib::Server::HandlerResponse screenRequest(HeadCheck refuseFromHead, const httplib::Request& request,
                                               httplib::Response& response) {
  answerWholeAndAsIs(request);
  if (refuseFromHead(request, response)) return httplib::Server::HandlerResponse::Handled;
  if (request.method == "PRI") {
    // The HTTP/2 preface: no routes at all. The error handler gives the body.
    response.status = 400;
    closeConnection(response);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (bodyLeftUnread(request)) closeConnection(response);
  return httplib::Server::HandlerResponse::Unhandled;
}

// A client that asks before sending its body ("Expect: 100-continue") gets
// "100 Continue" unless the head alone refuses the request: then the refusal
// comes at once, and the client sends nothing it would have to send in vain.
// Runs before screenRequest.
int answerExpectContinue(HeadCheck refuseFromHead, const httplib::Request& request, httplib::Response& response) {
  answerWholeAndAsIs(request);
  return refuseFromHead(request, response) ? response.status : 100;
}

void handleHttpError(const httplib::Request& request, httplib::Response& response) {
  // Answers that the library gives before routing (a Range header it cannot
  // parse, 416) still carry what it parsed.
  answerWholeAndAsIs(request);
  if (!response.body.empty()) return;
  // A 413 without a body comes from the server-wide body limit; it means the
  // same as the item route's own refusal. The connection layer refuses
  // unreadable heads and over-long addresses with its own sentences first;
  // should the library still refuse one itself (or the HTTP/2 preface come
  // as a request), the answer says what it is.
  const char* message = "Not found";
  if (response.status == 413) message = "Too big";
  if (response.status == 400) message = "The request could not be read.";
  if (response.status == 414) message = "The web address is too long.";
  sendJson(response, response.status, json{{"error", message}});
}

}  // namespace

void screenEveryRequest(httplib::Server& server, HeadCheck refuseFromHead) {
  server.set_pre_routing_handler([refuseFromHead](const httplib::Request& request, httplib::Response& response) {
    return screenRequest(refuseFromHead, request, response);
  });
  server.set_expect_100_continue_handler(
      [refuseFromHead](const httplib::Request& request, httplib::Response& response) {
        return answerExpectContinue(refuseFromHead, request, response);
      });
  server.set_error_handler(handleHttpError);
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
    // The library offers ranges on its answers to HEAD; no answer has parts.
    response.headers.erase("Accept-Ranges");
    withdrawKeepAliveFromClosingAnswer(response);
  });
}

void routeUnroutedBodiesTo(httplib::Server& server, const httplib::Server::HandlerWithContentReader& handler) {
  // Requests with a body that no route registered before takes: the library
  // would read the body whole into memory before answering 404. These drain
  // it as it arrives instead, and answer 404 like any unrouted path. The pattern
  // matches every path, line breaks included ("." would not match the CR or
  // LF of a path with "%0D" or "%0A").
  const char kAnyPath[] = R"([\s\S]*)";
  server.Post(kAnyPath, handler);
  server.Put(kAnyPath, handler);
  server.Patch(kAnyPath, handler);
  server.Delete(kAnyPath, handler);
}
