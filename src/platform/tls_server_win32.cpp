#include "platform/tls_server.h"

// The server side of TLS on the system's primitives: RSA keys and certificates through
// CryptoAPI, hashes, HMAC and AES-GCM through CNG. Schannel's server side is not used: the
// Wine we test under has none, nor any elliptic-curve key agreement, so the session speaks
// the one TLS 1.2 suite both systems can carry, with RSA key transport.
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/win32_text.h"

namespace strumio::platform {

namespace {

constexpr DWORD kKeyBits = 2048;

// TLS's numbers.
constexpr std::uint16_t kVersion12 = 0x0303;
constexpr std::uint16_t kSuite = 0x009C;  // TLS_RSA_WITH_AES_128_GCM_SHA256
constexpr std::uint16_t kRenegotiationScsv = 0x00FF;
constexpr std::uint16_t kRenegotiationInfo = 0xFF01;
constexpr std::uint16_t kExtendedMasterSecret = 0x0017;
enum : std::uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};
enum : std::uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kCertificate = 11,
  kServerHelloDone = 14,
  kClientKeyExchange = 16,
  kFinished = 20,
};
enum : std::uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInternalError = 80,
};

// What one record or handshake message may cost: a record's plain text at most 2^14
// bytes, its protected form 2^14 + 2048; a client's handshake message (its hello with
// every extension a browser sends) far less than 64 KiB.
constexpr std::size_t kMostPlain = 16384;
constexpr std::size_t kMostRecord = kMostPlain + 2048;
constexpr std::size_t kMostHandshake = 65536;
constexpr std::size_t kNonceBytes = 8;
constexpr std::size_t kTagBytes = 16;

void Put(std::string& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads big-endian fields off a piece of a message; any read past its end marks it bad.
struct Reader {
  std::string_view rest;
  bool bad = false;

  std::uint32_t Number(int bytes) {
    if (rest.size() < static_cast<std::size_t>(bytes)) {
      bad = true;
      rest = {};
      return 0;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<std::uint8_t>(rest[i]);
    rest.remove_prefix(static_cast<std::size_t>(bytes));
    return value;
  }
  std::string_view Bytes(std::size_t count) {
    if (rest.size() < count) {
      bad = true;
      rest = {};
      return {};
    }
    const std::string_view taken = rest.substr(0, count);
    rest.remove_prefix(count);
    return taken;
  }
  // A field prefixed by its length in lengthBytes.
  Reader Vector(int lengthBytes) { return Reader{Bytes(Number(lengthBytes)), bad}; }
};

bool Random(void* bytes, std::size_t count) {
  return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, static_cast<PUCHAR>(bytes),
                                          static_cast<ULONG>(count),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// CNG's algorithm handles, opened once for the process.
struct Algorithms {
  BCRYPT_ALG_HANDLE sha256 = nullptr;
  BCRYPT_ALG_HANDLE hmac = nullptr;
  BCRYPT_ALG_HANDLE gcm = nullptr;
  bool ok = false;
  Algorithms() {
    ok = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
         BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&hmac, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                      BCRYPT_ALG_HANDLE_HMAC_FLAG)) &&
         BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&gcm, BCRYPT_AES_ALGORITHM, nullptr, 0)) &&
         BCRYPT_SUCCESS(::BCryptSetProperty(
             gcm, BCRYPT_CHAINING_MODE,
             reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
             sizeof BCRYPT_CHAIN_MODE_GCM, 0));
  }
};

const Algorithms& Cng() {
  static const Algorithms algorithms;
  return algorithms;
}

// SHA-256 of data, or its HMAC under key when key is given; empty on failure.
std::string Digest(std::string_view data, const std::string* key = nullptr) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::string digest(32, '\0');
  const bool done =
      Cng().ok &&
      BCRYPT_SUCCESS(::BCryptCreateHash(
          key ? Cng().hmac : Cng().sha256, &hash, nullptr, 0,
          key ? reinterpret_cast<PUCHAR>(const_cast<char*>(key->data())) : nullptr,
          key ? static_cast<ULONG>(key->size()) : 0, 0)) &&
      BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                      static_cast<ULONG>(data.size()), 0)) &&
      BCRYPT_SUCCESS(::BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), 32, 0));
  if (hash) ::BCryptDestroyHash(hash);
  return done ? digest : std::string();
}

// TLS 1.2's PRF with SHA-256: count bytes from secret, label and seed.
std::string Prf(const std::string& secret, std::string_view label, const std::string& seed,
                std::size_t count) {
  const std::string labelled = std::string(label) + seed;
  std::string out;
  std::string a = labelled;
  while (out.size() < count) {
    a = Digest(a, &secret);
    const std::string block = Digest(a + labelled, &secret);
    if (a.empty() || block.empty()) return {};
    out += block;
  }
  out.resize(count);
  return out;
}

// One direction's AES-128-GCM state: its key, the implicit part of its nonce and the
// record count.
class Protection {
 public:
  ~Protection() {
    if (key_) ::BCryptDestroyKey(key_);
  }
  bool Set(const std::string& key, const std::string& salt) {
    salt_ = salt;
    return Cng().ok &&
           BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(
               Cng().gcm, &key_, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
               static_cast<ULONG>(key.size()), 0));
  }
  bool On() const { return key_ != nullptr; }

  // The record of type holding plain, header included.
  bool Seal(std::uint8_t type, std::string_view plain, std::string& out) {
    std::string nonce = salt_;
    Put(nonce, static_cast<std::uint32_t>(sequence_ >> 32), 4);
    Put(nonce, static_cast<std::uint32_t>(sequence_), 4);
    std::string aad = Aad(type, plain.size());
    Put(out, type, 1);
    Put(out, kVersion12, 2);
    Put(out, static_cast<std::uint32_t>(kNonceBytes + plain.size() + kTagBytes), 2);
    out.append(nonce, 4, kNonceBytes);
    const std::size_t at = out.size();
    out.resize(at + plain.size() + kTagBytes);
    auto* sealed = reinterpret_cast<PUCHAR>(out.data() + at);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = reinterpret_cast<PUCHAR>(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbAuthData = reinterpret_cast<PUCHAR>(aad.data());
    info.cbAuthData = static_cast<ULONG>(aad.size());
    info.pbTag = sealed + plain.size();
    info.cbTag = kTagBytes;
    ULONG written = 0;
    ++sequence_;
    return BCRYPT_SUCCESS(::BCryptEncrypt(key_, reinterpret_cast<PUCHAR>(const_cast<char*>(plain.data())),
                                          static_cast<ULONG>(plain.size()), &info, nullptr, 0,
                                          sealed, static_cast<ULONG>(plain.size()), &written, 0));
  }

  // The plain text of a record's fragment; false when it does not authenticate.
  bool Open(std::uint8_t type, std::string_view fragment, std::string& plain) {
    if (fragment.size() < kNonceBytes + kTagBytes) return false;
    const std::size_t size = fragment.size() - kNonceBytes - kTagBytes;
    std::string nonce = salt_ + std::string(fragment.substr(0, kNonceBytes));
    std::string aad = Aad(type, size);
    std::string tag(fragment.substr(kNonceBytes + size));
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = reinterpret_cast<PUCHAR>(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbAuthData = reinterpret_cast<PUCHAR>(aad.data());
    info.cbAuthData = static_cast<ULONG>(aad.size());
    info.pbTag = reinterpret_cast<PUCHAR>(tag.data());
    info.cbTag = kTagBytes;
    plain.resize(size);
    std::string sealed(fragment.substr(kNonceBytes, size));
    ULONG written = 0;
    ++sequence_;
    return BCRYPT_SUCCESS(::BCryptDecrypt(key_, reinterpret_cast<PUCHAR>(sealed.data()),
                                          static_cast<ULONG>(size), &info, nullptr, 0,
                                          reinterpret_cast<PUCHAR>(plain.data()),
                                          static_cast<ULONG>(size), &written, 0));
  }

 private:
  std::string Aad(std::uint8_t type, std::size_t size) const {
    std::string aad;
    Put(aad, static_cast<std::uint32_t>(sequence_ >> 32), 4);
    Put(aad, static_cast<std::uint32_t>(sequence_), 4);
    Put(aad, type, 1);
    Put(aad, kVersion12, 2);
    Put(aad, static_cast<std::uint32_t>(size), 2);
    return aad;
  }

  BCRYPT_KEY_HANDLE key_ = nullptr;
  std::string salt_;
  std::uint64_t sequence_ = 0;
};

std::string Reversed(std::string_view bytes) { return std::string(bytes.rbegin(), bytes.rend()); }

// The fields of a CryptoAPI private key blob after its headers, in their order there, each
// as many bytes as the modulus (1) or half of it (2), little-endian.
constexpr int kBlobFields[] = {1, 2, 2, 2, 2, 2, 1};
// Their places in PKCS #1's RSAPrivateKey (n, e, d, p, q, dp, dq, qinv).
constexpr int kDerPlace[] = {0, 3, 4, 5, 6, 7, 2};

void PutDerLength(std::string& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
  } else if (length < 0x100) {
    out.push_back('\x81');
    out.push_back(static_cast<char>(length));
  } else {
    out.push_back('\x82');
    Put(out, static_cast<std::uint32_t>(length), 2);
  }
}

// A DER INTEGER of the unsigned big-endian bytes.
std::string DerInteger(std::string_view bytes) {
  while (bytes.size() > 1 && bytes[0] == '\0') bytes.remove_prefix(1);
  std::string value = (static_cast<std::uint8_t>(bytes[0]) & 0x80) ? std::string(1, '\0') : std::string();
  value += bytes;
  std::string out = "\x02";
  PutDerLength(out, value.size());
  return out + value;
}

// PKCS #1 RSAPrivateKey of a PRIVATEKEYBLOB; empty when it is not one.
std::string RsaPrivateKeyDer(const std::vector<BYTE>& blob) {
  if (blob.size() < sizeof(BLOBHEADER) + sizeof(RSAPUBKEY)) return {};
  RSAPUBKEY header;
  std::memcpy(&header, blob.data() + sizeof(BLOBHEADER), sizeof header);
  const std::size_t full = header.bitlen / 8;
  const std::size_t half = header.bitlen / 16;
  std::string fields[8];
  std::string exponent;
  Put(exponent, header.pubexp, 4);
  fields[1] = exponent;
  std::size_t at = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
  for (int i = 0; i < 7; ++i) {
    const std::size_t size = kBlobFields[i] == 1 ? full : half;
    if (at + size > blob.size()) return {};
    fields[kDerPlace[i]] = Reversed(std::string_view(reinterpret_cast<const char*>(blob.data()) + at, size));
    at += size;
  }
  std::string body = DerInteger(std::string_view("\0", 1));
  for (const std::string& field : fields) body += DerInteger(field);
  std::string der = "\x30";
  PutDerLength(der, body.size());
  der += body;
  ::SecureZeroMemory(body.data(), body.size());
  for (std::string& field : fields) ::SecureZeroMemory(field.data(), field.size());
  return der;
}

// The PRIVATEKEYBLOB of a PKCS #1 RSAPrivateKey; empty when it is not one.
std::vector<BYTE> RsaPrivateKeyBlob(std::string_view der) {
  Reader outer{der};
  if (outer.Number(1) != 0x30) return {};
  const auto length = [](Reader& reader) -> std::size_t {
    const std::uint32_t first = reader.Number(1);
    if (first < 0x80) return first;
    if (first == 0x81) return reader.Number(1);
    if (first == 0x82) return reader.Number(2);
    reader.bad = true;
    return 0;
  };
  Reader body{outer.Bytes(length(outer)), outer.bad};
  std::string_view integers[9];
  for (std::string_view& integer : integers) {
    if (body.Number(1) != 0x02) return {};
    integer = body.Bytes(length(body));
    while (integer.size() > 1 && integer[0] == '\0') integer.remove_prefix(1);
  }
  if (body.bad || integers[0] != std::string_view("\0", 1) || integers[2].size() > 4) return {};
  const std::size_t full = integers[1].size();
  const std::size_t half = full / 2;
  if (full < 128 || full > 1024) return {};
  std::uint32_t exponent = 0;
  for (char c : integers[2]) exponent = (exponent << 8) | static_cast<std::uint8_t>(c);
  std::vector<BYTE> blob(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY));
  const BLOBHEADER blobHeader{PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_KEYX};
  const RSAPUBKEY rsa{0x32415352 /* RSA2 */, static_cast<DWORD>(full * 8), exponent};
  std::memcpy(blob.data(), &blobHeader, sizeof blobHeader);
  std::memcpy(blob.data() + sizeof blobHeader, &rsa, sizeof rsa);
  for (int i = 0; i < 7; ++i) {
    const std::size_t size = kBlobFields[i] == 1 ? full : half;
    const std::string_view value = integers[kDerPlace[i] + 1];
    if (value.size() > size) return {};
    // Little-endian, padded with zeros at the top.
    for (std::size_t j = 0; j < size; ++j)
      blob.push_back(j < value.size() ? static_cast<BYTE>(value[value.size() - 1 - j]) : 0);
  }
  return blob;
}

class CryptoApiKey final : public TlsKey {
 public:
  ~CryptoApiKey() override {
    if (key_) ::CryptDestroyKey(key_);
    if (provider_) ::CryptReleaseContext(provider_, 0);
  }

  // An empty key of a provider of its own; false with error set.
  bool Open(std::string& error) {
    if (::CryptAcquireContextW(&provider_, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                               CRYPT_VERIFYCONTEXT))
      return true;
    error = "cannot open the system's RSA provider: " + SystemErrorText(::GetLastError());
    return false;
  }
  bool Generate(std::string& error) {
    if (::CryptGenKey(provider_, AT_KEYEXCHANGE, (kKeyBits << 16) | CRYPT_EXPORTABLE, &key_))
      return true;
    error = "cannot make an RSA key: " + SystemErrorText(::GetLastError());
    return false;
  }
  bool Import(const BYTE* blob, DWORD size, std::string& error) {
    if (::CryptImportKey(provider_, blob, size, 0, CRYPT_EXPORTABLE, &key_)) return true;
    error = "cannot take in the RSA key: " + SystemErrorText(::GetLastError());
    return false;
  }

  std::string Pem() const override {
    DWORD size = 0;
    if (!::CryptExportKey(key_, 0, PRIVATEKEYBLOB, 0, nullptr, &size)) return {};
    std::vector<BYTE> blob(size);
    if (!::CryptExportKey(key_, 0, PRIVATEKEYBLOB, 0, blob.data(), &size)) return {};
    std::string der = RsaPrivateKeyDer(blob);
    ::SecureZeroMemory(blob.data(), blob.size());
    if (der.empty()) return {};
    std::string pem = Armoured(reinterpret_cast<const BYTE*>(der.data()),
                               static_cast<DWORD>(der.size()), "RSA PRIVATE KEY");
    ::SecureZeroMemory(der.data(), der.size());
    return pem;
  }

  bool Matches(const std::string& certificateDer) const override {
    const CERT_CONTEXT* certificate = ::CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(certificateDer.data()),
        static_cast<DWORD>(certificateDer.size()));
    if (certificate == nullptr) return false;
    const std::vector<BYTE> mine = PublicInfo();
    bool same = false;
    if (!mine.empty()) {
      same = ::CertComparePublicKeyInfo(
                 X509_ASN_ENCODING, &certificate->pCertInfo->SubjectPublicKeyInfo,
                 reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(const_cast<BYTE*>(mine.data()))) != 0;
    }
    ::CertFreeCertificateContext(certificate);
    return same;
  }

  std::string Certify(const TlsKey& subjectKey, const Request& request,
                      const std::string& issuerDer, std::string& error) const override;

  // The plain text of an RSA PKCS #1 block sealed for this key; false when it is not one.
  bool Decrypt(std::string_view sealed, std::string& plain) const {
    // CryptoAPI's byte order is the reverse of TLS's.
    std::string block = Reversed(sealed);
    DWORD size = static_cast<DWORD>(block.size());
    if (!::CryptDecrypt(key_, 0, TRUE, 0, reinterpret_cast<BYTE*>(block.data()), &size)) return false;
    plain.assign(block.data(), size);
    ::SecureZeroMemory(block.data(), block.size());
    return true;
  }

  std::vector<BYTE> PublicInfo() const {
    DWORD size = 0;
    if (!::CryptExportPublicKeyInfo(provider_, AT_KEYEXCHANGE, X509_ASN_ENCODING, nullptr, &size))
      return {};
    std::vector<BYTE> info(size);
    if (!::CryptExportPublicKeyInfo(provider_, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                    reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info.data()), &size))
      return {};
    return info;
  }

  static std::string Armoured(const BYTE* der, DWORD size, const std::string& label) {
    DWORD length = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (!::CryptBinaryToStringA(der, size, flags, nullptr, &length)) return {};
    std::string body(length, '\0');
    if (!::CryptBinaryToStringA(der, size, flags, body.data(), &length)) return {};
    body.resize(std::strlen(body.c_str()));
    std::string pem = "-----BEGIN " + label + "-----\n";
    for (std::size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
    pem += "-----END " + label + "-----\n";
    ::SecureZeroMemory(body.data(), body.size());
    return pem;
  }

 private:
  HCRYPTPROV provider_ = 0;
  HCRYPTKEY key_ = 0;
};

// Encodes value of structType; empty on failure.
std::string Encoded(const char* structType, const void* value) {
  BYTE* der = nullptr;
  DWORD size = 0;
  if (!::CryptEncodeObjectEx(X509_ASN_ENCODING, structType, value, CRYPT_ENCODE_ALLOC_FLAG,
                             nullptr, &der, &size))
    return {};
  std::string text(reinterpret_cast<const char*>(der), size);
  ::LocalFree(der);
  return text;
}

CRYPT_DATA_BLOB Blob(std::string& bytes) {
  return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
}

FILETIME AddSeconds(FILETIME time, long long seconds) {
  ULARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = time.dwHighDateTime;
  value.QuadPart += static_cast<ULONGLONG>(seconds * 10000000LL);
  return {value.LowPart, value.HighPart};
}

// The key identifier of a public key: the SHA-1 of its bits, as is usual.
std::string KeyId(const CERT_PUBLIC_KEY_INFO& info) {
  BYTE hash[20];
  DWORD size = sizeof hash;
  if (!::CryptHashCertificate(0, CALG_SHA1, 0, info.PublicKey.pbData, info.PublicKey.cbData, hash,
                              &size))
    return {};
  return std::string(reinterpret_cast<const char*>(hash), size);
}

std::string CryptoApiKey::Certify(const TlsKey& subjectKey, const Request& request,
                                  const std::string& issuerDer, std::string& error) const {
  const auto& subject = static_cast<const CryptoApiKey&>(subjectKey);
  const auto failed = [&error](const std::string& what) {
    error = "cannot make the certificate: " + what + ": " + SystemErrorText(::GetLastError());
    return std::string();
  };
  std::vector<BYTE> publicInfo = subject.PublicInfo();
  if (publicInfo.empty()) return failed("no public key");
  const auto& subjectPublic = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(publicInfo.data());

  // The name: O=strumio proxy, CN=commonName.
  std::wstring organisation = L"strumio proxy";
  std::wstring common = Wide(request.commonName);
  CERT_RDN_ATTR attributes[2] = {
      {const_cast<char*>(szOID_ORGANIZATION_NAME), CERT_RDN_UTF8_STRING,
       {static_cast<DWORD>(organisation.size() * sizeof(wchar_t)),
        reinterpret_cast<BYTE*>(organisation.data())}},
      {const_cast<char*>(szOID_COMMON_NAME), CERT_RDN_UTF8_STRING,
       {static_cast<DWORD>(common.size() * sizeof(wchar_t)), reinterpret_cast<BYTE*>(common.data())}},
  };
  CERT_RDN rdns[2] = {{1, &attributes[0]}, {1, &attributes[1]}};
  CERT_NAME_INFO nameInfo{2, rdns};
  std::string name = Encoded(X509_UNICODE_NAME, &nameInfo);
  if (name.empty()) return failed("the name does not encode");

  const CERT_CONTEXT* issuer = nullptr;
  if (!issuerDer.empty()) {
    issuer = ::CertCreateCertificateContext(X509_ASN_ENCODING,
                                            reinterpret_cast<const BYTE*>(issuerDer.data()),
                                            static_cast<DWORD>(issuerDer.size()));
    if (issuer == nullptr) return failed("the issuer's certificate does not decode");
  }
  struct IssuerFree {
    const CERT_CONTEXT* certificate;
    ~IssuerFree() {
      if (certificate) ::CertFreeCertificateContext(certificate);
    }
  } issuerFree{issuer};

  std::vector<std::string> values;  // the extensions' encodings, alive until signed
  values.reserve(6);
  std::vector<CERT_EXTENSION> extensions;
  const auto add = [&](const char* oid, bool critical, std::string value) {
    values.push_back(std::move(value));
    extensions.push_back({const_cast<char*>(oid), critical, Blob(values.back())});
    return !values.back().empty();
  };
  CERT_BASIC_CONSTRAINTS2_INFO constraints{request.authority, request.authority, 0};
  bool encoded = add(szOID_BASIC_CONSTRAINTS2, true, Encoded(X509_BASIC_CONSTRAINTS2, &constraints));
  BYTE usageBits = request.authority ? (CERT_KEY_CERT_SIGN_KEY_USAGE | CERT_CRL_SIGN_KEY_USAGE)
                                     : (CERT_DIGITAL_SIGNATURE_KEY_USAGE |
                                        CERT_KEY_ENCIPHERMENT_KEY_USAGE);
  CRYPT_BIT_BLOB usage{1, &usageBits, 0};
  encoded = encoded && add(szOID_KEY_USAGE, true, Encoded(X509_KEY_USAGE, &usage));
  std::string subjectId = KeyId(subjectPublic);
  CRYPT_DATA_BLOB subjectIdBlob = Blob(subjectId);
  encoded = encoded && !subjectId.empty() &&
            add(szOID_SUBJECT_KEY_IDENTIFIER, false, Encoded(szOID_SUBJECT_KEY_IDENTIFIER, &subjectIdBlob));
  std::wstring dnsName = Wide(request.host);
  if (!request.authority) {
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    char* purposes[] = {serverAuth};
    CERT_ENHKEY_USAGE purpose{1, purposes};
    encoded = encoded && add(szOID_ENHANCED_KEY_USAGE, false, Encoded(X509_ENHANCED_KEY_USAGE, &purpose));
    CERT_ALT_NAME_ENTRY entry{};
    BYTE octets[4];
    bool isAddress = false;
    {
      unsigned a = 0, b = 0, c = 0, d = 0;
      char tail = 0;
      isAddress = std::sscanf(request.host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 &&
                  a < 256 && b < 256 && c < 256 && d < 256;
      octets[0] = static_cast<BYTE>(a);
      octets[1] = static_cast<BYTE>(b);
      octets[2] = static_cast<BYTE>(c);
      octets[3] = static_cast<BYTE>(d);
    }
    if (isAddress) {
      entry.dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
      entry.IPAddress = {4, octets};
    } else {
      entry.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
      entry.pwszDNSName = dnsName.data();
    }
    CERT_ALT_NAME_INFO names{1, &entry};
    encoded = encoded && add(szOID_SUBJECT_ALT_NAME2, false, Encoded(X509_ALTERNATE_NAME, &names));
  }
  std::string issuerId;
  if (issuer != nullptr) {
    issuerId = KeyId(issuer->pCertInfo->SubjectPublicKeyInfo);
    CERT_AUTHORITY_KEY_ID2_INFO authority{};
    authority.KeyId = Blob(issuerId);
    encoded = encoded && !issuerId.empty() &&
              add(szOID_AUTHORITY_KEY_IDENTIFIER2, false, Encoded(X509_AUTHORITY_KEY_ID2, &authority));
  }
  if (!encoded) return failed("an extension does not encode");

  // A positive serial of 16 random bytes (little-endian here: the last byte leads).
  BYTE serial[16];
  if (!Random(serial, sizeof serial)) return failed("no random serial");
  serial[15] = static_cast<BYTE>((serial[15] & 0x7F) | 0x01);
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);

  CERT_INFO info{};
  info.dwVersion = CERT_V3;
  info.SerialNumber = {sizeof serial, serial};
  info.SignatureAlgorithm.pszObjId = const_cast<char*>(szOID_RSA_SHA256RSA);
  info.Subject = Blob(name);
  info.Issuer = issuer != nullptr ? issuer->pCertInfo->Subject : info.Subject;
  // Valid from an hour ago: clocks differ.
  info.NotBefore = AddSeconds(now, -3600);
  info.NotAfter = AddSeconds(now, static_cast<long long>(request.days) * 86400);
  info.SubjectPublicKeyInfo = subjectPublic;
  info.cExtension = static_cast<DWORD>(extensions.size());
  info.rgExtension = extensions.data();
  CRYPT_ALGORITHM_IDENTIFIER algorithm{};
  algorithm.pszObjId = const_cast<char*>(szOID_RSA_SHA256RSA);
  DWORD size = 0;
  if (!::CryptSignAndEncodeCertificate(provider_, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                       X509_CERT_TO_BE_SIGNED, &info, &algorithm, nullptr, nullptr,
                                       &size))
    return failed("it does not sign");
  std::string der(size, '\0');
  if (!::CryptSignAndEncodeCertificate(provider_, AT_KEYEXCHANGE, X509_ASN_ENCODING,
                                       X509_CERT_TO_BE_SIGNED, &info, &algorithm, nullptr,
                                       reinterpret_cast<BYTE*>(der.data()), &size))
    return failed("it does not sign");
  der.resize(size);
  return der;
}

class Session final : public TlsServerSession {
 public:
  Session(std::shared_ptr<const TlsKey> key, std::vector<std::string> chain)
      : key_(std::static_pointer_cast<const CryptoApiKey>(std::move(key))),
        chain_(std::move(chain)) {}

  State Now() const override { return state_; }
  std::string Failure() const override { return failure_; }

  bool Take(const char* bytes, std::size_t count, std::string& out, std::string& plain) override {
    if (state_ == State::kFailed) return false;
    if (state_ == State::kClosed) return true;
    inbox_.append(bytes, count);
    std::size_t at = 0;
    while (state_ != State::kFailed && state_ != State::kClosed && inbox_.size() - at >= 5) {
      Reader header{std::string_view(inbox_).substr(at, 5)};
      const auto type = static_cast<std::uint8_t>(header.Number(1));
      const std::uint32_t version = header.Number(2);
      const std::size_t length = header.Number(2);
      if ((version >> 8) != 3) {
        Fail(kProtocolVersion, "a record that is not TLS", out);
        break;
      }
      if (length > kMostRecord) {
        Fail(kRecordOverflow, "a record of " + std::to_string(length) + " bytes", out);
        break;
      }
      if (inbox_.size() - at < 5 + length) break;
      const std::string_view fragment = std::string_view(inbox_).substr(at + 5, length);
      at += 5 + length;
      Record(type, fragment, out, plain);
    }
    inbox_.erase(0, at);
    return state_ != State::kFailed;
  }

  bool Seal(const char* bytes, std::size_t count, std::string& out) override {
    if (state_ != State::kOpen) return false;
    for (std::size_t at = 0; at < count; at += kMostPlain) {
      if (!writing_.Seal(kApplicationData,
                         std::string_view(bytes + at, std::min(kMostPlain, count - at)), out)) {
        state_ = State::kFailed;
        failure_ = "cannot seal a record";
        return false;
      }
    }
    return true;
  }

  void Close(std::string& out) override {
    if (state_ == State::kFailed || closeSent_) return;
    closeSent_ = true;
    SendAlert(1, kCloseNotify, out);
  }

 private:
  void Record(std::uint8_t type, std::string_view fragment, std::string& out, std::string& plain) {
    std::string opened;
    if (reading_.On()) {
      if (!reading_.Open(type, fragment, opened)) return Fail(kBadRecordMac, "a record that does not authenticate", out);
      fragment = opened;
    }
    if (fragment.size() > kMostPlain) return Fail(kRecordOverflow, "a record too large", out);
    switch (type) {
      case kHandshake:
        if (fragment.empty()) return Fail(kDecodeError, "an empty handshake record", out);
        if (handshake_.size() + fragment.size() > kMostHandshake)
          return Fail(kHandshakeFailure, "a handshake message too large", out);
        handshake_.append(fragment);
        return Messages(out);
      case kChangeCipherSpec:
        if (expect_ != Expect::kChange || fragment != std::string_view("\x01", 1) ||
            !handshake_.empty())
          return Fail(kUnexpectedMessage, "a change of cipher out of turn", out);
        if (!reading_.Set(clientKey_, clientSalt_)) return Fail(kInternalError, "no AES-GCM key", out);
        expect_ = Expect::kFinished;
        return;
      case kAlert: {
        Reader alert{fragment};
        const std::uint32_t level = alert.Number(1);
        const std::uint32_t what = alert.Number(1);
        if (alert.bad || !alert.rest.empty()) return Fail(kDecodeError, "a bad alert", out);
        if (what == kCloseNotify) {
          state_ = State::kClosed;
          return;
        }
        if (level == 2) {
          state_ = State::kFailed;
          failure_ = "the client ended it with alert " + std::to_string(what);
        }
        return;  // a warning changes nothing
      }
      case kApplicationData:
        if (state_ != State::kOpen) return Fail(kUnexpectedMessage, "data before the handshake ended", out);
        plain.append(fragment);
        return;
      default:
        return Fail(kUnexpectedMessage, "a record of type " + std::to_string(type), out);
    }
  }

  // Every whole message of what the handshake records brought.
  void Messages(std::string& out) {
    std::size_t at = 0;
    while (state_ == State::kHandshake && handshake_.size() - at >= 4) {
      Reader header{std::string_view(handshake_).substr(at, 4)};
      const auto type = static_cast<std::uint8_t>(header.Number(1));
      const std::size_t length = header.Number(3);
      if (length > kMostHandshake) return Fail(kHandshakeFailure, "a handshake message too large", out);
      if (handshake_.size() - at < 4 + length) break;
      const std::string_view message = std::string_view(handshake_).substr(at, 4 + length);
      at += 4 + length;
      if (type != Wanted()) return Fail(kUnexpectedMessage, "handshake message " + std::to_string(type) + " out of turn", out);
      const std::string whole(message);
      Reader body{message.substr(4)};
      if (type == kClientHello) {
        Hello(body, out);
      } else if (type == kClientKeyExchange) {
        transcript_ += whole;
        KeyExchange(body, out);
        continue;
      } else {
        Finished(body, whole, out);
        continue;
      }
      transcript_ += whole;
      if (state_ == State::kHandshake) Flight(out);
    }
    handshake_.erase(0, at);
    // After the handshake a client's message (renegotiation) is refused.
    if (state_ == State::kOpen && !handshake_.empty())
      Fail(kUnexpectedMessage, "a handshake after the handshake", out);
  }

  void Hello(Reader& body, std::string& out) {
    clientVersion_ = body.Number(2);
    clientRandom_ = std::string(body.Bytes(32));
    body.Vector(1);  // a session to resume: none is kept
    Reader suites = body.Vector(2);
    Reader compressions = body.Vector(1);
    if (body.bad || suites.rest.size() % 2 != 0)
      return Fail(kDecodeError, "a client hello that does not decode", out);
    if (clientVersion_ < kVersion12) return Fail(kProtocolVersion, "a client below TLS 1.2", out);
    bool suite = false;
    while (!suites.rest.empty()) {
      const std::uint32_t offered = suites.Number(2);
      suite = suite || offered == kSuite;
      secureRenegotiation_ = secureRenegotiation_ || offered == kRenegotiationScsv;
    }
    if (compressions.rest.find('\0') == std::string_view::npos)
      return Fail(kDecodeError, "a client hello without null compression", out);
    if (!body.rest.empty()) {
      Reader extensions = body.Vector(2);
      while (!extensions.bad && !extensions.rest.empty()) {
        const std::uint32_t kind = extensions.Number(2);
        Reader value = extensions.Vector(2);
        if (kind == kRenegotiationInfo) {
          // A first handshake's renegotiation info is empty.
          if (value.rest != std::string_view("\0", 1))
            return Fail(kHandshakeFailure, "renegotiation info of a renegotiation", out);
          secureRenegotiation_ = true;
        }
        if (kind == kExtendedMasterSecret) extendedMasterSecret_ = true;
      }
      if (extensions.bad || body.bad || !body.rest.empty())
        return Fail(kDecodeError, "client hello extensions that do not decode", out);
    }
    if (!suite) return Fail(kHandshakeFailure, "no cipher suite in common (only TLS_RSA_WITH_AES_128_GCM_SHA256 is offered)", out);
    expect_ = Expect::kKeyExchange;
  }

  // The server's flight: its hello, its certificates and the end of its hello.
  void Flight(std::string& out) {
    serverRandom_.assign(32, '\0');
    if (!Random(serverRandom_.data(), 32)) return Fail(kInternalError, "no random bytes", out);
    std::string hello;
    Put(hello, kVersion12, 2);
    hello += serverRandom_;
    Put(hello, 0, 1);  // no session id: nothing is resumed
    Put(hello, kSuite, 2);
    Put(hello, 0, 1);
    std::string extensions;
    if (secureRenegotiation_) {
      Put(extensions, kRenegotiationInfo, 2);
      Put(extensions, 1, 2);
      Put(extensions, 0, 1);
    }
    if (extendedMasterSecret_) {
      Put(extensions, kExtendedMasterSecret, 2);
      Put(extensions, 0, 2);
    }
    if (!extensions.empty()) {
      Put(hello, static_cast<std::uint32_t>(extensions.size()), 2);
      hello += extensions;
    }
    std::string certificates;
    for (const std::string& der : chain_) {
      Put(certificates, static_cast<std::uint32_t>(der.size()), 3);
      certificates += der;
    }
    std::string list;
    Put(list, static_cast<std::uint32_t>(certificates.size()), 3);
    list += certificates;
    std::string flight = Message(kServerHello, hello) + Message(kCertificate, list) +
                         Message(kServerHelloDone, {});
    transcript_ += flight;
    SendPlain(kHandshake, flight, out);
  }

  void KeyExchange(Reader& body, std::string& out) {
    Reader sealed = body.Vector(2);
    if (body.bad || !body.rest.empty()) return Fail(kDecodeError, "a key exchange that does not decode", out);
    // A block that does not open, or does not hold 48 bytes of the client's version, gives
    // a random secret instead: the handshake then fails at the client's Finished, the same
    // way whatever was wrong, so that nothing tells a prober about the padding.
    std::string secret(48, '\0');
    if (!Random(secret.data(), secret.size())) return Fail(kInternalError, "no random bytes", out);
    std::string opened;
    if (key_->Decrypt(sealed.rest, opened) && opened.size() == 48 &&
        static_cast<std::uint8_t>(opened[0]) == (clientVersion_ >> 8) &&
        static_cast<std::uint8_t>(opened[1]) == (clientVersion_ & 0xFF))
      secret = opened;
    ::SecureZeroMemory(opened.data(), opened.size());
    master_ = extendedMasterSecret_
                  ? Prf(secret, "extended master secret", Digest(transcript_), 48)
                  : Prf(secret, "master secret", clientRandom_ + serverRandom_, 48);
    ::SecureZeroMemory(secret.data(), secret.size());
    const std::string block = Prf(master_, "key expansion", serverRandom_ + clientRandom_, 40);
    if (master_.empty() || block.size() != 40) return Fail(kInternalError, "no key", out);
    clientKey_ = block.substr(0, 16);
    clientSalt_ = block.substr(32, 4);
    if (!writing_.Set(block.substr(16, 16), block.substr(36, 4)))
      return Fail(kInternalError, "no AES-GCM key", out);
    expect_ = Expect::kChange;
  }

  void Finished(Reader& body, const std::string& whole, std::string& out) {
    const std::string expected = Prf(master_, "client finished", Digest(transcript_), 12);
    const std::string_view got = body.Bytes(12);
    unsigned difference = body.bad || !body.rest.empty() || expected.size() != 12 ? 1 : 0;
    for (std::size_t i = 0; difference == 0 && i < 12; ++i) difference |= static_cast<unsigned>(expected[i] ^ got[i]);
    if (difference != 0) return Fail(kDecryptError, "the client's Finished does not verify", out);
    transcript_ += whole;
    const std::string mine = Prf(master_, "server finished", Digest(transcript_), 12);
    SendPlain(kChangeCipherSpec, std::string("\x01", 1), out);
    writingOn_ = true;
    if (mine.size() != 12 || !writing_.Seal(kHandshake, Message(kFinished, mine), out))
      return Fail(kInternalError, "cannot seal Finished", out);
    transcript_.clear();
    state_ = State::kOpen;
    expect_ = Expect::kNothing;
  }

  static std::string Message(std::uint8_t type, const std::string& body) {
    std::string message;
    Put(message, type, 1);
    Put(message, static_cast<std::uint32_t>(body.size()), 3);
    return message + body;
  }

  static void SendPlain(std::uint8_t type, const std::string& bytes, std::string& out) {
    for (std::size_t at = 0; at < bytes.size() || at == 0; at += kMostPlain) {
      const std::size_t size = std::min(kMostPlain, bytes.size() - at);
      Put(out, type, 1);
      Put(out, kVersion12, 2);
      Put(out, static_cast<std::uint32_t>(size), 2);
      out.append(bytes, at, size);
      if (bytes.empty()) break;
    }
  }

  void SendAlert(std::uint8_t level, std::uint8_t what, std::string& out) {
    std::string alert;
    Put(alert, level, 1);
    Put(alert, what, 1);
    if (writingOn_)
      writing_.Seal(kAlert, alert, out);
    else
      SendPlain(kAlert, alert, out);
  }

  void Fail(std::uint8_t alert, const std::string& why, std::string& out) {
    if (state_ == State::kFailed) return;
    SendAlert(2, alert, out);
    state_ = State::kFailed;
    failure_ = "TLS with the client failed: " + why;
  }

  const std::shared_ptr<const CryptoApiKey> key_;
  const std::vector<std::string> chain_;
  State state_ = State::kHandshake;
  // What the client sends next.
  enum class Expect { kHello, kKeyExchange, kChange, kFinished, kNothing };
  Expect expect_ = Expect::kHello;
  // The handshake message expected; 0 when none is (a change of cipher, or the end).
  std::uint8_t Wanted() const {
    switch (expect_) {
      case Expect::kHello:
        return kClientHello;
      case Expect::kKeyExchange:
        return kClientKeyExchange;
      case Expect::kFinished:
        return kFinished;
      default:
        return 0;
    }
  }
  std::string failure_;
  std::string inbox_;      // bytes of a record not yet whole
  std::string handshake_;  // bytes of a handshake message not yet whole
  std::string transcript_;
  std::uint32_t clientVersion_ = 0;
  std::string clientRandom_;
  std::string serverRandom_;
  bool secureRenegotiation_ = false;
  bool extendedMasterSecret_ = false;
  std::string master_;
  std::string clientKey_;
  std::string clientSalt_;
  Protection reading_;
  Protection writing_;
  bool writingOn_ = false;
  bool closeSent_ = false;
};

}  // namespace

std::unique_ptr<TlsKey> TlsKey::Generate(std::string& error) {
  auto key = std::make_unique<CryptoApiKey>();
  if (!key->Open(error) || !key->Generate(error)) return nullptr;
  return key;
}

std::unique_ptr<TlsKey> TlsKey::FromPem(const std::string& pem, std::string& error) {
  DWORD derSize = 0;
  const DWORD length = static_cast<DWORD>(pem.size());
  std::vector<BYTE> der;
  bool decoded = ::CryptStringToBinaryA(pem.data(), length, CRYPT_STRING_BASE64HEADER, nullptr,
                                        &derSize, nullptr, nullptr) != 0;
  if (decoded) {
    der.resize(derSize);
    decoded = ::CryptStringToBinaryA(pem.data(), length, CRYPT_STRING_BASE64HEADER, der.data(),
                                     &derSize, nullptr, nullptr) != 0;
  }
  std::vector<BYTE> blob;
  if (decoded)
    blob = RsaPrivateKeyBlob(std::string_view(reinterpret_cast<const char*>(der.data()), derSize));
  ::SecureZeroMemory(der.data(), der.size());
  if (blob.empty()) {
    error = "the key is no RSA private key in PEM";
    return nullptr;
  }
  auto key = std::make_unique<CryptoApiKey>();
  const bool taken = key->Open(error) && key->Import(blob.data(), static_cast<DWORD>(blob.size()), error);
  ::SecureZeroMemory(blob.data(), blob.size());
  if (!taken) return nullptr;
  return key;
}

std::string CertificatePem(const std::string& der) {
  return CryptoApiKey::Armoured(reinterpret_cast<const BYTE*>(der.data()),
                                static_cast<DWORD>(der.size()), "CERTIFICATE");
}

std::string CertificateDer(const std::string& pem) {
  const std::size_t at = pem.find("-----BEGIN CERTIFICATE-----");
  if (at == std::string::npos) return {};
  const DWORD length = static_cast<DWORD>(pem.size() - at);
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.data() + at, length, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr))
    return {};
  std::string der(size, '\0');
  if (!::CryptStringToBinaryA(pem.data() + at, length, CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
    return {};
  der.resize(size);
  return der;
}

bool WriteOwnerOnlyFile(const std::string& path, const std::string& text) {
  if (text.empty()) return false;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  const bool known = size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  if (!known) return false;
  EXPLICIT_ACCESS_W access{};
  access.grfAccessPermissions = GENERIC_ALL;
  access.grfAccessMode = SET_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_USER;
  access.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  PACL list = nullptr;
  if (::SetEntriesInAclW(1, &access, nullptr, &list) != ERROR_SUCCESS) return false;
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  HANDLE file = INVALID_HANDLE_VALUE;
  if (::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
      ::SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) &&
      ::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    file = ::CreateFileW(platform::Wide(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ::LocalFree(list);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool whole = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                     written == text.size();
  return ::CloseHandle(file) && whole;
}

std::unique_ptr<TlsServerSession> TlsServerSession::Start(std::shared_ptr<const TlsKey> key,
                                                          std::vector<std::string> chain) {
  return std::make_unique<Session>(std::move(key), std::move(chain));
}

}  // namespace strumio::platform
