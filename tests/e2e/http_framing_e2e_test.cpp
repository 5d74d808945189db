// Requests framed so that the HTTP library would read them otherwise than
// their sender means, or would refuse them while keeping the connection:
// each hides a PUT and a DELETE after it, which must never run. Sent over
// raw connections to the real program.
#include <gtest/gtest.h>

#include <string>

#include "support/raw_http.h"
#include "support/running_server.h"

using namespace testsupport;

namespace {

// What a page of another site would hide: an item planted, the family's event deleted.
const std::string kPut = "PUT /api/doc/events/planted HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
// Deletes the event that plantDentist puts in before every case, so a DELETE that ran shows as
// that event missing from the state.
const std::string kDelete = "DELETE /api/doc/events/dentist HTTP/1.1\r\nHost: x\r\n\r\n";
// The PUT and the DELETE follow each case's bytes on the same connection; they run only if the
// server reads past a request it refused or misframed, so each case expects neither to happen.
const std::string kHidden = kPut + kDelete;
// The decimal byte count of kHidden, used as a Content-Length so that a framing that honours the
// length would swallow both hidden requests as a body, while one that ignores it would run them.
const std::string kHiddenLength = std::to_string(kHidden.size());
// A one-byte std::string rather than "\0" in a literal, since a literal turned into a std::string
// ends at its first NUL and the byte would be lost.
const std::string kNul(1, '\0');

// The sentence goes into the JSON text with no escaping, so the expected sentences below hold no
// double quote or backslash.
std::string error(const std::string& sentence) { return "{\"error\":\"" + sentence + "\"}"; }

struct FramingTest : ServerTest {
  void SetUp() override {
    ServerOptions options;
    options.pathPrefix = BRIMLOFT_FAKE_CURL_DIR;
    startServer(options);
  }
  // Puts the dentist event back each time, because a case whose hidden DELETE ran (or, in the
  // sound framings, always does) removes it.
  void plantDentist() {
    auto put = client().Put("/api/doc/events/dentist", R"({"title":"Dentist"})", "application/json");
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 200);
  }
  // True when neither hidden request ran.
  bool hiddenDidNothing(std::string& state) {
    auto answer = client().Get("/api/state");
    if (!answer) return false;
    state = answer->body;
    // A plain text search: "planted" must appear nowhere quoted in the body, and "dentist" must
    // still be there.
    return state.find("\"planted\"") == std::string::npos && state.find("\"dentist\"") != std::string::npos;
  }
};

TEST_F(FramingTest, NoByteOfARefusedOrMisreadRequestRunsAsAnother) {
  // 9000 characters, long enough that the server refuses with 414 or 431 in the cases below.
  const std::string longAddress = std::string(9000, 'a');
  struct Case {
    const char* what;
    std::string bytes;
    int status;
    std::string body;
  } cases[] = {
      // A web page's fetch to a long address, its body a whole request.
      {"long address with a body", "POST /api/refresh?" + longAddress + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
       kHiddenLength + "\r\n\r\n" + kHidden, 414, error("The web address is too long.")},
      {"long address", "GET /?" + longAddress + " HTTP/1.1\r\nHost: x\r\n\r\n" + kHidden, 414,
       error("The web address is too long.")},
      {"long header line", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n" + kHidden,
       431, error("A header line of the request is too long.")},
      // Request lines the library refuses without reading further.
      {"four words", "GET / HTTP/1.1 x\r\nHost: x\r\n\r\n" + kHidden, 400,
       error("The request line must be a method, an address and the HTTP version, with one space between them.")},
      {"HTTP/0.9", "GET /\r\n" + kHidden, 400,
       error("The request line must be a method, an address and the HTTP version, with one space between them.")},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n" + kHidden, 400,
       error("The request line must be a method, an address and the HTTP version, with one space between them.")},
      {"NUL in the address", "GET /" + kNul + " HTTP/1.1\r\nHost: x\r\n\r\n" + kHidden, 400,
       error("The request holds a control character.")},
      {"lower-case method", "get / HTTP/1.1\r\nHost: x\r\n\r\n" + kHidden, 400,
       error("The request's method is not one this server knows (methods are written in capitals).")},
      {"unknown method", "BREW / HTTP/1.1\r\nHost: x\r\n\r\n" + kHidden, 400,
       error("The request's method is not one this server knows (methods are written in capitals).")},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + kHidden, 400,
       error("This server speaks HTTP/1.1 and HTTP/1.0 only.")},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: x\r\n\r\n" + kHidden, 400,
       error("This server speaks HTTP/1.1 and HTTP/1.0 only.")},
      {"PRI as an HTTP/1.1 method", "PRI / HTTP/1.1\r\nHost: x\r\nContent-Length: " + kHiddenLength + "\r\n\r\n" +
       kHidden, 400, error("The request could not be read.")},
      // Header lines the library reads otherwise, or not at all.
      {"blank before the colon", "POST /api/refresh HTTP/1.1\r\nHost: x\r\nContent-Length : " + kHiddenLength +
       "\r\n\r\n" + kHidden, 400, error("A header name of the request has a blank before its colon.")},
      {"bare line feed", "POST /api/refresh HTTP/1.1\r\nHost: x\r\nContent-Length: " + kHiddenLength + "\n\r\n" +
       kHidden, 400, error("A line of the request ends in a line feed without a carriage return.")},
      {"bare line feed ends the head", "GET /api/state HTTP/1.1\r\nHost: x\n\n" + kHidden, 400,
       error("A line of the request ends in a line feed without a carriage return.")},
      {"folded line", "POST /api/refresh HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n " + kHiddenLength +
       "\r\n\r\n" + kHidden, 400, error("A header of the request is continued on a folded line.")},
      {"no colon", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length " + kHiddenLength + "\r\n\r\n" + kHidden, 400,
       error("A header line of the request has no colon.")},
      {"NUL in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + kNul + "\r\n\r\n" + kHidden, 400,
       error("The request holds a control character.")},
      {"two lengths", "POST /api/refresh HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: " +
       kHiddenLength + "\r\n\r\n" + kHidden, 400, error("The request gives two different Content-Length values.")},
      {"hex length", "POST /api/refresh HTTP/1.1\r\nHost: x\r\nContent-Length: 0x3c\r\n\r\n" + kHidden, 400,
       error("The request's Content-Length is not a plain number.")},
      {"signed length", "POST /api/refresh HTTP/1.1\r\nHost: x\r\nContent-Length: +2\r\n\r\n{}" + kHidden, 400,
       error("The request's Content-Length is not a plain number.")},
      {"length list", "POST /api/refresh HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 2\r\n\r\n{}" + kHidden, 400,
       error("The request's Content-Length is not a plain number.")},
      {"blank before the coding's colon", "POST /api/refresh HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n"
       "\r\n0\r\n\r\n" + kHidden, 400, error("A header name of the request has a blank before its colon.")},
      {"other coding", "POST /api/refresh HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" +
       kHidden, 400, error("The request's Transfer-Encoding is not chunked alone.")},
      {"coding and length", "POST /api/refresh HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: " +
       kHiddenLength + "\r\n\r\n" + kHidden, 400,
       error("The request gives both a Transfer-Encoding and a Content-Length.")},
      // Chunked bodies: the library would accept these and read on.
      {"chunk without its CR LF", "POST /api/refresh HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}X\r\n" + kHidden, 400, error("A chunk of the request's body does not end in CR LF.")},
      {"chunk size in hex notation", "POST /api/refresh HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0x2\r\n{}\r\n0\r\n\r\n" + kHidden, 400, error("A chunk size line of the request's body is malformed.")},
      {"trailer fields", "POST /api/refresh HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n"
       "\r\n" + kHidden, 400,
       error("The request's chunked body ends with trailer fields, which this server does not take.")},
      // The library's own refusal, after a head this server reads as sound.
      {"unreadable Range with a body", "GET /api/state HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1,5-1\r\n"
       "Content-Length: " + kHiddenLength + "\r\n\r\n" + kHidden, 416, error("Not found")},
      {"unreadable Range", "GET /api/state HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1,5-1\r\n\r\n" + kHidden, 416,
       error("Not found")},
  };
  // Each case uses a fresh raw connection, so a hidden request left over from one case cannot be
  // read as part of the next.
  for (const auto& c : cases) {
    plantDentist();
    RawConnection connection(server->port());
    connection.send(c.bytes);
    // Only the first answer is read here; anything after it is collected by readUntilClosed below.
    auto answer = connection.readAnswer();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->status, c.status) << c.what;
    EXPECT_EQ(answer->body, c.body) << c.what;
    // A refusal must announce that the connection ends and offer no keep-alive, since the bytes
    // after it cannot be trusted to begin a request.
    EXPECT_EQ(answer->header("Connection"), "close") << c.what;
    EXPECT_EQ(answer->header("Keep-Alive"), "") << c.what;
    std::string rest;
    // Everything the server sends until it closes; an empty rest means no answer to a hidden
    // request came on this connection.
    EXPECT_TRUE(connection.readUntilClosed(rest)) << c.what;
    EXPECT_EQ(rest, "") << c.what << ": another answer came";
    std::string state;
    // The state is checked separately as well, so a hidden request that ran without its answer
    // reaching this connection is still caught.
    EXPECT_TRUE(hiddenDidNothing(state)) << c.what << ": a hidden request ran: " << state;
  }
}

TEST_F(FramingTest, SoundFramingsStillKeepTheirConnection) {
  // Each is a request the server reads whole, with a PUT and a DELETE after
  // it on the same connection that run in turn.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"an empty line before the request line", "\r\nGET /api/state HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"two empty lines before it", "\r\n\r\nGET /api/state HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"a repeated equal length", "PUT /api/doc/events/a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
       "content-length: 2\r\n\r\n{}"},
      {"a chunked body with an extension", "PUT /api/doc/events/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n"
       "\r\n1;x=y\r\n{\r\n1\r\n}\r\n0\r\n\r\n"},
      {"blanks around values", "PUT /api/doc/events/a HTTP/1.1\r\nHost:\tx \r\nContent-Length:  2\t\r\n\r\n{}"},
  };
  for (const auto& c : cases) {
    plantDentist();
    RawConnection connection(server->port());
    // The case's request and both hidden ones go out in one send, so they reach the server
    // pipelined on the same connection.
    ASSERT_TRUE(connection.send(c.bytes + kHidden)) << c.what;
    // Three answers in order: the case's own request, the PUT, then the DELETE, each 200 and
    // without a Connection header, so the connection stayed open for the next.
    for (int i = 0; i < 3; ++i) {
      auto answer = connection.readAnswer();
      ASSERT_TRUE(answer) << c.what << " " << i;
      EXPECT_EQ(answer->status, 200) << c.what << " " << i;
      EXPECT_EQ(answer->header("Connection"), "") << c.what << " " << i;
    }
    // Here the opposite of the refusal test must hold: the planted item is there and the dentist
    // event is gone.
    auto state = client().Get("/api/state");
    ASSERT_TRUE(state);
    // Searched in the compact form in which the state body writes an empty object.
    EXPECT_NE(state->body.find("\"planted\":{}"), std::string::npos) << c.what;
    EXPECT_EQ(state->body.find("\"dentist\""), std::string::npos) << c.what;
    // Removing the planted item makes the next case's check depend on its own PUT rather than on
    // one left over from this case.
    ASSERT_EQ(client().Delete("/api/doc/events/planted")->status, 200);
  }
}

}  // namespace
