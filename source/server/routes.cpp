#include "server/routes.h"

#include <algorithm>

#include "refresh/refresh_requests.h"
#include "http/answers.h"
#include "server/event_stream.h"
#include "util/json_text.h"
#include "http/request_origin.h"
#include "http/request_reading.h"
#include "http/request_screens.h"
#include "household/state.h"
#include "util/text_util.h"

using nlohmann::json;

namespace {

const char kPageHead[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1,viewport-fit=cover\"><meta "
    "name=\"apple-mobile-web-app-capable\" content=\"yes\"><meta name=\"mobile-web-app-capable\" "
    "content=\"yes\"><style>:root{padding-top:env(safe-area-inset-top,0px);padding-bottom:env(safe-"
    "area-inset-bottom,0px)}body{margin:0;font:14px "
    "system-ui,sans-serif}img{max-width:100%}[hidden]{display:none!important}</"
    "style><script>window.BRIMLOFT_SERVER=true</script></head><body>";
const char kMissingApp[] =
    "<p style='font:18px sans-serif;padding:20px'>app.html is missing. Put it in the same folder as this "
    "program.</p>";
const char kPageTail[] = "</body></html>";

const json& serverOnlyError() {
  static const json e = {{"error", "This part is updated by the server only."}};
  return e;
}

const json& tooBigError() {
  static const json e = {{"error", "Too big"}};
  return e;
}

const json& badDataError() {
  static const json e = {{"error", "Bad data"}};
  return e;
}

// How far a request body was read.
enum class BodyRead { Whole, TooBig, CutOff };

// Reads the body as it arrives and hands each piece to `keep`. Declared
// lengths over the server-wide limit never reach a route (they are refused
// before routing); a chunked body is stopped as soon as it passes the limit.
template <typename Keep>
BodyRead readBody(const httplib::Request& request, const httplib::ContentReader& readContent, Keep keep) {
  if (!hasBody(request)) return BodyRead::Whole;
  std::size_t received = 0;
  const bool whole = readContent([&](const char* data, std::size_t length) {
    received += length;
    if (received > kMaxRequestBodyBytes) return false;
    keep(data, length);
    return true;
  });
  if (received > kMaxRequestBodyBytes) return BodyRead::TooBig;
  return whole ? BodyRead::Whole : BodyRead::CutOff;
}

// Reads and drops a body that means nothing to the route, as it arrives: held
// whole by the library it would cost memory, and left unread it would be taken
// for the next request on a kept-alive connection.
BodyRead drainBody(const httplib::Request& request, const httplib::ContentReader& readContent) {
  return readBody(request, readContent, [](const char*, std::size_t) {});
}

// A request whose body was not read to its end does nothing: it is answered
// 413 or 400, and its connection ends, since the rest of the body must not be
// taken for the next request. False when the body was read whole.
bool refuseUnreadBody(BodyRead read, httplib::Response& response) {
  if (read == BodyRead::Whole) return false;
  sendJson(response, read == BodyRead::TooBig ? 413 : 400,
           read == BodyRead::TooBig ? tooBigError() : badDataError());
  closeConnection(response);
  return true;
}

// The section test comes before the body's own refusals, as for a body read whole.
void refuseServerOnlySection(BodyRead read, httplib::Response& response) {
  sendJson(response, 403, serverOnlyError());
  if (read != BodyRead::Whole) closeConnection(response);
}

// The fixed page around app.html, and app.html inside it; a missing,
// unreadable or empty app.html shows the missing-file note instead.
std::string buildAppPage() {
  std::string app;
  if (!readWholeFile(appPagePath, app) || app.empty()) app = kMissingApp;
  std::string page;
  page.reserve(sizeof kPageHead + app.size() + sizeof kPageTail);
  page += kPageHead;
  page += app;
  page += kPageTail;
  return page;
}

void sendAppPage(httplib::Response& response) {
  setNoStore(response);
  response.set_content(buildAppPage(), "text/html; charset=utf-8");
}

void handleAppPageRoot(const httplib::Request&, httplib::Response& response) { sendAppPage(response); }
void handleAppPageIndex(const httplib::Request&, httplib::Response& response) { sendAppPage(response); }

void handleGetState(const httplib::Request&, httplib::Response& response) {
  // The text the opening event streams share: made once per change, whoever asks.
  const std::shared_ptr<const std::string> text = currentStateText();
  setNoStore(response);
  response.set_content(*text, "application/json; charset=utf-8");
}

void handleRefresh(const httplib::Request& request, httplib::Response& response,
                   const httplib::ContentReader& readContent) {
  // Taken through the reader, a POST without any Content-Length gets through
  // (the library refuses those with 400 otherwise).
  if (refuseUnreadBody(drainBody(request, readContent), response)) return;
  // Answered once a run of both refreshes that started after this request has
  // ended; an exception out of that run becomes the server library's 500.
  // Presses beyond the few that may wait are answered at once, so that page
  // loads and writes keep their workers; what the runs store still reaches
  // every open window.
  if (!awaitRequestedRefresh()) {
    return sendJson(response, 503,
                    json{{"error", "A refresh is already running. The calendar will update by itself when it is "
                                   "done."}});
  }
  sendJson(response, 200, json{{"ok", true}});
}

void handlePutDoc(const httplib::Request& request, httplib::Response& response,
                  const httplib::ContentReader& readContent) {
  const std::string section = request.matches[1];
  const std::string id = request.matches[2];
  // The body is read here rather than by the server library: the library
  // would refuse form-encoded bodies over 8 KiB (curl -d sends that type),
  // and reading it here keeps at most one byte over the limit in memory.
  // It is read whole even when the answer is already known, so that what is
  // left of it is not taken for the next request on a kept-alive connection.
  std::string body;
  const BodyRead read = readBody(request, readContent, [&](const char* data, std::size_t length) {
    if (body.size() <= kMaxItemBodyBytes) {
      body.append(data, std::min(length, kMaxItemBodyBytes + 1 - body.size()));
    }
  });
  if (!isWritableSection(section)) return refuseServerOnlySection(read, response);
  if (refuseUnreadBody(read, response)) return;
  if (body.size() > kMaxItemBodyBytes) return sendJson(response, 413, tooBigError());
  json item;
  try {
    // The depth bound keeps every later copy and dump of the item from
    // running out of stack.
    item = parseBounded(body, kMaxItemDepth);
  } catch (...) {
    return sendJson(response, 400, badDataError());
  }
  if (!item.is_object()) return sendJson(response, 400, badDataError());
  if (!applyChange(section, id, std::move(item))) return sendJson(response, 503, stoppingError());
  if (section == "settings") requestWeatherRefresh();
  if (section == "feeds") requestFeedsRefresh();
  sendJson(response, 200, json{{"ok", true}});
}

void handleDeleteDoc(const httplib::Request& request, httplib::Response& response,
                     const httplib::ContentReader& readContent) {
  const std::string section = request.matches[1];
  const std::string id = request.matches[2];
  // Read by the library, a form-encoded body above 8 KiB would be refused as too big.
  const BodyRead read = drainBody(request, readContent);
  if (!isWritableSection(section)) return refuseServerOnlySection(read, response);
  if (refuseUnreadBody(read, response)) return;
  if (!applyChange(section, id, nullptr)) return sendJson(response, 503, stoppingError());
  if (section == "feeds") applyChange("feedEvents", id, nullptr);
  sendJson(response, 200, json{{"ok", true}});
}

// The refusals decided from a request's head alone, before any of its body is
// read; the body of each is never read, so its connection ends. False when
// the request passes them.
bool refuseFromHead(const httplib::Request& request, httplib::Response& response) {
  if (answerForeignRequest(request, response)) {
    // A request sent to a name outside the household, or a write from another
    // site's page: refused before anything else.
  } else if (declaresContentCoding(request)) {
    // The library would unpack a compressed body without any bound on what it
    // unpacks to; this server takes none.
    sendJson(response, 415, json{{"error", "Compressed bodies are not accepted"}});
  } else if (declaredLength(request) > kMaxRequestBodyBytes) {
    // Decided from the declared length, instead of the library reading the
    // body until the read time-out only to refuse it.
    sendJson(response, 413, tooBigError());
  } else {
    return false;
  }
  closeConnection(response);
  return true;
}

void handleUnroutedBody(const httplib::Request& request, httplib::Response& response,
                        const httplib::ContentReader& readContent) {
  if (!refuseUnreadBody(drainBody(request, readContent), response)) response.status = 404;
}

}  // namespace

void registerRoutes(httplib::Server& server) {
  server.Get("/", handleAppPageRoot);
  server.Get("/index.html", handleAppPageIndex);
  server.Get("/api/state", handleGetState);
  server.Get("/api/stream", handleEventStream);
  server.Post("/api/refresh", handleRefresh);
  server.Put(R"(/api/doc/([a-zA-Z]+)/([A-Za-z0-9_\-.]{1,80}))", handlePutDoc);
  server.Delete(R"(/api/doc/([a-zA-Z]+)/([A-Za-z0-9_\-.]{1,80}))", handleDeleteDoc);
  // Every other request that may carry a body.
  routeUnroutedBodiesTo(server, handleUnroutedBody);
  screenEveryRequest(server, refuseFromHead);
}
