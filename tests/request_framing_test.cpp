// The server's own reading of request heads and bodies, which decides where
// one request ends and the next begins.
#include <gtest/gtest.h>

#include <string>

#include "http/request_framing.h"

namespace {

using Outcome = RequestHead::Outcome;

// Each case gives the bytes, how many leading bytes are skipped before the request line, the
// head's size counted from there, the framing chosen and the body length. For example,
// "\r\n\r\nGET / HTTP/1.1\r\n\r\n" skips 4 bytes for the two empty lines, and its head is 14 + 2 +
// 2 = 18 bytes. The second case is also 18 bytes, because the "rest" after the head is not
// counted.
TEST(RequestHead, ReadsSoundHeadsAndTheirFraming) {
  struct Case {
    std::string bytes;
    // skipped is counted from the start of the bytes, and size is counted from the first byte
    // after the skipped ones.
    std::size_t skipped, size;
    BodyFraming framing;
    // A Content-Length too large for 64 bits is read as UINT64_MAX rather than refused, as the
    // case with 23 nines shows.
    std::uint64_t length;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, 27, BodyFraming::none, 0},
      {"GET / HTTP/1.0\r\n\r\nrest", 0, 18, BodyFraming::none, 0},
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", 4, 18, BodyFraming::none, 0},
      {"PUT /a HTTP/1.1\r\ncontent-length: 12\r\n\r\n", 0, 39, BodyFraming::length, 12},
      {"PUT /a HTTP/1.1\r\nContent-Length: 2\r\nContent-Length:2 \r\n\r\n", 0, 57, BodyFraming::length, 2},
      {"PUT /a HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n", 0, 47, BodyFraming::chunked, 0},
      {"PUT /a HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0, 60, BodyFraming::length,
       UINT64_MAX},
      {"GET /\xc3\xa9 HTTP/1.1\r\nX-Tab:\ta\tb\r\nX-Empty:\r\n\r\n", 0, 42, BodyFraming::none, 0},
  };
  for (const auto& c : cases) {
    const RequestHead head = readRequestHead(c.bytes);
    // ASSERT stops this case here, so the fields of a head that was refused or is still incomplete
    // are never compared. The refusal message is printed to show why a case failed.
    ASSERT_EQ(head.outcome, Outcome::whole) << c.bytes << head.refusal.message;
    EXPECT_EQ(head.skipped, c.skipped) << c.bytes;
    EXPECT_EQ(head.size, c.size) << c.bytes;
    EXPECT_EQ(head.framing, c.framing) << c.bytes;
    EXPECT_EQ(head.length, c.length) << c.bytes;
  }
}

// Every prefix of a sound head must wait, including empty input and a lone "\r" that may begin a
// line ending. A refusal here would reject a request before enough of it had arrived.
TEST(RequestHead, WaitsForTheRestOfAHeadWithNothingWrongYet) {
  for (const char* bytes : {"", "\r", "\r\n", "GET / HTTP/1.1", "GET / HTTP/1.1\r", "GET / HTTP/1.1\r\nHost: x\r\n",
                            "GET / HTTP/1.1\r\nHost: x\r\n\r"}) {
    EXPECT_EQ(readRequestHead(bytes).outcome, Outcome::incomplete) << bytes;
  }
}

// Each case pairs bytes with the expected status and the opening words of the refusal message. An
// overlong target gets 414 even before its line ends, an overlong header line gets 431, and
// everything else gets 400. The 400 cases include a lowercase method, a lowercase version, bare
// line feeds, continued headers, a blank before the colon, and two different Content-Length
// values. They also include any Transfer-Encoding other than one plain "chunked", and a request
// that sets both framing headers.
TEST(RequestHead, RefusesWhatTheLibraryWouldReadOtherwise) {
  struct Case {
    std::string bytes;
    int status;
    std::string startOfMessage;
  } cases[] = {
      {"GET /" + std::string(8180, 'a') + " HTTP/1.1\r\n", 414, "The web address"},
      {"GET /" + std::string(9000, 'a'), 414, "The web address"},  // before the line ends
      {"GET / HTTP/1.1\r\nX: " + std::string(8200, 'a'), 431, "A header line"},
      {"GET / HTTP/1.1 x\r\n\r\n", 400, "The request line"},
      {"GET /\r\n\r\n", 400, "The request line"},
      {" GET / HTTP/1.1\r\n\r\n", 400, "The request line"},
      {"GET / \r\n\r\n", 400, "The request line"},
      {"get / HTTP/1.1\r\n\r\n", 400, "The request's method"},
      {"PRI * HTTP/2.0\r\n\r\n", 400, "This server speaks"},
      {"GET / http/1.1\r\n\r\n", 400, "This server speaks"},
      {"GET /\t HTTP/1.1\r\n\r\n", 400, "The request holds a control"},
      {"GET /\r HTTP/1.1\r\n\r\n", 400, "The request holds a control"},
      {"\nGET / HTTP/1.1\r\n\r\n", 400, "A line of the request ends in a line feed"},
      {"GET / HTTP/1.1\n\r\n", 400, "A line of the request ends in a line feed"},
      {"GET / HTTP/1.1\r\nHost: x\n\r\n", 400, "A line of the request ends in a line feed"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\n", 400, "A line of the request ends in a line feed"},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400, "The request holds a control"},
      {"GET / HTTP/1.1\r\nX: \x7f\r\n\r\n", 400, "The request holds a control"},
      {"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 400, "A header of the request is continued"},
      {"GET / HTTP/1.1\r\nX: a\r\n\tb\r\n\r\n", 400, "A header of the request is continued"},
      {"GET / HTTP/1.1\r\nX a\r\n\r\n", 400, "A header line of the request has no colon"},
      {"GET / HTTP/1.1\r\nContent-Length\t: 1\r\n\r\n", 400, "A header name of the request has a blank"},
      {"GET / HTTP/1.1\r\n: a\r\n\r\n", 400, "A header name of the request holds"},
      {"GET / HTTP/1.1\r\nX(y): a\r\n\r\n", 400, "A header name of the request holds"},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, "The request gives two different"},
      {"GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400, "The request's Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, "The request's Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", 400, "The request's Content-Length"},
      {"GET / HTTP/1.1\r\nContent-Length: %32\r\n\r\n", 400, "The request's Content-Length"},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", 400, "The request's Transfer-Encoding"},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400, "The request's Transfer-Encoding"},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "The request's Transfer-Encoding"},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "The request gives both"},
  };
  for (const auto& c : cases) {
    const RequestHead head = readRequestHead(c.bytes);
    ASSERT_EQ(head.outcome, Outcome::refused) << c.bytes;
    EXPECT_EQ(head.refusal.status, c.status) << c.bytes;
    // rfind with position 0 can only match at the start, so it returns 0 exactly when the message
    // begins with the expected words.
    EXPECT_EQ(std::string(head.refusal.message).rfind(c.startOfMessage, 0), 0u)
        << c.bytes << ": " << head.refusal.message;
  }
  // The longest lines the library takes are whole.
  EXPECT_EQ(readRequestHead("GET /" + std::string(8176, 'a') + " HTTP/1.1\r\n\r\n").outcome, Outcome::whole);
  // "X: " plus 8187 bytes is 8190 bytes, and 8192 with its CRLF, the same as the request line
  // above (5 + 8176 + 9 + 2). The refused cases earlier reach 8196 and 8203 bytes.
  EXPECT_EQ(readRequestHead("GET / HTTP/1.1\r\nX: " + std::string(8187, 'a') + "\r\n\r\n").outcome, Outcome::whole);
}

// Feeds `body` whole and a byte at a time: the outcome must not depend on how it is read.
void expectFollowed(BodyFraming framing, std::uint64_t length, const std::string& body, bool taken, bool ended,
                    const std::string& startOfMessage = "") {
  // A piece of body.size() + 1 feeds the whole body in one take, and for an empty body no take
  // happens at all. A piece of 1 feeds the body byte by byte.
  for (std::size_t piece : {body.size() + 1, std::size_t{1}}) {
    BodyFollower follower;
    follower.begin(framing, length);
    bool ok = true;
    // The loop stops at the first refusal, so no bytes are fed after take has returned false.
    for (std::size_t at = 0; ok && at < body.size(); at += piece) {
      // std::min trims the last piece so the loop never reads past the end of the body.
      ok = follower.take(body.data() + at, std::min(piece, body.size() - at));
    }
    EXPECT_EQ(ok, taken) << body << " in pieces of " << piece;
    EXPECT_EQ(follower.ended(), ended) << body << " in pieces of " << piece;
    // A message is only checked when a refusal is expected, because a body that was taken has
    // none.
    if (!taken) {
      EXPECT_EQ(std::string(follower.refusal().message).rfind(startOfMessage, 0), 0u) << body;
    }
  }
}

// ended is true only when the bytes stop exactly at the body's end. With a length of 3, "ab" and
// "abcd" are both taken but neither has ended. The chunked cases show that chunk extensions are
// accepted and that the size is hex: "A" is a 10-byte chunk. They are refused when the chunk data
// is not followed by CRLF, and when the size line has a 0x prefix, a leading blank, no digits or a
// bare line feed. "10000000000000000" is refused because it is 2^64, which does not fit in 64
// bits. A trailer field after the last chunk is also refused.
TEST(BodyFollower, KnowsWhetherABodyEndedExactly) {
  expectFollowed(BodyFraming::none, 0, "", true, true);
  expectFollowed(BodyFraming::none, 0, "x", true, false);
  expectFollowed(BodyFraming::length, 0, "", true, true);
  expectFollowed(BodyFraming::length, 3, "abc", true, true);
  expectFollowed(BodyFraming::length, 3, "ab", true, false);
  expectFollowed(BodyFraming::length, 3, "abcd", true, false);
  expectFollowed(BodyFraming::chunked, 0, "0\r\n\r\n", true, true);
  expectFollowed(BodyFraming::chunked, 0, "3\r\nabc\r\nA;name=\"v\"\r\n0123456789\r\n0\r\n\r\n", true, true);
  expectFollowed(BodyFraming::chunked, 0, "3\r\nabc\r\n", true, false);
  expectFollowed(BodyFraming::chunked, 0, "3\r\nabcX\r\n", false, false, "A chunk of the request's body");
  expectFollowed(BodyFraming::chunked, 0, "3\r\nabc\n0\r\n\r\n", false, false, "A chunk of the request's body");
  expectFollowed(BodyFraming::chunked, 0, "0x3\r\nabc\r\n", false, false, "A chunk size line");
  expectFollowed(BodyFraming::chunked, 0, " 3\r\nabc\r\n", false, false, "A chunk size line");
  expectFollowed(BodyFraming::chunked, 0, "\r\n", false, false, "A chunk size line");
  expectFollowed(BodyFraming::chunked, 0, "3\n", false, false, "A chunk size line");
  expectFollowed(BodyFraming::chunked, 0, "10000000000000000\r\n", false, false, "A chunk size line");
  expectFollowed(BodyFraming::chunked, 0, "0\r\nX: y\r\n\r\n", false, false, "The request's chunked body ends");
}

// The Connection: close line is placed in order between Cache-Control and Content-Length. The
// Keep-Alive line is dropped, and an existing Connection: keep-alive is replaced rather than
// repeated.
TEST(ClosingAnswerHead, SaysCloseInTheLibrarysOrderAndOffersNoKeepAlive) {
  EXPECT_EQ(closingAnswerHead("HTTP/1.1 416 Range Not Satisfiable\r\nCache-Control: no-store\r\nContent-Length: 21\r\n"
                              "Content-Type: application/json; charset=utf-8\r\nKeep-Alive: timeout=5, max=100\r\n\r\n"),
            "HTTP/1.1 416 Range Not Satisfiable\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: "
            "21\r\nContent-Type: application/json; charset=utf-8\r\n\r\n");
  EXPECT_EQ(closingAnswerHead("HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(closingAnswerHead("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
}

}  // namespace
