// A request's peer side holds its fragment buffer and a bounded amount per session,
// whatever the peers send.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "p2p/download_core.h"
#include "p2p/peer_datagrams.h"
#include "peer_download_fixture.h"

namespace strumio::test {
namespace {

constexpr uint32_t kFull = 2097152;
// A session's own size, its entry text and the timing entries of a full window with
// requests of one block each, with room for vector growth.
constexpr size_t kPerSession = sizeof(BasicUDPPeer) + 512 +
                               2 * (2 * BasicUDPPeer::kMaxWindow + 4) *
                                   (sizeof(std::vector<uint16_t>) + 8 + 2 * sizeof(uint32_t));
// Re-requests: every block of every window, and every block once more after a ban.
constexpr size_t kQueue =
    (DownloadCore::kMaxSessions * BasicUDPPeer::kMaxWindow + BlockTable::kBlocks) * 2;

// Peers that answer every handshake and then misbehave in the ways a hostile peer can:
// some requests never answered, others answered three times, answers for blocks never
// asked, for another fragment, of the wrong length and with stale timestamps.
TEST(PeerSideMemory, StaysBoundedUnderAFloodFromManySessions) {
  FakeTransport transport;
  std::vector<uint8_t> buffer(kFull);
  DownloadCore core(3, transport, buffer.data());
  const std::vector<uint8_t> bytes = FragmentBytes(kFull, 5);
  const std::string md5 = Md5TextOf(bytes);
  const std::string other = std::string(32, 'A');
  core.BeginFragment(kFull, true, md5);
  std::vector<std::string> list;
  for (int i = 0; i < 100; ++i)
    list.push_back("h2tp://10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) +
                   ":5321" + std::to_string(i % 10));
  core.UpdateSessions(list, "http://v.example/a.flv\r\n");
  ASSERT_EQ(core.sessions().size(), DownloadCore::kMaxSessions) << "the list is cut to the limit";

  auto answer = [&](const Ipv4SocketAddress& to, uint32_t timestamp, uint16_t block,
                    const std::string& fragment, uint32_t length) {
    const uint32_t at = std::min<uint32_t>(block * 1024u, kFull - 1024);
    const Datagram datagram =
        BuildDownloadAnswer(timestamp, TextToDigest(fragment), block, {bytes.data() + at, length});
    core.OnDatagram(to, datagram.data(), datagram.size());
  };
  uint32_t x = 12345;
  auto draw = [&] { return (x = x * 1103515245u + 12345u) >> 16; };
  size_t most = 0;
  for (int round = 0; round < 1500; ++round) {
    transport.now += 200;
    for (const Sent& s : transport.Take()) {
      if (s.bytes.size() == HandShake::kSize) {
        const Datagram shake = BuildHandShakeAnswer(TimestampOf(s.bytes));
        for (int repeat = 0; repeat < 2; ++repeat)
          core.OnDatagram(s.to, shake.data(), shake.size());
        continue;
      }
      const uint32_t sentAt = TimestampOf(s.bytes);
      for (const uint16_t b : RequestedBlocks(s.bytes)) {
        switch (draw() % 6) {
          case 0:  // never answered
            break;
          case 1:  // three times
            for (int repeat = 0; repeat < 3; ++repeat) answer(s.to, sentAt, b, md5, 1024);
            break;
          case 2:  // another fragment, then the wrong length
            answer(s.to, sentAt, b, other, 1024);
            answer(s.to, sentAt, b, md5, 1000);
            break;
          case 3:  // a stale timestamp
            answer(s.to, sentAt - 100000, b, md5, 1024);
            break;
          default:
            answer(s.to, sentAt, b, md5, 1024);
        }
        // And a block nobody asked for.
        answer(s.to, sentAt, static_cast<uint16_t>(draw() % 4096), md5, 1024);
      }
    }
    core.Tick();
    for (const auto& session : core.sessions())
      ASSERT_LE(session->RequestEntries(), 2u * BasicUDPPeer::kMaxWindow + 4) << round;
    ASSERT_LE(core.reRequestsQueued(), kQueue) << round;
    const size_t held = core.BookkeepingBytes();
    most = std::max(most, held);
    ASSERT_LE(held, sizeof(DownloadCore) + DownloadCore::kMaxSessions * kPerSession + kQueue * 2)
        << round;
    if (core.Complete()) {
      // The next fragment, with the same sessions and what they hold.
      core.BeginFragment(kFull, round % 2 == 0, md5);
      core.UpdateSessions(list, "http://v.example/a.flv\r\n");
    }
  }
  EXPECT_GT(core.directBlocks, 2048u) << "the flood did let the download go on";
  std::printf("peer side bookkeeping: at most %zu bytes for %zu sessions\n", most,
              core.sessions().size());
}

}  // namespace
}  // namespace strumio::test
