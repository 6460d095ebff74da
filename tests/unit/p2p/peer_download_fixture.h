#pragma once

// A peer download without sockets: a clock the test moves, the datagrams the sessions
// send, timers the test fires, and serving peers that answer from known fragment bytes.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/md5.h"
#include "common/socket_address.h"
#include "p2p/download_core.h"
#include "p2p/download_transport.h"
#include "p2p/peer_datagrams.h"

namespace strumio::test {

class FakeTimer : public SessionTimer {
 public:
  bool Set(uint32_t dueMs, std::function<void()> routine) override {
    due = dueMs;
    this->routine = std::move(routine);
    armed = true;
    return true;
  }
  void Cancel() override { armed = false; }
  void Fire() {
    armed = false;
    if (routine) routine();
  }
  uint32_t due = 0;
  bool armed = false;
  std::function<void()> routine;
};

struct Sent {
  Datagram bytes;
  Ipv4SocketAddress to;
};

class FakeTransport : public DownloadTransport {
 public:
  uint32_t Now() override { return now; }
  void SendTo(std::span<const uint8_t> datagram, const Ipv4SocketAddress& to) override {
    sent.push_back({Datagram(datagram.begin(), datagram.end()), to});
  }
  void TreeSend(const Ipv4SocketAddress& relay, const std::string& nodeId,
                const std::string& text) override {
    treeMessages.push_back(relay.Text() + " " + nodeId + " " + text);
  }
  std::unique_ptr<SessionTimer> CreateTimer() override {
    auto timer = std::make_unique<FakeTimer>();
    timers.push_back(timer.get());
    return timer;
  }
  // Datagrams sent since the last call.
  std::vector<Sent> Take() { return std::exchange(sent, {}); }

  uint32_t now = 1000;
  std::vector<Sent> sent;
  std::vector<std::string> treeMessages;
  std::vector<FakeTimer*> timers;
};

inline Ipv4SocketAddress AddressOf(const std::string& dotted, uint16_t port) {
  Ipv4SocketAddress address;
  Ipv4SocketAddress::FromText(dotted, port, address);
  return address;
}

// Blocks of a DownloadReq this system sends (one record).
inline std::vector<uint16_t> RequestedBlocks(const Datagram& datagram) {
  DownloadReq request;
  if (ParseDownloadReq(datagram.data(), datagram.size(), request) != PeerParse::kOk ||
      request.records.size() != 1)
    return {};
  return request.records[0].blocks;
}

inline uint32_t TimestampOf(const Datagram& datagram) {
  return GetU32(datagram.data() + kTimestampOffset);
}

// Bytes of a test fragment: every byte depends on its position and the seed.
inline std::vector<uint8_t> FragmentBytes(uint32_t length, uint32_t seed) {
  std::vector<uint8_t> bytes(length);
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

inline std::string Md5TextOf(const std::vector<uint8_t>& bytes) {
  return Md5Text(Md5::Of(bytes.data(), bytes.size()));
}

}  // namespace strumio::test
