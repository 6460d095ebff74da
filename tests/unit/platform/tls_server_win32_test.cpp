// The Windows TLS server session and its keys: the system's own TLS client (Schannel)
// trusts a certificate the CA key signed and speaks with the session both ways; hostile or
// wrong client bytes (a record or message over its bound among them) end it with an alert;
// keys leave in a PEM that comes back the same key, into a file only the user can open.

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/tls_server.h"
#include "platform/tls_stream.h"
#include "platform/win32_text.h"
#include "support/temp_dir.h"

namespace strumio::platform {
namespace {

namespace fs = std::filesystem;

struct Pki {
  std::shared_ptr<TlsKey> caKey;
  std::string caCertificate;
  std::shared_ptr<TlsKey> hostKey;
  std::string hostCertificate;
};

Pki MakePki(const std::string& host) {
  Pki pki;
  std::string error;
  pki.caKey = TlsKey::Generate(error);
  pki.hostKey = TlsKey::Generate(error);
  EXPECT_TRUE(pki.caKey && pki.hostKey) << error;
  if (!pki.caKey || !pki.hostKey) return pki;
  TlsKey::Request authority{"test proxy CA", "", true, 10};
  pki.caCertificate = pki.caKey->Certify(*pki.caKey, authority, {}, error);
  EXPECT_FALSE(pki.caCertificate.empty()) << error;
  TlsKey::Request server{host, host, false, 10};
  pki.hostCertificate = pki.caKey->Certify(*pki.hostKey, server, pki.caCertificate, error);
  EXPECT_FALSE(pki.hostCertificate.empty()) << error;
  return pki;
}

void Put(std::string& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A record holding a ClientHello of version offering suites with extensions.
std::string ClientHello(std::uint16_t version, const std::vector<std::uint16_t>& suites,
                        const std::string& extensions = {}) {
  std::string body;
  Put(body, version, 2);
  body += std::string(32, '\x11');
  Put(body, 0, 1);
  Put(body, static_cast<std::uint32_t>(suites.size() * 2), 2);
  for (std::uint16_t suite : suites) Put(body, suite, 2);
  body += std::string("\x01\x00", 2);
  if (!extensions.empty()) {
    Put(body, static_cast<std::uint32_t>(extensions.size()), 2);
    body += extensions;
  }
  std::string message;
  Put(message, 1, 1);
  Put(message, static_cast<std::uint32_t>(body.size()), 3);
  message += body;
  std::string record = "\x16\x03\x01";
  Put(record, static_cast<std::uint32_t>(message.size()), 2);
  return record + message;
}

std::string Alert(std::uint8_t what) { return std::string("\x15\x03\x03\x00\x02\x02", 6) + char(what); }

TEST(TlsServerSession, ShakesHandsWithTheSystemsClientAndCarriesDataBothWays) {
  InitSockets();
  const Pki pki = MakePki("127.0.0.1");
  ASSERT_FALSE(pki.hostCertificate.empty());
  test::TempDir dir("strumio-tls-server");
  dir.WriteFile("ca.pem", CertificatePem(pki.caCertificate));

  const SocketHandle listener = OpenSocket(AF_INET, SOCK_STREAM);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(::bind(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&address),
                   sizeof address), 0);
  ASSERT_EQ(::listen(static_cast<SOCKET>(listener), 1), 0);
  int length = sizeof address;
  ::getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&address), &length);

  std::string served, failure;
  std::thread server([&] {
    const SocketHandle socket = AcceptSocket(listener);
    SetReceiveTimeout(socket, 20000);
    auto session = TlsServerSession::Start(pki.hostKey, {pki.hostCertificate, pki.caCertificate});
    char buffer[4096];
    std::string out, plain;
    while (session->Now() != TlsServerSession::State::kFailed && plain.size() < 5) {
      const long n = RecvBytes(socket, buffer, sizeof buffer);
      if (n <= 0) break;
      session->Take(buffer, static_cast<size_t>(n), out, plain);
      if (plain.size() >= 5) session->Seal("world, in a record", 18, out);
      if (!out.empty()) SendBytes(socket, out.data(), out.size());
      out.clear();
    }
    served = plain;
    failure = session->Failure();
    session->Close(out);
    SendBytes(socket, out.data(), out.size());
    CloseSocket(socket);
  });

  const SocketHandle client = OpenSocket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(ConnectSocket(client, reinterpret_cast<sockaddr*>(&address), sizeof address));
  SetReceiveTimeout(client, 20000);
  SetSendTimeout(client, 20000);
  TlsOptions options;
  options.caFile = (dir.Path() / "ca.pem").string();
  std::string error;
  auto tls = TlsStream::Connect(client, "127.0.0.1", "0", options, error);
  ASSERT_TRUE(tls) << error;
  EXPECT_EQ(tls->Send("hello", 5), 5);
  char answer[64] = {};
  std::string got;
  for (long n; got.size() < 18 && (n = tls->Receive(answer, sizeof answer)) > 0;) got.append(answer, n);
  EXPECT_EQ(got, "world, in a record");
  server.join();
  EXPECT_EQ(served, "hello") << failure;
  CloseSocket(client);
  CloseSocket(listener);
}

TEST(TlsServerSession, RefusesWhatIsNotAHandshakeItCanFinish) {
  const Pki pki = MakePki("127.0.0.1");
  ASSERT_FALSE(pki.hostCertificate.empty());
  constexpr std::uint16_t kSuite = 0x009C;
  const std::string oversized = std::string("\x16\x03\x03\x48\x01", 5);
  const std::string hugeMessage = std::string("\x16\x03\x03\x00\x04\x01\x02\x00\x00", 9);
  struct Case {
    const char* name;
    std::string bytes;
    std::string alert;  // what the session sends
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"plain HTTP", "GET / HTTP/1.1\r\n\r\n", Alert(70), "not TLS"},
      {"a record over its limit", oversized, Alert(22), "a record of 18433 bytes"},
      {"no suite in common", ClientHello(0x0303, {0xC02F, 0x1301}), Alert(40), "no cipher suite"},
      {"below TLS 1.2", ClientHello(0x0301, {kSuite}), Alert(70), "below TLS 1.2"},
      {"data first", std::string("\x17\x03\x03\x00\x01x", 6), Alert(10), "data before"},
      {"a change of cipher first", std::string("\x14\x03\x03\x00\x01\x01", 6), Alert(10),
       "out of turn"},
      {"a message larger than any hello", hugeMessage, Alert(40), "too large"},
      {"a hello cut short", std::string("\x16\x03\x01\x00\x06\x01\x00\x00\x02\x03\x03", 11),
       Alert(50), "does not decode"},
      {"a renegotiation's hello", ClientHello(0x0303, {kSuite}, std::string("\xFF\x01\x00\x02\x01\x00", 6)),
       Alert(40), "renegotiation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = TlsServerSession::Start(pki.hostKey, {pki.hostCertificate});
    std::string out, plain;
    EXPECT_FALSE(session->Take(c.bytes.data(), c.bytes.size(), out, plain));
    EXPECT_EQ(session->Now(), TlsServerSession::State::kFailed);
    EXPECT_EQ(out, c.alert);
    EXPECT_TRUE(plain.empty());
    EXPECT_NE(session->Failure().find(c.reason), std::string::npos) << session->Failure();
    // Nothing more is taken, nor answered.
    out.clear();
    EXPECT_FALSE(session->Take(c.bytes.data(), c.bytes.size(), out, plain));
    EXPECT_TRUE(out.empty());
  }
}

TEST(TlsServerSession, AHelloInPiecesGetsOneFlightAndSealingWaitsForTheHandshake) {
  const Pki pki = MakePki("127.0.0.1");
  ASSERT_FALSE(pki.hostCertificate.empty());
  auto session = TlsServerSession::Start(pki.hostKey, {pki.hostCertificate});
  std::string out, plain;
  EXPECT_FALSE(session->Seal("x", 1, out));
  EXPECT_TRUE(out.empty());
  // With the extensions a current client sends: the renegotiation signal and the extended
  // master secret, both echoed.
  const std::string hello =
      ClientHello(0x0303, {0xC02F, 0x009C, 0x00FF}, std::string("\x00\x17\x00\x00", 4));
  for (char byte : hello) ASSERT_TRUE(session->Take(&byte, 1, out, plain));
  EXPECT_EQ(session->Now(), TlsServerSession::State::kHandshake);
  ASSERT_GT(out.size(), pki.hostCertificate.size());
  // ServerHello, Certificate and ServerHelloDone in one plain handshake record.
  EXPECT_EQ(out.substr(0, 3), std::string("\x16\x03\x03", 3));
  EXPECT_EQ(out.substr(5, 1), "\x02");
  EXPECT_NE(out.find(std::string("\x00\x9C\x00", 3)), std::string::npos) << "the suite";
  EXPECT_NE(out.find(std::string("\xFF\x01\x00\x01\x00", 5)), std::string::npos);
  EXPECT_NE(out.find(std::string("\x00\x17\x00\x00", 4)), std::string::npos);
  EXPECT_NE(out.find(pki.hostCertificate), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 4), std::string("\x0e\x00\x00\x00", 4));
  // A second hello is out of turn.
  out.clear();
  EXPECT_FALSE(session->Take(hello.data(), hello.size(), out, plain));
  EXPECT_EQ(out, Alert(10));
}

TEST(TlsKey, ItsPemIsTheSameKeyAndItsFileOnlyTheUserCanOpen) {
  const Pki pki = MakePki("127.0.0.1");
  ASSERT_FALSE(pki.caCertificate.empty());
  const std::string pem = pki.caKey->Pem();
  ASSERT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << pem.substr(0, 40);
  std::string error;
  const auto back = TlsKey::FromPem(pem, error);
  ASSERT_TRUE(back) << error;
  EXPECT_TRUE(back->Matches(pki.caCertificate));
  EXPECT_FALSE(back->Matches(pki.hostCertificate));
  EXPECT_EQ(back->Pem(), pem);
  EXPECT_EQ(CertificateDer(CertificatePem(pki.caCertificate)), pki.caCertificate);
  for (const std::string& bad : {std::string(), std::string("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"),
                                 CertificatePem(pki.caCertificate)}) {
    EXPECT_FALSE(TlsKey::FromPem(bad, error));
  }

  test::TempDir dir("strumio-key-file");
  const std::string path = (dir.Path() / "key").string();
  ASSERT_TRUE(WriteOwnerOnlyFile(path, pem));
  EXPECT_FALSE(WriteOwnerOnlyFile(path, pem)) << "never over an existing file";
  std::ifstream in(dir.Path() / "key", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), pem);
  // Only the user (and the system itself) may open it: no group of users, nobody else.
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &list, nullptr, &descriptor),
            ERROR_SUCCESS);
  ASSERT_NE(list, nullptr) << "no list lets everyone in";
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE user[256];
  DWORD size = sizeof user;
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user, size, &size));
  ::CloseHandle(token);
  PSID me = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system;
  ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize));
  bool mine = false;
  for (WORD i = 0; i < list->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* entry = nullptr;
    ASSERT_TRUE(::GetAce(list, i, reinterpret_cast<void**>(&entry)));
    if (entry->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID who = &entry->SidStart;
    LPWSTR text = nullptr;
    ::ConvertSidToStringSidW(who, &text);
    EXPECT_TRUE(::EqualSid(who, me) || ::EqualSid(who, system)) << Narrow(text ? text : L"?");
    ::LocalFree(text);
    mine = mine || ::EqualSid(who, me);
  }
  EXPECT_TRUE(mine);
  ::LocalFree(descriptor);
}

}  // namespace
}  // namespace strumio::platform
