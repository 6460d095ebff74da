// Share clients as separate `strumio share` processes with the reference tracker, and a
// peer of our own that talks the block protocol to them.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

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

// The symbols that reach a fresh socket for one coded-segment request, by index; waits
// until the answer has been quiet for a second.
std::map<int, std::vector<uint8_t>> SegmentSymbols(uint16_t port, const std::string& md5,
                                                   uint16_t offset, uint32_t version = PGP_VERSION) {
  UdpSocket socket;
  PgpDownloadReq request;
  request.timestamp = platform::TickCount();
  request.segmentOffset = offset;
  request.fragment = TextToDigest(md5);
  Datagram datagram = BuildPgpDownloadReq(request);
  if (version != PGP_VERSION) {
    PutU32(datagram.data(), version);
    SetPacketChecksum(datagram);
  }
  socket.SendTo(port, datagram);
  std::map<int, std::vector<uint8_t>> symbols;
  for (auto answer = socket.Receive(1s); answer; answer = socket.Receive(1s)) {
    PgpSymbol symbol;
    if (ParsePgpSymbol(answer->data(), answer->size(), symbol) != PeerParse::kOk) continue;
    EXPECT_EQ(symbol.segmentOffset, offset);
    EXPECT_EQ(DigestToText(symbol.fragment), md5);
    symbols[symbol.symbolIndex].assign(symbol.symbol.begin(), symbol.symbol.end());
  }
  return symbols;
}

// The 64 source symbols are the segment's bytes, zero past the end of the file.
void ExpectSegment(const std::map<int, std::vector<uint8_t>>& symbols, const std::string& file,
                   uint16_t offset) {
  ASSERT_EQ(symbols.size(), 72u) << "segment at " << offset;
  EXPECT_EQ(symbols.rbegin()->first, 71);
  std::string segment = file.size() > offset * 1024ull ? file.substr(offset * 1024ull, 65536) : "";
  segment.resize(65536, '\0');
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(std::string(symbols.at(i).begin(), symbols.at(i).end()), segment.substr(i * 1024, 1024))
        << "symbol " << i << " of the segment at " << offset;
  }
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The name of the session's file whose bytes do not match it.
std::string SessionMismatchName() { return Md5Of(VideoBytes(5000, 34)); }

// The cache of the session below: two whole fragments, a short one, and a file whose bytes
// do not match its name (deleted at start). The fragments' names.
std::vector<std::string> PutSessionCache(const SharePeer& peer, const std::vector<std::string>& files) {
  std::vector<std::string> names;
  for (const std::string& file : files) names.push_back(peer.PutFragment(file));
  std::ofstream(peer.CachePath(SessionMismatchName()), std::ios::binary) << VideoBytes(5000, 35);
  return names;
}

std::vector<std::string> SessionFiles() {
  return {VideoBytes(kFragment, 31), VideoBytes(kFragment, 32), VideoBytes(1000, 33)};
}

// What an outside client did before its coded segments, from one socket: a handshake,
// block requests for the first, last and a middle block of each file, a request whose
// record runs past the datagram, and a handshake again.
void BlockSession(uint16_t port, const std::vector<std::string>& files,
                  const std::vector<std::string>& names) {
  UdpSocket session;
  auto handShake = [&] {
    session.SendTo(port, BuildHandShake(7, "http://video.test/v.flv\r\n"));
    auto answer = session.Receive(2s);
    HandShakeAnswer parsed;
    return answer && ParseHandShakeAnswer(answer->data(), answer->size(), parsed) == PeerParse::kOk;
  };
  ASSERT_TRUE(handShake());
  for (size_t f = 0; f < files.size(); ++f) {
    const uint16_t last = static_cast<uint16_t>((files[f].size() - 1) / 1024);
    const std::vector<uint16_t> blocks{0, last, static_cast<uint16_t>(last / 2)};
    session.SendTo(port, BuildDownloadReq(9, names[f], blocks));
    for (uint16_t block : blocks) {
      auto answer = session.Receive(2s);
      ASSERT_TRUE(answer) << "block " << block << " of fragment " << f;
      DownloadAnswer parsed;
      ASSERT_EQ(ParseDownloadAnswer(answer->data(), answer->size(), parsed), PeerParse::kOk);
      EXPECT_EQ(std::string(parsed.data.begin(), parsed.data.end()),
                files[f].substr(parsed.blockIndex * 1024ull, 1024));
    }
  }
  Datagram overrun = BuildDownloadReq(9, names[0], std::vector<uint16_t>{1, 2});
  PutU16(overrun.data() + 12 + 16, 500);  // count: far more indices than the datagram holds
  SetPacketChecksum(overrun);
  session.SendTo(port, overrun);
  EXPECT_FALSE(session.Receive(300ms)) << "a record running past the datagram is not answered";
  ASSERT_TRUE(handShake());
}

// An outside client's session as it was seen to lose a coded segment: the block session
// above, then two coded segments from fresh ports 3 s apart while the client announces
// every 2 s.
TEST(ShareClientSegments, ASessionOfBlocksThenSegmentsFromFreshPortsIsAnsweredWhole) {
  TrackerProcess tracker;
  ASSERT_TRUE(tracker.Start());
  SharePeer peer(tracker, "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  peer.AddSettings("enableLog = 1\n");
  const std::vector<std::string> files = SessionFiles();
  const std::vector<std::string> names = PutSessionCache(peer, files);
  ASSERT_TRUE(peer.Start({"--keepalive", "2000"}));
  EXPECT_TRUE(WaitFor(2s, [&] { return !fs::exists(peer.CachePath(SessionMismatchName())); }));
  ASSERT_NO_FATAL_FAILURE(BlockSession(peer.Port(), files, names));

  const auto first = std::chrono::steady_clock::now();
  ExpectSegment(SegmentSymbols(peer.Port(), names[0], 0), files[0], 0);
  std::this_thread::sleep_until(first + 3s);
  ExpectSegment(SegmentSymbols(peer.Port(), names[0], 1984), files[0], 1984);
  ExpectSegment(SegmentSymbols(peer.Port(), names[2], 0), files[2], 0);
  // The one refusal of this session is the record that ran past its datagram. Told by the
  // log, not by the status file's totals: a downloader of another test that still asks
  // the share client which held this port before counts its own refusals there.
  EXPECT_TRUE(WaitFor(2s, [&] { return peer.Status()["refused.parse"] != "0"; }));
  const std::string log = peer.ShareLog();
  EXPECT_EQ(Occurrences(log, ": parse (block request record)"), 1u);
  for (const std::string& name : {names[0], names[2]})
    EXPECT_EQ(Occurrences(log, " (" + name + " offset "), 0u)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

// A tmpfs of its own mounted over dir, seen by this thread and the processes it starts
// afterwards: the mount namespace is made private first, so nothing outside sees or keeps
// it.
class PrivateVolume {
 public:
  PrivateVolume(const fs::path& dir, size_t mib) : dir_(dir) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return;
    const std::string options = "size=" + std::to_string(mib) + "m";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~PrivateVolume() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// The session above on a cache volume that another program fills between the two
// segments. With free space to keep, the next full announcement gives the fragments up,
// and the refused request, the status file and the log say why; with none to keep (how the
// suite starts share clients), the session is answered whole however full the volume.
TEST(ShareClientSegments, AVolumeThatRunsShortBetweenTheSegmentsIsNamedAsTheCause) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a small volume of its own";
  struct Case {
    const char* what;
    std::vector<std::string> limit;
    bool kept;
  } cases[] = {
      {"8 MB to keep", {"--disk-mb", "8"}, false},
      {"as the suite starts it", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackerProcess tracker;
    ASSERT_TRUE(tracker.Start());
    SharePeer peer(tracker, "2F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
    peer.AddSettings("enableLog = 1\n");
    PrivateVolume volume(peer.Cache(), 16);
    ASSERT_TRUE(volume.Mounted()) << std::strerror(errno);
    const std::vector<std::string> files = SessionFiles();
    const std::vector<std::string> names = PutSessionCache(peer, files);
    std::vector<std::string> arguments{"--keepalive", "2000"};
    arguments.insert(arguments.end(), c.limit.begin(), c.limit.end());
    ASSERT_TRUE(peer.Start(arguments));
    ASSERT_TRUE(WaitFor(2s, [&] { return peer.Status()["held"] == "3"; }))
        << "held " << peer.Status()["held"];
    ASSERT_NO_FATAL_FAILURE(BlockSession(peer.Port(), files, names));
    ExpectSegment(SegmentSymbols(peer.Port(), names[0], 0), files[0], 0);

    // About 1 MiB left free; then a full announcement, which applies the limits. One
    // logged after the filler was written began after it, and the client finishes it
    // before it reads the next request.
    std::ofstream(peer.Cache() / "filler", std::ios::binary) << std::string(11 << 20, '\0');
    const size_t keepAlives = Occurrences(peer.ShareLog(), "KeepAlive Timeout");
    ASSERT_TRUE(WaitFor(3s, [&] {
      return Occurrences(peer.ShareLog(), "KeepAlive Timeout") > keepAlives;
    }));
    const auto symbols = SegmentSymbols(peer.Port(), names[0], 1984);
    if (c.kept) {
      ExpectSegment(symbols, files[0], 1984);
      EXPECT_EQ(peer.Status()["evicted"], "0");
      continue;
    }
    EXPECT_TRUE(symbols.empty());
    EXPECT_TRUE(WaitFor(3s, [&] {
      auto status = peer.Status();
      return status["evicted"] == "3" && status["held"] == "0" && status["refused.unreadable"] == "1";
    })) << "evicted " << peer.Status()["evicted"] << ", held " << peer.Status()["held"];
    const std::string log = peer.ShareLog();
    EXPECT_EQ(Occurrences(log, "deleted 3 fragments to keep the limits: "), 1u)
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(Occurrences(log, " MB free of 8 MB to keep, 3 fragments of 5120 allowed"), 1u);
    EXPECT_EQ(Occurrences(log, "unreadable (" + names[0] + " offset 1984)"), 1u);
  }
}

// Each refusal is counted by its reason in the status file and logged once per requester
// and reason, however often it repeats.
TEST(ShareClientSegments, RefusalsAreCountedAndLoggedOncePerRequesterAndReason) {
  TrackerProcess tracker;
  ASSERT_TRUE(tracker.Start());
  SharePeer peer(tracker, "1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  peer.AddSettings("enableLog = 1\n");
  const std::string file = VideoBytes(kFragment, 41);
  const std::string name = peer.PutFragment(file);
  ASSERT_TRUE(peer.Start());
  UdpSocket session;
  session.SendTo(peer.Port(), BuildHandShake(7, ""));
  ASSERT_TRUE(session.Receive(2s));

  struct Case {
    std::string md5;
    uint16_t offset;
    uint32_t version;
    const char* reason;
  };
  const std::string missing = "00112233445566778899AABBCCDDEEFF";
  const Case cases[] = {{name, 2049, PGP_VERSION, "past-end"},
                        {missing, 0, PGP_VERSION, "unreadable"},
                        {name, 0, P2P_CUR_VERSION, "parse"}};
  for (const Case& c : cases) {
    UdpSocket requester;
    PgpDownloadReq request;
    request.segmentOffset = c.offset;
    request.fragment = TextToDigest(c.md5);
    Datagram datagram = BuildPgpDownloadReq(request);
    PutU32(datagram.data(), c.version);
    SetPacketChecksum(datagram);
    for (int i = 0; i < 3; ++i) requester.SendTo(peer.Port(), datagram);
    EXPECT_FALSE(requester.Receive(300ms)) << c.reason;
  }
  // From a second port: its own log line.
  EXPECT_TRUE(SegmentSymbols(peer.Port(), name, 2049).empty());
  EXPECT_TRUE(WaitFor(3s, [&] {
    auto status = peer.Status();
    return status["refused.past-end"] == "4" && status["refused.unreadable"] == "3" &&
           status["refused.parse"] == "3" && status["refused"] == "10";
  })) << peer.Status()["refused"];
  const std::string log = peer.ShareLog();
  for (const Case& c : cases) {
    EXPECT_EQ(Occurrences(log, std::string(": ") + c.reason + " ("),
              std::string(c.reason) == "past-end" ? 2u : 1u)
        << c.reason << "\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }
  ExpectSegment(SegmentSymbols(peer.Port(), name, 2048), file, 2048);
}

}  // namespace
}  // namespace strumio::test
