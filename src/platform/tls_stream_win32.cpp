#include "platform/tls_stream.h"

// Schannel, through SSPI: the system's own TLS and the system's trust store, so the Windows
// build links nothing of its own for TLS and ships nothing.
#define SECURITY_WIN32
// SCH_CREDENTIALS and TLS_PARAMETERS, which want UNICODE_STRING.
#define SCHANNEL_USE_BLACKLISTS
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/win32_text.h"

namespace strumio::platform {

namespace {

// One receive from the socket takes in as many records as this holds, so a fast origin
// costs one system call per many records rather than two per record.
constexpr std::size_t kReadBufferBytes = 262144;

// A handshake that has not ended after this many rounds is not going to.
constexpr int kMostHandshakeRounds = 32;

constexpr unsigned long kContextRequest =
    ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
    ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
    ISC_REQ_USE_SUPPLIED_CREDS | ISC_REQ_MANUAL_CRED_VALIDATION;

// The certificate is checked here, after the handshake and before any byte of the
// request, so that a failure can name it and the file of trusted certificates can be
// honoured; Schannel's own check knows neither.
constexpr DWORD kCredentialFlags =
    SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;

std::string StatusText(long status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  std::string text = SystemErrorText(static_cast<DWORD>(status));
  if (text.rfind("error ", 0) == 0) return std::string("error ") + code;
  return text + " (" + code + ")";
}

struct CertificateFree {
  void operator()(const CERT_CONTEXT* certificate) const {
    ::CertFreeCertificateContext(certificate);
  }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFree>;

struct StoreClose {
  void operator()(void* store) const { ::CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// The certificates of a PEM file in a store of their own; null, with error set, when the
// file cannot be read, holds a block that does not decode, or holds none.
Store LoadCertificates(const std::string& file, std::string& error) {
  const std::string failed = "cannot read the trusted certificates in " + file + ": ";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = failed + "cannot open it";
    return nullptr;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Store store(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) {
    error = failed + SystemErrorText(::GetLastError());
    return nullptr;
  }
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int count = 0;
  for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    const std::size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::size_t stop = end + kEnd.size();
    const DWORD length = static_cast<DWORD>(stop - at);
    DWORD size = 0;
    std::vector<BYTE> der;
    bool added = ::CryptStringToBinaryA(text.data() + at, length, CRYPT_STRING_BASE64HEADER,
                                        nullptr, &size, nullptr, nullptr) != 0;
    if (added) {
      der.resize(size);
      added = ::CryptStringToBinaryA(text.data() + at, length, CRYPT_STRING_BASE64HEADER,
                                     der.data(), &size, nullptr, nullptr) != 0 &&
              ::CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                                 CERT_STORE_ADD_USE_EXISTING, nullptr) != 0;
    }
    if (!added) {
      error = failed + "certificate " + std::to_string(count + 1) +
              " does not decode: " + SystemErrorText(::GetLastError());
      return nullptr;
    }
    ++count;
    at = stop;
  }
  if (count == 0) {
    error = failed + "no certificate in it";
    return nullptr;
  }
  return store;
}

// A name as "/C=../O=../CN=..", its attributes in the order the certificate holds them,
// as the Linux build writes it.
std::string NameText(const CERT_NAME_BLOB& name) {
  CERT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, name.pbData, name.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size))
    return "?";
  std::string text;
  for (DWORD i = 0; i < info->cRDN; ++i) {
    for (DWORD j = 0; j < info->rgRDN[i].cRDNAttr; ++j) {
      const CERT_RDN_ATTR& attribute = info->rgRDN[i].rgRDNAttr[j];
      const CRYPT_OID_INFO* known = ::CryptFindOIDInfo(
          CRYPT_OID_INFO_OID_KEY, attribute.pszObjId, CRYPT_RDN_ATTR_OID_GROUP_ID);
      char value[256];
      ::CertRDNValueToStrA(attribute.dwValueType, const_cast<CERT_RDN_VALUE_BLOB*>(&attribute.Value),
                           value, sizeof value);
      text += "/" + (known != nullptr ? Narrow(known->pwszName) : std::string(attribute.pszObjId)) +
              "=" + value;
    }
  }
  ::LocalFree(info);
  return text.empty() ? "?" : text;
}

std::string CertificateText(const CERT_CONTEXT* certificate) {
  return "subject " + NameText(certificate->pCertInfo->Subject) + ", issuer " +
         NameText(certificate->pCertInfo->Issuer);
}

// Whether the certificate names address among its IP addresses. The common name does not
// count, as a name is never an address.
bool HoldsAddress(const CERT_CONTEXT* certificate, const in_addr& address) {
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension =
      ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                             &size))
    return false;
  bool held = false;
  for (DWORD i = 0; i < names->cAltEntry && !held; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    held = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
           entry.IPAddress.cbData == sizeof address &&
           std::memcmp(entry.IPAddress.pbData, &address, sizeof address) == 0;
  }
  ::LocalFree(names);
  return held;
}

// The reason for the first fault of a chain's element, in the words the Linux build uses.
std::string ChainText(DWORD faults) {
  static constexpr struct {
    DWORD fault;
    const char* text;
  } kTexts[] = {
      {CERT_TRUST_IS_PARTIAL_CHAIN, "unable to get local issuer certificate"},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, "self-signed certificate in certificate chain"},
      {CERT_TRUST_IS_NOT_TIME_VALID, "certificate is expired or not yet valid"},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "certificate signature failure"},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "unsupported certificate purpose"},
      {CERT_TRUST_IS_REVOKED, "certificate revoked"},
  };
  for (const auto& known : kTexts)
    if ((faults & known.fault) != 0) return known.text;
  char text[64];
  std::snprintf(text, sizeof text, "its chain has faults 0x%08lX",
                static_cast<unsigned long>(faults));
  return text;
}

// The reason of a failed chain policy, in the words the Linux build uses where there are
// such words.
std::string PolicyText(DWORD code) {
  switch (code) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
      return "unable to get local issuer certificate";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "certificate is expired or not yet valid";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return "host name mismatch";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return "unsupported certificate purpose";
    case static_cast<DWORD>(CERT_E_REVOKED):
      return "certificate revoked";
    default:
      return StatusText(static_cast<long>(code));
  }
}

SOCKET ToSocket(SocketHandle socket) { return static_cast<SOCKET>(static_cast<unsigned>(socket)); }

class SchannelStream final : public TlsStream {
 public:
  SchannelStream(SocketHandle socket, int waitMs)
      : socket_(socket), waitMs_(waitMs), incoming_(kReadBufferBytes) {}

  ~SchannelStream() override {
    if (haveContext_) ::DeleteSecurityContext(&context_);
    if (haveCredentials_) ::FreeCredentialsHandle(&credentials_);
  }
  SchannelStream(const SchannelStream&) = delete;
  SchannelStream& operator=(const SchannelStream&) = delete;

  bool Start(const std::string& host, const std::string& port, const TlsOptions& options,
             std::string& error) {
    const std::string where = host + ":" + port;
    if (!options.unsafeNoVerify && !options.caFile.empty()) {
      roots_ = LoadCertificates(options.caFile, error);
      if (!roots_) return false;
    }
    if (!AcquireCredentials(error)) return false;
    in_addr address{};
    const bool isAddress = ::inet_pton(AF_INET, host.c_str(), &address) == 1;
    // An address is never sent as SNI; the certificate must hold it as an IP address.
    if (!isAddress) target_ = Wide(host);
    std::string reason;
    if (!Handshake(reason)) {
      error = "TLS handshake with " + where + " failed: " + reason;
      return false;
    }
    SecPkgContext_ConnectionInfo connection{};
    if (::QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection) != SEC_E_OK ||
        (connection.dwProtocol & (SP_PROT_TLS1_2 | SP_PROT_TLS1_3)) == 0) {
      error = "TLS handshake with " + where + " failed: the server speaks no TLS 1.2 or later";
      return false;
    }
    if (const SECURITY_STATUS status =
            ::QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
        status != SEC_E_OK) {
      error = "TLS handshake with " + where + " failed: " + StatusText(status);
      return false;
    }
    outgoing_.resize(std::size_t{sizes_.cbHeader} + sizes_.cbMaximumMessage + sizes_.cbTrailer);
    if (!options.unsafeNoVerify && !Verify(host, isAddress ? &address : nullptr, where, error))
      return false;
    return true;
  }

  long Send(const void* bytes, std::size_t count) override {
    auto* at = static_cast<const char*>(bytes);
    std::size_t left = count;
    while (left > 0) {
      const std::size_t chunk = std::min<std::size_t>(left, sizes_.cbMaximumMessage);
      char* header = outgoing_.data();
      char* data = header + sizes_.cbHeader;
      std::memcpy(data, at, chunk);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, header},
          {static_cast<unsigned long>(chunk), SECBUFFER_DATA, data},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, data + chunk},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
      if (const SECURITY_STATUS status = ::EncryptMessage(&context_, 0, &message, 0);
          status != SEC_E_OK) {
        failure_ = "TLS send failed: " + StatusText(status);
        return -1;
      }
      // The record is header, data and trailer end to end, the trailer maybe shorter.
      const std::size_t record = std::size_t{buffers[0].cbBuffer} + buffers[1].cbBuffer +
                                 buffers[2].cbBuffer;
      std::string reason;
      if (!SendAll(header, record, reason)) {
        failure_ = "TLS send failed: " + reason;
        return -1;
      }
      at += chunk;
      left -= chunk;
    }
    return static_cast<long>(count);
  }

  long Receive(void* bytes, std::size_t count) override {
    auto* at = static_cast<char*>(bytes);
    count = std::min<std::size_t>(count, std::numeric_limits<long>::max());
    std::size_t got = 0;
    while (got < count) {
      if (plainSize_ > 0) {
        const std::size_t n = std::min(plainSize_, count - got);
        std::memcpy(at + got, plain_, n);
        plain_ += n;
        plainSize_ -= n;
        got += n;
        continue;
      }
      const Step step = DecryptOne();
      if (step == Step::kData) continue;
      // Only what already arrived: a further read could wait for the next flight. The end
      // or the failure shows at the next call.
      if (got > 0) break;
      if (step == Step::kClosed) return 0;
      if (step == Step::kFailed) return -1;
      std::string reason;
      const long n = ReadMore(reason);
      if (n <= 0) {
        failure_ = "TLS receive failed: " + reason;
        return -1;
      }
    }
    return static_cast<long>(got);
  }

  std::string Failure() const override { return failure_; }

 private:
  enum class Step { kData, kMore, kClosed, kFailed };

  bool AcquireCredentials(std::string& error) {
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols =
        SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS credentials{};
    credentials.dwVersion = SCH_CREDENTIALS_VERSION;
    credentials.dwFlags = kCredentialFlags;
    credentials.cTlsParameters = 1;
    credentials.pTlsParameters = &parameters;
    TimeStamp expiry{};
    SECURITY_STATUS status = ::AcquireCredentialsHandleW(
        nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &credentials,
        nullptr, nullptr, &credentials_, &expiry);
    if (status != SEC_E_OK) {
      // A system older than these credentials knows only the earlier form, and no TLS 1.3.
      SCHANNEL_CRED older{};
      older.dwVersion = SCHANNEL_CRED_VERSION;
      older.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
      older.dwFlags = kCredentialFlags;
      status = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                           SECPKG_CRED_OUTBOUND, nullptr, &older, nullptr,
                                           nullptr, &credentials_, &expiry);
    }
    if (status != SEC_E_OK) {
      error = "cannot set up TLS: " + StatusText(status);
      return false;
    }
    haveCredentials_ = true;
    return true;
  }

  // Rounds of the handshake until it ends; whatever followed its last message stays in
  // incoming_ for the first receive.
  bool Handshake(std::string& reason) {
    for (int round = 0; round < kMostHandshakeRounds; ++round) {
      SecBuffer extra{};
      std::string sendReason;
      const SECURITY_STATUS status = NextToken(extra, sendReason);
      if (!sendReason.empty() && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) {
        reason = sendReason;
        return false;
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (ReadMore(reason) <= 0) return false;
        continue;
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED &&
          status != SEC_I_INCOMPLETE_CREDENTIALS) {
        reason = StatusText(status);
        return false;
      }
      if (status == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // on without a certificate
      KeepExtra(extra);
      if (status == SEC_E_OK) return true;
      if (cipherSize_ == 0 && ReadMore(reason) <= 0) return false;
    }
    reason = "it did not end";
    return false;
  }

  // One call of the context on the undecrypted bytes, extra then telling what it left of
  // them. What it wrote for the server is sent whatever the status (on a failure, the alert
  // that tells the server why); sendReason says why that send failed.
  SECURITY_STATUS NextToken(SecBuffer& extra, std::string& sendReason) {
    SecBuffer input[2] = {
        {static_cast<unsigned long>(cipherSize_), SECBUFFER_TOKEN, incoming_.data() + cipherAt_},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc inputs{SECBUFFER_VERSION, 2, input};
    SecBuffer output[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outputs{SECBUFFER_VERSION, 1, output};
    unsigned long granted = 0;
    const bool first = !haveContext_;
    const SECURITY_STATUS status = ::InitializeSecurityContextW(
        &credentials_, first ? nullptr : &context_, target_.empty() ? nullptr : target_.data(),
        kContextRequest, 0, 0, first ? nullptr : &inputs, 0, first ? &context_ : nullptr,
        &outputs, &granted, nullptr);
    if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) haveContext_ = true;
    if (output[0].pvBuffer != nullptr) {
      if (output[0].cbBuffer > 0 && !SendAll(static_cast<const char*>(output[0].pvBuffer),
                                             output[0].cbBuffer, sendReason) &&
          sendReason.empty())
        sendReason = "cannot send";
      ::FreeContextBuffer(output[0].pvBuffer);
    }
    extra = input[1];
    return status;
  }

  // What a call left unread of the bytes it was given is their tail.
  void KeepExtra(const SecBuffer& extra) {
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0) {
      cipherAt_ += cipherSize_ - extra.cbBuffer;
      cipherSize_ = extra.cbBuffer;
    } else {
      cipherAt_ = 0;
      cipherSize_ = 0;
    }
  }

  // One record of what is buffered decrypted in place, its bytes then in plain_. Never
  // reads the socket.
  Step DecryptOne() {
    if (closed_) return Step::kClosed;
    if (afterHandshake_) return Renegotiate();
    if (cipherSize_ == 0) return Step::kMore;
    SecBuffer buffers[4] = {
        {static_cast<unsigned long>(cipherSize_), SECBUFFER_DATA, incoming_.data() + cipherAt_},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
        {0, SECBUFFER_EMPTY, nullptr},
    };
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = ::DecryptMessage(&context_, &message, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return Step::kMore;
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
      failure_ = "TLS receive failed: " + StatusText(status);
      return Step::kFailed;
    }
    SecBuffer none{0, SECBUFFER_EMPTY, nullptr};
    const SecBuffer* extra = &none;
    for (const SecBuffer& buffer : buffers) {
      if (buffer.BufferType == SECBUFFER_DATA) {
        plain_ = static_cast<char*>(buffer.pvBuffer);
        plainSize_ = buffer.cbBuffer;
      } else if (buffer.BufferType == SECBUFFER_EXTRA) {
        extra = &buffer;
      }
    }
    KeepExtra(*extra);
    if (status == SEC_I_CONTEXT_EXPIRED) {
      closed_ = true;
      return plainSize_ > 0 ? Step::kData : Step::kClosed;
    }
    // A handshake message after the handshake (TLS 1.3's session tickets and key updates)
    // goes back to the context before the next record is decrypted.
    if (status == SEC_I_RENEGOTIATE) afterHandshake_ = true;
    return Step::kData;
  }

  Step Renegotiate() {
    SecBuffer extra{};
    std::string reason;
    const SECURITY_STATUS status = NextToken(extra, reason);
    if (!reason.empty()) {
      failure_ = "TLS receive failed: " + reason;
      return Step::kFailed;
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) return Step::kMore;
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
      failure_ = "TLS receive failed: " + StatusText(status);
      return Step::kFailed;
    }
    KeepExtra(extra);
    afterHandshake_ = status == SEC_I_CONTINUE_NEEDED;
    return afterHandshake_ && cipherSize_ == 0 ? Step::kMore : Step::kData;
  }

  // Appends what the socket has to the undecrypted bytes, moved to the front first: the
  // count, 0 at the end of the stream or -1, with reason set for both.
  long ReadMore(std::string& reason) {
    if (cipherAt_ > 0) {
      std::memmove(incoming_.data(), incoming_.data() + cipherAt_, cipherSize_);
      cipherAt_ = 0;
    }
    if (cipherSize_ == incoming_.size()) {
      reason = "a record larger than " + std::to_string(incoming_.size()) + " bytes";
      return -1;
    }
    for (;;) {
      const long n = RecvBytes(socket_, incoming_.data() + cipherSize_,
                               incoming_.size() - cipherSize_);
      if (n > 0) {
        cipherSize_ += static_cast<std::size_t>(n);
        return n;
      }
      if (n == 0) {
        reason = "the connection closed";
        return 0;
      }
      if (!Retry(POLLRDNORM, reason)) return -1;
    }
  }

  bool SendAll(const char* bytes, std::size_t count, std::string& reason) {
    while (count > 0) {
      const long n = SendBytes(socket_, bytes, count);
      if (n > 0) {
        bytes += n;
        count -= static_cast<std::size_t>(n);
      } else if (!Retry(POLLWRNORM, reason)) {
        return false;
      }
    }
    return true;
  }

  // After a failed call: true when it may be made again, the socket having turned ready for
  // events within waitMs. A blocking socket has already waited its time-out by then and
  // fails at once.
  bool Retry(short events, std::string& reason) {
    const int code = LastSocketErrorCode();
    const SocketError kind = ClassifySocketError(code);
    if (kind == SocketError::kInterrupted) return true;
    if (kind != SocketError::kWouldBlock) {
      reason = SocketErrorText(code);
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs_);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      WSAPOLLFD watched{ToSocket(socket_), events, 0};
      const int n = ::WSAPoll(&watched, 1, static_cast<INT>(std::max<long long>(left.count(), 0)));
      if (n > 0) return true;
      if (n < 0 && ::WSAGetLastError() != WSAEINTR) {
        reason = SocketErrorText(::WSAGetLastError());
        return false;
      }
      // A poll that comes back empty before the deadline is waited out again.
      if (n == 0 && left.count() <= 0) {
        reason = "timed out";
        return false;
      }
    }
  }

  bool Verify(const std::string& host, const in_addr* address, const std::string& where,
              std::string& error) {
    const auto refuse = [&](const std::string& reason, const CERT_CONTEXT* certificate) {
      error = "the certificate of " + where + " does not verify: " + reason + " (" +
              (certificate ? CertificateText(certificate) : "no certificate") + ")";
      return false;
    };
    const CERT_CONTEXT* received = nullptr;
    if (::QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &received) !=
            SEC_E_OK ||
        received == nullptr)
      return refuse("the server sent none", nullptr);
    const Certificate leaf(received);
    // The chain's other certificates: those the server sent, and the file's.
    const Store others(::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    if (!others || !::CertAddStoreToCollection(others.get(), leaf->hCertStore, 0, 0) ||
        (roots_ && !::CertAddStoreToCollection(others.get(), roots_.get(), 0, 0)))
      return refuse("cannot gather its chain: " + SystemErrorText(::GetLastError()), leaf.get());
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    char* usages[] = {serverAuth};
    CERT_CHAIN_PARA request{};
    request.cbSize = sizeof request;
    request.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    request.RequestedUsage.Usage.cUsageIdentifier = 1;
    request.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    const CERT_CHAIN_CONTEXT* built = nullptr;
    if (!::CertGetCertificateChain(nullptr, leaf.get(), nullptr, others.get(), &request, 0,
                                   nullptr, &built))
      return refuse("cannot build its chain: " + SystemErrorText(::GetLastError()), leaf.get());
    const Chain chain(built);
    const CERT_SIMPLE_CHAIN* path = chain->rgpChain[0];
    const DWORD count = path->cElement;
    const auto element = [&](DWORD i) { return path->rgpElement[i]->pCertContext; };
    DWORD allowed = 0;
    DWORD policyFlags = 0;
    if (roots_) {
      // Only the file's certificates are roots, whatever the system trusts: the chain must
      // end at one of them. When it ends at another, the certificate below that one is the
      // one whose issuer is unknown.
      const Certificate anchor(::CertFindCertificateInStore(
          roots_.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, element(count - 1), nullptr));
      if (!anchor)
        return refuse(ChainText(CERT_TRUST_IS_PARTIAL_CHAIN), element(count > 1 ? count - 2 : 0));
      allowed = CERT_TRUST_IS_UNTRUSTED_ROOT;
      policyFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
    }
    // The chain's own verdict is read here rather than left to the policy alone, which
    // under Wine passes a chain that ends below any root.
    for (DWORD i = 0; i < count; ++i) {
      if (const DWORD faults = path->rgpElement[i]->TrustStatus.dwErrorStatus & ~allowed)
        return refuse(ChainText(faults), element(i));
    }
    if (const DWORD faults = chain->TrustStatus.dwErrorStatus & ~allowed)
      return refuse(ChainText(faults), leaf.get());
    if (address != nullptr && !HoldsAddress(leaf.get(), *address))
      return refuse("IP address mismatch", leaf.get());
    std::wstring name = address != nullptr ? std::wstring() : Wide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = address != nullptr ? nullptr : name.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = policyFlags;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy,
                                            &verdict))
      return refuse("cannot check it: " + SystemErrorText(::GetLastError()), leaf.get());
    if (verdict.dwError != 0) {
      const bool pointed = verdict.lChainIndex == 0 && verdict.lElementIndex >= 0 &&
                           static_cast<DWORD>(verdict.lElementIndex) < path->cElement;
      return refuse(PolicyText(verdict.dwError),
                    pointed ? path->rgpElement[verdict.lElementIndex]->pCertContext : leaf.get());
    }
    return true;
  }

  const SocketHandle socket_;
  const int waitMs_;
  CredHandle credentials_{};
  CtxtHandle context_{};
  bool haveCredentials_ = false;
  bool haveContext_ = false;
  bool afterHandshake_ = false;
  bool closed_ = false;  // the server's close_notify came
  SecPkgContext_StreamSizes sizes_{};
  std::wstring target_;  // the name sent as SNI; empty for an address
  Store roots_;
  // Bytes from the socket: the undecrypted ones at cipherAt_, and decrypted ones not yet
  // handed out at plain_ (records are decrypted in place).
  std::vector<char> incoming_;
  std::size_t cipherAt_ = 0;
  std::size_t cipherSize_ = 0;
  const char* plain_ = nullptr;
  std::size_t plainSize_ = 0;
  std::vector<char> outgoing_;
  std::string failure_;
};

}  // namespace

bool TlsAvailable() { return true; }

std::unique_ptr<TlsStream> TlsStream::Connect(SocketHandle socket, const std::string& host,
                                              const std::string& port, const TlsOptions& options,
                                              std::string& error, int waitMs) {
  auto stream = std::make_unique<SchannelStream>(socket, waitMs);
  if (!stream->Start(host, port, options, error)) return nullptr;
  return stream;
}

}  // namespace strumio::platform
