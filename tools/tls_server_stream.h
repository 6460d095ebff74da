#pragma once

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <memory>
#include <string>

#include "platform/tls_server.h"

namespace strumio::tool {

namespace tls_stream_detail {
inline auto Await(boost::system::error_code& error) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, error);
}
}  // namespace tls_stream_detail

// The server side of a TLS session as an Asio stream over a TCP stream, for Beast to read
// requests from and write answers to. Its calls run one at a time per direction, on the
// stream's executor.
class TlsServerStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  TlsServerStream(next_layer_type next, std::unique_ptr<platform::TlsServerSession> session)
      : next_(std::move(next)), session_(std::move(session)) {}

  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }

  // Shakes hands with the client; the error tells why it failed.
  boost::asio::awaitable<boost::system::error_code> Handshake() {
    using State = platform::TlsServerSession::State;
    while (session_->Now() == State::kHandshake) {
      if (boost::system::error_code error = co_await Pull(); error) co_return error;
    }
    co_return session_->Now() == State::kOpen ? boost::system::error_code()
                                              : boost::asio::error::connection_aborted;
  }
  // Sends close_notify.
  boost::asio::awaitable<void> Shutdown() {
    std::string out;
    session_->Close(out);
    boost::system::error_code ignored;
    co_await boost::asio::async_write(next_, boost::asio::buffer(out), tls_stream_detail::Await(ignored));
  }
  std::string Failure() const { return session_->Failure(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, MutableBuffers into) {
          boost::asio::co_spawn(get_executor(), ReadSome(into), Completion(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, ConstBuffers from) {
          boost::asio::co_spawn(get_executor(), WriteSome(from), Completion(std::move(handler)));
        },
        token, buffers);
  }

 private:
  using Result = std::pair<boost::system::error_code, std::size_t>;
  // Each record sealed holds at most this much; one write sends up to this many bytes.
  static constexpr std::size_t kWriteBytes = 65536;
  static constexpr std::size_t kReadBytes = 16384 + 2048 + 5;

  template <class Handler>
  static auto Completion(Handler handler) {
    return [handler = std::move(handler)](std::exception_ptr thrown, Result result) mutable {
      if (thrown) result = {boost::asio::error::fault, 0};
      std::move(handler)(result.first, result.second);
    };
  }

  // One read from the client into the session; what the session answers goes out first.
  boost::asio::awaitable<boost::system::error_code> Pull() {
    using State = platform::TlsServerSession::State;
    std::string out;
    boost::system::error_code error;
    const std::size_t n =
        co_await next_.async_read_some(boost::asio::buffer(incoming_, sizeof incoming_), tls_stream_detail::Await(error));
    if (error) co_return error;
    const bool taken = session_->Take(incoming_, n, out, plain_);
    if (!out.empty()) {
      boost::system::error_code ignored;
      co_await boost::asio::async_write(next_, boost::asio::buffer(out), tls_stream_detail::Await(ignored));
      if (ignored && taken) co_return ignored;
    }
    if (!taken) co_return boost::asio::error::connection_aborted;
    if (session_->Now() == State::kClosed && plain_.empty()) co_return boost::asio::error::eof;
    co_return boost::system::error_code();
  }

  template <class MutableBuffers>
  boost::asio::awaitable<Result> ReadSome(MutableBuffers into) {
    using State = platform::TlsServerSession::State;
    if (boost::asio::buffer_size(into) == 0) co_return Result{};
    while (plain_.empty()) {
      if (session_->Now() == State::kClosed) co_return Result{boost::asio::error::eof, 0};
      if (boost::system::error_code error = co_await Pull(); error) co_return Result{error, 0};
    }
    const std::size_t n = boost::asio::buffer_copy(into, boost::asio::buffer(plain_));
    plain_.erase(0, n);
    co_return Result{{}, n};
  }

  template <class ConstBuffers>
  boost::asio::awaitable<Result> WriteSome(ConstBuffers from) {
    std::string data(std::min(boost::asio::buffer_size(from), kWriteBytes), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(data), from);
    std::string out;
    if (!session_->Seal(data.data(), data.size(), out))
      co_return Result{boost::asio::error::connection_aborted, 0};
    boost::system::error_code error;
    co_await boost::asio::async_write(next_, boost::asio::buffer(out), tls_stream_detail::Await(error));
    co_return Result{error, error ? 0 : data.size()};
  }

  next_layer_type next_;
  std::unique_ptr<platform::TlsServerSession> session_;
  char incoming_[kReadBytes];
  std::string plain_;  // the client's data not yet read
};

}  // namespace strumio::tool
