#pragma once
// Where one request ends and the next begins, decided by this server alone.
// The HTTP library reads some heads leniently or otherwise than a browser, a
// proxy or an attacker's page means them (a blank before a colon, a length
// in hex, a line that ends in a bare line feed, chunk data that runs on):
// each such difference would let the bytes of one request run as another.
// So every head is read and checked here first, strictly, and the library
// only ever sees heads that it reads the same way; a body is followed as
// the library reads it, so that the connection knows whether it ended
// exactly where its framing says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Longest request line and longest header line, each with its CR LF: the
// library's own limits, so that it never refuses a line this reader passed.
constexpr std::size_t kMaxRequestLineBytes = 8192;
constexpr std::size_t kMaxHeaderLineBytes = 8192;

// How a request's body is delimited.
enum class BodyFraming { none, length, chunked };

// A refusal of the connection layer: the status, its reason phrase and the
// sentence sent as {"error": ...}.
struct FramingRefusal {
  int status = 0;
  const char* reason = "";
  const char* message = "";
};

struct RequestHead {
  enum class Outcome { incomplete, whole, refused };
  Outcome outcome = Outcome::incomplete;
  // Empty lines (CR LF) before the request line, which are dropped.
  std::size_t skipped = 0;
  // The head after them, up to and including its closing empty line.
  std::size_t size = 0;
  BodyFraming framing = BodyFraming::none;
  std::uint64_t length = 0;  // with BodyFraming::length; more digits than fit read as the largest value
  FramingRefusal refusal;    // with Outcome::refused
};

// Reads the start of what a connection sent: incomplete while the head has
// not ended and nothing in it is wrong yet; refused as soon as something is
// (a line over its limit is refused before it ends). A whole head has a
// request line of an upper-case method known to the library, one target and
// HTTP/1.1 or HTTP/1.0, each line ending in CR LF, header names without
// blanks, no folded lines, no control bytes, and a framing that the library
// reads the same way: a Content-Length of plain digits (repeated only with
// the same value), or Transfer-Encoding "chunked" alone.
RequestHead readRequestHead(std::string_view bytes);

// Follows a body as it is read, in pieces of any size.
class BodyFollower {
 public:
  void begin(BodyFraming framing, std::uint64_t length);
  // Takes the next bytes read. False when they break the chunked framing
  // (refusal() then says how); what follows the body's end is counted as
  // read past it.
  bool take(const char* data, std::size_t size);
  // Whether the body was read to its exact end and no further.
  bool ended() const { return state_ == State::done && !overrun_; }
  const FramingRefusal& refusal() const { return refusal_; }

 private:
  enum class State { length, size, extension, sizeEnd, data, dataCr, dataLf, lastCr, lastLf, done };
  bool refuse(const char* message);
  State state_ = State::done;
  std::uint64_t left_ = 0;  // bytes of the body (length) or of the chunk (data)
  std::size_t lineBytes_ = 0;
  std::size_t digits_ = 0;
  bool overrun_ = false;
  FramingRefusal refusal_;
};

// `head` (an answer's status line and headers, with the closing empty line)
// made to end its connection: its Connection and Keep-Alive headers dropped
// and "Connection: close" put in their order, as the library sorts headers.
std::string closingAnswerHead(std::string_view head);
