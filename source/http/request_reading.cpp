#include "http/request_reading.h"

#include <algorithm>
#include <sstream>

#include "util/text_util.h"

namespace {

bool isOptionalWhiteSpace(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> headerValues(const httplib::Request& request, const char* name) {
  std::vector<std::string> values;
  const std::size_t count = request.get_header_value_count(name);
  for (std::size_t i = 0; i < count; ++i) values.push_back(request.get_header_value(name, i));
  return values;
}

// A request without Content-Length or Transfer-Encoding has no body at all;
// asking the library to read one would wait for its read time-out.
bool hasBody(const httplib::Request& request) {
  return request.has_header("Content-Length") || request.has_header("Transfer-Encoding");
}

// True when a Content-Encoding header names any coding but identity.
bool declaresContentCoding(const httplib::Request& request) {
  for (const std::string& value : headerValues(request, "Content-Encoding")) {
    std::istringstream codings(value);
    for (std::string coding; std::getline(codings, coding, ',');) {
      auto first = std::find_if_not(coding.begin(), coding.end(), isOptionalWhiteSpace);
      auto last = std::find_if_not(coding.rbegin(), coding.rend(), isOptionalWhiteSpace).base();
      const std::string name = toLowerAscii(std::string(first, first < last ? last : first));
      if (!name.empty() && name != "identity") return true;
    }
  }
  return false;
}

// The body length the library would read, taken as it takes it.
std::uint64_t declaredLength(const httplib::Request& request) {
  return request.get_header_value<std::uint64_t>("Content-Length");
}

// The library reads bodies only for these methods, and for DELETE only when
// a Content-Length is given; any other body stays on the connection.
bool bodyLeftUnread(const httplib::Request& request) {
  if (!request.has_header("Transfer-Encoding") && declaredLength(request) == 0) return false;
  const std::string& m = request.method;
  if (m == "DELETE") return !request.has_header("Content-Length");
  return m != "POST" && m != "PUT" && m != "PATCH";
}
