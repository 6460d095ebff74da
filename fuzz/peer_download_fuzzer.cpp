// Feeds the downloader's datagram handling (peer sessions, block scheduling and the block
// store) with datagrams from three peers and a stranger. The input is a series of
// records: one byte that picks the sender, one byte of clock advance in units of 16 ms,
// two bytes of length (little-endian) and the datagram. Whatever arrives, the fragment
// buffer is written only inside the fragment, the request bookkeeping stays bounded and
// every window stays within its floor and ceiling.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "p2p/download_core.h"
#include "p2p/download_transport.h"

namespace {

using namespace strumio;

void Check(bool condition) {
  if (!condition) std::abort();
}

class Transport : public DownloadTransport {
 public:
  uint32_t Now() override { return now; }
  void SendTo(std::span<const uint8_t> datagram, const Ipv4SocketAddress&) override {
    Check(datagram.size() <= 42);
  }
  void TreeSend(const Ipv4SocketAddress&, const std::string&, const std::string&) override {}
  std::unique_ptr<SessionTimer> CreateTimer() override { return nullptr; }
  uint32_t now = 5000;
};

constexpr char kFragment[] = "00112233445566778899AABBCCDDEEFF";
constexpr uint32_t kLength = 100 * 1024 + 300;  // 101 blocks, the last of 300 bytes
constexpr size_t kGuard = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Transport transport;
  // Guard bytes after the fragment's end show a write past it. Only the fragment and the
  // guard: a write further out is outside the allocation, which the sanitizer reports.
  // Kept between runs, with the guard set afresh: a 2 MiB buffer filled and checked for
  // every input was what made the runs slow.
  static std::vector<uint8_t> buffer(kLength + kGuard);
  std::fill(buffer.begin() + kLength, buffer.end(), 0xEE);
  DownloadCore core(1, transport, buffer.data());
  core.roundTripRecovery = (size & 2) != 0;
  const int32_t maxWindow =
      core.roundTripRecovery ? BasicUDPPeer::kMaxPathWindow : BasicUDPPeer::kMaxWindow;
  core.BeginFragment(kLength, (size & 1) == 0, kFragment);
  core.UpdateSessions({"h2tp://10.0.0.1:53210", "h2tp://10.0.0.2:53210", "s2tp://10.0.0.3:53210"},
                      "http://v.example/a.flv\r\n");
  const Ipv4SocketAddress stranger = [] {
    Ipv4SocketAddress address;
    Ipv4SocketAddress::FromText("10.0.0.9", 53210, address);
    return address;
  }();
  size_t at = 0;
  while (at + 4 <= size) {
    const uint8_t who = data[at] % 4;
    transport.now += data[at + 1] * 16u;
    size_t length = data[at + 2] | data[at + 3] << 8;
    at += 4;
    if (length > size - at) length = size - at;
    const Ipv4SocketAddress& from = who < 3 ? core.sessions()[who]->peerAddress() : stranger;
    core.OnDatagram(from, data + at, length);
    at += length;
    if (data[at - 1] & 1) core.Tick();
    for (const auto& session : core.sessions()) {
      Check(session->window() >= BasicUDPPeer::kMinWindow && session->window() <= maxWindow);
      Check(session->RequestEntries() <= static_cast<size_t>(2 * maxWindow + 4));
    }
    Check(core.reRequestsQueued() <= static_cast<size_t>(3 * 2 * maxWindow + 64));
  }
  for (size_t i = kLength; i < buffer.size(); ++i) Check(buffer[i] == 0xEE);
  return 0;
}
