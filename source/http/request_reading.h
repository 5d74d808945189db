#pragma once
// What a request's head says, read the way the HTTP library reads it: every
// value of a header, whether there is a body, how long the library takes it
// to be, which bodies the library leaves unread, and a coding the library
// would unpack.
#include <httplib.h>

#include <cstdint>
#include <string>
#include <vector>

// Every value of the header `name` (any case), in the order they came: the
// library's own get_header_value gives the first unless asked for another.
std::vector<std::string> headerValues(const httplib::Request& request, const char* name);

// False for a request without Content-Length or Transfer-Encoding: the
// library would read such a body until the connection closes.
bool hasBody(const httplib::Request& request);

// The first Content-Length as the library reads it when it reads the body
// (strtoull; 0 without one).
std::uint64_t declaredLength(const httplib::Request& request);

// True when the request has a body that the library will not read: it reads
// bodies only for POST, PUT and PATCH, and for DELETE only with a
// Content-Length. What it leaves stays on the connection.
bool bodyLeftUnread(const httplib::Request& request);

// True when a Content-Encoding header (any of them) names a coding but
// identity: the library would unpack such a body with no bound on its size.
bool declaresContentCoding(const httplib::Request& request);
