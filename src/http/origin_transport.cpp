#include "http/origin_transport.h"

#include <memory>
#include <utility>

namespace strumio {

namespace {

class PlainTransport final : public OriginTransport {
 public:
  explicit PlainTransport(platform::Socket socket) : socket_(std::move(socket)) {}

  platform::SocketHandle Socket() const override { return socket_.Get(); }

  long Send(const void* bytes, std::size_t count) override {
    return Retried([&] { return platform::SendBytes(socket_.Get(), bytes, count); });
  }
  long Receive(void* bytes, std::size_t count) override {
    return Retried([&] { return platform::RecvBytes(socket_.Get(), bytes, count); });
  }
  std::string Failure() const override {
    return platform::SocketErrorText(code_) + " (" + std::to_string(code_) + ")";
  }

 private:
  template <typename Call>
  long Retried(Call call) {
    long n = 0;
    do {
      n = call();
    } while (n < 0 && platform::LastSocketError() == platform::SocketError::kInterrupted);
    if (n < 0) code_ = platform::LastSocketErrorCode();
    return n;
  }

  platform::Socket socket_;
  int code_ = 0;
};

class TlsTransport final : public OriginTransport {
 public:
  TlsTransport(platform::Socket socket, std::unique_ptr<platform::TlsStream> stream)
      : socket_(std::move(socket)), stream_(std::move(stream)) {}
  // The session goes before the socket it runs on.
  ~TlsTransport() override { stream_.reset(); }

  platform::SocketHandle Socket() const override { return socket_.Get(); }
  long Send(const void* bytes, std::size_t count) override { return stream_->Send(bytes, count); }
  long Receive(void* bytes, std::size_t count) override { return stream_->Receive(bytes, count); }
  std::string Failure() const override { return stream_->Failure(); }

 private:
  platform::Socket socket_;
  std::unique_ptr<platform::TlsStream> stream_;
};

}  // namespace

platform::Socket OriginTransport::ConnectTcp(const std::string& host, const std::string& port,
                                            std::string& error) {
  // Windows answers an empty name with the machine's own addresses.
  if (host.empty()) {
    error = "getaddrinfo failed: no host";
    return {};
  }
  platform::InitSockets();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* addresses = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses);
  if (rc != 0) {
    error = "getaddrinfo failed: " + std::to_string(rc);
    return {};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(addresses, &::freeaddrinfo);
  platform::Socket socket(
      platform::OpenSocket(addresses->ai_family, addresses->ai_socktype, addresses->ai_protocol));
  if (!socket) {
    error = "Error at socket(): " + std::to_string(static_cast<long>(platform::LastSocketErrorCode()));
    return {};
  }
  for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
    if (::connect(socket.Get(), address->ai_addr, static_cast<socklen_t>(address->ai_addrlen)) == 0)
      return socket;
    // A socket whose connect failed is not reliably reusable: take a fresh one for the
    // next address.
    if (address->ai_next != nullptr)
      socket.Reset(platform::OpenSocket(address->ai_next->ai_family,
                                        address->ai_next->ai_socktype,
                                        address->ai_next->ai_protocol));
    if (!socket) break;
  }
  error = "Unable to connect to server!";
  return {};
}

std::unique_ptr<OriginTransport> OriginTransport::Plain(platform::Socket socket) {
  return std::make_unique<PlainTransport>(std::move(socket));
}

std::unique_ptr<OriginTransport> OriginTransport::Tls(platform::Socket socket,
                                                      const std::string& host,
                                                      const std::string& port,
                                                      const platform::TlsOptions& options,
                                                      std::string& error) {
  std::unique_ptr<platform::TlsStream> stream =
      platform::TlsStream::Connect(socket.Get(), host, port, options, error);
  if (!stream) return nullptr;
  return std::make_unique<TlsTransport>(std::move(socket), std::move(stream));
}

}  // namespace strumio
