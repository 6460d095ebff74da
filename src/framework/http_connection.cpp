#include "framework/http_connection.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "framework/http_server.h"
#include "framework/ihttp_handler.h"
#include "platform/net.h"

namespace kiv {

namespace {

constexpr char kNotFound[] = "HTTP/1.0 404 Not Found\r\n\r\n";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// %XX becomes its byte; a percent sign without two hex digits behind it stays as it is,
// and so does every other byte, '+' included.
std::string PercentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void SendAll(int socket, const char* bytes, size_t count) {
  while (count > 0) {
    const long sent = strumio::platform::SendBytes(socket, bytes, count);
    if (sent <= 0) return;
    bytes += sent;
    count -= static_cast<size_t>(sent);
  }
}

}  // namespace

HttpConnection::HttpConnection(HttpServer* server, int socket) : server_(server), socket_(socket) {
  server_->ConnectionStarted();
}

HttpConnection::~HttpConnection() {
  CloseSocket();
  server_->ConnectionEnded();
}

void HttpConnection::CloseSocket() {
  if (socket_ < 0) return;
  strumio::platform::ShutdownSocket(socket_, strumio::platform::kShutdownWrite);
  strumio::platform::CloseSocket(socket_);
  socket_ = -1;
}

std::string HttpConnection::ReadHeader() {
  namespace platform = strumio::platform;
  std::string header;
  server_->Reading(socket_, true);
  char buffer[kMaxHeaderBytes];
  for (;;) {
    // Looks at what has arrived, then takes the bytes up to the header's end and not one
    // more: what follows is for the handler that may take the socket. (A receive per byte
    // would do the same at a system call per byte, which Wine makes slow.)
    const long peeked = platform::PeekBytes(socket_, buffer, kMaxHeaderBytes - header.size());
    if (peeked <= 0) {
      header.clear();
      break;
    }
    const size_t before = header.size();
    header.append(buffer, static_cast<size_t>(peeked));
    const size_t end = header.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    const size_t take = end == std::string::npos ? static_cast<size_t>(peeked) : end + 4 - before;
    header.resize(before + take);
    size_t taken = 0;
    while (taken < take) {
      const long got = platform::RecvBytes(socket_, buffer, take - taken);
      if (got <= 0) break;
      taken += static_cast<size_t>(got);
    }
    if (taken < take) {
      header.clear();
      break;
    }
    if (end != std::string::npos) break;
    // Headers are a few hundred bytes; anything this long is not a client of ours.
    if (header.size() >= kMaxHeaderBytes) {
      header.clear();
      break;
    }
  }
  server_->Reading(socket_, false);
  return header;
}

void HttpConnection::Parse(const std::string& header) {
  std::istringstream stream(header);
  method_.clear();
  path_.clear();
  version_.clear();
  stream >> method_ >> path_ >> version_;

  params_.clear();
  const size_t query = path_.find('?');
  if (query != std::string::npos) {
    std::istringstream pieces(path_.substr(query + 1));
    std::string piece;
    while (std::getline(pieces, piece, '&')) {
      const size_t equals = piece.find('=');
      if (equals == std::string::npos) continue;
      params_[PercentDecode(piece.substr(0, equals))] = PercentDecode(piece.substr(equals + 1));
    }
    path_.erase(query);
  }

  fields_.clear();
  std::string line;
  while (std::getline(stream, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The value starts behind the colon and the one character (a space) after it.
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : std::string();
    if (!value.empty() && value.back() == '\r') value.pop_back();
    std::string& stored = fields_[name];
    if (!stored.empty()) {
      stored += "\r\n";
      stored += value;
    } else {
      stored = value;
    }
  }
}

std::string HttpConnection::GetHeader(const std::string& name) {
  auto it = fields_.find(name);
  return it == fields_.end() ? std::string() : it->second;
}

std::string HttpConnection::GetParam(const std::string& name) {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

int32_t HttpConnection::Run() {
  for (std::string header = ReadHeader(); !header.empty(); header = ReadHeader()) {
    Parse(header);
    bool answered = false;
    for (IHttpHandler* handler : server_->Handlers()) {
      int32_t result = -1;
      try {
        result = handler->OnRequest(this, socket_);
      } catch (...) {
        // A failing handler declines.
      }
      if (result == kRequestTaken) {
        socket_ = -1;  // the handler's now
        return 0;
      }
      if (result == kRequestAnswered) {
        answered = true;
        break;
      }
    }
    if (!answered) {
      SendAll(socket_, kNotFound, sizeof kNotFound - 1);
      CloseSocket();
      return 0;
    }
  }
  CloseSocket();
  return 0;
}

}  // namespace kiv
