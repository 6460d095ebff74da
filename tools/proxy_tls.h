#pragma once

// What the TLS interception needs of the platform's TLS: the CA's forms live beside it,
// one for OpenSSL and one for the Windows crypto API.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "proxy_intercept.h"

namespace strumio::tool::intercept {

constexpr auto kHandshakeTimeout = std::chrono::seconds(15);
constexpr auto kTransferTimeout = std::chrono::seconds(60);
constexpr long kCaDays = 3650;
constexpr long kHostDays = 30;

using Stream = TlsInterceptor::Stream;

// Ends the browser's TLS on socket with issued's certificate: the stream, or null with
// why set when the handshake failed.
boost::asio::awaitable<std::shared_ptr<Stream>> Accept(boost::asio::ip::tcp::socket socket,
                                                      const ProxyCa::Issued& issued,
                                                      std::string& why);
// Sends the close of the browser's TLS.
boost::asio::awaitable<void> Close(Stream& stream);

// One request that is not for the library, sent on to the origin over TLS and its answer
// relayed back; the browser's connection ends after it.
boost::asio::awaitable<void> ToOrigin(boost::asio::io_context& io, Stream& client,
                                      boost::beast::http::request<boost::beast::http::string_body>& request,
                                      const std::string& host, const std::string& port,
                                      ProxyStats& stats, ProxyRecord& line);

boost::asio::awaitable<bool> Write(Stream& stream, const std::string& text);
// A whole answer of status that closes the connection.
std::string Failure(int status, std::string_view reason, const std::string& text);

bool IsIpLiteral(const std::string& host);

// Makes folder when missing and tells whether the CA's two files are there; false with
// error set when only one is.
bool FindCaFiles(const std::filesystem::path& folder, const std::filesystem::path& certificate,
                 const std::filesystem::path& key, bool& found, std::string& error);

}  // namespace strumio::tool::intercept
