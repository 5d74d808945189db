#include "http/answers.h"

#include "util/json_text.h"

void setNoStore(httplib::Response& response) { response.set_header("Cache-Control", "no-store"); }

void sendJson(httplib::Response& response, int status, const nlohmann::json& value) {
  response.status = status;
  setNoStore(response);
  response.set_content(dumpCompact(value), "application/json; charset=utf-8");
}

void closeConnection(httplib::Response& response) { response.set_header("Connection", "close"); }

void withdrawKeepAliveFromClosingAnswer(httplib::Response& response) {
  if (response.get_header_value("Connection") == "close") response.headers.erase("Keep-Alive");
}

void sendEventStream(const httplib::Request& request, httplib::Response& response,
                     std::function<bool(httplib::DataSink&)> next) {
  // The library ends the answer once the provider returns false.
  auto provider = [next = std::move(next)](std::size_t, httplib::DataSink& sink) { return next(sink); };
  if (request.version == "HTTP/1.0") {
    // An HTTP/1.0 client reads no chunks: the events go out as they are, and
    // the stream ends with the connection.
    closeConnection(response);
    response.set_content_provider("text/event-stream", std::move(provider));
    return;
  }
  // Exactly "text/event-stream": the server library compresses chunked
  // answers of any other type, which would hold events back.
  response.set_chunked_content_provider("text/event-stream", std::move(provider));
}

bool clientStillReading(httplib::DataSink& sink) { return !sink.is_writable || sink.is_writable(); }
