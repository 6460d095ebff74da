/*
 * Builds canned HTTP replies and plays one of them back to each connection that sends a request
 * header. The static builders only fill a Response; the constructor stores it and gives the server
 * a callback into Serve, which reads the request, records it and sends the reply.
 */
#include "support/test_origin.h"

#include <algorithm>

namespace strumio::test {

TestOrigin::Response TestOrigin::Ok(std::string body, bool withLength,
                                    std::string_view contentType) {
  Response response;
  response.header = "HTTP/1.1 200 OK\r\nServer: test-origin\r\nContent-Type: ";
  response.header += contentType;
  response.header += "\r\n";
  // The length is taken here, before the body is moved away below.
  if (withLength) response.header += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response.header += "\r\n";
  response.body = std::move(body);
  return response;
}

TestOrigin::Response TestOrigin::NoBody(std::string_view status) {
  Response response;
  response.header = "HTTP/1.1 ";
  response.header += status;
  response.header += "\r\nServer: test-origin\r\n\r\n";
  return response;
}

TestOrigin::Response TestOrigin::LongHeader(std::size_t headerBytes) {
  Response response;
  response.header = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Filler: ";
  const std::size_t rest = response.header.size() + 4;  // the filler's line end and the empty line
  // The fixed text takes 46 bytes and the two line ends 4, so 100 asks for 50 filler bytes. The
  // check keeps the unsigned subtraction from wrapping when headerBytes is below 50.
  response.header.append(headerBytes > rest ? headerBytes - rest : 0, 'f');
  response.header += "\r\n\r\n";
  return response;
}

TestOrigin::Response TestOrigin::EarlyClose(std::string body, std::size_t sentBytes) {
  // Ok counts the full body, so Content-Length promises more than closeAfter lets through.
  Response response = Ok(std::move(body));
  response.closeAfter = sentBytes;
  return response;
}

TestOrigin::Response TestOrigin::Garbage() {
  Response response;
  response.header = std::string("\x01\x02\x7f\xfe<garbage>", 13) + "\r\n\r\n";
  return response;
}

TestOrigin::Response TestOrigin::Unterminated() {
  Response response;
  response.header = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Half: ";
  return response;
}

TestOrigin::TestOrigin(Response response)
    : response_(std::move(response)), server_([this](int fd) { Serve(fd); }) {}

void TestOrigin::Serve(int fd) const {
  std::optional<std::string> request = ReadRequestHeader(fd);
  if (!request) return;
  // Recorded before anything is sent, so a client that has its reply finds the request already
  // counted.
  recorder_.Add(ScriptedRequest{std::move(*request), {}});
  // A closeAfter beyond the body's size means the whole body.
  const std::size_t bodyBytes =
      std::min(response_.closeAfter.value_or(response_.body.size()), response_.body.size());
  const std::string_view body = std::string_view(response_.body).substr(0, bodyBytes);
  bool sent = false;
  switch (response_.delivery) {
    case Delivery::kOneSegment:
      sent = SendAll(fd, response_.header + std::string(body));
      break;
    case Delivery::kHeaderByteByByte:
      sent = SendByteByByte(fd, response_.header) && SendAll(fd, body);
      break;
  }
  if (sent && response_.keepOpen) WaitForPeerClose(fd);
}

}  // namespace strumio::test
