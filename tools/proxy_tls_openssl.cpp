// The interception's OpenSSL form: the CA's key and certificates, the browser's TLS and
// the origin's.

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <vector>

#include "proxy_server.h"
#include "proxy_tls.h"

namespace strumio::tool {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace intercept;

namespace {

constexpr size_t kRelayChunk = 64 * 1024;

auto Await(error_code& error) { return asio::redirect_error(asio::use_awaitable, error); }

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

bool AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for key named commonName, signed by issuerKey as issuer (itself when
// issuer is null), valid from an hour ago (clocks differ) for days.
Certificate Sign(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                 long days, const std::vector<std::pair<int, std::string>>& extensions) {
  Certificate certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), 2) != 1) return nullptr;
  BIGNUM* serial = BN_new();
  const bool numbered = serial != nullptr && BN_rand(serial, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                        BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate.get()));
  BN_free(serial);
  if (!numbered) return nullptr;
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), days * 86400);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("strumio proxy"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) != 1 ||
      X509_set_pubkey(certificate.get(), key) != 1)
    return nullptr;
  for (const auto& [nid, value] : extensions)
    if (!AddExtension(certificate.get(), signer, nid, value)) return nullptr;
  if (X509_sign(certificate.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
  return certificate;
}

std::string PemOf(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string text;
  if (bio != nullptr && PEM_write_bio_X509(bio, certificate) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    text.assign(data, static_cast<size_t>(size));
  }
  BIO_free(bio);
  return text;
}

std::string PemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string text;
  if (bio != nullptr && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    text.assign(data, static_cast<size_t>(size));
  }
  BIO_free(bio);
  return text;
}

// Writes text to a new file of that mode; false when it exists or cannot be written.
bool WriteNew(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

}  // namespace

struct ProxyCa::Keys {
  Key caKey;
  Certificate caCertificate;
  // One key for every host certificate of this run.
  Key hostKey;
  std::string hostKeyPem;
};

ProxyCa::~ProxyCa() = default;

std::unique_ptr<ProxyCa> ProxyCa::LoadOrCreate(const std::string& folder, std::string& error) {
  std::unique_ptr<ProxyCa> ca(new ProxyCa);
  ca->keys_ = std::make_unique<Keys>();
  Keys& keys = *ca->keys_;
  ca->certificatePath_ = folder + "/proxy-ca.pem";
  const std::string keyPath = folder + "/proxy-ca.key";
  bool haveKey = false;
  if (!FindCaFiles(folder, ca->certificatePath_, keyPath, haveKey, error)) return nullptr;
  if (haveKey) {
    FILE* keyFile = std::fopen(keyPath.c_str(), "rb");
    FILE* certificateFile = std::fopen(ca->certificatePath_.c_str(), "rb");
    if (keyFile) keys.caKey.reset(PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr));
    if (certificateFile)
      keys.caCertificate.reset(PEM_read_X509(certificateFile, nullptr, nullptr, nullptr));
    if (keyFile) std::fclose(keyFile);
    if (certificateFile) std::fclose(certificateFile);
    if (!keys.caKey || !keys.caCertificate ||
        X509_check_private_key(keys.caCertificate.get(), keys.caKey.get()) != 1) {
      error = "cannot read the CA in " + ca->certificatePath_ + " and " + keyPath;
      return nullptr;
    }
  } else {
    char machine[256] = "this machine";
    ::gethostname(machine, sizeof machine - 1);
    keys.caKey = NewKey();
    if (keys.caKey)
      keys.caCertificate = Sign(std::string("strumio proxy CA on ") + machine, keys.caKey.get(),
                                nullptr, keys.caKey.get(), kCaDays,
                                {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                 {NID_subject_key_identifier, "hash"}});
    // The key first, owner only: a certificate without it is never left behind alone.
    if (!keys.caCertificate || !WriteNew(keyPath, PemOf(keys.caKey.get()), 0600) ||
        !WriteNew(ca->certificatePath_, PemOf(keys.caCertificate.get()), 0644)) {
      error = "cannot make the CA in " + folder;
      return nullptr;
    }
  }
  keys.hostKey = NewKey();
  if (!keys.hostKey) {
    error = "cannot make a key for host certificates";
    return nullptr;
  }
  keys.hostKeyPem = PemOf(keys.hostKey.get());
  return ca;
}

const ProxyCa::Issued& ProxyCa::For(const std::string& host) {
  auto found = issued_.find(host);
  if (found != issued_.end()) return found->second;
  Issued& issued = issued_[host];
  const Certificate certificate =
      Sign(host, keys_->hostKey.get(), keys_->caCertificate.get(), keys_->caKey.get(), kHostDays,
           {{NID_basic_constraints, "critical,CA:FALSE"},
            {NID_key_usage, "critical,digitalSignature"},
            {NID_ext_key_usage, "serverAuth"},
            {NID_subject_alt_name, (IsIpLiteral(host) ? "IP:" : "DNS:") + host},
            {NID_authority_key_identifier, "keyid"}});
  if (certificate) {
    issued.certificate = PemOf(certificate.get());
    issued.key = keys_->hostKeyPem;
  }
  return issued;
}

namespace intercept {

namespace {

// The origin's TLS: its certificate must verify for host, as the library's own requests
// check it.
bool PrepareOriginTls(ssl::context& context, Stream& stream, const std::string& host) {
  error_code error;
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file)
    context.load_verify_file(file, error);
  else
    context.set_default_verify_paths(error);
  if (error) return false;
  stream.set_verify_mode(ssl::verify_peer);
  SSL* session = stream.native_handle();
  if (IsIpLiteral(host))
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(session, host.c_str()) == 1 &&
         SSL_set1_host(session, host.c_str()) == 1;
}

}  // namespace

asio::awaitable<void> ToOrigin(asio::io_context& io, Stream& client,
                               http::request<http::string_body>& request, const std::string& host,
                               const std::string& port, ProxyStats& stats, ProxyRecord& line) {
  ssl::context context(ssl::context::tls_client);
  Stream upstream(beast::tcp_stream(io), context);
  error_code error;
  tcp::resolver resolver(io);
  const auto found = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                                     Await(error));
  if (!error) {
    beast::get_lowest_layer(upstream).expires_after(kHandshakeTimeout);
    co_await beast::get_lowest_layer(upstream).async_connect(found, Await(error));
  }
  if (!error && !PrepareOriginTls(context, upstream, host)) error = asio::error::invalid_argument;
  if (!error) co_await upstream.async_handshake(ssl::stream_base::client, Await(error));
  if (error) {
    line.status = 502;
    co_await Write(client, Failure(502, "Bad Gateway",
                                   "strumio proxy: cannot reach https://" + host + ":" + port +
                                       ": " + error.message() + "\n"));
    co_return;
  }
  request.erase("Proxy-Connection");
  request.keep_alive(false);
  beast::get_lowest_layer(upstream).expires_after(kTransferTimeout);
  co_await http::async_write(upstream, request, Await(error));
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> answer;
  answer.header_limit(kHeaderLimit);
  answer.body_limit(std::numeric_limits<uint64_t>::max());
  if (request.method() == http::verb::head) answer.skip(true);
  if (!error) co_await http::async_read_header(upstream, buffer, answer, Await(error));
  if (error) {
    line.status = 502;
    co_await Write(client, Failure(502, "Bad Gateway",
                                   "strumio proxy: no valid answer from https://" + host + ":" +
                                       port + "\n"));
    co_return;
  }
  line.status = static_cast<int>(answer.get().result_int());
  answer.get().keep_alive(false);
  http::response_serializer<http::buffer_body> serializer{answer.get()};
  std::vector<char> data(kRelayChunk);
  auto& body = answer.get().body();
  do {
    if (!answer.is_done()) {
      body.data = data.data();
      body.size = data.size();
      beast::get_lowest_layer(upstream).expires_after(kTransferTimeout);
      co_await http::async_read(upstream, buffer, answer, Await(error));
      if (error == http::error::need_buffer) error = {};
      if (error) co_return;
      body.size = data.size() - body.size;
      body.data = data.data();
      body.more = !answer.is_done();
      stats.directBytes += body.size;
      line.bytes += body.size;
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    beast::get_lowest_layer(client).expires_after(kTransferTimeout);
    co_await http::async_write(client, serializer, Await(error));
    if (error == http::error::need_buffer) error = {};
    if (error) co_return;
  } while (!answer.is_done() || !serializer.is_done());
}


asio::awaitable<std::shared_ptr<Stream>> Accept(tcp::socket socket, const ProxyCa::Issued& issued,
                                               std::string& why) {
  struct Held {
    ssl::context context{ssl::context::tls_server};
    std::unique_ptr<Stream> stream;
  };
  auto held = std::make_shared<Held>();
  error_code error;
  SSL_CTX_set_min_proto_version(held->context.native_handle(), TLS1_2_VERSION);
  held->context.use_certificate_chain(asio::buffer(issued.certificate), error);
  if (!error) held->context.use_private_key(asio::buffer(issued.key), ssl::context::pem, error);
  if (error || issued.certificate.empty()) {
    why = "no certificate for the host";
    co_return nullptr;
  }
  held->stream = std::make_unique<Stream>(beast::tcp_stream(std::move(socket)), held->context);
  Stream& stream = *held->stream;
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  co_await stream.async_handshake(ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, error));
  if (error) {
    why = error.message();
    co_return nullptr;
  }
  co_return std::shared_ptr<Stream>(held, &stream);
}

asio::awaitable<void> Close(Stream& stream) {
  error_code error;
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, error));
}

bool IsIpLiteral(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace intercept

}  // namespace strumio::tool
