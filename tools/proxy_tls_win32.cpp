// The interception's Windows form: the CA's key and certificates through the system's crypto
// API, the key file readable by its owner alone through its access list, and the browser's
// TLS ended by the platform layer's own server session.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "proxy_server.h"
#include "proxy_tls.h"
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

// Writes text to a new file whose access list names the user alone (no inherited entries);
// false when it exists or cannot be written.
bool WriteOwnerOnly(const std::string& path, const std::string& text) {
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
  std::error_code ignored;
  std::filesystem::create_directories(PathOf(folder), ignored);
  const bool haveCertificate = std::filesystem::exists(PathOf(ca->certificatePath_), ignored);
  const bool haveKey = std::filesystem::exists(PathOf(keyPath), ignored);
  if (haveCertificate != haveKey) {
    error = "only one of " + ca->certificatePath_ + " and " + keyPath +
            " exists; remove it to have a new CA made";
    return nullptr;
  }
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
    if (keys.caCertificate.empty() || !WriteOwnerOnly(keyPath, keys.caKey->Pem()) ||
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

asio::awaitable<void> ToOrigin(asio::io_context&, Stream& client,
                               boost::beast::http::request<boost::beast::http::string_body>&,
                               const std::string& host, const std::string& port, ProxyStats&,
                               ProxyRecord& line) {
  line.status = 502;
  co_await Write(client, Failure(502, "Bad Gateway",
                                 "strumio proxy: this Windows build hands only video requests of "
                                 "https://" + host + ":" + port + " on\n"));
}

bool IsIpLiteral(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace intercept

}  // namespace strumio::tool
