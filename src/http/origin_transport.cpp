#include "http/origin_transport.h"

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
