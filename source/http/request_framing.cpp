/*
 * Checks an HTTP request's head straight from the buffered bytes, follows its body as those bytes
 * pass, and rewrites an answer head to say Connection: close. readRequestHead reports a head as
 * whole, refused with a status and sentence, or incomplete until more bytes come, and gives the
 * body's framing and length. BodyFollower::begin takes those, and each later take call moves one
 * state machine through a fixed length, or through chunk size lines, data, CR LF and the final
 * empty line.
 */
#include "http/request_framing.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/text_util.h"

namespace {

// Each refusal says what was wrong in a sentence of its own.
const char kBadRequest[] = "Bad Request";
const char kBareLineFeed[] = "A line of the request ends in a line feed without a carriage return.";
const char kControlByte[] = "The request holds a control character.";
const char kRequestLineShape[] =
    "The request line must be a method, an address and the HTTP version, with one space between them.";
const char kUnknownMethod[] = "The request's method is not one this server knows (methods are written in capitals).";
const char kUnknownVersion[] = "This server speaks HTTP/1.1 and HTTP/1.0 only.";
const char kFoldedLine[] = "A header of the request is continued on a folded line.";
const char kNoColon[] = "A header line of the request has no colon.";
const char kBlankBeforeColon[] = "A header name of the request has a blank before its colon.";
const char kBadHeaderName[] = "A header name of the request holds a character that no name may hold.";
const char kLengthNotANumber[] = "The request's Content-Length is not a plain number.";
const char kTwoLengths[] = "The request gives two different Content-Length values.";
const char kOtherCoding[] = "The request's Transfer-Encoding is not chunked alone.";
const char kCodingAndLength[] = "The request gives both a Transfer-Encoding and a Content-Length.";
const char kChunkWithoutEnd[] = "A chunk of the request's body does not end in CR LF.";
const char kBadChunkSize[] = "A chunk size line of the request's body is malformed.";
const char kTrailers[] = "The request's chunked body ends with trailer fields, which this server does not take.";

// The methods the library routes; any other it refuses after reading the head.
const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

// A chunk size line longer than this (extensions included) is no honest one.
constexpr std::size_t kMaxChunkLineBytes = 1024;

bool isHeaderBlank(char c) { return c == ' ' || c == '\t'; }

// Tab is a control byte here, so header lines allow it on their own while the request line does
// not.
bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// The null check keeps strchr from matching the string's own terminator.
bool isTokenChar(char c) {
  if (isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isHexDigit(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLowerAscii(std::string(a)) == toLowerAscii(std::string(b));
}

std::string_view trimHeaderBlanks(std::string_view text) {
  while (!text.empty() && isHeaderBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isHeaderBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The head's skipped count is kept, so a caller still steps over the blank lines met before the
// fault.
RequestHead refused(RequestHead head, int status, const char* reason, const char* message) {
  head.outcome = RequestHead::Outcome::refused;
  head.refusal = FramingRefusal{status, reason, message};
  return head;
}

RequestHead badRequest(RequestHead head, const char* message) {
  return refused(std::move(head), 400, kBadRequest, message);
}

// Null when the request line is sound, else the sentence that refuses it.
const char* checkRequestLine(std::string_view line) {
  if (std::any_of(line.begin(), line.end(), isControl)) return kControlByte;
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // Exactly two spaces, each part non-empty: in "GET / HTTP/1.1" first is 3 and second 5; "GET /"
  // has no second space, and a leading, doubled or trailing space leaves an empty part.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos || first == 0 ||
      second == first + 1 || second + 1 == line.size()) {
    return kRequestLineShape;
  }
  const std::string_view method = line.substr(0, first);
  if (std::none_of(std::begin(kMethods), std::end(kMethods), [&](const char* m) { return method == m; })) {
    return kUnknownMethod;
  }
  const std::string_view version = line.substr(second + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return kUnknownVersion;
  return nullptr;
}

// Digits only; more of them than fit read as the largest value, as the
// library's own conversion does.
bool readPlainNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), isAsciiDigit)) return false;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Saturates instead of wrapping: value > (most - digit) / 10 holds exactly when value * 10 +
    // digit would pass most, so twenty nines read as the largest value.
    value = value > (most - digit) / 10 ? most : value * 10 + digit;
  }
  return true;
}

}  // namespace

RequestHead readRequestHead(std::string_view bytes) {
  RequestHead head;
  std::size_t pos = 0;
  while (bytes.substr(pos, 2) == "\r\n") pos += 2;
  head.skipped = pos;
  bool requestLine = true;
  bool hasLength = false;
  bool chunked = false;
  for (;;) {
    const std::size_t limit = requestLine ? kMaxRequestLineBytes : kMaxHeaderLineBytes;
    const std::size_t lf = bytes.find('\n', pos);
    // Counts the line feed; with none yet the line runs to the buffer's end, so a line already
    // past its limit is refused before it is whole.
    const std::size_t lineBytes = (lf == std::string_view::npos ? bytes.size() : lf + 1) - pos;
    if (lineBytes > limit) {
      return requestLine
                 ? refused(head, 414, "URI Too Long", "The web address is too long.")
                 : refused(head, 431, "Request Header Fields Too Large", "A header line of the request is too long.");
    }
    if (lf == std::string_view::npos) return head;  // incomplete
    // A line feed at the line's start, or after any byte but CR, is a bare one.
    if (lf == pos || bytes[lf - 1] != '\r') return badRequest(head, kBareLineFeed);
    const std::string_view line = bytes.substr(pos, lf - 1 - pos);
    pos = lf + 1;
    if (requestLine) {
      if (const char* fault = checkRequestLine(line)) return badRequest(head, fault);
      requestLine = false;
      continue;
    }
    // The empty line closes the head; pos now points at the body's first byte.
    if (line.empty()) break;
    if (isHeaderBlank(line.front())) return badRequest(head, kFoldedLine);
    if (std::any_of(line.begin(), line.end(), [](char c) { return isControl(c) && c != '\t'; })) {
      return badRequest(head, kControlByte);
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return badRequest(head, kNoColon);
    const std::string_view name = line.substr(0, colon);
    if (!name.empty() && isHeaderBlank(name.back())) return badRequest(head, kBlankBeforeColon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) return badRequest(head, kBadHeaderName);
    const std::string_view value = trimHeaderBlanks(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Length")) {
      std::uint64_t length = 0;
      if (!readPlainNumber(value, length)) return badRequest(head, kLengthNotANumber);
      // Repeating one value is taken: 5 then 5 passes, 5 then 6 is refused.
      if (hasLength && length != head.length) return badRequest(head, kTwoLengths);
      hasLength = true;
      head.length = length;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      // A second Transfer-Encoding header is refused even when both say chunked, as is any list
      // such as "gzip, chunked".
      if (chunked || !equalsIgnoringCase(value, "chunked")) return badRequest(head, kOtherCoding);
      chunked = true;
    }
  }
  if (chunked && hasLength) return badRequest(head, kCodingAndLength);
  head.outcome = RequestHead::Outcome::whole;
  // The size runs from the request line through the closing empty line, without the skipped ones.
  head.size = pos - head.skipped;
  head.framing = chunked ? BodyFraming::chunked : hasLength ? BodyFraming::length : BodyFraming::none;
  if (!hasLength) head.length = 0;
  return head;
}

// A length of zero and no framing both start done, so any byte after the head marks an overrun.
void BodyFollower::begin(BodyFraming framing, std::uint64_t length) {
  overrun_ = false;
  refusal_ = FramingRefusal{};
  left_ = length;
  lineBytes_ = 0;
  digits_ = 0;
  if (framing == BodyFraming::chunked) {
    state_ = State::size;
  } else {
    state_ = framing == BodyFraming::length && length > 0 ? State::length : State::done;
  }
}

bool BodyFollower::refuse(const char* message) {
  refusal_ = FramingRefusal{400, kBadRequest, message};
  return false;
}

bool BodyFollower::take(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size;) {
    if (state_ == State::length || state_ == State::data) {
      // Body bytes are passed over in bulk, n being the smaller of what is left of the body or
      // chunk and of this piece.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, size - i));
      left_ -= n;
      i += n;
      // A length body is then whole; a chunk's data must be followed by CR LF.
      if (left_ == 0) state_ = state_ == State::length ? State::done : State::dataCr;
      continue;
    }
    const char c = data[i++];
    switch (state_) {
      case State::size:
        if (++lineBytes_ > kMaxChunkLineBytes) return refuse(kBadChunkSize);
        if (isHexDigit(c)) {
          // A size of more than 16 hex digits fits no counter.
          if (++digits_ > 16) return refuse(kBadChunkSize);
          // (c | 0x20) lower-cases a letter: the line "1A\r\n" gives 1 * 16 + 10 = 26 data bytes.
          left_ = left_ * 16 + static_cast<std::uint64_t>(isAsciiDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        } else if (digits_ > 0 && c == ';') {
          state_ = State::extension;
        } else if (digits_ > 0 && c == '\r') {
          state_ = State::sizeEnd;
        } else {
          return refuse(kBadChunkSize);
        }
        break;
      case State::extension:
        if (++lineBytes_ > kMaxChunkLineBytes) return refuse(kBadChunkSize);
        if (c == '\r') {
          state_ = State::sizeEnd;
        } else if (isControl(c) && c != '\t') {
          return refuse(kBadChunkSize);
        }
        break;
      case State::sizeEnd:
        if (c != '\n') return refuse(kBadChunkSize);
        lineBytes_ = 0;
        digits_ = 0;
        // A size of zero is the last chunk, which must be followed at once by the empty line.
        state_ = left_ == 0 ? State::lastCr : State::data;
        break;
      case State::dataCr:
        if (c != '\r') return refuse(kChunkWithoutEnd);
        state_ = State::dataLf;
        break;
      case State::dataLf:
        if (c != '\n') return refuse(kChunkWithoutEnd);
        state_ = State::size;
        break;
      case State::lastCr:
        if (c != '\r') return refuse(kTrailers);
        state_ = State::lastLf;
        break;
      case State::lastLf:
        if (c != '\n') return refuse(kTrailers);
        state_ = State::done;
        break;
      // Bytes past the body's end are only flagged in overrun_; take still succeeds and looks no
      // further into this piece.
      case State::done:
        overrun_ = true;
        return true;
      case State::length:
      case State::data:
        break;
    }
  }
  return true;
}

// Copies the status line, drops every Connection and Keep-Alive header whatever its case, and
// writes one Connection: close where the library's name order puts it.
std::string closingAnswerHead(std::string_view head) {
  const std::size_t firstEnd = head.find("\r\n");
  if (firstEnd == std::string_view::npos) return std::string(head);
  std::string out(head.substr(0, firstEnd + 2));
  bool placed = false;
  for (std::size_t pos = firstEnd + 2; pos < head.size();) {
    const std::size_t end = std::min(head.find("\r\n", pos), head.size());
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const std::string name = toLowerAscii(std::string(line.substr(0, line.find(':'))));
    // The empty line has an empty name and is never dropped, so the head keeps its end.
    if (!line.empty() && (name == "connection" || name == "keep-alive")) continue;
    // The library writes headers in the order of their lower-case names; the
    // empty line that ends the head comes after every one of them.
    if (!placed && (line.empty() || name > "connection")) {
      out += "Connection: close\r\n";
      placed = true;
    }
    out.append(line.data(), line.size());
    out += "\r\n";
  }
  return out;
}
