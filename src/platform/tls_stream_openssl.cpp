#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "platform/tls_stream.h"

namespace strumio::platform {

namespace {

// One receive from the socket takes in as many records as this holds, so a fast origin
// costs one system call per many records rather than two per record.
constexpr long kReadBufferBytes = 262144;

struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SessionFree {
  void operator()(SSL* session) const { SSL_free(session); }
};

// The oldest queued OpenSSL error as text, the queue emptied.
std::string TakeErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return "?";
  char text[256];
  X509_NAME_oneline(name, text, sizeof text);
  return text;
}

bool IsIpLiteral(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE once the origin has
// gone, and that would end the host's process. While one exists, SIGPIPE is held back on
// this thread; one that the call raised is taken before it is let through again.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~PipeSignalHeld() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{0, 0};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool wasPending_ = false;
};

class OpenSslStream final : public TlsStream {
 public:
  OpenSslStream(SocketHandle socket, int waitMs) : socket_(socket), waitMs_(waitMs) {}

  bool Start(const std::string& host, const std::string& port, const TlsOptions& options,
             std::string& error) {
    const std::string where = host + ":" + port;
    ERR_clear_error();
    context_.reset(SSL_CTX_new(TLS_client_method()));
    if (!context_ || !SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION)) {
      error = "cannot set up TLS: " + TakeErrorText();
      return false;
    }
    if (!options.unsafeNoVerify) {
      const bool loaded =
          options.caFile.empty()
              ? SSL_CTX_set_default_verify_paths(context_.get()) == 1
              : SSL_CTX_load_verify_locations(context_.get(), options.caFile.c_str(), nullptr) == 1;
      if (!loaded) {
        error = "cannot read the trusted certificates" +
                (options.caFile.empty() ? std::string() : " in " + options.caFile) + ": " +
                TakeErrorText();
        return false;
      }
      SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, &OpenSslStream::Verified);
    } else {
      SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
    }
    SSL_CTX_set_read_ahead(context_.get(), 1);
    SSL_CTX_set_default_read_buffer_len(context_.get(), kReadBufferBytes);
    session_.reset(SSL_new(context_.get()));
    if (!session_ || SSL_set_fd(session_.get(), socket_) != 1 ||
        SSL_set_app_data(session_.get(), this) != 1) {
      error = "cannot set up TLS: " + TakeErrorText();
      return false;
    }
    if (IsIpLiteral(host)) {
      // An address is never sent as SNI; the certificate must hold it as an IP address.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session_.get()), host.c_str()) != 1) {
        error = "cannot verify against " + host + ": " + TakeErrorText();
        return false;
      }
    } else {
      SSL_set_hostflags(session_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set_tlsext_host_name(session_.get(), host.c_str()) != 1 ||
          SSL_set1_host(session_.get(), host.c_str()) != 1) {
        error = "cannot verify against " + host + ": " + TakeErrorText();
        return false;
      }
    }
    const PipeSignalHeld held;
    for (;;) {
      const int rc = SSL_connect(session_.get());
      if (rc == 1) break;
      const int reason = SSL_get_error(session_.get(), rc);
      if (Retry(reason)) continue;
      const long verified = SSL_get_verify_result(session_.get());
      if (verified != X509_V_OK) {
        error = "the certificate of " + where + " does not verify: " +
                X509_verify_cert_error_string(verified) + " (" + CertificateText() + ")";
        ERR_clear_error();
      } else {
        error = "TLS handshake with " + where + " failed: " + ReasonText(reason);
      }
      return false;
    }
    return true;
  }

  long Send(const void* bytes, std::size_t count) override {
    const PipeSignalHeld held;
    const std::size_t total = count;
    auto* at = static_cast<const char*>(bytes);
    while (count > 0) {
      const int chunk = static_cast<int>(std::min<std::size_t>(count, kMaxCall));
      const int rc = SSL_write(session_.get(), at, chunk);
      if (rc > 0) {
        at += rc;
        count -= static_cast<std::size_t>(rc);
        continue;
      }
      const int reason = SSL_get_error(session_.get(), rc);
      if (Retry(reason)) continue;
      failure_ = "TLS send failed: " + ReasonText(reason);
      return -1;
    }
    return static_cast<long>(total);
  }

  long Receive(void* bytes, std::size_t count) override {
    const PipeSignalHeld held;
    auto* at = static_cast<char*>(bytes);
    std::size_t got = 0;
    while (got < count) {
      const int chunk = static_cast<int>(std::min<std::size_t>(count - got, kMaxCall));
      const int rc = SSL_read(session_.get(), at + got, chunk);
      if (rc > 0) {
        got += static_cast<std::size_t>(rc);
        // Only what already arrived: a further read could wait for the next flight.
        if (!SSL_has_pending(session_.get())) break;
        continue;
      }
      if (got > 0) break;  // the end or the failure shows at the next call
      const int reason = SSL_get_error(session_.get(), rc);
      if (reason == SSL_ERROR_ZERO_RETURN) return 0;
      if (Retry(reason)) continue;
      failure_ = "TLS receive failed: " + ReasonText(reason);
      return -1;
    }
    return static_cast<long>(got);
  }

  std::string Failure() const override { return failure_; }

 private:
  static constexpr std::size_t kMaxCall = std::numeric_limits<int>::max() / 2;

  // A call that wants the socket readable or writable: true when it is now, within
  // waitMs, so the call may be made again. A blocking socket has already waited its
  // time-out by then, so it is asked only whether it turned ready since.
  bool Retry(int reason) {
    short wanted = 0;
    if (reason == SSL_ERROR_WANT_READ) wanted = POLLIN;
    else if (reason == SSL_ERROR_WANT_WRITE) wanted = POLLOUT;
    else return false;
    pollfd entry{socket_, wanted, 0};
    int rc = 0;
    do {
      rc = ::poll(&entry, 1, waitMs_);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }

  std::string ReasonText(int reason) {
    const int code = errno;
    std::string text = TakeErrorText();
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return "timed out";
    if (reason == SSL_ERROR_SYSCALL)
      return code != 0 ? SocketErrorText(code) : "the connection closed";
    if (reason == SSL_ERROR_ZERO_RETURN) return "the connection closed";
    return text.empty() ? "error " + std::to_string(reason) : text;
  }

  std::string CertificateText() const {
    return rejected_.empty() ? "no certificate" : rejected_;
  }

  // Keeps the names of the first certificate that failed; the handshake ends after it, and
  // the session never holds the origin's certificate then.
  static int Verified(int ok, X509_STORE_CTX* store) {
    auto* session = static_cast<SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* stream = session ? static_cast<OpenSslStream*>(SSL_get_app_data(session)) : nullptr;
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (!ok && stream != nullptr && stream->rejected_.empty() && certificate != nullptr)
      stream->rejected_ = "subject " + NameText(X509_get_subject_name(certificate)) +
                          ", issuer " + NameText(X509_get_issuer_name(certificate));
    return ok;
  }

  const SocketHandle socket_;
  const int waitMs_;
  std::unique_ptr<SSL_CTX, ContextFree> context_;
  std::unique_ptr<SSL, SessionFree> session_;
  std::string failure_;
  std::string rejected_;
};

}  // namespace

bool TlsAvailable() { return true; }

std::unique_ptr<TlsStream> TlsStream::Connect(SocketHandle socket, const std::string& host,
                                              const std::string& port, const TlsOptions& options,
                                              std::string& error, int waitMs) {
  auto stream = std::make_unique<OpenSslStream>(socket, waitMs);
  if (!stream->Start(host, port, options, error)) return nullptr;
  return stream;
}

}  // namespace strumio::platform
