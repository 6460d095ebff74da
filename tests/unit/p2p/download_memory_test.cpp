// A request's peer side holds its fragment buffer and a bounded amount per session,
// whatever the peers send.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "p2p/download_core.h"
#include "p2p/peer_datagrams.h"
#include "peer_download_fixture.h"

namespace strumio::test {
namespace {

constexpr uint32_t kFull = 2097152;
constexpr size_t kMostEntries = 2 * BasicUDPPeer::kMaxWindow + 4;
// A session's own size, its entry text and the timing entries of a full window with
// requests of one block each, with room for vector growth.
constexpr size_t kPerSession =
    sizeof(BasicUDPPeer) + 512 +
    2 * kMostEntries * (sizeof(std::vector<uint16_t>) + 8 + 2 * sizeof(uint32_t));
// Re-requests: every block of every window, and every block once more after a ban.
constexpr size_t kQueue =
    (DownloadCore::kMaxSessions * BasicUDPPeer::kMaxWindow + BlockTable::kBlocks) * 2;

// Serving peers that greet every handshake (twice) and answer each requested block as the
// test's policy says, 200 ms of download per round.
struct Flood {
  using Answer = std::function<void(const Ipv4SocketAddress&, uint32_t, uint16_t,
                                    const std::string&, uint32_t)>;
  using Policy = std::function<void(const Ipv4SocketAddress&, uint32_t, uint16_t, const Answer&)>;

  explicit Flood(size_t sessions) {
    core.BeginFragment(kFull, true, md5);
    for (size_t i = 0; i < sessions; ++i)
      list.push_back("h2tp://10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) +
                     ":5321" + std::to_string(i % 10));
    core.UpdateSessions(list, "http://v.example/a.flv\r\n");
  }
  // One round; the blocks asked in it.
  size_t Round(const Policy& policy) {
    transport.now += 200;
    const Answer answer = [&](const Ipv4SocketAddress& to, uint32_t timestamp, uint16_t block,
                              const std::string& fragment, uint32_t length) {
      const uint32_t at = std::min<uint32_t>(block * 1024u, kFull - 1024);
      const Datagram datagram = BuildDownloadAnswer(timestamp, TextToDigest(fragment), block,
                                                    {bytes.data() + at, length});
      core.OnDatagram(to, datagram.data(), datagram.size());
    };
    size_t asked = 0;
    for (const Sent& s : transport.Take()) {
      if (s.bytes.size() == HandShake::kSize) {
        const Datagram shake = BuildHandShakeAnswer(TimestampOf(s.bytes));
        for (int repeat = 0; repeat < 2; ++repeat)
          core.OnDatagram(s.to, shake.data(), shake.size());
        continue;
      }
      for (const uint16_t b : RequestedBlocks(s.bytes)) {
        ++asked;
        policy(s.to, TimestampOf(s.bytes), b, answer);
      }
    }
    core.Tick();
    return asked;
  }
  // What every round must keep to.
  ::testing::AssertionResult Bounded() const {
    for (const auto& session : core.sessions())
      if (session->RequestEntries() > kMostEntries)
        return ::testing::AssertionFailure() << session->RequestEntries() << " request entries";
    if (core.reRequestsQueued() > kQueue)
      return ::testing::AssertionFailure() << core.reRequestsQueued() << " re-requests";
    const size_t held = core.BookkeepingBytes();
    if (held > sizeof(DownloadCore) + DownloadCore::kMaxSessions * kPerSession + kQueue * 2)
      return ::testing::AssertionFailure() << held << " bytes";
    return ::testing::AssertionSuccess();
  }

  FakeTransport transport;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kFull);
  DownloadCore core{3, transport, buffer.data()};
  const std::vector<uint8_t> bytes = FragmentBytes(kFull, 5);
  const std::string md5 = Md5TextOf(bytes);
  std::vector<std::string> list;
};

// Some requests never answered, others answered three times, answers for blocks never
// asked, for another fragment, of the wrong length and with stale timestamps; fragment
// after fragment.
TEST(PeerSideMemory, StaysBoundedUnderAFloodFromManySessions) {
  Flood flood(100);
  ASSERT_EQ(flood.core.sessions().size(), DownloadCore::kMaxSessions)
      << "the list is cut to the limit";
  const std::string other = std::string(32, 'A');
  uint32_t x = 12345;
  auto draw = [&] { return (x = x * 1103515245u + 12345u) >> 16; };
  const Flood::Policy hostile = [&](const Ipv4SocketAddress& to, uint32_t sentAt, uint16_t b,
                                    const Flood::Answer& answer) {
    switch (draw() % 6) {
      case 0:  // never answered
        break;
      case 1:  // three times
        for (int repeat = 0; repeat < 3; ++repeat) answer(to, sentAt, b, flood.md5, 1024);
        break;
      case 2:  // another fragment, then the wrong length
        answer(to, sentAt, b, other, 1024);
        answer(to, sentAt, b, flood.md5, 1000);
        break;
      case 3:  // a stale timestamp
        answer(to, sentAt - 100000, b, flood.md5, 1024);
        break;
      default:
        answer(to, sentAt, b, flood.md5, 1024);
    }
    // And a block nobody asked for.
    answer(to, sentAt, static_cast<uint16_t>(draw() % 4096), flood.md5, 1024);
  };
  for (int round = 0; round < 1500; ++round) {
    flood.Round(hostile);
    ASSERT_TRUE(flood.Bounded()) << round;
    if (flood.core.Complete()) {
      // The next fragment, with the same sessions and what they hold.
      flood.core.BeginFragment(kFull, round % 2 == 0, flood.md5);
      flood.core.UpdateSessions(flood.list, "http://v.example/a.flv\r\n");
    }
  }
  EXPECT_GT(flood.core.directBlocks, 2048u) << "the flood did let the download go on";
}

// Peers that answer at once, so that they stay fast and usable, but never give the second
// half of the fragment: it never completes, and its sessions ask for those blocks again
// and again for minutes. What they keep of their requests must not grow with the time.
TEST(PeerSideMemory, StaysBoundedWhileAFragmentNeverCompletes) {
  Flood flood(4);
  const Flood::Policy withholding = [&](const Ipv4SocketAddress& to, uint32_t sentAt, uint16_t b,
                                        const Flood::Answer& answer) {
    answer(to, sentAt, b, flood.md5, b < 1024 ? 1024 : 1000);
  };
  size_t asked = 0;
  for (int round = 0; round < 1500; ++round) {
    asked += flood.Round(withholding);
    ASSERT_TRUE(flood.Bounded()) << round;
  }
  ASSERT_FALSE(flood.core.Complete());
  for (const auto& session : flood.core.sessions()) EXPECT_TRUE(session->usable());
  // Enough requests that keeping them all would overrun the bound many times.
  EXPECT_GT(asked, 10 * flood.core.sessions().size() * kMostEntries);
}

}  // namespace
}  // namespace strumio::test
