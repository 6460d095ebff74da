/*
 * Drives UDPServiceHandler with hand-built datagrams and compares its answers with the bytes of
 * real fragment files. In most tests a datagram goes straight into HandleDatagram with a chosen
 * tick, the answers collect in a RecordingSender, and Answers() parses, checks and clears them.
 * Coded segments differ: a request only queues a transfer, and later SendPass calls emit its
 * symbols. The counters in Stats() add up over a whole test, so later expectations include earlier
 * traffic. The last test swaps the recorder for a loopback socket and also decodes a segment from
 * an incomplete set of symbols.
 */
#include "share/udp_service_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "p2p/peer_datagrams.h"
#include "platform/net.h"
#include "platform/system.h"
#include "share/gf4_decoder.h"
#include "share/service_fixture.h"
#include "support/loopback.h"
#include "support/settings_override.h"
#include "support/udp_socket.h"

namespace strumio {
namespace {

using test::RecordingSender;

// Each test gets a fresh cache directory, handler and recorder, so counters start from the one
// handshake sent in the constructor.
class ServiceTest : public ::testing::Test {
 protected:
  // The handler is given the cache's path here, before any file exists; tests add fragments
  // afterwards and the handler finds them on request.
  ServiceTest() : service("12345678-9ABC-DEF0-1234-56789ABCDEF0", cache.Directory()) {
    service.SetSender(&sender);
    // Zero means no limit. It replaces whatever limit the handler read from the settings when it
    // was created, so tests are paced only if they ask for it.
    service.SetUploadLimit(0);
    // The handshake answer is removed from the recorder, so tests start with an empty list, but
    // its 12 bytes stay in Stats().bytesServed.
    Greet(peer);
  }

  void Greet(const Ipv4SocketAddress& from, uint32_t tick = 0) {
    // The qualification is needed: inside the class the member Greet hides the free function of
    // the same name.
    test::Greet(service, sender, from, tick);
  }

  // Always sends from peer, the address Answers() expects. The default tick is one second after
  // the constructor's handshake at 0; tests that depend on time pass their own.
  void Handle(const Datagram& datagram, uint32_t tick = 1000) {
    // The exact received bytes, so that the sanitizers catch a read past them.
    const std::vector<uint8_t> copy = datagram;
    service.HandleDatagram(copy.data(), copy.size(), peer, tick);
  }

  // (block index, data length) of every DownloadAnswer sent, checking each against the
  // fragment file's bytes.
  std::vector<std::pair<int, int>> Answers() {
    // Pairs keep the sending order, so comparing the result with a list checks the order of
    // answers as well as their content.
    std::vector<std::pair<int, int>> got;
    for (const RecordingSender::Sent& sent : sender.sent) {
      DownloadAnswer answer;
      EXPECT_EQ(ParseDownloadAnswer(sent.bytes.data(), sent.bytes.size(), answer), PeerParse::kOk);
      EXPECT_EQ(sent.to, peer);
      // An answer is a 30-byte header and its data, so a full block makes 1054 bytes.
      EXPECT_EQ(sent.bytes.size(), 30 + answer.data.size());
      const std::string name = DigestToText(answer.fragment);
      // Bytes() throws for a name that was never added, so an answer naming an unknown fragment
      // fails the test too.
      const std::string& file = cache.Bytes(name);
      // substr shortens itself at the end of the file: block 4 of a 5000-byte file starts at 4096
      // and gives 904 bytes, the length a correct last answer must have.
      EXPECT_EQ(std::string(answer.data.begin(), answer.data.end()),
                file.substr(answer.blockIndex * 1024ull, 1024))
          << name << " block " << answer.blockIndex;
      got.emplace_back(answer.blockIndex, static_cast<int>(answer.data.size()));
    }
    // Without this the next call would return these answers again; tests call Answers() once per
    // request.
    sender.sent.clear();
    return got;
  }

  // Must stay declared before service: members are built in declaration order, and the handler's
  // constructor argument comes from cache.Directory().
  test::FragmentCache cache;
  UDPServiceHandler service;
  RecordingSender sender;
  const Ipv4SocketAddress peer = test::Address("127.0.0.7", 40001);
};

// A good handshake gets its timestamp back; five bad or unexpected datagrams get no answer and
// each raises datagramsDropped.
TEST_F(ServiceTest, HandShakeAnsweredWithEchoedTimestamp) {
  Handle(BuildHandShake(0xDEADBEEF, "any metafile key\r\n"));
  ASSERT_EQ(sender.sent.size(), 1u);
  const std::vector<uint8_t>& answer = sender.sent[0].bytes;
  ASSERT_EQ(answer.size(), 12u);
  EXPECT_EQ(sender.sent[0].to, peer);
  HandShakeAnswer parsed;
  ASSERT_EQ(ParseHandShakeAnswer(answer.data(), answer.size(), parsed), PeerParse::kOk);
  EXPECT_EQ(parsed.timestamp, 0xDEADBEEFu);
  EXPECT_EQ(parsed.value, 0);

  sender.sent.clear();
  Datagram wrongVersion = BuildHandShake(1, "");
  // The version is the first four bytes. The checksum is redone after the change, so that the
  // version alone is the reason for the drop.
  PutU32(wrongVersion.data(), PGP_VERSION);
  SetPacketChecksum(wrongVersion);
  Datagram broken = BuildHandShake(1, "");
  // One bit is flipped and the checksum left as it was, so here the mismatch itself is the reason.
  broken[7] ^= 1;
  Datagram type7 = BuildHandShake(1, "");
  // Byte 4 holds the packet type; as with the version, the checksum is made right again.
  type7[4] = 7;
  SetPacketChecksum(type7);
  // The empty datagram at the end covers a length of 0, where not even a header can be read.
  for (const Datagram& dropped : {wrongVersion, broken, type7, BuildKeepPort(), Datagram{}}) {
    Handle(dropped);
  }
  EXPECT_TRUE(sender.sent.empty());
  EXPECT_EQ(service.Stats().datagramsDropped, 5u);
}

TEST_F(ServiceTest, EveryBlockOfCachedFragmentsByteForByte) {
  // A full fragment and the short last fragment of a video.
  const std::string full = cache.Add(2097152, 11);
  const std::string last = cache.Add(5000, 12);
  // One counter for each block of the full fragment: 2097152 / 1024 = 2048.
  std::vector<int> seen(2048, 0);
  for (uint16_t first = 0; first < 2048; first += 5) {
    std::vector<uint16_t> blocks;
    // The second bound matters in the last round only: from 2045 it leaves blocks 2045, 2046 and
    // 2047.
    for (uint16_t b = first; b < first + 5 && b < 2048; ++b) blocks.push_back(b);
    Handle(BuildDownloadReq(first, full, blocks));
    for (auto [index, length] : Answers()) {
      EXPECT_EQ(length, 1024);
      ++seen[index];
    }
  }
  // Counting the ones shows that no block was missed and none was answered twice.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 2048);

  // 5000 bytes are four full blocks and 904 bytes, so block 5 lies past the end and gets no
  // answer.
  const uint16_t lastBlocks[] = {0, 1, 2, 3, 4, 5};
  Handle(BuildDownloadReq(1, last, lastBlocks));
  EXPECT_EQ(Answers(), (std::vector<std::pair<int, int>>{
                           {0, 1024}, {1, 1024}, {2, 1024}, {3, 1024}, {4, 904}}));
  EXPECT_EQ(service.Stats().blocksServed, 2048u + 5u);
  // And the fixture's handshake answer.
  EXPECT_EQ(service.Stats().bytesServed, 2048u * 1054u + 4u * 1054u + 934u + 12u);
}

// Walks the request format through good and damaged records. After the 12-byte header a record
// holds a 16-byte digest, a block count at offset 28, the record length at 30 and the indices from
// 32 on, two bytes each.
TEST_F(ServiceTest, DownloadReqCases) {
  const std::string full = cache.Add(2097152, 21);
  const std::string other = cache.Add(3000, 22);
  const std::string missing = "00112233445566778899AABBCCDDEEFF";
  auto request = [](const std::string& name, std::vector<uint16_t> blocks) {
    return BuildDownloadReq(42, name, blocks);
  };
  // The records of b appended to a, re-checksummed.
  auto joined = [](Datagram a, const Datagram& b) {
    // The second datagram's 12-byte header is left out, since a request has one header however
    // many records follow.
    a.insert(a.end(), b.begin() + 12, b.end());
    SetPacketChecksum(a);
    return a;
  };
  // Overwrites one 16-bit field and redoes the checksum, so that the datagram gets past the
  // checksum and the record parser meets the bad value.
  auto edited = [](Datagram d, size_t at, uint16_t value) {
    PutU16(d.data() + at, value);
    SetPacketChecksum(d);
    return d;
  };
  using Blocks = std::vector<std::pair<int, int>>;
  Datagram wrongVersion = request(full, {1});
  PutU32(wrongVersion.data(), ANNOUNCE_VERSION);
  SetPacketChecksum(wrongVersion);
  Datagram headerOnly = request(full, {1});
  headerOnly.resize(12);
  SetPacketChecksum(headerOnly);
  Datagram cut = request(full, {1, 2});
  // Cuts the last index in half. Block 1 is still whole in the datagram, yet no answer is
  // expected: a record that does not fit is refused entirely.
  cut.resize(cut.size() - 1);
  SetPacketChecksum(cut);
  // A damaged record ends the reading, but answers for good records before it still go out. In the
  // padded record the count is lowered from 2 to 1 while the length stays, which shows that the
  // next record is found by the length. A length of 23 is one byte short of the 20 + 2 * 2 = 24
  // that two indices need.
  struct Case {
    const char* name;
    Datagram datagram;
    Blocks expected;
  } cases[] = {
      {"first and last block", request(full, {0, 2047}), {{0, 1024}, {2047, 1024}}},
      {"block past the end", request(full, {2048, 3}), {{3, 1024}}},
      {"short file, past its end", request(other, {2, 3, 1}), {{2, 952}, {1, 1024}}},
      {"a run of blocks",
       request(full, {7, 8, 9, 10, 11}),
       {{7, 1024}, {8, 1024}, {9, 1024}, {10, 1024}, {11, 1024}}},
      {"a run over a short file's end",
       request(other, {0, 1, 2, 3}),
       {{0, 1024}, {1, 1024}, {2, 952}}},
      {"a run over the fragment's end",
       request(full, {2046, 2047, 2048, 2049}),
       {{2046, 1024}, {2047, 1024}}},
      {"runs broken by order",
       request(full, {4, 5, 3, 6, 7}),
       {{4, 1024}, {5, 1024}, {3, 1024}, {6, 1024}, {7, 1024}}},
      {"unknown fragment", request(missing, {0, 1}), {}},
      {"wrong version", wrongVersion, {}},
      {"header only", headerOnly, {}},
      {"two fragments in record order",
       joined(request(other, {0}), request(full, {5})),
       {{0, 1024}, {5, 1024}}},
      {"missing then present", joined(request(missing, {0}), request(other, {2})), {{2, 952}}},
      {"record length 0 after a good record",
       joined(request(other, {0}), edited(request(full, {5}), 30, 0)),
       {{0, 1024}}},
      {"count 0", edited(request(full, {5}), 28, 0), {}},
      {"record length below count", edited(request(full, {5, 6}), 30, 23), {}},
      {"count past the datagram", edited(request(full, {5}), 28, 2000), {}},
      {"record cut short", cut, {}},
      {"padded record",
       edited(joined(request(full, {9, 1}), request(other, {0})), 28, 1),
       {{9, 1024}, {0, 1024}}},
  };
  for (const Case& c : cases) {
    Handle(c.datagram);
    EXPECT_EQ(Answers(), c.expected) << c.name;
  }
  // The five are length 0, count 0, length below count, count past the datagram and the cut
  // record. The wrong version and the bare header are not counted here.
  EXPECT_EQ(service.Stats().malformedRecords, 5u);
}

TEST_F(ServiceTest, AnswersPerDatagramAreCapped) {
  const std::string full = cache.Add(2097152, 31);
  std::vector<uint16_t> hundred;
  for (uint16_t b = 0; b < 100; ++b) hundred.push_back(b);
  Handle(BuildDownloadReq(1, full, hundred));
  const auto answers = Answers();
  ASSERT_EQ(answers.size(), UDPServiceHandler::kMaxAnswersPerDatagram);
  // The first 64 blocks in request order are answered, 0 to 63, and the other 36 of the hundred
  // are counted as cut.
  EXPECT_EQ(answers.back().first, 63);
  EXPECT_EQ(service.Stats().cutAnswers, 36u);

  // The cap is per datagram and spans its records; blocks that cannot be read do not
  // count against it.
  std::vector<uint16_t> forty(40);
  for (uint16_t b = 0; b < 40; ++b) forty[b] = static_cast<uint16_t>(b + 2040);  // 8 exist
  Datagram two = BuildDownloadReq(1, full, forty);
  const Datagram more = BuildDownloadReq(1, full, hundred);
  two.insert(two.end(), more.begin() + 12, more.end());
  SetPacketChecksum(two);
  Handle(two);
  EXPECT_EQ(Answers().size(), 64u);
  // The first record gives 8 readable blocks and the second 100, together 108; 64 are answered and
  // 44 cut. The 32 blocks past the end appear in neither number.
  EXPECT_EQ(service.Stats().cutAnswers, 36u + 44u);
}

// Every refusal is counted under its reason; the first of each reason from one requester
// (address and port) is logged, repeats only counted.
TEST_F(ServiceTest, RefusalsAreCountedByReasonAndLoggedOncePerRequester) {
  // 70000 bytes are 68 full blocks and 368 bytes, so block 68 is the last one and offset 69 is
  // already past the end.
  const std::string fragment = cache.Add(70000, 61);
  auto pgp = [](const std::string& md5, uint16_t offset) {
    PgpDownloadReq request;
    request.segmentOffset = offset;
    request.fragment = TextToDigest(md5);
    return BuildPgpDownloadReq(request);
  };
  Datagram wrongVersion = pgp(fragment, 0);
  PutU32(wrongVersion.data(), P2P_CUR_VERSION);
  SetPacketChecksum(wrongVersion);
  Datagram shortRequest = pgp(fragment, 0);
  // A whole request of this kind is 28 bytes; at 20 it fails as too short, although its checksum
  // is right.
  shortRequest.resize(20);
  SetPacketChecksum(shortRequest);
  Datagram overrun = BuildDownloadReq(1, fragment, std::vector<uint16_t>{1, 2});
  PutU16(overrun.data() + 12 + 16, 9);  // more indices than the datagram holds
  SetPacketChecksum(overrun);
  // Same IP address, different ports: two requesters for the log. Only a shakes hands, and b's
  // requests still reach the same refusals.
  const Ipv4SocketAddress a = test::Address("10.9.0.1", 1), b = test::Address("10.9.0.1", 2);
  Greet(a);
  struct Case {
    Datagram datagram;
    Ipv4SocketAddress from;
    Refusal reason;
    bool logged;
  };
  // The order of rows matters, because logged depends on what the same requester was refused
  // before. The block request for a missing file is not logged, since a's coded request was
  // already refused for that reason: both kinds of request share one memory.
  const Case cases[] = {
      {pgp(fragment, 69), a, Refusal::kPastEnd, true},
      {pgp(fragment, 69), a, Refusal::kPastEnd, false},
      {pgp(fragment, 69), b, Refusal::kPastEnd, true},
      {pgp("00112233445566778899AABBCCDDEEFF", 0), a, Refusal::kUnreadable, true},
      {wrongVersion, a, Refusal::kParse, true},
      {wrongVersion, a, Refusal::kParse, false},
      {shortRequest, a, Refusal::kShort, true},
      // Block requests: a missing file, blocks past the end, a record past the datagram.
      {BuildDownloadReq(1, "00112233445566778899AABBCCDDEEFF", std::vector<uint16_t>{0, 1}), a,
       Refusal::kUnreadable, false},
      {BuildDownloadReq(1, fragment, std::vector<uint16_t>{68, 69, 70}), a, Refusal::kPastEnd, false},
      {BuildDownloadReq(1, fragment, std::vector<uint16_t>{70}), b, Refusal::kPastEnd, false},
      {overrun, b, Refusal::kParse, true},
  };
  ServiceStats expected;
  for (const Case& c : cases) {
    service.HandleDatagram(c.datagram.data(), c.datagram.size(), c.from, 1000);
    // One refusal per datagram, even where two of its blocks fail, as with blocks 69 and 70 in one
    // request.
    ++expected.refused[static_cast<size_t>(c.reason)];
    expected.refusalsLogged += c.logged ? 1 : 0;
    EXPECT_EQ(std::vector<uint64_t>(std::begin(service.Stats().refused), std::end(service.Stats().refused)),
              std::vector<uint64_t>(std::begin(expected.refused), std::end(expected.refused)))
        << RefusalName(c.reason);
    EXPECT_EQ(service.Stats().refusalsLogged, expected.refusalsLogged) << RefusalName(c.reason);
  }
  // Four transfers to one host, then the host and, with sixty-four in all, the list is full.
  Greet(test::Address("10.9.0.2", 1));
  // Four ports fill the host's share, so the fifth request, from port 14, is refused as kHostFull.
  // No SendPass runs in this test, so the transfers stay in the list.
  for (uint16_t port = 10; port < 14; ++port)
    service.HandleDatagram(pgp(fragment, 0).data(), 28, test::Address("10.9.0.2", port), 1000);
  const Datagram full = pgp(fragment, 0);
  service.HandleDatagram(full.data(), full.size(), test::Address("10.9.0.2", 14), 1000);
  EXPECT_EQ(service.Stats().refused[static_cast<size_t>(Refusal::kHostFull)], 1u);
  // Sixteen hosts ask four times each. With the four transfers already held, hosts 3 to 17 bring
  // the list to 4 + 60 = 64, and the four requests of host 18 are refused as kListFull.
  for (int host = 3; host < 19; ++host) {
    const std::string ip = "10.9.0." + std::to_string(host);
    Greet(test::Address(ip.c_str(), 9));
    for (uint16_t port = 1; port <= 4; ++port)
      service.HandleDatagram(full.data(), full.size(), test::Address(ip.c_str(), port), 1000);
  }
  EXPECT_EQ(service.Stats().refused[static_cast<size_t>(Refusal::kListFull)], 4u);
  // Blocks 68 and the rest of the file were answered; nothing else.
  ASSERT_EQ(sender.sent.size(), 1u);
  // Block 68 carries the remaining 368 bytes, 398 with the header. The queued transfers have sent
  // nothing yet.
  EXPECT_EQ(sender.sent[0].bytes.size(), 30u + 70000u - 68u * 1024u);
}

// New handlers are created under each override, because the fixture's own was built before the
// test body runs. Without the setting the limit is 0.
TEST_F(ServiceTest, SettingUploadLimitIsReadAtCreation) {
  {
    test::SettingsOverride settings(std::map<std::string, std::string>{{"uploadLimit", "256"}});
    EXPECT_EQ(UDPServiceHandler("u", cache.Directory()).UploadLimit(), 256u);
  }
  test::SettingsOverride none(std::map<std::string, std::string>{});
  EXPECT_EQ(UDPServiceHandler("u", cache.Directory()).UploadLimit(), 0u);
}

// The two kinds of traffic meet the limit differently: blocks over the budget are dropped and
// counted, coded symbols are held back and sent in a later pass.
TEST_F(ServiceTest, UploadLimitDropsBlocksAndPacesSymbols) {
  const std::string full = cache.Add(2097152, 41);
  constexpr uint32_t kLimit = 200;  // KiB/s
  service.SetUploadLimit(kLimit);
  // A requester that asks for 5 blocks every 2 ms for 4 s: 2.5 MiB/s asked for.
  uint64_t answeredBytes = 0;
  size_t asked = 0;
  for (uint32_t tick = 0; tick < 4000; tick += 2) {
    std::vector<uint16_t> blocks;
    // The remainder keeps each index inside the fragment, so a block can go unanswered only
    // because of the limit.
    for (int i = 0; i < 5; ++i) blocks.push_back(static_cast<uint16_t>(asked++ % 2048));
    Handle(BuildDownloadReq(tick, full, blocks), tick);
    for (const auto& sent : sender.sent) answeredBytes += sent.bytes.size();
    sender.sent.clear();
  }
  // What left stays within the limit plus the one burst, and uses most of it.
  const double allowed = kLimit * 1024.0 * 4.0;
  // The burst of 0.05 s adds 10,240 bytes and one request's five answers 5,270, so at most 834,710
  // bytes may leave.
  EXPECT_LE(answeredBytes, allowed + kLimit * 1024.0 * 0.05 + 5 * 1054);
  EXPECT_GE(answeredBytes, allowed);
  // Each block asked for is either served or counted as limited; none disappears uncounted.
  EXPECT_EQ(service.Stats().limitedBlocks + service.Stats().blocksServed, asked);

  // Coded symbols wait for the budget instead of being lost.
  PgpDownloadReq pgp;
  pgp.fragment = TextToDigest(full);
  const Datagram request = BuildPgpDownloadReq(pgp);
  // The ticks go on from 4000, where the block loop stopped, so the handler never sees time run
  // backwards.
  Greet(test::Address("127.0.0.8", 1), 4000);
  Greet(test::Address("127.0.0.9", 1), 4000);
  service.HandleDatagram(request.data(), request.size(), test::Address("127.0.0.8", 1), 4000);
  service.HandleDatagram(request.data(), request.size(), test::Address("127.0.0.9", 1), 4000);
  std::vector<int> next(2, 0);
  uint32_t tick = 4000;
  for (; tick < 8000 && service.Transfers().Size() > 0; tick += 20) {
    service.SendPass(tick);
    for (const auto& sent : sender.sent) {
      PgpSymbol symbol;
      ASSERT_EQ(ParsePgpSymbol(sent.bytes.data(), sent.bytes.size(), symbol), PeerParse::kOk);
      // Indices are followed per receiver, since the two transfers' symbols may be interleaved in
      // one pass.
      const int which = sent.to == test::Address("127.0.0.8", 1) ? 0 : 1;
      // Each receiver must get 0, 1, 2 and so on without a gap: a symbol held back by the limit
      // has to be the next one sent, not skipped.
      EXPECT_EQ(symbol.symbolIndex, next[which]++);
    }
    sender.sent.clear();
  }
  EXPECT_EQ(next, (std::vector<int>{72, 72}));
  // 144 symbols of 1058 bytes at 200 KiB/s take about 0.74 s; unlimited they take 0.36 s.
  EXPECT_GE(tick - 4000, 600u);
  // The loop stops once the transfer list is empty, so tick marks the end of both transfers,
  // rounded up to a 20 ms step.
  EXPECT_LE(tick - 4000, 1000u);
}

// Repeats handshake, block and coded requests over real UDP, which adds reading from the socket,
// oversized datagrams and several senders at once.
TEST_F(ServiceTest, ThroughALoopbackSocket) {
  const std::string full = cache.Add(2097152, 51);
  platform::Socket socket(platform::OpenSocket(AF_INET, SOCK_DGRAM));
  ASSERT_TRUE(socket);
  sockaddr_in address = test::LoopbackAddress(0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Binding to port 0 lets the system choose a free port; getsockname reads back which one, in
  // network byte order.
  ASSERT_EQ(::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);
  service.SetSocket(socket.Get());
  // With no sender set, answers leave through the socket given above instead of the recorder.
  service.SetSender(nullptr);
  test::UdpSocket client;
  // One datagram from the client reaches the service's socket and is answered.
  auto serve = [&](const Datagram& datagram) {
    ASSERT_TRUE(client.SendTo(port, datagram));
    ASSERT_TRUE(platform::WaitReadable(socket.Get(), std::chrono::milliseconds(5000)));
    service.ReceiveDatagrams();
  };
  using namespace std::chrono_literals;

  // The client is a new address to the handler, so it shakes hands before it asks, as the fixture
  // did for peer.
  serve(BuildHandShake(0x0A0B0C0D, "key"));
  auto answer = client.Receive(5000ms);
  ASSERT_TRUE(answer);
  HandShakeAnswer handShake;
  ASSERT_EQ(ParseHandShakeAnswer(answer->data(), answer->size(), handShake), PeerParse::kOk);
  EXPECT_EQ(handShake.timestamp, 0x0A0B0C0Du);

  // Larger than the receive buffer: a receive error, not a request for its first bytes.
  Datagram oversized = BuildDownloadReq(1, full, std::vector<uint16_t>(2100, 0));
  serve(oversized);
  const uint16_t blocks[] = {0, 1, 2, 3, 2047};
  serve(BuildDownloadReq(3, full, blocks));
  // The oversized request asked for block 0 again and again; had its start been answered, the
  // second receive here would give block 0 instead of 1.
  for (uint16_t block : blocks) {
    answer = client.Receive(5000ms);
    ASSERT_TRUE(answer);
    DownloadAnswer parsed;
    ASSERT_EQ(ParseDownloadAnswer(answer->data(), answer->size(), parsed), PeerParse::kOk);
    EXPECT_EQ(parsed.blockIndex, block);
    EXPECT_EQ(std::string(parsed.data.begin(), parsed.data.end()),
              cache.Bytes(full).substr(block * 1024ull, 1024));
  }
  EXPECT_EQ(service.Stats().blocksServed, 5u);
  EXPECT_EQ(service.Stats().datagramsDropped, 1u);
  // Still zero, so the oversized datagram was dropped before its records were looked at.
  EXPECT_EQ(service.Stats().malformedRecords, 0u);

  // What waits on the socket is read and answered in one call, each answer to its sender,
  // a cut datagram among them dropped alone.
  test::UdpSocket other;
  const std::string small = cache.Add(3000, 52);
  const uint16_t run[] = {10, 11, 12};
  const uint16_t tail[] = {1, 2, 3};
  ASSERT_TRUE(client.SendTo(port, BuildDownloadReq(4, full, run)));
  ASSERT_TRUE(other.SendTo(port, BuildDownloadReq(5, small, tail)));
  ASSERT_TRUE(client.SendTo(port, oversized));
  ASSERT_TRUE(other.SendTo(port, BuildDownloadReq(6, full, run)));
  ASSERT_TRUE(platform::WaitReadable(socket.Get(), 5000ms));
  service.ReceiveDatagrams();
  // Receives exactly the listed answers from one socket, in order, and checks name, index, bytes
  // and length.
  auto expect = [&](const test::UdpSocket& to, const std::string& name,
                    std::vector<std::pair<uint16_t, size_t>> blocks) {
    for (const auto& [block, size] : blocks) {
      answer = to.Receive(5000ms);
      ASSERT_TRUE(answer) << name << " " << block;
      DownloadAnswer parsed;
      ASSERT_EQ(ParseDownloadAnswer(answer->data(), answer->size(), parsed), PeerParse::kOk);
      EXPECT_EQ(parsed.blockIndex, block);
      EXPECT_EQ(std::string(parsed.data.begin(), parsed.data.end()),
                cache.Bytes(name).substr(block * 1024ull, 1024));
      EXPECT_EQ(parsed.data.size(), size);
    }
  };
  expect(client, full, {{10, 1024}, {11, 1024}, {12, 1024}});
  // Block 3 was asked for as well, but 3000 bytes end in block 2 with 952 bytes.
  expect(other, small, {{1, 1024}, {2, 952}});
  expect(other, full, {{10, 1024}, {11, 1024}, {12, 1024}});
  EXPECT_FALSE(client.Receive(50ms));
  // The 5 blocks from before and 3 + 2 + 3 from this batch.
  EXPECT_EQ(service.Stats().blocksServed, 13u);
  EXPECT_EQ(service.Stats().datagramsDropped, 2u);

  // A coded segment: 72 symbols, from which the segment is decoded with 8 of them lost.
  PgpDownloadReq pgp;
  // The offset counts blocks of 1024 bytes, so the segment starts at byte 1,024,000 and runs for
  // 64 blocks.
  pgp.segmentOffset = 1000;
  pgp.fragment = TextToDigest(full);
  serve(BuildPgpDownloadReq(pgp));
  std::vector<uint8_t> symbols(72 * 1024);
  std::vector<bool> arrived(72, false);
  // On the clock the receives were stamped with, as in the share client's loop.
  const uint32_t start = platform::TickCount();
  // Each pass sends four symbols, so 18 passes send all 72; the nineteenth must send nothing,
  // which the short receive after the loop confirms.
  for (int pass = 0; pass < 19; ++pass) {
    service.SendPass(start + static_cast<uint32_t>(pass * 20));
    for (int i = 0; i < (pass < 18 ? 4 : 0); ++i) {
      answer = client.Receive(5000ms);
      ASSERT_TRUE(answer);
      PgpSymbol symbol;
      ASSERT_EQ(ParsePgpSymbol(answer->data(), answer->size(), symbol), PeerParse::kOk);
      // Guards the copy below, which would otherwise write past the end of symbols.
      ASSERT_LT(symbol.symbolIndex, 72);
      std::copy(symbol.symbol.begin(), symbol.symbol.end(),
                symbols.begin() + symbol.symbolIndex * 1024);
      arrived[symbol.symbolIndex] = true;
    }
  }
  // Exactly 72 symbols were received, so 72 marks mean that none came twice.
  EXPECT_EQ(std::count(arrived.begin(), arrived.end(), true), 72);
  EXPECT_FALSE(client.Receive(50ms));
  const std::string expected = cache.Bytes(full).substr(1000 * 1024ull, 65536);
  // The fixed seed gives the same loss patterns on every run.
  std::mt19937 random(5);
  int decoded = 0;
  for (int trial = 0; trial < 20 && decoded < 3; ++trial) {
    std::vector<bool> received(72, true);
    // lost goes up only when a symbol not yet lost is picked, so exactly eight different ones go
    // and 64 remain, as many as the segment has blocks.
    for (int lost = 0; lost < 8;) {
      const int i = static_cast<int>(random() % 72);
      if (received[i]) {
        received[i] = false;
        ++lost;
      }
    }
    // A fresh copy for each trial, so that one trial's losses do not carry over to the next.
    std::vector<uint8_t> damaged = symbols;
    for (int i = 0; i < 72; ++i) {
      // Lost symbols are zeroed, so their real bytes cannot help the decoder.
      if (!received[i]) std::fill_n(damaged.begin() + i * 1024, 1024, 0);
    }
    std::vector<uint8_t> source;
    // Any result but 64 skips the trial, since 64 symbols leave none to spare; up to 20 patterns
    // are tried until three have decoded.
    if (test::Gf4Decoder::Solve(received, damaged.data(), true, &source) != 64) continue;
    ++decoded;
    EXPECT_EQ(std::string(source.begin(), source.end()), expected);
  }
  EXPECT_EQ(decoded, 3);
}

}  // namespace
}  // namespace strumio
