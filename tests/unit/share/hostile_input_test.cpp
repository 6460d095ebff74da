/*
 * Drives the UDP service with damaged, flooding and forged requests by calling it directly, with
 * no socket and with ticks supplied by the test. Block requests are answered inside
 * HandleDatagram, while coded segments become transfers whose symbols leave in later SendPass
 * calls. Answers gather in a recording sender until CheckSent verifies and clears them, so counts
 * and byte sums are taken before that call. The attack tests that use cached files also compare
 * the directory with its first snapshot.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "p2p/peer_datagrams.h"
#include "share/service_fixture.h"
#include "share/udp_service_handler.h"

namespace strumio {
namespace {

using test::Address;
using test::RecordingSender;

// The service is built from the cache's directory, so cache must stay declared before it.
class HostileInputTest : public ::testing::Test {
 protected:
  HostileInputTest() : service("u", cache.Directory()) {
    service.SetSender(&sender);
    service.SetUploadLimit(0);
    // 2097152 bytes are 2048 blocks of 1024. The other file's 3333 bytes are three full blocks and
    // one of 261, so it has a short last block and many block numbers past its end. The snapshot
    // must follow both files.
    full = cache.Add(2097152, 5);
    last = cache.Add(3333, 6);
    before = cache.Snapshot();
  }

  void Greet(const Ipv4SocketAddress& from, uint32_t tick = 0) {
    test::Greet(service, sender, from, tick);
  }

  // Every datagram sent is a well-formed answer; block answers carry the file's bytes.
  void CheckSent() {
    for (const RecordingSender::Sent& sent : sender.sent) {
      // Byte 4 holds the type. The length test keeps a datagram too short to have one from being
      // read past its end.
      const uint8_t type = sent.bytes.size() > 4 ? sent.bytes[4] : 0;
      if (type == kHandShakeAnswer) {
        HandShakeAnswer answer;
        ASSERT_EQ(ParseHandShakeAnswer(sent.bytes.data(), sent.bytes.size(), answer),
                  PeerParse::kOk);
      } else if (type == kDownloadAnswer) {
        DownloadAnswer answer;
        ASSERT_EQ(ParseDownloadAnswer(sent.bytes.data(), sent.bytes.size(), answer),
                  PeerParse::kOk);
        ASSERT_GE(answer.data.size(), 1u);
        // A block answer is a 30-byte header and the data, nothing more; a full block of 1024
        // makes 1054 bytes.
        ASSERT_EQ(sent.bytes.size(), 30 + answer.data.size());
        const std::string name = DigestToText(answer.fragment);
        ASSERT_TRUE(name == full || name == last) << name;
        ++blockAnswers;
      } else {
        PgpSymbol symbol;
        ASSERT_EQ(ParsePgpSymbol(sent.bytes.data(), sent.bytes.size(), symbol), PeerParse::kOk);
        // A symbol of 1024 bytes with 34 bytes ahead of it.
        ASSERT_EQ(sent.bytes.size(), 1058u);
      }
    }
    // Not reached when an ASSERT above fails, as that leaves only this helper.
    sender.sent.clear();
  }

  test::FragmentCache cache;
  UDPServiceHandler service;
  RecordingSender sender;
  std::string full, last;
  std::map<std::string, std::string> before;
  // Grows over all CheckSent calls of a test, which shows at the end that some requests did get
  // through to the files.
  size_t blockAnswers = 0;
};

TEST_F(HostileInputTest, RandomAndMutatedDatagrams) {
  std::mt19937 random(12345);
  // The argument must not be zero, since it is a divisor; hence the check for an empty datagram
  // and the + 1 on the size in the edits below.
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  // Seeds to mutate: every request type, for cached and unknown fragments.
  std::vector<Datagram> seeds;
  for (const std::string& name : {full, last, std::string("FFFF")}) {
    // For the short file, 2 is its last full block, 3 its short one, and 2047 lies past its end.
    const uint16_t blocks[] = {0, 1, 2, 3, 2047};
    seeds.push_back(BuildDownloadReq(1, name, blocks));
    PgpDownloadReq pgp;
    pgp.fragment = TextToDigest(name);
    seeds.push_back(BuildPgpDownloadReq(pgp));
  }
  seeds.push_back(BuildHandShake(3, "key"));

  constexpr int kDatagrams = 100000;
  // Limits the run on slow machines; the count checked at the end makes sure that a run cut short
  // still did enough.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int handled = 0;
  uint32_t tick = 0;
  for (; handled < kDatagrams && std::chrono::steady_clock::now() < deadline; ++handled) {
    Datagram d;
    // A quarter of the datagrams are pure noise of 0 to 4199 bytes. The rest are real requests
    // with one to four edits, which get further into the parsers.
    if (below(4) == 0) {
      d.resize(below(4200));
      for (uint8_t& b : d) b = static_cast<uint8_t>(random());
    } else {
      d = seeds[below(static_cast<uint32_t>(seeds.size()))];
      for (uint32_t edits = 1 + below(4); edits > 0; --edits) {
        switch (below(4)) {
          case 0:  // a byte anywhere, often a length or count field
            if (!d.empty())
              d[below(static_cast<uint32_t>(d.size()))] = static_cast<uint8_t>(random());
            break;
          case 1:
            d.resize(below(static_cast<uint32_t>(d.size()) + 1));
            break;
          case 2:
            for (uint32_t n = below(64); n > 0; --n) d.push_back(static_cast<uint8_t>(random()));
            break;
          default:
            // Overwrites the 16-bit field at byte 28 or 30; the second ends at byte 32, hence the
            // least size.
            if (d.size() >= 32)
              PutU16(d.data() + 28 + 2 * below(2), static_cast<uint16_t>(random()));
            break;
        }
      }
    }
    // Most get past the checksum, so that the parsers see them.
    if (below(8) != 0) SetPacketChecksum(d);
    // After a cut d may keep spare capacity, where a read past the end would go unnoticed. A fresh
    // copy is in practice allocated to its size, so a memory checker can see such a read.
    const std::vector<uint8_t> exact = d;
    service.HandleDatagram(exact.data(), exact.size(),
                           Address("10.9.0.1", static_cast<uint16_t>(random())), tick);
    ASSERT_LE(sender.sent.size(), UDPServiceHandler::kMaxAnswersPerDatagram);
    CheckSent();
    ASSERT_LE(service.Transfers().Size(), CGlobalDownloader::kMaxTransfers);
    // A pass after each 16 datagrams lets transfers finish and free their places, so new ones keep
    // being accepted during the run.
    if (handled % 16 == 0) {
      tick += 20;
      service.SendPass(tick);
      CheckSent();
    }
  }
  std::printf("hostile input: %d datagrams, %llu blocks answered, %llu dropped, %llu malformed\n",
              handled, static_cast<unsigned long long>(blockAnswers),
              static_cast<unsigned long long>(service.Stats().datagramsDropped),
              static_cast<unsigned long long>(service.Stats().malformedRecords));
  EXPECT_GT(handled, 1000);
  // Without this the run could pass by having had every request dropped.
  EXPECT_GT(blockAnswers, 0u);
  EXPECT_EQ(cache.Snapshot(), before);
}

TEST_F(HostileInputTest, PgpFloodFromManyPortsLeavesTheServiceAnswering) {
  PgpDownloadReq pgp;
  pgp.fragment = TextToDigest(full);
  const Datagram flood = BuildPgpDownloadReq(pgp);
  const uint16_t blocks[] = {10, 11};
  const Datagram blockRequest = BuildDownloadReq(9, full, blocks);
  const Ipv4SocketAddress flooder = Address("10.7.0.1", 1);
  // Hosts that shook hands: the list's own bounds are what holds them.
  Greet(flooder);
  // These greet before the flood, so that what keeps their transfers down is the list and not the
  // lack of a handshake.
  for (int host = 1; host <= 100; ++host) Greet(Address(("10.8.0." + std::to_string(host)).c_str(), 1));
  size_t floodSent = 0;
  for (int i = 0; i < 20000; ++i) {
    // One host from every port, and 100 further hosts from many ports.
    const Ipv4SocketAddress from =
        i % 2 == 0
            ? Address("10.7.0.1", static_cast<uint16_t>(1024 + i))
            : Address(("10.8.0." + std::to_string(1 + i % 100)).c_str(), static_cast<uint16_t>(i));
    // The tick stays at 0, so nothing can leave the list through the passing of time.
    service.HandleDatagram(flood.data(), flood.size(), from, 0);
    ASSERT_LE(service.Transfers().Size(), CGlobalDownloader::kMaxTransfers);
    if (i % 1000 == 999) {
      // Block requests from the flooding host are still served while the list is full.
      service.HandleDatagram(blockRequest.data(), blockRequest.size(), flooder, 0);
      // Exactly the answers for blocks 10 and 11: the thousand flood requests before them have put
      // nothing in the sender, since symbols wait for a pass.
      ASSERT_EQ(sender.sent.size(), 2u) << i;
      CheckSent();
      service.SendPass(0);
      // Added up before CheckSent empties the list. The block answers were cleared before the
      // pass, so only symbols are counted.
      floodSent += sender.sent.size();
      CheckSent();
    }
  }
  size_t fromFlooder = 0;
  for (const Transfer& transfer : service.Transfers().List()) {
    fromFlooder += transfer.requester.address == flooder.address;
  }
  EXPECT_LE(fromFlooder, CGlobalDownloader::kMaxTransfersPerHost);
  // Of 20000 requests more than 19000 must be turned away, as the list is full for most of the
  // flood.
  EXPECT_GT(service.Stats().droppedTransfers, 19000u);
  // Symbols leave at four per transfer and pass, whatever the flood.
  EXPECT_LE(floodSent, 20u * 64u * 4u);

  // At four symbols a pass, 72 symbols need 18 passes; 19 therefore finish even a transfer that
  // was accepted last.
  for (int pass = 0; pass < 19; ++pass) service.SendPass(0);
  sender.sent.clear();
  ASSERT_EQ(service.Transfers().Size(), 0u);
  const Ipv4SocketAddress newcomer = Address("10.6.0.1", 4242);
  Greet(newcomer);
  service.HandleDatagram(flood.data(), flood.size(), newcomer, 0);
  for (int pass = 0; pass < 19; ++pass) service.SendPass(0);
  // One whole coded segment, 64 source and 8 repair symbols, and each of them goes to the
  // newcomer.
  ASSERT_EQ(sender.sent.size(), 72u);
  for (const RecordingSender::Sent& sent : sender.sent) EXPECT_EQ(sent.to, newcomer);
  CheckSent();
  EXPECT_EQ(cache.Snapshot(), before);
}

// What forged sources can draw: each source's bytes out against the bytes it sent, before
// and after it shook hands, with the guard on and off.
TEST_F(HostileInputTest, StrangersDrawAtMostThreeTimesWhatTheySent) {
  std::vector<uint16_t> sixtyFour(64);
  for (uint16_t i = 0; i < 64; ++i) sixtyFour[i] = i;
  Datagram bigBlocks = BuildDownloadReq(1, full, sixtyFour);  // 160 bytes
  // With the 30-byte header, a block of 65477 bytes makes 65507, the largest UDP payload over
  // IPv4. The checksum is set again after the edit, so that the request is judged by its size and
  // not dropped as damaged.
  PutU16(bigBlocks.data() + 10, 65477);
  SetPacketChecksum(bigBlocks);
  const uint16_t five[] = {0, 1, 2, 3, 4};
  PgpDownloadReq pgp;
  pgp.fragment = TextToDigest(full);
  struct Case {
    const char* what;
    Datagram datagram;
    bool guard;
    bool greeted;
    double mostPerByteIn;  // bytes out per byte in, at most
    double leastPerByteIn; // and at least
  };
  // The limits follow from datagram sizes. Five answers of 1054 bytes are 5270 for a request of
  // 42. A stranger sends 30 x 42 = 1260 bytes, and only three answers fit the 2 to 3 range: 3162
  // bytes are 2.51 times that, a fourth would make 3.35.
  const Case cases[] = {
      {"big blocks, stranger", bigBlocks, true, false, 0, 0},
      {"big blocks, greeted", bigBlocks, true, true, 0, 0},
      {"five blocks, stranger", BuildDownloadReq(1, full, five), true, false, 3, 2},
      {"coded segment, stranger", BuildPgpDownloadReq(pgp), true, false, 0, 0},
      {"handshake, stranger", BuildHandShake(1, ""), true, false, 12.0 / 26, 12.0 / 26},
      {"five blocks, greeted", BuildDownloadReq(1, full, five), true, true, 5270.0 / 42, 5270.0 / 42},
      {"big blocks, no guard", bigBlocks, false, false, 1e9, 1000},
  };
  // Runs on across the cases, so each source has a new address and brings no handshake or
  // allowance from an earlier case.
  uint32_t hostNumber = 0;
  for (const Case& c : cases) {
    service.SetGuard(c.guard, 0);
    sender.sent.clear();
    std::map<uint32_t, uint64_t> in, out;
    for (int source = 0; source < 10; ++source) {
      ++hostNumber;
      const Ipv4SocketAddress from = Address(
          ("10.20." + std::to_string(hostNumber / 250) + "." + std::to_string(1 + hostNumber % 250)).c_str(),
          static_cast<uint16_t>(1000 + source));
      if (c.greeted) Greet(from);
      for (int i = 0; i < 30; ++i) {
        service.HandleDatagram(c.datagram.data(), c.datagram.size(), from, static_cast<uint32_t>(i));
        in[from.address] += c.datagram.size();
      }
      // Twenty passes are more than the 18 a coded segment needs, so a transfer wrongly given to a
      // stranger would show in the bytes sent.
      for (int pass = 0; pass < 20; ++pass) service.SendPass(static_cast<uint32_t>(30 + pass * 20));
    }
    for (const RecordingSender::Sent& sent : sender.sent) out[sent.to.address] += sent.bytes.size();
    for (const auto& [address, bytes] : in) {
      // A source with no answer gets a zero entry from out[address]. Where both limits are the
      // same, the ratio is the same fraction times 30 / 30, so it rounds to the same double and
      // can be compared exactly.
      const double ratio = static_cast<double>(out[address]) / static_cast<double>(bytes);
      EXPECT_LE(ratio, c.mostPerByteIn) << c.what;
      EXPECT_GE(ratio, c.leastPerByteIn) << c.what;
    }
    CheckSent();
  }
  // Two cases of ten sources with 30 requests each, 600 in all: a handshake does not lift the
  // block size limit, and the case without the guard adds no refusal.
  EXPECT_EQ(service.Stats().refused[static_cast<size_t>(Refusal::kBlockSize)], 2u * 10u * 30u);
  EXPECT_EQ(service.Transfers().Size(), 0u) << "no stranger got a transfer";
  EXPECT_EQ(cache.Snapshot(), before);
}

// A source that shook hands (it may be a forger naming a victim) still gets no more than
// the address's rate, for blocks and for coded segments, from any number of its ports.
TEST_F(HostileInputTest, OneAddressGetsAtMostItsRatePerSecond) {
  constexpr uint32_t kKibPerSecond = 1024;
  service.SetGuard(true, kKibPerSecond);
  const Ipv4SocketAddress victim = Address("10.30.0.1", 1);
  // The greeting comes from one port, yet the requests below use ports 1 to 50: both the handshake
  // and the rate belong to the address.
  Greet(victim);
  std::vector<uint16_t> blocks(64);
  PgpDownloadReq pgp;
  pgp.fragment = TextToDigest(full);
  const Datagram segment = BuildPgpDownloadReq(pgp);
  uint64_t out = 0;
  constexpr uint32_t kMs = 2000;
  for (uint32_t tick = 0; tick < kMs; ++tick) {
    // The block numbers move on by 64 each tick and wrap at the file's 2048, so the file is gone
    // through once in 32 ticks.
    for (uint16_t i = 0; i < 64; ++i) blocks[i] = static_cast<uint16_t>((tick * 64 + i) % 2048);
    const Datagram request = BuildDownloadReq(tick, full, blocks);
    const Ipv4SocketAddress from = Address("10.30.0.1", static_cast<uint16_t>(1 + tick % 50));
    // Each request asks for 64 x 1054 = 67456 bytes a millisecond, while the rate allows about
    // 1049, so the limit is what decides the total.
    service.HandleDatagram(request.data(), request.size(), from, tick);
    if (tick % 10 == 0) service.HandleDatagram(segment.data(), segment.size(), from, tick);
    if (tick % 20 == 0) service.SendPass(tick);
    for (const RecordingSender::Sent& sent : sender.sent) {
      EXPECT_EQ(sent.to.address, victim.address);
      // Blocks and symbols go into one sum, as they draw on the same allowance.
      out += sent.bytes.size();
    }
    CheckSent();
  }
  const double rate = kKibPerSecond * 1024.0;
  // 1048576 bytes a second over 2.06 s, plus one symbol of 1058, gives about 2.16 million bytes.
  // The lower bound next, 90 % of two seconds' worth, keeps a service that sends almost nothing
  // from passing.
  EXPECT_LE(out, rate * (kMs + 60) / 1000.0 + 1058) << "bytes to one address, with a burst of 60 ms at most";
  EXPECT_GE(out, rate * kMs / 1000.0 * 0.9) << "and the rate is used";
  EXPECT_GT(service.Stats().guardedBlocks, 0u);
}

}  // namespace
}  // namespace strumio
