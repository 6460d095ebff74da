#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/request_recorder.h"
#include "support/scripted_server.h"

namespace strumio::test {

// An origin web server on a free loopback port that answers every request with one
// scripted response, delivered in a way nginx will not produce on demand: header and body
// in one segment, a header split byte by byte, a body cut short, garbage or a header that
// never ends. Records the request headers it received.
class TestOrigin {
 public:
  enum class Delivery {
    kOneSegment,        // header and body in one send
    kHeaderByteByByte,  // the header one byte per segment, then the body in one send
  };

  struct Response {
    std::string header;  // sent as it stands: the status line through the empty line
    std::string body;
    Delivery delivery = Delivery::kOneSegment;
    // Close (orderly) after this many body bytes; the whole body when unset.
    std::optional<std::size_t> closeAfter;
    // Keep the connection open after the response until the client closes it (a
    // keep-alive origin); closes at once otherwise.
    bool keepOpen = false;
  };

  // "200 OK" with Content-Type and, when withLength, Content-Length.
  static Response Ok(std::string body, bool withLength = true,
                     std::string_view contentType = "video/mp4");
  // A bodyless response such as "204 No Content" or "304 Not Modified".
  static Response NoBody(std::string_view status);
  // A header of headerBytes bytes (at least 64), one long field, without a body.
  static Response LongHeader(std::size_t headerBytes);
  // Announces the whole body, sends sentBytes of it, then closes.
  static Response EarlyClose(std::string body, std::size_t sentBytes);
  // Bytes that are no status line, ending with an empty line.
  static Response Garbage();
  // Bytes that never reach an empty line; closed after them.
  static Response Unterminated();

  explicit TestOrigin(Response response);

  uint16_t Port() const { return server_.Port(); }
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(std::string_view path) const { return server_.Url(path); }
  std::size_t ConnectionCount() const { return server_.AcceptedCount(); }
  const RequestRecorder& Requests() const { return recorder_; }

 private:
  void Serve(int fd) const;

  const Response response_;
  mutable RequestRecorder recorder_;  // filled by the connection threads
  ScriptedServer server_;             // last: its threads use the members above
};

}  // namespace strumio::test
