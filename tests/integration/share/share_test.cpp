// Share clients as separate `strumio share` processes with the reference tracker, and a
// peer of our own that talks the block protocol to them.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "p2p/peer_datagrams.h"
#include "platform/system.h"
#include "share_peer.h"
#include "support/udp_socket.h"
#include "support/video_bytes.h"

namespace strumio::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2 MiB, which the block conversation below splits into 2048 blocks of 1024 bytes.
constexpr size_t kFragment = 2097152;

// Checks the tracker's list against two caches, first for files present at start, then for files
// renamed in, deleted, or arriving with the wrong content. Each list is compared as a whole set,
// so a holder too many fails just like one too few.
TEST(ShareClients, TheTrackerListsWhatEachHoldsAsFilesComeAndGo) {
  TrackerProcess tracker;
  ASSERT_TRUE(tracker.Start());
  SharePeer a(tracker, "11111111-2222-3333-4444-555555555555");
  SharePeer b(tracker, "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
  const std::string onlyA = a.PutFragment(VideoBytes(kFragment, 1));
  const std::string both = a.PutFragment(VideoBytes(kFragment, 2));
  b.PutFragment(VideoBytes(kFragment, 2));
  const std::string onlyB = b.PutFragment(VideoBytes(kFragment, 3));
  // Content that does not match its name.
  const std::string wrong = Md5Of(VideoBytes(kFragment, 4));
  // Named by the MD5 of seed 4 but filled from seed 5: the client must not announce it and must
  // remove it from the cache.
  std::ofstream(a.CachePath(wrong), std::ios::binary) << VideoBytes(kFragment, 5);

  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  ASSERT_NE(a.Port(), b.Port());
  const std::map<std::string, std::set<std::string>> expected{
      {onlyA, {a.Entry()}}, {both, {a.Entry(), b.Entry()}}, {onlyB, {b.Entry()}}, {wrong, {}}};
  for (const auto& [md5, holders] : expected) {
    EXPECT_TRUE(WaitFor(2s, [&] { return PeerList(tracker, md5) == holders; }))
        << md5 << " is listed for " << PeerList(tracker, md5).size() << " peers";
  }
  EXPECT_FALSE(fs::exists(a.CachePath(wrong)));

  const std::string arrived = a.RenameFragmentIn(VideoBytes(kFragment, 6));
  EXPECT_TRUE(WaitFor(1s, [&] { return PeerList(tracker, arrived) == std::set{a.Entry()}; }))
      << "a fragment renamed into the cache";
  fs::remove(a.CachePath(both));
  EXPECT_TRUE(WaitFor(1s, [&] { return PeerList(tracker, both) == std::set{b.Entry()}; }))
      << "a deleted fragment";
  // The same mismatch as before Start, now arriving by rename while the client runs. The wait is
  // on the file's removal; only then is the tracker asked.
  const std::string wrongArrival = Md5Of(VideoBytes(kFragment, 7));
  std::ofstream(b.CachePath(wrongArrival + ".FRG"), std::ios::binary) << VideoBytes(kFragment, 8);
  fs::rename(b.CachePath(wrongArrival + ".FRG"), b.CachePath(wrongArrival));
  EXPECT_TRUE(WaitFor(2s, [&] { return !fs::exists(b.CachePath(wrongArrival)); }));
  EXPECT_TRUE(PeerList(tracker, wrongArrival).empty());

  EXPECT_EQ(a.Stop(), 0);
  EXPECT_NE(a.Output().find("stopped:"), std::string::npos) << a.Output();
}

// A downloading peer of our own: one socket, the block conversation.
class TestPeer {
 public:
  explicit TestPeer(uint16_t servicePort) : port_(servicePort) {}

  // Sends one request and skips datagrams that do not parse; the first valid answer decides, by
  // whether it echoes our timestamp. Nothing is sent again here, so a lost datagram costs two
  // seconds of silence and returns false, and a caller that expects loss has to retry.
  bool HandShake() {
    const uint32_t stamp = platform::TickCount();
    socket_.SendTo(port_, BuildHandShake(stamp, "http://video.test/v.flv\r\n"));
    for (auto answer = socket_.Receive(2s); answer; answer = socket_.Receive(2s)) {
      HandShakeAnswer parsed;
      if (ParseHandShakeAnswer(answer->data(), answer->size(), parsed) == PeerParse::kOk)
        return parsed.timestamp == stamp;
    }
    return false;
  }

  // Every block of a fragment of size bytes, requested five at a time with a window of
  // requests in flight and missing blocks asked again; empty when it does not complete.
  std::string Fetch(const std::string& md5, size_t size) {
    // Rounds up so that a short tail gets a block: 1500123 bytes make 1465 blocks, the last one
    // 987 bytes long.
    const size_t blocks = (size + 1023) / 1024;
    std::string bytes(size, '\0');
    std::vector<bool> have(blocks, false);
    size_t missing = blocks;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (missing > 0 && std::chrono::steady_clock::now() < deadline) {
      std::vector<uint16_t> batch;
      int sent = 0;
      size_t asked = 0;
      // A round asks for the lowest missing blocks, at most 64 datagrams of five, so 320 blocks.
      // Blocks lost in an earlier round are still missing and therefore come first in the next
      // one.
      for (size_t i = 0; i < blocks && sent < 64; ++i) {
        if (have[i]) continue;
        batch.push_back(static_cast<uint16_t>(i));
        ++asked;
        if (batch.size() == 5) {
          socket_.SendTo(port_, BuildDownloadReq(platform::TickCount(), md5, batch));
          batch.clear();
          ++sent;
        }
      }
      // Sends the remainder that did not fill a group of five. With 2048 blocks, six full rounds
      // leave 128, which go out as 25 groups and these last 3.
      if (!batch.empty()) socket_.SendTo(port_, BuildDownloadReq(platform::TickCount(), md5, batch));
      // What missing falls to if every block just asked for arrives: 2048 - 320 = 1728 after the
      // first round. Reaching it starts the next round at once; 200 ms without a datagram starts
      // it early.
      const size_t goal = missing - asked;
      while (missing > goal) {
        auto answer = socket_.Receive(200ms);
        if (!answer) break;
        DownloadAnswer parsed;
        if (ParseDownloadAnswer(answer->data(), answer->size(), parsed) != PeerParse::kOk) continue;
        const size_t index = parsed.blockIndex;
        // Asking again can bring a block twice. Counting it twice would bring missing to zero with
        // holes left in bytes.
        if (DigestToText(parsed.fragment) != md5 || index >= blocks || have[index]) continue;
        // The index check above keeps index * 1024 below size, so the subtraction cannot wrap. For
        // block 1464 of 1500123 bytes it leaves 987.
        const size_t expectedLength = std::min<size_t>(1024, size - index * 1024);
        if (parsed.data.size() != expectedLength) {
          ADD_FAILURE() << "block " << index << " came with " << parsed.data.size() << " bytes";
          return {};
        }
        std::copy(parsed.data.begin(), parsed.data.end(), bytes.begin() + index * 1024);
        have[index] = true;
        --missing;
      }
    }
    return missing == 0 ? bytes : std::string();
  }

 private:
  uint16_t port_;
  UdpSocket socket_;
};

// The share client's cache as names, sizes and contents.
std::map<std::string, std::string> Snapshot(const fs::path& cache) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(cache)) {
    const std::string name = entry.path().filename();
    if (name[0] == '.') continue;  // the client's status file
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The MD5 stands for the contents, so comparing two snapshots finds files added, removed or
    // altered without holding their bytes.
    files[name] = Md5Of(bytes.str());
  }
  return files;
}

// Reads the VmRSS line of the process's status in /proc; stol skips the blanks after the label and
// stops at the unit. Returns -1 when the process is gone or the line is absent, which is why the
// caller first asserts a positive value.
long ResidentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Gives each test a running tracker and a client that already held one full and one short fragment
// when it started. The peer is declared after the tracker, so it is destroyed first and stops
// while the tracker still exists.
class ServingShareClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tracker.Start());
    peer = std::make_unique<SharePeer>(tracker, "12345678-9ABC-DEF0-1234-56789ABCDEF0");
    full = VideoBytes(kFragment, 11);
    last = VideoBytes(1500123, 12);  // ends in a block of 987 bytes
    fullName = peer->PutFragment(full);
    lastName = peer->PutFragment(last);
    ASSERT_TRUE(peer->Start());
  }

  TrackerProcess tracker;
  std::unique_ptr<SharePeer> peer;  // made once the tracker's ports are known
  std::string full, last, fullName, lastName;
};

TEST_F(ServingShareClient, EveryBlockComesBackByteForByte) {
  TestPeer client(peer->Port());
  ASSERT_TRUE(client.HandShake());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
  EXPECT_TRUE(client.Fetch(fullName, full.size()) == full) << "the full fragment";
  EXPECT_TRUE(client.Fetch(lastName, last.size()) == last) << "the short last fragment";
}

TEST_F(ServingShareClient, AFloodLeavesItAnsweringWithItsCacheAndMemoryIntact) {
  const auto before = Snapshot(peer->Cache());
  const long residentBefore = ResidentKib(peer->Pid());
  ASSERT_GT(residentBefore, 0);

  // A fixed seed gives the same sequence in every run, so a failure can be repeated.
  std::mt19937 random(20240521);
  std::vector<std::unique_ptr<UdpSocket>> sources;
  for (int i = 0; i < 48; ++i) sources.push_back(std::make_unique<UdpSocket>());
  for (int round = 0; round < 20000; ++round) {
    UdpSocket& from = *sources[random() % sources.size()];
    Datagram datagram;
    // One round in four sends a well-formed request for a fragment the client holds, alternating
    // between the two names: 5000 of the 20000 datagrams.
    if (round % 4 == 0) {
      PgpDownloadReq request;
      request.timestamp = random();
      request.segmentOffset = static_cast<uint16_t>(random() % 2100);
      request.fragment = TextToDigest(round % 8 == 0 ? fullName : lastName);
      datagram = BuildPgpDownloadReq(request);
    } else {
      // Random bytes, half of them with a right checksum and a type the service reads, so
      // that they reach its parsers.
      datagram.resize(random() % 4200);
      for (uint8_t& byte : datagram) byte = static_cast<uint8_t>(random());
      // Rounds divisible by four went the other way, so the even ones here are 2, 6, 10 and so on.
      // The size check leaves room for the header fields written next.
      if (datagram.size() >= 12 && round % 2 == 0) {
        const uint8_t types[] = {kHandShake, kDownloadReq, kPgpDownloadReq};
        // Version and type are picked independently, so they also come in pairings that do not
        // belong together. The checksum is set last because it has to match the bytes finally
        // sent.
        PutU32(datagram.data(), round % 3 == 0 ? PGP_VERSION : P2P_CUR_VERSION);
        datagram[kTypeOffset] = types[random() % 3];
        SetPacketChecksum(datagram);
      }
    }
    from.SendTo(peer->Port(), datagram);
  }

  // Answered once the flood is through; the flood's own answers are not read.
  TestPeer client(peer->Port());
  // The handshake is a single datagram that may be dropped while the flood is still queued, hence
  // the retries.
  EXPECT_TRUE(WaitFor(10s, [&] { return client.HandShake(); })) << peer->Output();
  EXPECT_TRUE(client.Fetch(lastName, last.size()) == last);
  const long residentAfter = ResidentKib(peer->Pid());
  // Both figures are in KiB, so the allowed growth is 64 MiB.
  EXPECT_LT(residentAfter - residentBefore, 64 * 1024)
      << "resident memory went from " << residentBefore << " to " << residentAfter << " KiB";
  EXPECT_EQ(Snapshot(peer->Cache()), before);
  EXPECT_EQ(peer->Stop(), 0);
}

}  // namespace
}  // namespace strumio::test
