// Feeds the fragment service's datagram handling over a small cache. The first input
// byte picks the sender (host and port; hosts 0 to 7 shook hands at the start, the rest
// are strangers unless the input shakes hands for them); the rest is the datagram. Every answer must be
// well formed, at most 64 per datagram, and the transfer list stays bounded.

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "p2p/peer_datagrams.h"
#include "share/udp_service_handler.h"

namespace {

using namespace strumio;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Takes the service's answers in place of a socket. Each one is parsed again according to its type
// byte, and a type not listed aborts, so a malformed answer fails while it is being sent.
class CheckingSender : public IDatagramSender {
 public:
  void SendDatagram(std::span<const uint8_t> bytes, const Ipv4SocketAddress&) override {
    ++sent;
    Check(bytes.size() >= kHeaderSize && PacketChecksumValid(bytes));
    switch (bytes[kTypeOffset]) {
      case kHandShakeAnswer: {
        HandShakeAnswer answer;
        Check(ParseHandShakeAnswer(bytes.data(), bytes.size(), answer) == PeerParse::kOk);
        break;
      }
      case kDownloadAnswer: {
        DownloadAnswer answer;
        Check(ParseDownloadAnswer(bytes.data(), bytes.size(), answer) == PeerParse::kOk);
        // Thirty bytes go with the data, so 1024 data bytes must make a datagram of 1054.
        Check(!answer.data.empty() && bytes.size() == 30 + answer.data.size());
        break;
      }
      case kPgpSymbol: {
        PgpSymbol symbol;
        Check(ParsePgpSymbol(bytes.data(), bytes.size(), symbol) == PeerParse::kOk);
        Check(symbol.symbolIndex < 72);
        break;
      }
      default:
        Check(false);
    }
  }
  size_t sent = 0;
};

// Two fragment files under fixed names (the service never checks a file's digest).
struct Target {
  std::string directory;
  std::unique_ptr<UDPServiceHandler> service;
  CheckingSender sender;
  uint32_t tick = 0;
};

Target* theTarget = nullptr;

// Runs at exit, where an escaping exception would end in std::terminate; the error_code overload
// reports file errors without throwing.
void RemoveCache() {
  std::error_code ignored;
  if (theTarget) std::filesystem::remove_all(theTarget->directory, ignored);
}

Target& TheTarget() {
  static Target* target = [] {
    auto* t = new Target;
    char pattern[] = "/tmp/strumio-fuzz-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    t->directory = std::string(pattern) + "/";
    const struct {
      const char* name;
      size_t size;
    } files[] = {{"0123456789ABCDEF0123456789ABCDEF", 2097152},
                 {"FEDCBA9876543210FEDCBA9876543210", 5000}};
    for (const auto& file : files) {
      std::ofstream out(t->directory + file.name, std::ios::binary);
      std::vector<char> bytes(file.size);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 1024);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    t->service = std::make_unique<UDPServiceHandler>("fuzz-user", t->directory);
    t->service->SetUploadLimit(0);
    t->service->SetSender(&t->sender);
    const Datagram handShake = BuildHandShake(0, "");
    for (uint32_t host = 0; host < 8; ++host) {
      Ipv4SocketAddress from;
      from.address = htonl(0x0A000000u | host);
      t->service->HandleDatagram(handShake.data(), handShake.size(), from, 0);
    }
    t->sender.sent = 0;
    theTarget = t;
    std::atexit(RemoveCache);
    return t;
  }();
  return *target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Target& target = TheTarget();
  Ipv4SocketAddress from;
  // The low four bits pick one of 16 hosts, the high four one of 16 ports: 0x25 gives host 5 and
  // port 40002.
  from.address = htonl(0x0A000000u | (data[0] & 0x0F));
  from.port = htons(static_cast<uint16_t>(40000 + (data[0] >> 4)));
  const std::vector<uint8_t> datagram(data + 1, data + size);
  target.sender.sent = 0;
  target.service->HandleDatagram(datagram.data(), datagram.size(), from, target.tick);
  // Checked before SendPass, so that anything the pass sends does not count against this
  // datagram's limit.
  Check(target.sender.sent <= UDPServiceHandler::kMaxAnswersPerDatagram);
  target.tick += 20;
  target.service->SendPass(target.tick);
  Check(target.service->Transfers().Size() <= CGlobalDownloader::kMaxTransfers);
  return 0;
}
