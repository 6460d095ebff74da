// The proxy's TLS interception: the sessions in which it ends a browser's TLS for a
// listed origin. The CA and the TLS itself are the platform's (proxy_tls_*.cpp).

#include "proxy_intercept.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>

#include "proxy_server.h"
#include "proxy_tls.h"

namespace strumio::tool {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace intercept {

asio::awaitable<bool> Write(Stream& stream, const std::string& text) {
  error_code error;
  beast::get_lowest_layer(stream).expires_after(kTransferTimeout);
  co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

std::string Failure(int status, std::string_view reason, const std::string& text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + text;
}

bool FindCaFiles(const std::filesystem::path& folder, const std::filesystem::path& certificate,
                 const std::filesystem::path& key, bool& found, std::string& error) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const bool haveCertificate = std::filesystem::exists(certificate, ignored);
  found = std::filesystem::exists(key, ignored);
  if (haveCertificate == found) return true;
  const auto text = [](const std::filesystem::path& path) {
    const std::u8string utf8 = path.u8string();
    return std::string(utf8.begin(), utf8.end());
  };
  error = "only one of " + text(certificate) + " and " + text(key) +
          " exists; remove it to have a new CA made";
  return false;
}

}  // namespace intercept

TlsInterceptor::TlsInterceptor(std::unique_ptr<ProxyCa> ca, std::vector<std::string> hosts)
    : ca_(std::move(ca)), hosts_(hosts.begin(), hosts.end()) {}

TlsInterceptor::~TlsInterceptor() = default;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(30);
// What a request inside an intercepted tunnel may carry as its body.
constexpr size_t kRequestBodyLimit = 1 << 20;

asio::awaitable<void> RunSession(TlsInterceptor::Context context, ProxyCa::Issued issued,
                                 tcp::socket socket, std::string authority,
                                 std::shared_ptr<void> /*keep*/) {
  const size_t colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const std::string port = authority.substr(colon + 1);
  std::string why;
  const std::shared_ptr<intercept::Stream> stream =
      co_await intercept::Accept(std::move(socket), issued, why);
  if (!stream) {
    if (context.log) context.log("CONNECT " + authority + " TLS handshake failed: " + why);
    co_return;
  }
  intercept::Stream& client = *stream;
  error_code error;
  beast::flat_buffer buffer;
  for (bool again = true; again;) {
    again = false;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kRequestBodyLimit);
    beast::get_lowest_layer(client).expires_after(kIdleTimeout);
    co_await http::async_read(client, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, error));
    if (error) break;
    auto& request = parser.get();
    ProxyRecord line;
    line.method = std::string(request.method_string());
    const std::string target(request.target());
    line.url = "https://" + authority + target;
    ++context.stats.requests;

    const RangeKind range = ClassifyRange(std::string(request[http::field::range]));
    std::shared_ptr<LibraryRelay> relay;
    if (request.method() == http::verb::get && !target.empty() && target[0] == '/' &&
        range != RangeKind::kOther && range != RangeKind::kSeek &&
        context.matcher.IsVideo(line.url)) {
      ProxyStats& counters = context.stats;
      relay = LibraryRelay::Start(
          context.library, context.io,
          LibraryRequestHeader(request.base(), target, range == RangeKind::kFromStart), line.url,
          [&counters](const SourceCounts& sources) { CountSources(counters, sources); });
    }
    if (relay) {
      line.route = "library";
      ++context.stats.libraryRequests;
      again = co_await context.fromLibrary(client, std::move(relay),
                                           range == RangeKind::kFromStart, line);
      --context.stats.libraryRequests;
    } else {
      line.route = "intercepted";
      co_await intercept::ToOrigin(context.io, client, request, host, port, context.stats, line);
    }
    --context.stats.requests;
    if (context.log) context.log(LogLine(line));
  }
  co_await intercept::Close(client);
}

}  // namespace

void TlsInterceptor::Serve(Context context, tcp::socket client, std::string authority,
                           std::shared_ptr<void> keep) {
  const size_t colon = authority.rfind(':');
  ProxyCa::Issued issued = ca_->For(authority.substr(0, colon));
  asio::co_spawn(context.io,
                 RunSession(std::move(context), std::move(issued), std::move(client),
                            std::move(authority),
                            std::move(keep)),
                 [](std::exception_ptr) {});
}

}  // namespace strumio::tool
