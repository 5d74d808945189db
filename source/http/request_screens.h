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
