#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The Windows build's TLS server and keys (the Linux build's are OpenSSL's).

namespace strumio::platform {

// An RSA key of the system's crypto provider, for a TLS server and for signing the
// certificates it presents. It never leaves the process except through Pem().
class TlsKey {
 public:
  virtual ~TlsKey() = default;
  // A new 2048-bit key; null with error set.
  static std::unique_ptr<TlsKey> Generate(std::string& error);
  // A key from its PEM text ("RSA PRIVATE KEY", as Pem() writes it); null with error set.
  static std::unique_ptr<TlsKey> FromPem(const std::string& pem, std::string& error);
  virtual std::string Pem() const = 0;
  // Whether certificateDer holds this key's public half.
  virtual bool Matches(const std::string& certificateDer) const = 0;

  struct Request {
    std::string commonName;
    // An IPv4 literal or a DNS name the certificate is for; empty for an authority.
    std::string host;
    bool authority = false;
    long days = 30;
  };
  // A DER certificate of subject's public key as request says, signed with this key under
  // issuerDer's name, or self-signed when issuerDer is empty (subject is then this key).
  // Empty with error set on failure.
  virtual std::string Certify(const TlsKey& subject, const Request& request,
                              const std::string& issuerDer, std::string& error) const = 0;
};

// Writes text to a new file that only the user can open: its access list names the user
// alone and inherits nothing. False when it exists or cannot be written.
bool WriteOwnerOnlyFile(const std::string& path, const std::string& text);

// PEM text of a DER certificate, and back (the first certificate in text; empty when none).
std::string CertificatePem(const std::string& der);
std::string CertificateDer(const std::string& pem);

// The server side of one TLS 1.2 session, over no socket: bytes from the client go in,
// bytes for the client and the client's decrypted data come out. It offers
// TLS_RSA_WITH_AES_128_GCM_SHA256 only, with the renegotiation and extended master secret
// extensions, and refuses renegotiation.
class TlsServerSession {
 public:
  virtual ~TlsServerSession() = default;
  // chain: DER certificates, the one of key first.
  static std::unique_ptr<TlsServerSession> Start(std::shared_ptr<const TlsKey> key,
                                                 std::vector<std::string> chain);

  enum class State { kHandshake, kOpen, kClosed, kFailed };
  virtual State Now() const = 0;
  // Takes count bytes from the client: what to send it goes to out, its data to plain.
  // False once the session failed (Failure() says why; an alert may still be in out).
  virtual bool Take(const char* bytes, std::size_t count, std::string& out,
                    std::string& plain) = 0;
  // Seals count bytes of data in records appended to out; false unless open.
  virtual bool Seal(const char* bytes, std::size_t count, std::string& out) = 0;
  // Appends the close_notify alert to out.
  virtual void Close(std::string& out) = 0;
  virtual std::string Failure() const = 0;
};

}  // namespace strumio::platform
