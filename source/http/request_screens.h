#pragma once
// What runs around the routes for every request: the screening of its head
// before any route and before any of its body is read, the body of the
// library's own refusals, and the last look at each answer before the
// library writes it. Each is a handler of the HTTP library, run where the
// library runs it.
#include <httplib.h>

// Makes the library write `request`'s answer whole and as it is: no parts for
// its Range header, no compression for its Accept-Encoding header. The
// library reads both from its own request object when it writes the answer,
// after every handler has run, and hands that object to handlers by const
// reference only; this clears them in it.
void answerWholeAndAsIs(const httplib::Request& request);

// A check of a request's head alone, made before any of its body is read:
// fills in the refusal, says "Connection: close" in it and returns true when
// the request is refused; false when it passes.
using HeadCheck = bool (*)(const httplib::Request& request, httplib::Response& response);

// Sets up on `server`, for every request, what runs around its routes:
// `refuseFromHead` once the head is read, before routing, and for a request
// that asks "Expect: 100-continue" before "100 Continue" (a refusal then
// comes instead); the HTTP/2 preface refused; a body the library will not
// read makes its answer end the connection; every answer whole and as it is
// (answerWholeAndAsIs); the library's own refusals (no route, the body limit,
// an unreadable request) get a JSON body saying what they are; and no answer
// offers ranges, nor keep-alive when it says "Connection: close". Takes no lock.
void screenEveryRequest(httplib::Server& server, HeadCheck refuseFromHead);

// Routes every POST, PUT, PATCH and DELETE that no route registered before
// takes, on any path, to `handler`, which reads (or drains) the body through
// its content reader and answers 404: the library would otherwise read such
// a body whole into memory before answering. Register it after the routes.
void routeUnroutedBodiesTo(httplib::Server& server, const httplib::Server::HandlerWithContentReader& handler);
