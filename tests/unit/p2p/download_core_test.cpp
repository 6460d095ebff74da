// The peer sessions and the block scheduling, driven with bytes and a clock.

#include "p2p/download_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "p2p/peer_datagrams.h"
#include "peer_download_fixture.h"

namespace strumio::test {
namespace {

constexpr uint32_t kFull = 2097152;

struct Download {
  explicit Download(uint32_t length = kFull, uint32_t seed = 1)
      : buffer(kFull), bytes(FragmentBytes(length, seed)), md5(Md5TextOf(bytes)) {
    core.BeginFragment(length, true, md5);
  }
  BasicUDPPeer& Session(size_t i) { return *core.sessions()[i]; }
  // Sessions for direct entries 10.0.0.1.. port 53210, answered by hand.
  void Connect(int count) {
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i) list.push_back("h2tp://10.0.0." + std::to_string(i + 1) + ":53210");
    core.UpdateSessions(list, "http://v.example/a.flv\r\n");
  }
  void HandShake(size_t i, uint32_t rtt = 10) {
    const uint32_t sentAt = transport.now;
    transport.now += rtt;
    Deliver(i, BuildHandShakeAnswer(sentAt));
  }
  void Deliver(size_t i, const Datagram& datagram) {
    core.OnDatagram(Session(i).peerAddress(), datagram.data(), datagram.size());
  }
  Datagram Answer(uint32_t timestamp, uint16_t block, const std::string& fragment = "") {
    const uint32_t at = block * 1024u;
    const uint32_t n = std::min<uint32_t>(1024, static_cast<uint32_t>(bytes.size()) - at);
    return BuildDownloadAnswer(timestamp, TextToDigest(fragment.empty() ? md5 : fragment), block,
                               {bytes.data() + at, n});
  }

  FakeTransport transport;
  std::vector<uint8_t> buffer;
  DownloadCore core{7, transport, buffer.data()};
  std::vector<uint8_t> bytes;
  std::string md5;
};

TEST(PeerSessionRto, FollowsTheEstimatorWithoutBounds) {
  struct Case {
    std::vector<int32_t> samples;
    int32_t srtt, rttvar, rto;
  };
  const Case cases[] = {
      {{100}, 100, 50, 300},
      {{100, 200}, 112, 62, 360},
      {{0}, 0, 0, 0},
      {{-5}, -1, -1, 6000},  // a negative sample is ignored
      {{100, -1, 200}, 112, 62, 360},
      {{2000000000, 2000000000}, 2000000000, 750000000, 2147483647},  // saturates
  };
  for (const Case& c : cases) {
    Download d;
    d.Connect(1);
    for (const int32_t sample : c.samples) d.Session(0).UpdateRto(sample);
    EXPECT_EQ(d.Session(0).srtt(), c.srtt) << c.samples.size();
    EXPECT_EQ(d.Session(0).rttvar(), c.rttvar);
    EXPECT_EQ(d.Session(0).rto(), c.rto);
  }
}

TEST(PeerSessionHandShake, EchoOfTheCurrentTickCountsTwoMilliseconds) {
  Download d;
  d.Connect(1);
  d.Deliver(0, BuildHandShakeAnswer(d.transport.now));
  EXPECT_TRUE(d.Session(0).handshaken());
  EXPECT_EQ(d.Session(0).srtt(), 2);
  EXPECT_EQ(d.Session(0).rto(), 2 + 4 * 1);
}

TEST(PeerSessionHandShake, RepeatsOnceThenGivesUp) {
  Download d;
  const uint32_t start = d.transport.now;
  d.Connect(1);
  std::vector<Sent> sent = d.transport.Take();
  ASSERT_EQ(sent.size(), 1u) << "the handshake goes out at once";
  EXPECT_EQ(sent[0].bytes.size(), HandShake::kSize);
  EXPECT_EQ(sent[0].to, AddressOf("10.0.0.1", 53210));

  d.transport.now = start + 6500;
  d.core.Tick();
  EXPECT_TRUE(d.transport.Take().empty()) << "6500 ms is not more than rto + 500";
  d.transport.now = start + 6501;
  d.core.Tick();
  EXPECT_EQ(d.transport.Take().size(), 1u);
  EXPECT_EQ(d.Session(0).state(), BasicUDPPeer::kHandShakeRepeated);
  d.transport.now = start + 6501 + 6500;
  d.core.Tick();
  EXPECT_TRUE(d.Session(0).usable());
  d.transport.now = start + 6501 + 6501;
  d.core.Tick();
  EXPECT_FALSE(d.Session(0).usable());
  EXPECT_EQ(d.Session(0).state(), BasicUDPPeer::kWaiting);
  EXPECT_TRUE(d.transport.Take().empty()) << "no third handshake";
  // An answer after the give-up is ignored.
  d.Deliver(0, BuildHandShakeAnswer(start));
  EXPECT_FALSE(d.Session(0).handshaken());
}

// With round-trip recovery a lost handshake is sent again within a fraction of a second,
// backing off, and the session gives up after as many tries.
TEST(PeerSessionHandShake, WithRecoveryRepeatsSoonAndBacksOff) {
  Download d;
  d.core.roundTripRecovery = true;
  const uint32_t start = d.transport.now;
  d.Connect(1);
  ASSERT_EQ(d.transport.Take().size(), 1u);
  // Ms after the start at which each repeat goes out: 200, then twice the wait each time.
  const uint32_t repeats[] = {201, 602, 1403, 3004, 6205};
  for (const uint32_t at : repeats) {
    SCOPED_TRACE(at);
    d.transport.now = start + at - 1;
    d.core.Tick();
    EXPECT_TRUE(d.transport.Take().empty()) << "not yet";
    d.transport.now = start + at;
    d.core.Tick();
    const std::vector<Sent> sent = d.transport.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), HandShake::kSize);
    EXPECT_TRUE(d.Session(0).usable());
  }
  d.transport.now = start + 6205 + 6401;
  d.core.Tick();
  EXPECT_FALSE(d.Session(0).usable()) << "six handshakes unanswered";
  EXPECT_TRUE(d.transport.Take().empty());

  // An answer to an earlier handshake still greets, with that handshake's round trip.
  Download late;
  late.core.roundTripRecovery = true;
  const uint32_t first = late.transport.now;
  late.Connect(1);
  late.transport.now = first + 201;
  late.core.Tick();
  late.transport.now = first + 230;
  late.Deliver(0, BuildHandShakeAnswer(first));
  EXPECT_TRUE(late.Session(0).handshaken());
  EXPECT_EQ(late.Session(0).srtt(), 230);
}

TEST(PeerSessionHandShake, RelayedPeerIsAskedThroughTheTreeThenGreetedAfterTheDelay) {
  Download d;
  d.core.publicAddress = "10.1.2.3";
  d.core.publicPort = 53130;
  d.core.UpdateSessions({"relay:10.0.0.9:53211@node@x@10.0.0.8:8080"}, "k\r\n");
  ASSERT_EQ(d.transport.treeMessages.size(), 1u);
  EXPECT_EQ(d.transport.treeMessages[0], "10.0.0.8:8080 node@x CONNECT 10.1.2.3:53130");
  EXPECT_TRUE(d.transport.sent.empty()) << "nothing over UDP before the timer";
  ASSERT_EQ(d.transport.timers.size(), 1u);
  EXPECT_EQ(d.transport.timers[0]->due, 3007u);
  d.transport.timers[0]->Fire();
  const std::vector<Sent> sent = d.transport.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, AddressOf("10.0.0.9", 53211));
  EXPECT_EQ(d.Session(0).state(), BasicUDPPeer::kHandShaking);
}

// Whether the fragment's rate clock waits: only while no session can deliver yet and some
// are still being reached.
TEST(PeerSessionHandShake, StillReachingUntilOneSessionAnswersOrAllGiveUp) {
  {
    Download d;
    d.core.UpdateSessions({"relay:10.0.0.9:53211@node@10.0.0.8:8080", "h2tp://10.0.0.1:53210"},
                          "k\r\n");
    EXPECT_TRUE(d.core.StillReaching()) << "a relayed peer in its delay";
    d.transport.timers[0]->Fire();
    EXPECT_TRUE(d.core.StillReaching());
    d.HandShake(1);
    EXPECT_FALSE(d.core.StillReaching()) << "one session delivers";
  }
  {
    Download d;
    d.Connect(2);
    d.HandShake(0);
    d.Session(0).setUsable(false);
    EXPECT_FALSE(d.core.StillReaching()) << "handshaken once, the clock runs";
  }
  {
    Download d;
    d.Connect(1);
    EXPECT_FALSE(d.core.StillReaching()) << "a direct peer that does not answer is slow";
  }
  {
    Download d;
    d.core.UpdateSessions({"relay:10.0.0.9:53211@node@10.0.0.8:8080"}, "k\r\n");
    d.transport.timers[0]->Fire();
    for (int i = 0; i < 2; ++i) {  // two unanswered handshakes
      d.transport.now += 6501;
      d.core.Tick();
    }
    ASSERT_FALSE(d.Session(0).usable());
    EXPECT_FALSE(d.core.StillReaching()) << "nobody left to reach: the fragment is slow";
  }
  {
    Download d;
    EXPECT_FALSE(d.core.StillReaching()) << "no sessions at all";
  }
}

// Where the fragment's rate clock starts once a session is reached between two ticks.
TEST(PeerSessionHandShake, FirstHandshakeIsTheEarliestAnswerAcrossTheTickWrap) {
  for (const uint32_t start : {1000u, 0xFFFFFF00u}) {
    SCOPED_TRACE(start);
    Download d;
    d.Connect(2);
    uint32_t tick = 0;
    EXPECT_FALSE(d.core.FirstHandshake(tick)) << "no answer yet";
    d.transport.now = start;
    d.HandShake(1, 340);
    d.HandShake(0, 200);  // answered later, across the wrap for the second start
    ASSERT_TRUE(d.core.FirstHandshake(tick));
    EXPECT_EQ(tick, start + 340);
  }
}

TEST(PeerSessionWindow, GrowsByOneToItsCeilingAndFallsToItsFloor) {
  Download d;
  d.Connect(1);
  d.HandShake(0);
  EXPECT_EQ(d.Session(0).window(), 4);
  // Answer every request at once, as a fast peer would; each answer frees room for more.
  int answers = 0;
  while (answers < 200) {
    std::vector<Sent> sent = d.transport.Take();
    ASSERT_FALSE(sent.empty());
    for (const Sent& s : sent) {
      for (const uint16_t b : RequestedBlocks(s.bytes)) {
        d.Deliver(0, d.Answer(TimestampOf(s.bytes), b));
        ++answers;
        if (answers == 124) {
          EXPECT_EQ(d.Session(0).window(), 128);
        }
      }
    }
  }
  EXPECT_EQ(d.Session(0).window(), 128);

}

TEST(PeerSessionWindow, ATimedOutRequestTakesThreeTimesItsBlocksOffNotBelowTheFloor) {
  struct Case {
    int32_t window, after;
  };
  for (const Case& c : {Case{10, 4}, Case{40, 25}, Case{128, 113}}) {
    Download d;
    d.Connect(1);
    d.HandShake(0);
    d.Session(0).ResetRequests();
    d.Session(0).setWindow(c.window);
    d.transport.Take();
    d.core.ScheduleUDPPeer(&d.Session(0));
    const std::vector<uint16_t> asked = RequestedBlocks(d.transport.Take().at(0).bytes);
    ASSERT_EQ(asked, (std::vector<uint16_t>{4, 5, 6, 7, 8}));
    d.transport.now += static_cast<uint32_t>(d.Session(0).rto()) + 501;
    d.core.Tick();
    EXPECT_EQ(d.Session(0).window(), c.after) << c.window;
    // The timed-out blocks go out again at once, largest first, as far as the window lets.
    const std::vector<uint16_t> again = RequestedBlocks(d.transport.Take().at(0).bytes);
    const std::vector<uint16_t> expected{8, 7, 6, 5, 4};
    EXPECT_EQ(again, std::vector<uint16_t>(expected.begin(), expected.begin() + std::min(5, c.after)));
    EXPECT_EQ(d.Session(0).outstanding(), static_cast<int32_t>(again.size()));
  }
}

TEST(PeerSessionTimeout, RtoGrowsByHalfAndGivesUpAboveThirtySeconds) {
  struct Case {
    int32_t rto, after;
    bool usable;
  };
  const Case cases[] = {{20000, 30000, true}, {21000, 31500, false}, {0, 1, true}, {1, 1, true}};
  for (const Case& c : cases) {
    Download d;
    d.Connect(1);
    d.HandShake(0);
    d.Session(0).ResetRequests();
    d.transport.Take();
    d.Session(0).setRto(c.rto);
    d.core.ScheduleUDPPeer(&d.Session(0));
    d.transport.now += static_cast<uint32_t>(c.rto) + 501;
    d.core.Tick();
    EXPECT_EQ(d.Session(0).rto(), c.after) << c.rto;
    EXPECT_EQ(d.Session(0).usable(), c.usable) << c.rto;
    EXPECT_EQ(d.Session(0).handshaken(), c.usable) << c.rto;
  }
}

TEST(PeerSessionTimeout, ATimeoutExactlyAtTheDeadlineIsNotOne) {
  Download d;
  d.Connect(1);
  d.HandShake(0, 10);  // rto 30: the first requests time out after more than 530 ms
  ASSERT_EQ(d.Session(0).outstanding(), 4);
  d.transport.now += 530;
  d.core.Tick();
  EXPECT_EQ(d.Session(0).outstanding(), 4);
  d.transport.Take();
  d.transport.now += 1;
  d.core.Tick();
  EXPECT_EQ(RequestedBlocks(d.transport.Take().at(0).bytes), (std::vector<uint16_t>{3, 2, 1, 0}));
  EXPECT_EQ(d.Session(0).rto(), 45);
}

TEST(PeerSessionAnswers, StaleDuplicateEmptyAndMisfitAnswersStoreNothing) {
  Download d(805696);
  d.Connect(1);
  d.HandShake(0);
  std::vector<Sent> sent = d.transport.Take();
  ASSERT_EQ(sent.size(), 2u) << "the handshake and the first request";
  const uint32_t ts = TimestampOf(sent[1].bytes);
  const std::vector<uint16_t> asked = RequestedBlocks(sent[1].bytes);
  ASSERT_EQ(asked, (std::vector<uint16_t>{0, 1, 2, 3}));

  // Another fragment's digest: dropped, though the window still grows.
  const int32_t window = d.Session(0).window();
  d.Deliver(0, d.Answer(ts, 0, std::string(32, 'A')));
  EXPECT_EQ(d.core.blocks().receivedCount(), 0);
  EXPECT_EQ(d.Session(0).window(), window + 1);
  // Outside the fragment, not asked, or of a length the block cannot have.
  d.Deliver(0, BuildDownloadAnswer(ts, TextToDigest(d.md5), 787, std::vector<uint8_t>(832, 1)));
  d.Deliver(0, d.Answer(ts, 500));
  d.Deliver(0, BuildDownloadAnswer(ts, TextToDigest(d.md5), 0, std::vector<uint8_t>(1000, 1)));
  // Datagrams too short for their header or their type, and with a bad checksum.
  Datagram good = d.Answer(ts, 0);
  Datagram bad = good;
  bad[40] ^= 1;
  d.Deliver(0, bad);
  for (size_t cut : {0ul, 3ul, 5ul, 29ul}) {
    Datagram shortened(good.begin(), good.begin() + static_cast<long>(cut));
    if (shortened.size() >= 6) SetPacketChecksum(shortened);
    d.core.OnDatagram(d.Session(0).peerAddress(), shortened.data(), shortened.size());
  }
  // From an address no session has.
  d.core.OnDatagram(AddressOf("10.0.0.99", 53210), good.data(), good.size());
  EXPECT_EQ(d.core.blocks().receivedCount(), 0);
  EXPECT_TRUE(d.Session(0).usable());

  // Twice the same block: stored once; the first answer settled its only request, so the
  // second is stale rather than a block downloaded again.
  d.Deliver(0, good);
  EXPECT_EQ(d.core.blocks()[0].outstanding, 0);
  d.Deliver(0, good);
  EXPECT_EQ(d.core.blocks().receivedCount(), 1);
  EXPECT_EQ(d.core.blocks().frontier(), 0);
  EXPECT_EQ(d.core.directBlocks, 1u);
  EXPECT_EQ(d.core.directBytes, 1024u);
  EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.begin() + 1024, d.buffer.begin()));

  // An empty answer for a requested block: the peer no longer has the fragment.
  d.Deliver(0, BuildDownloadAnswer(ts, TextToDigest(d.md5), asked[1], {}));
  EXPECT_FALSE(d.Session(0).usable());
}

TEST(BlockScheduling, RequestSizeFollowsTheRoomInTheWindow) {
  struct Case {
    int32_t window, outstanding;
    size_t blocks;
  };
  for (const Case& c : {Case{20, 16, 4}, Case{128, 0, 5}, Case{20, 17, 0}}) {
    Download d;
    d.Connect(1);
    d.HandShake(0);
    d.transport.Take();
    // Raise the outstanding count with requests of its own, then set the window.
    d.Session(0).setWindow(200);
    while (d.Session(0).outstanding() < c.outstanding) {
      const int32_t left = c.outstanding - d.Session(0).outstanding();
      d.Session(0).setWindow(d.Session(0).outstanding() + std::min(left, 5));
      d.core.ScheduleUDPPeer(&d.Session(0));
    }
    d.Session(0).setWindow(c.window);
    d.transport.Take();
    d.core.ScheduleAll();
    const std::vector<Sent> sent = d.transport.Take();
    EXPECT_EQ(sent.empty() ? 0 : RequestedBlocks(sent[0].bytes).size(), c.blocks)
        << c.window << "/" << c.outstanding;
  }
}

TEST(BlockScheduling, ReRequestsComeFirstLargestFirstAndOutliveTheFragment) {
  Download d;
  d.Connect(1);
  d.HandShake(0);
  d.transport.Take();
  for (uint16_t b : {3, 900, 17}) d.core.PushReRequest(b);
  d.Session(0).setWindow(128);
  d.core.ScheduleUDPPeer(&d.Session(0));
  std::vector<Sent> sent = d.transport.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(RequestedBlocks(sent[0].bytes), (std::vector<uint16_t>{900, 17, 3, 4, 5}));

  // Left on the queue when a fragment ends, a number is asked in the next one first;
  // one past the next fragment's end is dropped.
  d.core.PushReRequest(1500);
  d.core.PushReRequest(40);
  d.core.FinishFragment();
  const std::vector<uint8_t> next = FragmentBytes(1024 * 1000, 2);
  d.core.BeginFragment(static_cast<uint32_t>(next.size()), true, Md5TextOf(next));
  d.core.UpdateSessions({d.Session(0).url()}, "k\r\n");
  d.core.ScheduleUDPPeer(&d.Session(0));
  sent = d.transport.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(RequestedBlocks(sent[0].bytes), (std::vector<uint16_t>{40, 0, 1, 2, 3}));
}

TEST(BlockTable, FragmentSizesAndFrontiers) {
  BlockTable table;
  table.Reset(805696, true);
  EXPECT_EQ(table.blockCount(), 787);
  EXPECT_EQ(table.LengthOf(786), 832u);
  EXPECT_EQ(table[787].pending, 0);
  EXPECT_EQ(table[2047].pending, 0);
  EXPECT_NE(table[786].pending, 0);

  // Forward: 0, 2, 1 arriving; the frontier waits for 1, then covers 2.
  table.Reset(kFull, true);
  EXPECT_EQ(table.frontier(), -1);
  table.MarkReceived(0, 1024);
  EXPECT_EQ(table.frontier(), 0);
  table.MarkReceived(2, 1024);
  EXPECT_EQ(table.frontier(), 0);
  table.MarkReceived(1, 1024);
  EXPECT_EQ(table.frontier(), 2);

  // Backward: handed out from the end, complete once block 0 and all above it are in.
  table.Reset(kFull, false);
  EXPECT_EQ(table.frontier(), 2048);
  EXPECT_EQ(table.NextBlock(0), 2047);
  EXPECT_EQ(table.NextBlock(0), 2046);
  for (int32_t b = 2047; b >= 1; --b) table.MarkReceived(static_cast<uint16_t>(b), 1024);
  EXPECT_FALSE(table.Complete());
  EXPECT_EQ(table.frontier(), 1);
  table.MarkReceived(0, 1024);
  EXPECT_TRUE(table.Complete());

  // A short backward fragment starts at its own last block.
  table.Reset(805696, false);
  EXPECT_EQ(table.frontier(), 787);
  EXPECT_EQ(table.NextBlock(0), 786);
}

TEST(BlockTable, MissingRunsJoinTheClosestRunsFirst) {
  using Run = BlockTable::Run;
  struct Case {
    const char* name;
    uint32_t length;
    std::vector<uint16_t> missing;  // all others received; every block when empty
    bool allReceived;
    size_t maxRuns;
    std::vector<Run> runs;
  };
  const Case cases[] = {
      {"Whole", kFull, {}, true, 16, {}},
      {"NothingYetShortLastBlock", 805696, {}, false, 16, {{0, 805696}}},
      {"EachRunAlone", kFull, {1, 2, 10, 12}, false, 16, {{1024, 3072}, {10240, 11264}, {12288, 13312}}},
      {"ShortestGapJoined", kFull, {1, 2, 10, 12}, false, 2, {{1024, 3072}, {10240, 13312}}},
      {"AllJoined", kFull, {1, 2, 10, 12}, false, 1, {{1024, 13312}}},
      {"NoneCountsAsOne", kFull, {1, 2, 10, 12}, false, 0, {{1024, 13312}}},
      {"EqualGapsEarlierFirst", kFull, {0, 2, 4}, false, 2, {{0, 3072}, {4096, 5120}}},
      {"LastBlockShort", 805696, {0, 786}, false, 16, {{0, 1024}, {804864, 805696}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockTable table;
    table.Reset(c.length, true);
    const std::set<uint16_t> missing(c.missing.begin(), c.missing.end());
    for (int32_t b = 0; b < table.blockCount(); ++b) {
      const auto block = static_cast<uint16_t>(b);
      if (c.allReceived || (!missing.empty() && !missing.count(block)))
        table.MarkReceived(block, table.LengthOf(block));
    }
    EXPECT_EQ(table.MissingRuns(c.maxRuns), c.runs);
  }
}

TEST(BlockTable, PiecesComeFromTheBackCutAtBlocks) {
  using Run = BlockTable::Run;
  struct Case {
    const char* name;
    std::vector<Run> runs;
    uint32_t pieceBytes;
    std::vector<std::vector<Run>> pieces;
  };
  const Case cases[] = {
      {"None", {}, 4096, {}},
      {"OneRunInOnePiece", {{1024, 3072}}, 4096, {{{1024, 3072}}}},
      {"OneRunCut", {{0, 10240}}, 4096, {{{6144, 10240}}, {{2048, 6144}}, {{0, 2048}}}},
      {"RunsShareAPiece", {{0, 1024}, {2048, 3072}, {8192, 12288}}, 4096,
       {{{8192, 12288}}, {{0, 1024}, {2048, 3072}}}},
      {"ARunAcrossTwoPieces", {{0, 2048}, {4096, 7168}}, 4096,
       {{{1024, 2048}, {4096, 7168}}, {{0, 1024}}}},
      {"ShortLastBlockStaysWhole", {{0, 2500}}, 2048, {{{1024, 2500}}, {{0, 1024}}}},
      {"PieceOfPartBlocksIsOneBlock", {{0, 2048}}, 1000, {{{1024, 2048}}, {{0, 1024}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BlockTable::PiecesFromTheBack(c.runs, c.pieceBytes), c.pieces);
  }
}

TEST(BlockTable, AsksAgainOnlyForQuietBlocksOnceAllWereHandedOut) {
  BlockTable table;
  table.Reset(3 * 1024, true);
  for (int32_t b = 0; b < 3; ++b) {
    EXPECT_EQ(table.NextBlock(100), b);
    table.MarkRequested(static_cast<uint16_t>(b), 100);
  }
  table.MarkReceived(0, 1024);
  EXPECT_EQ(table.NextBlock(600), BlockTable::kNone) << "500 ms since the request, not more";
  EXPECT_EQ(table.NextBlock(601), 1);
  for (int i = 0; i < 4; ++i) table.MarkRequested(1, 601);
  EXPECT_EQ(table[1].outstanding, 5);
  EXPECT_EQ(table.NextBlock(5000), 2) << "block 1 has five requests out";
  table.MarkReceived(1, 1024);
  table.MarkReceived(2, 1024);
  EXPECT_TRUE(table.Complete());
  EXPECT_EQ(table.NextBlock(9000), BlockTable::kNone);
}

// The rescan after every block was handed out finds the first quiet missing block beyond
// the frontier wherever the received ones lie around it, in either direction.
TEST(BlockTable, TheRescanFindsTheFirstQuietMissingBlockBeyondTheFrontier) {
  struct Case {
    uint32_t length;
    bool forward;
    std::vector<uint16_t> recent, quiet;  // missing; asked again lately, or long ago
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {kFull, true, {0, 63}, {64, 200}, 64},
      {kFull, true, {5}, {2047}, 2047},
      {kFull, true, {1, 2, 3}, {}, BlockTable::kNone},
      {kFull, true, {}, {130, 131}, 130},
      {kFull, false, {2047, 1984}, {1983, 7}, 1983},
      {kFull, false, {2040}, {0}, 0},
      {kFull, false, {1920}, {1919}, 1919},
      {805696, true, {700}, {786}, 786},
      {805696, false, {786, 64}, {63}, 63},
      {kFull, false, {}, {1000, 5}, 1000},
  };
  for (const Case& c : cases) {
    BlockTable table;
    table.Reset(c.length, c.forward);
    for (int32_t b = table.NextBlock(100); b != BlockTable::kNone; b = table.NextBlock(100))
      table.MarkRequested(static_cast<uint16_t>(b), 100);
    ASSERT_EQ(table.cursor(), c.forward ? table.blockCount() - 1 : 0);
    std::set<uint16_t> missing(c.recent.begin(), c.recent.end());
    missing.insert(c.quiet.begin(), c.quiet.end());
    for (int32_t b = 0; b < table.blockCount(); ++b)
      if (!missing.count(static_cast<uint16_t>(b))) table.MarkReceived(static_cast<uint16_t>(b), 1024);
    for (const uint16_t b : c.recent) table.MarkRequested(b, 700);
    EXPECT_EQ(table.NextBlock(800), c.expected)
        << c.length << (c.forward ? " forward, first quiet " : " backward, first quiet ")
        << (c.quiet.empty() ? -1 : c.quiet[0]);
  }
}

// A rescan that found nothing is not made again until time or a change to the table could
// give another answer; every such change is seen at once.
TEST(BlockTable, AFruitlessRescanHoldsOnlyUntilSomethingCouldChangeIt) {
  struct Case {
    const char* change;
    std::function<void(BlockTable&)> apply;
    uint32_t at;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [](BlockTable&) {}, 602, BlockTable::kNone},
      {"nothing, until block 1's time", [](BlockTable&) {}, 1050, BlockTable::kNone},
      {"nothing, at block 1's time", [](BlockTable&) {}, 1051, 1},
      {"a request of block 0 given up", [](BlockTable& t) { t.Unrequest(0); }, 602, 0},
      {"a shorter retry time", [](BlockTable& t) { t.SetRetryAfter(10); }, 602, 1},
      {"block 3 wrong after all", [](BlockTable& t) { t.Unreceive(3); }, 602, 3},
      {"block 2 changed by hand", [](BlockTable& t) { t.Mutable(2).lastRequest = 0; }, 602, 2},
      {"the end doubled", [](BlockTable& t) { t.SetDoubleTail(4); }, 602, 1},
  };
  for (const Case& c : cases) {
    BlockTable table;
    table.Reset(4 * 1024, true);
    for (int32_t b = 0; b < 4; ++b) EXPECT_EQ(table.NextBlock(100), b);
    for (int i = 0; i < 5; ++i) table.MarkRequested(0, 100);  // all five out, long ago
    table.MarkRequested(1, 550);
    table.MarkRequested(2, 550);
    table.MarkRequested(3, 100);
    table.MarkReceived(3, 1024);
    ASSERT_EQ(table.NextBlock(601), BlockTable::kNone);
    c.apply(table);
    EXPECT_EQ(table.NextBlock(c.at), c.expected) << c.change;
  }
}

// Near its end a lossy fragment asks each block of a second session at once, not after a
// quiet time; a third request waits for the time as before.
TEST(BlockTable, DoublesTheLastBlocksAtOnce) {
  struct Case {
    int32_t doubleTail;
    int32_t expected;  // the block asked next, 1 ms after all were handed out
  };
  for (const Case& c : {Case{0, BlockTable::kNone}, Case{2, BlockTable::kNone}, Case{3, 0}}) {
    BlockTable table;
    table.Reset(4 * 1024, true);
    table.SetDoubleTail(c.doubleTail);
    for (int32_t b = 0; b < 4; ++b)
      table.MarkRequested(static_cast<uint16_t>(table.NextBlock(100)), 100);
    table.MarkReceived(3, 1024);  // three missing
    EXPECT_EQ(table.NextBlock(101), c.expected) << c.doubleTail;
    if (c.expected == BlockTable::kNone) continue;
    table.MarkRequested(0, 101);
    EXPECT_EQ(table.NextBlock(101), 1);
    table.MarkRequested(1, 101);
    EXPECT_EQ(table.NextBlock(101), 2);
    table.MarkRequested(2, 101);
    EXPECT_EQ(table.NextBlock(101), BlockTable::kNone) << "twice is enough";
  }
}

// Serving peers that answer every request at once from the fragment's bytes; a liar
// answers with other bytes. A lossy swarm drops every n-th request and every m-th answer.
struct Swarm {
  Swarm(Download& d, int peers, std::set<size_t> liars) : d(d), liars(std::move(liars)) {
    d.Connect(peers);
    for (int i = 0; i < peers; ++i) d.HandShake(static_cast<size_t>(i), 1);
    wrong = d.bytes;
    for (auto& byte : wrong) byte ^= 0x5A;
  }
  // Answers what was sent until the fragment is complete or nothing more is asked.
  // With packing on, each round is handled as the downloader handles a batch of datagrams:
  // the requests it makes go out packed at its end.
  void Run() {
    for (int round = 0; round < 100000 && !d.core.Complete(); ++round) {
      std::vector<Sent> sent = d.transport.Take();
      d.core.BeginPacking();
      if (sent.empty()) {
        d.transport.now += tickMs;
        ++ticks;
        d.core.Tick();
        d.core.ScheduleAll();
        d.core.EndPacking();
        continue;
      }
      for (const Sent& s : sent) {
        size_t i = 0;
        while (!(d.Session(i).peerAddress() == s.to)) ++i;
        ++requests;
        if (dropRequestEvery && requests % dropRequestEvery == 0) continue;
        if (dropRequest && dropRequest(requests, RequestedBlocks(s.bytes).size())) continue;
        for (const uint16_t b : RequestedBlocks(s.bytes)) {
          ++answers;
          if (dropAnswerEvery && answers % dropAnswerEvery == 0) continue;
          if (dropAnswer && dropAnswer(answers)) continue;
          const std::vector<uint8_t>& source = liars.count(i) ? wrong : d.bytes;
          const uint32_t at = b * 1024u;
          const uint32_t n = std::min<uint32_t>(1024, static_cast<uint32_t>(source.size()) - at);
          const Datagram answer =
              BuildDownloadAnswer(TimestampOf(s.bytes), TextToDigest(d.md5), b, {source.data() + at, n});
          d.core.OnDatagram(s.to, answer.data(), answer.size());
        }
      }
      d.core.EndPacking();
    }
  }
  Download& d;
  std::set<size_t> liars;
  std::vector<uint8_t> wrong;
  int dropRequestEvery = 0, dropAnswerEvery = 0;
  std::function<bool(int answer)> dropAnswer;  // answers numbered from 1
  // Request datagrams numbered from 1, with the blocks they ask for.
  std::function<bool(int request, size_t blocks)> dropRequest;
  uint32_t tickMs = 200;
  int requests = 0, answers = 0, ticks = 0;
};

// A lost request or answer is asked again at the first tick after its deadline (rto +
// 500 ms): three 200 ms ticks a round while the rto stays at a few ms. With a fifth of the
// blocks lost each round the 2048 blocks need four or five; a timed-out block that is not
// queued to be asked again waits for the table's slower rescan.
TEST(PeerDownloadUnderLoss, EveryLostBlockIsAskedAgainWithinTheRetryRounds) {
  Download d;
  Swarm swarm(d, 4, {});
  swarm.dropRequestEvery = 9;
  swarm.dropAnswerEvery = 11;
  swarm.Run();
  ASSERT_TRUE(d.core.Complete()) << swarm.ticks << " ticks";
  EXPECT_TRUE(d.core.Verify());
  EXPECT_LE(swarm.ticks, 3 * 5) << "more than five rounds of three ticks";
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_LT(d.Session(i).rto(), 100) << "the answers bring the rto back down";
    EXPECT_TRUE(d.Session(i).usable());
  }
}

// With losses recovered within a round trip the same losses cost a few milliseconds: the
// holes that later answers leave are asked again at once, the last requests after a probe
// time-out of a few ms, and the windows keep growing past the 128 blocks of the deadline
// timing.
TEST(RoundTripRecovery, ChanceLossesCostMillisecondsAndNoWindow) {
  Download d;
  d.core.roundTripRecovery = true;
  Swarm swarm(d, 4, {});
  swarm.dropRequestEvery = 20;
  swarm.dropAnswerEvery = 19;
  swarm.tickMs = 1;
  const uint32_t begin = d.transport.now;
  swarm.Run();
  ASSERT_TRUE(d.core.Complete());
  EXPECT_TRUE(d.core.Verify());
  EXPECT_LE(d.transport.now - begin, 30u) << swarm.ticks << " ticks";
  uint64_t lost = 0;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_GT(d.Session(i).window(), 128) << i;
    lost += d.Session(i).lostBlocks();
  }
  EXPECT_GT(lost, 100u) << "the losses were found by the sessions";
}

// Losses in runs longer than three lost requests are the path's load: the window halves, once
// for the run.
TEST(RoundTripRecovery, ARunOfLostBlocksHalvesTheWindowOnce) {
  auto finalWindow = [](std::function<bool(int)> drop) {
    Download d;
    d.core.roundTripRecovery = true;
    Swarm swarm(d, 1, {});
    swarm.tickMs = 1;
    swarm.dropAnswer = std::move(drop);
    swarm.Run();
    EXPECT_TRUE(d.core.Complete());
    return d.Session(0).window();
  };
  const int32_t scattered = finalWindow([](int a) { return a >= 300 && a < 360 && a % 6 == 0; });
  const int32_t shortRun = finalWindow([](int a) { return a >= 300 && a < 315; });
  const int32_t run = finalWindow([](int a) { return a >= 300 && a < 320; });
  const int32_t twoRuns = finalWindow([](int a) { return a >= 300 && a < 340; });
  EXPECT_GT(scattered, 1024 - 16) << "single losses leave the window to grow";
  EXPECT_GT(shortRun, 1024 - 16) << "three lost requests in a row may be chance";
  EXPECT_LT(run, scattered / 2);
  EXPECT_EQ(twoRuns, run) << "one run, one cut";
}

// Requests made while the downloader packs go out together, in as few datagrams as carry
// them; without packing, or outside a batch, each request is a datagram of its own. Every
// packed block is taken when its answer comes.
TEST(PackedRequests, RequestsMadeTogetherGoOutInOneDatagramEach) {
  struct Case {
    bool packedRequests, batch;
    int requests;  // of five blocks each
    std::vector<size_t> datagrams;  // blocks in each datagram sent
  };
  const Case cases[] = {
      {false, true, 3, {5, 5, 5}},
      {true, false, 3, {5, 5, 5}},
      {true, true, 1, {5}},
      {true, true, 3, {15}},
      {true, true, 12, {60}},
      {true, true, 14, {60, 10}},
  };
  for (const Case& c : cases) {
    Download d;
    d.core.packedRequests = c.packedRequests;
    d.Connect(1);
    d.HandShake(0);
    d.transport.Take();
    d.Session(0).setWindow(1024);
    if (c.batch) d.core.BeginPacking();
    for (int i = 0; i < c.requests; ++i) d.core.ScheduleUDPPeer(&d.Session(0));
    EXPECT_TRUE(!c.batch || !c.packedRequests || d.transport.sent.size() + 1 == c.datagrams.size())
        << "a packed datagram is full before the batch ends";
    d.core.EndPacking();
    const std::vector<Sent> sent = d.transport.Take();
    std::vector<size_t> sizes;
    for (const Sent& s : sent) sizes.push_back(RequestedBlocks(s.bytes).size());
    EXPECT_EQ(sizes, c.datagrams) << c.packedRequests << c.batch << " " << c.requests;
    d.transport.now += 3;
    for (const Sent& s : sent)
      for (const uint16_t b : RequestedBlocks(s.bytes)) d.Deliver(0, d.Answer(TimestampOf(s.bytes), b));
    EXPECT_EQ(d.core.blocks().receivedCount(), 5 * c.requests);
    EXPECT_EQ(d.Session(0).lostBlocks(), 0u);
    // What the answers made room for asks for blocks not yet asked, none again.
    for (const Sent& s : d.transport.Take())
      for (const uint16_t b : RequestedBlocks(s.bytes)) EXPECT_GE(b, 5 * c.requests);
  }
}

// A lost packed datagram loses many blocks at once, but as one request did: only losses
// of more than three datagrams in a row halve the window. The fragment completes either
// way.
TEST(PackedRequests, OneLostDatagramWeighsAsOneLostRequest) {
  struct Case {
    int firstDropped, dropped;  // request datagrams, numbered from 1
    bool halved;
  };
  for (const Case& c : {Case{0, 0, false}, Case{20, 1, false}, Case{20, 3, false},
                        Case{20, 5, true}}) {
    Download d;
    d.core.roundTripRecovery = d.core.packedRequests = true;
    Swarm swarm(d, 1, {});
    swarm.tickMs = 1;
    size_t largestDropped = 0;
    swarm.dropRequest = [&](int request, size_t blocks) {
      if (request < c.firstDropped || request >= c.firstDropped + c.dropped) return false;
      largestDropped = std::max(largestDropped, blocks);
      return true;
    };
    swarm.Run();
    ASSERT_TRUE(d.core.Complete());
    EXPECT_TRUE(d.core.Verify());
    if (c.dropped > 0) {
      EXPECT_GT(largestDropped, 16u) << "the datagrams lost were packed";
    }
    EXPECT_EQ(d.Session(0).window() < 1024 / 2, c.halved)
        << c.dropped << " lost, window " << d.Session(0).window();
  }
}

// A session asked for blocks 0 to 3 after a handshake of 10 ms (srtt 10, rttvar 5, rto 30);
// some are answered 10 ms later, then a tick may come. Whether the first unanswered block
// is asked again by then.
TEST(RoundTripRecovery, ABlockIsLostByLaterAnswersByTimeOrByTheProbe) {
  struct Case {
    bool recovery;
    std::vector<uint16_t> answered;
    uint32_t tickAt;  // ms after the request; 0 for none
    bool askedAgain;
  };
  const Case cases[] = {
      {true, {1, 2, 3}, 0, true},    // three asked after it were answered
      {true, {1, 2}, 0, false},      // two may still be overtaken
      {true, {1, 2}, 11, false},     // 9/8 of the round trip not yet over
      {true, {1, 2}, 12, true},      // ... and over
      {true, {}, 30, false},         // no answer: the probe is due after srtt + 4 rttvar
      {true, {}, 31, true},
      {true, {0, 1, 2}, 31, false},  // the peer still answers: block 3 is on its way
      {false, {1, 2, 3}, 12, false},  // deadline timing: rto + 500 ms
      {false, {}, 31, false},
      {false, {}, 531, true},
  };
  for (const Case& c : cases) {
    Download d(4 * 1024);  // one request of four blocks, whatever the window
    d.core.roundTripRecovery = c.recovery;
    d.Connect(1);
    d.HandShake(0);
    const std::vector<Sent> first = d.transport.Take();
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(RequestedBlocks(first[1].bytes), (std::vector<uint16_t>{0, 1, 2, 3}));
    const uint32_t sentAt = d.transport.now;
    uint16_t watched = 0;
    while (std::count(c.answered.begin(), c.answered.end(), watched)) ++watched;
    d.transport.now = sentAt + 10;
    for (const uint16_t b : c.answered) d.Deliver(0, d.Answer(TimestampOf(first[1].bytes), b));
    if (c.tickAt) {
      d.transport.now = sentAt + c.tickAt;
      d.core.Tick();
      d.core.ScheduleAll();
    }
    bool again = false;
    for (const Sent& s : d.transport.Take()) {
      const std::vector<uint16_t> blocks = RequestedBlocks(s.bytes);
      again |= std::count(blocks.begin(), blocks.end(), watched) > 0;
    }
    EXPECT_EQ(again, c.askedAgain) << c.recovery << " answered " << c.answered.size()
                                   << " tick at " << c.tickAt;
  }
}

// The first round after the handshake: the window of four blocks in the classic timing
// (roundTripRecovery = 0), a window that carries a long path from its first round trip
// with recovery.
TEST(RoundTripRecovery, TheFirstRoundAsksThirtyTwoBlocksOrFour) {
  for (const bool recovery : {false, true}) {
    Download d;
    d.core.roundTripRecovery = recovery;
    d.Connect(1);
    d.HandShake(0, 80);
    size_t blocks = 0;
    for (const Sent& s : d.transport.Take()) blocks += RequestedBlocks(s.bytes).size();
    // Requests of five while four fit: six of them.
    EXPECT_EQ(blocks, recovery ? 30u : 4u) << recovery;
    EXPECT_EQ(d.Session(0).window(), recovery ? 32 : 4) << recovery;
  }
}

// Fragments in flight at once: the later one asks nothing while the earlier one still
// hands out blocks or has more than an eighth of them out, so the path carries about one
// fragment's requests.
TEST(FragmentPipeline, TheFragmentAheadAsksOnlyOnceTheOneBeforeItIsInItsTail) {
  Download a(304 * 1024), b(kFull, 2);  // 4 + 60 requests of 5
  b.core.after = &a.core;
  for (Download* d : {&a, &b}) {
    d->core.roundTripRecovery = true;
    d->Connect(1);
    d->HandShake(0);
    d->Session(0).setWindow(1024);
  }
  const auto bAsks = [&] {
    b.transport.Take();
    b.core.ScheduleAll();
    return !b.transport.Take().empty();
  };
  std::vector<std::pair<uint32_t, uint16_t>> out;  // a's requests: when, which block
  for (int round = 0; round < 1000 && !a.core.blocks().AllHandedOut(); ++round) {
    EXPECT_FALSE(bAsks()) << "a still hands out blocks, " << out.size() << " so far";
    a.core.ScheduleAll();
    for (const Sent& s : a.transport.Take())
      for (const uint16_t block : RequestedBlocks(s.bytes)) out.emplace_back(TimestampOf(s.bytes), block);
  }
  ASSERT_EQ(out.size(), 304u);
  EXPECT_FALSE(bAsks()) << "all 304 blocks of a are out";
  uint32_t firstAsk = 0;
  EXPECT_FALSE(b.core.FirstAsked(firstAsk)) << "b's rate does not count its wait";
  // In the order asked, so that none of the rest counts as lost.
  for (size_t i = 0; i < 265; ++i) a.Deliver(0, a.Answer(out[i].first, out[i].second));
  EXPECT_FALSE(bAsks()) << "39 of 304 are out";
  a.Deliver(0, a.Answer(out[265].first, out[265].second));
  b.transport.now += 70;
  EXPECT_TRUE(bAsks()) << "38 of 304 out: only a's tail is left";
  ASSERT_TRUE(b.core.FirstAsked(firstAsk));
  EXPECT_EQ(firstAsk, b.transport.now);
  b.core.after = nullptr;
  EXPECT_TRUE(bAsks()) << "b alone";
}

// The window of a peer opened for one fragment in flight serves the next one too; a
// narrower one, or one of a peer not reached, leaves the other's as it is.
TEST(FragmentPipeline, TheFragmentAheadOpensAsWideAsTheSamePeerIsOpenAlready) {
  Download a, b(kFull, 2);
  for (Download* d : {&a, &b}) {
    d->core.roundTripRecovery = true;
    d->Connect(3);
  }
  a.HandShake(0);
  a.HandShake(1);
  a.Session(0).setWindow(300);
  a.Session(1).setWindow(8);
  a.Session(2).setWindow(500);  // never answered
  b.Session(1).setWindow(40);
  b.core.AdoptWindows(a.core);
  EXPECT_EQ(b.Session(0).window(), 300);
  EXPECT_EQ(b.Session(1).window(), 40);
  EXPECT_EQ(b.Session(2).window(), BasicUDPPeer::kMinWindow);
}

TEST(FragmentCheck, HonestPeersGiveTheFragmentItsMd5) {
  Download d(805696);
  Swarm swarm(d, 3, {});
  swarm.Run();
  ASSERT_TRUE(d.core.Complete());
  EXPECT_TRUE(d.core.Verify());
  EXPECT_EQ(d.core.directBytes, 805696u);
  for (const auto& session : d.core.sessions())
    EXPECT_LE(session->RequestEntries(), 128u) << "settled requests are not kept";
}

// A fragment handed over keeps its buffer while the next one is assembled in another: the
// blocks and the hash of the front both go to the new buffer.
TEST(FragmentCheck, TheNextFragmentInAnotherBufferLeavesTheLastOneAsItWas) {
  Download d;
  Swarm(d, 2, {}).Run();
  ASSERT_TRUE(d.core.Verify());
  const std::vector<uint8_t> first = d.buffer;
  ASSERT_EQ(first, d.bytes);
  d.core.FinishFragment();

  std::vector<uint8_t> next(kFull);
  d.core.SetBuffer(next.data());
  d.bytes = FragmentBytes(805696, 2);
  d.md5 = Md5TextOf(d.bytes);
  d.core.BeginFragment(805696, true, d.md5);
  Swarm(d, 2, {}).Run();
  ASSERT_TRUE(d.core.Complete());
  EXPECT_TRUE(d.core.Verify()) << "the hash read the new buffer";
  EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), next.begin()));
  EXPECT_EQ(d.buffer, first) << "nothing written where the last fragment lies";
}

// The front of the fragment is hashed while blocks arrive; the check must still see every
// byte once, whatever order the blocks came in and wherever one was wrong.
TEST(FragmentCheck, HashesTheReceivedFrontInAnyOrderOfBlocks) {
  enum Order { kAscending, kDescending, kScattered };
  struct Case {
    uint32_t length;
    bool forward;
    Order order;
    int32_t wrongBlock;  // -1: none
  };
  const Case cases[] = {
      {kFull, true, kAscending, -1},   {kFull, true, kScattered, -1},
      {805696, true, kDescending, -1}, {805696, false, kDescending, -1},
      {805696, false, kScattered, -1}, {1000, true, kAscending, -1},
      {kFull, true, kAscending, 0},    {kFull, true, kScattered, 2047},
      {805696, true, kAscending, 786}, {805696, false, kScattered, 400},
  };
  for (const Case& c : cases) {
    Download d(c.length, 3);
    d.core.BeginFragment(c.length, c.forward, d.md5);
    d.Connect(1);
    const int32_t count = static_cast<int32_t>((c.length - 1) / 1024 + 1);
    std::vector<uint16_t> order;
    for (int32_t b = 0; b < count; ++b)
      order.push_back(static_cast<uint16_t>(c.order == kDescending ? count - 1 - b : b));
    if (c.order == kScattered)
      for (size_t i = 0; i < order.size(); ++i)
        std::swap(order[i], order[(i * 7919) % order.size()]);
    bool hashedEarly = false;
    for (const uint16_t b : order) {
      std::vector<uint8_t> block(d.bytes.begin() + b * 1024,
                                 d.bytes.begin() + std::min<uint32_t>(c.length, (b + 1) * 1024u));
      if (b == c.wrongBlock) block[block.size() / 2] ^= 1;
      d.core.StoreBlock(d.Session(0), b, block.data(), static_cast<uint16_t>(block.size()));
      hashedEarly |= !d.core.Complete() && d.core.HashedBytes() > 0;
    }
    const std::string what = std::to_string(c.length) + (c.forward ? " forward " : " backward ") +
                             std::to_string(c.order) + " wrong " + std::to_string(c.wrongBlock);
    ASSERT_TRUE(d.core.Complete()) << what;
    EXPECT_EQ(d.core.Verify(), c.wrongBlock < 0) << what;
    if (c.forward && c.order == kAscending && count > 1) {
      EXPECT_TRUE(hashedEarly) << what << ": the front is hashed before the end";
    }
  }
}

// A liar found out late in the second try gave blocks whose bytes went into the hash of
// the front already; once they are given again the check must see the new bytes.
// A fragment peers left unfinished takes its missing blocks from the origin's bytes and
// keeps every block a peer brought, even where the origin's runs cover it.
TEST(FragmentCheck, TheOriginFillsInOnlyTheBlocksPeersDidNotBring) {
  struct Case {
    const char* name;
    uint32_t length;
    size_t maxRuns;
    int32_t wrongOriginBlock;  // a missing block the origin gets wrong; -1: none
    bool right;
  };
  const Case cases[] = {
      {"RunsOfMissingBlocks", kFull, 16, -1, true},
      {"OneRunOverPeersBlocks", kFull, 1, -1, true},
      {"ShortLastBlock", 805696, 3, -1, true},
      {"TheOriginWrong", 805696, 16, 787 - 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Download d(c.length, 4);
    d.Connect(1);
    const int32_t count = static_cast<int32_t>((c.length - 1) / 1024 + 1);
    // Peers brought every third block but the last ones.
    uint64_t fromPeers = 0;
    for (int32_t b = 0; b < count - 3; b += 3) {
      const uint32_t n = std::min<uint32_t>(1024, c.length - b * 1024u);
      d.core.StoreBlock(d.Session(0), static_cast<uint16_t>(b), d.bytes.data() + b * 1024, static_cast<uint16_t>(n));
      fromPeers += n;
    }
    // The origin's buffer is wrong wherever a peer's block lies: those are never read.
    std::vector<uint8_t> origin(d.bytes);
    for (int32_t b = 0; b < count - 3; b += 3) origin[b * 1024u] ^= 0xFF;
    if (c.wrongOriginBlock >= 0) origin[c.wrongOriginBlock * 1024u + 5] ^= 1;
    const std::vector<BlockTable::Run> runs = d.core.blocks().MissingRuns(c.maxRuns);
    ASSERT_LE(runs.size(), c.maxRuns);
    EXPECT_EQ(d.core.StoreFromOrigin(origin.data(), runs), c.length - fromPeers);
    ASSERT_TRUE(d.core.Complete());
    EXPECT_EQ(d.core.Verify(), c.right);
    EXPECT_EQ(d.core.originBytes, c.length - fromPeers);
    EXPECT_EQ(d.core.directBytes, fromPeers);
    // A run that ends inside a block does not take that block.
    Download half(c.length, 4);
    EXPECT_EQ(half.core.StoreFromOrigin(half.bytes.data(), {{0, 1536}}), 1024u);
    EXPECT_FALSE(half.core.blocks().Received(1));
  }
}

TEST(FragmentCheck, ABanForgetsWhatTheLiarGaveEvenWhereItWasHashedAlready) {
  constexpr uint32_t kLength = 200 * 1024;
  Download d(kLength, 9);
  d.core.BeginFragment(kLength, true, d.md5);
  d.Connect(3);
  BasicUDPPeer &liar = d.Session(0), &honest = d.Session(1), &other = d.Session(2);
  auto give = [&](BasicUDPPeer& from, uint16_t first, uint16_t last, bool right) {
    for (uint16_t b = first; b <= last; ++b) {
      std::vector<uint8_t> block(d.bytes.begin() + b * 1024, d.bytes.begin() + (b + 1) * 1024);
      if (!right) block[7] ^= 0xFF;
      d.core.StoreBlock(from, b, block.data(), 1024);
    }
  };
  give(honest, 0, 99, true);
  give(liar, 100, 199, false);
  ASSERT_FALSE(d.core.Verify());
  ASSERT_TRUE(d.core.RetryFragment());
  give(liar, 0, 99, false);
  ASSERT_GE(d.core.HashedBytes(), FrontHasher::kStep) << "its blocks were given to the hash";
  give(other, 100, 100, true);  // the second disagreement names the liar
  ASSERT_EQ(d.core.banned(), (std::set<std::string>{liar.url()}));
  give(other, 0, 99, true);
  give(other, 101, 199, true);
  ASSERT_TRUE(d.core.Complete());
  EXPECT_TRUE(d.core.Verify());
}

TEST(FragmentCheck, ALiarFailsTheFirstTryAndIsLeftOutOfTheSecond) {
  Download d;
  Swarm swarm(d, 3, {1});
  swarm.Run();
  ASSERT_TRUE(d.core.Complete());
  EXPECT_FALSE(d.core.Verify());
  ASSERT_TRUE(d.core.RetryFragment());
  d.core.ScheduleAll();
  swarm.Run();
  ASSERT_TRUE(d.core.Complete());
  EXPECT_TRUE(d.core.Verify());
  EXPECT_EQ(d.core.banned(), (std::set<std::string>{d.Session(1).url()}));

  // A banned entry gets no session from later peer lists.
  d.core.FinishFragment();
  d.core.BeginFragment(kFull, true, d.md5);
  d.core.UpdateSessions({"h2tp://10.0.0.1:53210", "h2tp://10.0.0.2:53210"}, "k\r\n");
  EXPECT_EQ(d.core.sessions().size(), 1u);
}

// Two sources cannot outvote each other: the second try fails as well. Then one of them
// is left out and its blocks are asked of the other; the fragment matches once the liar
// is the one left out, whichever of the two it is, and only then is anyone banned.
TEST(FragmentCheck, OfTwoPeersTheLiarIsFoundByLeavingOneOut) {
  for (const size_t liar : {0u, 1u}) {
    Download d(64 * 1024);
    Swarm swarm(d, 2, {liar});
    swarm.Run();
    ASSERT_FALSE(d.core.Verify());
    int tries = 1;
    while (!d.core.Verify()) {
      EXPECT_TRUE(d.core.banned().empty()) << "nothing wrong is taken for right";
      ASSERT_TRUE(d.core.RetryFragment()) << "liar " << liar << " try " << tries;
      ASSERT_LE(++tries, 4);
      if (const BasicUDPPeer* left = d.core.suspect()) {
        // An answer of the one left out still on its way counts for nothing.
        uint16_t missing = 0;
        while (d.core.blocks().Received(missing)) ++missing;
        d.core.blocks().Mutable(missing).outstanding = 1;
        const Datagram late = d.Answer(d.transport.now, missing);
        d.core.OnDatagram(left->peerAddress(), late.data(), late.size());
        EXPECT_FALSE(d.core.blocks().Received(missing));
        d.core.blocks().Mutable(missing).outstanding = 0;
      }
      d.core.ScheduleAll();
      swarm.Run();
      ASSERT_TRUE(d.core.Complete());
    }
    EXPECT_EQ(d.core.banned(), (std::set<std::string>{d.Session(liar).url()})) << liar;
    EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), d.buffer.begin()));
    EXPECT_EQ(d.core.suspect(), nullptr);
  }
}

// A complete fragment is taken only when it matches its MD5: liars cost tries, and a
// fragment that no one gives right is given up, never taken.
TEST(FragmentCheck, ACompleteFragmentIsTakenOnlyRight) {
  struct Case {
    int peers;
    std::set<size_t> liars;
    DownloadCore::Verdict verdict;
    int32_t attempts;
  };
  const Case cases[] = {
      {3, {}, DownloadCore::Verdict::kRight, 1},
      {3, {1}, DownloadCore::Verdict::kRight, 2},
      {2, {0}, DownloadCore::Verdict::kRight, 3},
      {1, {0}, DownloadCore::Verdict::kWrong, 2},
      {2, {0, 1}, DownloadCore::Verdict::kWrong, 4},
  };
  for (const Case& c : cases) {
    Download d(64 * 1024);
    Swarm swarm(d, c.peers, c.liars);
    DownloadCore::Verdict verdict = DownloadCore::Verdict::kAgain;
    for (int round = 0; round < 10 && verdict == DownloadCore::Verdict::kAgain; ++round) {
      swarm.Run();
      ASSERT_TRUE(d.core.Complete());
      verdict = d.core.Settle();
    }
    EXPECT_EQ(verdict, c.verdict) << c.peers << " peers, " << c.liars.size() << " liars";
    EXPECT_EQ(d.core.attempt(), c.attempts) << c.peers << " peers, " << c.liars.size();
    EXPECT_EQ(std::equal(d.bytes.begin(), d.bytes.end(), d.buffer.begin()),
              c.verdict == DownloadCore::Verdict::kRight);
  }
}

// A liar alone: no one else can give its blocks, so the fragment is given up, never taken.
TEST(FragmentCheck, ALiarWithNoOneBesideItFailsTheFragment) {
  Download d(64 * 1024);
  Swarm swarm(d, 1, {0});
  swarm.Run();
  ASSERT_FALSE(d.core.Verify());
  ASSERT_TRUE(d.core.RetryFragment());
  d.core.ScheduleAll();
  swarm.Run();
  EXPECT_FALSE(d.core.Verify());
  EXPECT_FALSE(d.core.RetryFragment());
  EXPECT_TRUE(d.core.banned().empty());
}

}  // namespace
}  // namespace strumio::test
