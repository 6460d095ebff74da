// The interception's Windows form: the CA's key and certificates through the system's crypto
// API, the key file readable by its owner alone through its access list, and the browser's
// TLS ended by the platform layer's own server session.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio/post.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "proxy_server.h"
#include "proxy_tls.h"
#include "platform/net.h"
#include "platform/tls_stream.h"
#include "platform/win32_text.h"

namespace strumio::tool {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace intercept;

namespace {

std::filesystem::path PathOf(const std::string& utf8) { return std::filesystem::path(platform::Wide(utf8)); }

bool ReadAll(const std::string& path, std::string& text) {
  std::ifstream in(PathOf(path), std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteNew(const std::string& path, const std::string& text) {
  const HANDLE file = ::CreateFileW(platform::Wide(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool whole = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                     written == text.size();
  return ::CloseHandle(file) && whole;
}

std::string MachineName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  return ::GetComputerNameW(name, &size) ? platform::Narrow(std::wstring(name, size)) : "this machine";
}

}  // namespace

struct ProxyCa::Keys {
  std::unique_ptr<platform::TlsKey> caKey;
  std::string caCertificate;  // DER
  // One key for every host certificate of this run.
  std::shared_ptr<const platform::TlsKey> hostKey;
};

ProxyCa::~ProxyCa() = default;

std::unique_ptr<ProxyCa> ProxyCa::LoadOrCreate(const std::string& folder, std::string& error) {
  std::unique_ptr<ProxyCa> ca(new ProxyCa);
  ca->keys_ = std::make_unique<Keys>();
  Keys& keys = *ca->keys_;
  ca->certificatePath_ = folder + "\\proxy-ca.pem";
  const std::string keyPath = folder + "\\proxy-ca.key";
  bool haveKey = false;
  if (!FindCaFiles(PathOf(folder), PathOf(ca->certificatePath_), PathOf(keyPath), haveKey, error))
    return nullptr;
  std::string why;
  if (haveKey) {
    std::string keyText, certificateText;
    if (ReadAll(keyPath, keyText)) keys.caKey = platform::TlsKey::FromPem(keyText, why);
    if (ReadAll(ca->certificatePath_, certificateText))
      keys.caCertificate = platform::CertificateDer(certificateText);
    if (!keys.caKey || keys.caCertificate.empty() || !keys.caKey->Matches(keys.caCertificate)) {
      error = "cannot read the CA in " + ca->certificatePath_ + " and " + keyPath;
      return nullptr;
    }
  } else {
    keys.caKey = platform::TlsKey::Generate(why);
    platform::TlsKey::Request request;
    request.commonName = "strumio proxy CA on " + MachineName();
    request.authority = true;
    request.days = kCaDays;
    if (keys.caKey) keys.caCertificate = keys.caKey->Certify(*keys.caKey, request, {}, why);
    // The key first, owner only: a certificate without it is never left behind alone.
    if (keys.caCertificate.empty() || !platform::WriteOwnerOnlyFile(keyPath, keys.caKey->Pem()) ||
        !WriteNew(ca->certificatePath_, platform::CertificatePem(keys.caCertificate))) {
      error = "cannot make the CA in " + folder + (why.empty() ? "" : ": " + why);
      return nullptr;
    }
  }
  keys.hostKey = platform::TlsKey::Generate(why);
  if (!keys.hostKey) {
    error = "cannot make a key for host certificates: " + why;
    return nullptr;
  }
  return ca;
}

const ProxyCa::Issued& ProxyCa::For(const std::string& host) {
  auto found = issued_.find(host);
  if (found != issued_.end()) return found->second;
  Issued& issued = issued_[host];
  platform::TlsKey::Request request;
  request.commonName = host;
  request.host = host;
  request.days = kHostDays;
  std::string why;
  const std::string certificate =
      keys_->caKey->Certify(*keys_->hostKey, request, keys_->caCertificate, why);
  if (!certificate.empty()) {
    issued.chain = {certificate, keys_->caCertificate};
    issued.key = keys_->hostKey;
  }
  return issued;
}

namespace intercept {

asio::awaitable<std::shared_ptr<Stream>> Accept(tcp::socket socket, const ProxyCa::Issued& issued,
                                               std::string& why) {
  if (issued.chain.empty() || !issued.key) {
    why = "no certificate for the host";
    co_return nullptr;
  }
  auto stream = std::make_shared<Stream>(beast::tcp_stream(std::move(socket)),
                                         platform::TlsServerSession::Start(issued.key, issued.chain));
  stream->next_layer().expires_after(kHandshakeTimeout);
  if (const boost::system::error_code error = co_await stream->Handshake(); error) {
    why = stream->Failure().empty() ? error.message() : stream->Failure();
    co_return nullptr;
  }
  co_return stream;
}

asio::awaitable<void> Close(Stream& stream) {
  stream.next_layer().expires_after(std::chrono::seconds(2));
  co_await stream.Shutdown();
}

namespace {

// What a thread of its own reads from the origin, for the session's coroutine to write to
// the browser. The thread waits while kMostQueued bytes wait, so a slow browser holds the
// origin back instead of filling memory.
struct OriginRelay {
  static constexpr std::size_t kMostQueued = 1 << 20;
  explicit OriginRelay(asio::io_context& io) : signal(io) {}

  asio::steady_timer signal;  // cancelled when bytes or the end came
  std::mutex mutex;
  std::condition_variable room;
  std::string queued;
  bool ended = false;
  bool abandoned = false;  // the browser went away
  std::string failure;     // why the origin could not be reached; empty once it answered
  bool answered = false;
};

// The origin's TLS through the platform's client, which checks the origin's certificate as
// the library's requests do (SSL_CERT_FILE, else the system's store). Blocking calls, bounded
// by the socket's time-outs.
void ReadOrigin(std::shared_ptr<OriginRelay> relay, asio::io_context& io, std::string host,
                std::string port, std::string request) {
  const auto wake = [&] { asio::post(io, [relay] { relay->signal.cancel(); }); };
  const auto end = [&](const std::string& failure) {
    {
      std::lock_guard<std::mutex> lock(relay->mutex);
      relay->ended = true;
      if (!relay->answered) relay->failure = failure;
    }
    wake();
  };
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
    return end("cannot resolve " + host);
  const platform::SocketHandle socket = platform::OpenSocket(AF_INET, SOCK_STREAM);
  const int timeoutMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kTransferTimeout).count());
  const bool connected = socket != platform::kNoSocket &&
                         platform::SetReceiveTimeout(socket, timeoutMs) &&
                         platform::SetSendTimeout(socket, timeoutMs) &&
                         platform::ConnectSocket(socket, found->ai_addr,
                                                 static_cast<socklen_t>(found->ai_addrlen));
  ::freeaddrinfo(found);
  std::string failure = connected ? "" : "cannot connect";
  std::unique_ptr<platform::TlsStream> tls;
  if (connected)
    tls = platform::TlsStream::Connect(socket, host, port, platform::TlsOptionsFromEnvironment(),
                                       failure);
  if (tls && tls->Send(request.data(), request.size()) != static_cast<long>(request.size()))
    failure = tls->Failure();
  else if (tls)
    failure.clear();
  if (!failure.empty()) {
    if (socket != platform::kNoSocket) platform::CloseSocket(socket);
    return end(failure);
  }
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const long n = tls->Receive(buffer.data(), buffer.size());
    if (n <= 0) break;
    std::unique_lock<std::mutex> lock(relay->mutex);
    relay->room.wait(lock, [&] { return relay->queued.size() < OriginRelay::kMostQueued || relay->abandoned; });
    if (relay->abandoned) break;
    relay->answered = true;
    relay->queued.append(buffer.data(), static_cast<std::size_t>(n));
    lock.unlock();
    wake();
  }
  tls.reset();
  platform::CloseSocket(socket);
  end({});
}

}  // namespace

asio::awaitable<void> ToOrigin(asio::io_context& io, Stream& client,
                               boost::beast::http::request<boost::beast::http::string_body>& request,
                               const std::string& host, const std::string& port, ProxyStats& stats,
                               ProxyRecord& line) {
  request.erase("Proxy-Connection");
  request.keep_alive(false);
  request.prepare_payload();
  std::ostringstream text;
  text << request;
  auto relay = std::make_shared<OriginRelay>(io);
  std::thread(ReadOrigin, relay, std::ref(io), host, port, text.str()).detach();
  // The origin's answer goes to the browser as it came: the origin closes after it.
  std::string header;
  bool headerDone = false;
  for (;;) {
    std::string piece;
    bool ended = false;
    std::string failure;
    {
      std::lock_guard<std::mutex> lock(relay->mutex);
      piece.swap(relay->queued);
      ended = relay->ended;
      failure = relay->failure;
    }
    relay->room.notify_one();
    if (!piece.empty()) {
      if (!headerDone) {
        header += piece.substr(0, std::min<std::size_t>(piece.size(), kHeaderLimit));
        const std::size_t end = header.find("\r\n\r\n");
        if (end != std::string::npos || header.size() >= kHeaderLimit) {
          headerDone = true;
          line.status = header.rfind("HTTP/1.", 0) == 0 ? std::atoi(header.c_str() + 9) : 502;
          line.bytes = end != std::string::npos ? header.size() - end - 4 : 0;
        }
      } else {
        line.bytes += piece.size();
      }
      stats.directBytes += piece.size();
      if (!co_await Write(client, piece)) {
        std::lock_guard<std::mutex> lock(relay->mutex);
        relay->abandoned = true;
        relay->room.notify_one();
        co_return;
      }
      continue;
    }
    if (ended) {
      if (!failure.empty()) {
        line.status = 502;
        co_await Write(client, Failure(502, "Bad Gateway",
                                       "strumio proxy: cannot reach https://" + host + ":" + port +
                                           ": " + failure + "\n"));
      }
      co_return;
    }
    relay->signal.expires_after(kTransferTimeout);
    boost::system::error_code ignored;
    co_await relay->signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

bool IsIpLiteral(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace intercept

}  // namespace strumio::tool
