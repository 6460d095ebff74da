// The share client loop through the host's start and stop, with a UDP socket posing as the
// tracker's announcement port and a bare listener in place of its HTTP port.

#include "share/event_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "api/share_control.h"
#include "common/md5.h"
#include "p2p/frag_announce.h"
#include "p2p/peer_datagrams.h"
#include "platform/message_queue.h"
#include "platform/net.h"
#include "share/tree_calls.h"
#include "support/loopback.h"
#include "support/settings_override.h"
#include "support/temp_dir.h"
#include "support/test_host.h"
#include "support/time_scale.h"
#include "support/udp_socket.h"
#include "support/video_bytes.h"

namespace strumio {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Fixture that points the share client at sockets the test owns: a UDP socket that collects
// announcements and a TCP listener whose port goes into the settings. A test fills the cache,
// calls Start, and judges the loop by the datagrams that come out. The settings and files must be
// in place before Start.
class ShareLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(cache);
    // The listener takes no connection with accept; the kernel completes up to a backlog of them
    // by itself, so a connect to this port succeeds.
    http.Reset(platform::OpenSocket(AF_INET, SOCK_STREAM));
    sockaddr_in address = test::LoopbackAddress(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(http.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(http.Get(), 16), 0);
    ASSERT_EQ(::getsockname(http.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Binding to port 0 lets the kernel choose a free port, so the number is known only after
    // getsockname. Settings needs it and therefore comes last.
    httpPort = ntohs(address.sin_port);
    Settings(httpPort);
  }
  // Runs after a failed ASSERT too, so the loop does not outlive the sockets and directory it
  // works with. In tests that stop the loop themselves this is a second stop.
  void TearDown() override { StopShare(); }

  void Settings(uint16_t trackerHttpPort) {
    // The old override is destroyed before the next one is built, so two are never in force at
    // once.
    settings.reset();
    settings.emplace(std::map<std::string, std::string>{
        {"trackerHost", "127.0.0.1:" + std::to_string(trackerHttpPort)},
        {"trackerAnnouncePort", std::to_string(tracker.Port())}});
  }

  // The default keep-alive of 60 s is longer than the waits in these tests, so no repeated full
  // list mixes with the announcements of single changes. Tests that want the repeat pass a short
  // interval.
  bool Start(int32_t keepAliveMs = 60000, uint32_t folderMb = 1000) {
    return StartShare(keepAliveMs, cache.c_str(), "12345678-9ABC-DEF0-1234-56789ABCDEF0",
                      folderMb, 0);
  }

  // Writes a file named by the MD5 of its own content and returns that name. Different seeds are
  // needed for different files, as equal bytes would land on the same name. The temporary stream
  // closes at the end of its statement, so the file is complete on return.
  std::string Fragment(uint32_t seed, size_t size = 64) {
    const std::string bytes = test::VideoBytes(size, seed);
    const std::string name = Md5Text(Md5::Of(bytes.data(), bytes.size()));
    std::ofstream(cache + name, std::ios::binary) << bytes;
    return name;
  }

  // Announcements that reach the tracker socket within timeout, up to count.
  std::vector<FragAnnounce> Announcements(size_t count, milliseconds timeout) {
    std::vector<FragAnnounce> out;
    // One deadline covers the whole call, so slow datagrams cannot stretch the wait to count times
    // the timeout. Getting fewer than count is not an error here; callers check the size, and may
    // ask for one more than they expect to show that nothing further comes.
    const auto deadline = Clock::now() + timeout;
    while (out.size() < count && Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      auto datagram = tracker.Receive(left);
      if (!datagram) break;
      FragAnnounce announce;
      // A datagram that does not parse fails the test but is still added, so the count stays that
      // of datagrams received.
      EXPECT_EQ(ParseFragAnnounce(*datagram, announce), AnnounceParse::kOk);
      out.push_back(announce);
    }
    return out;
  }

  test::TempDir root{"strumio-share"};
  std::optional<test::SettingsOverride> settings;
  // Built from root, so root must stay declared above it. The trailing slash lets file names be
  // appended directly.
  std::string cache = (root.Path() / "cache").string() + "/";
  test::UdpSocket tracker;
  platform::Socket http;
  uint16_t httpPort = 0;
};

// Merges the lists into a set, which hides a name sent twice; where that matters the caller also
// checks the list sizes.
std::set<std::string> Names(const std::vector<FragAnnounce>& announces) {
  std::set<std::string> names;
  for (const auto& a : announces)
    for (const auto& digest : a.fragments) names.insert(DigestToText(digest));
  return names;
}

TEST_F(ShareLoop, FullAnnouncementsGoInBatchesOfSixty) {
  std::set<std::string> held;
  for (uint32_t i = 0; i < 130; ++i) held.insert(Fragment(i + 1));
  // A keep-alive of 1500 ms brings the second full list well within the 5 s that the second round
  // waits.
  ASSERT_TRUE(Start(1500));

  for (const char* when : {"after the start-up scan", "at keep-alive time"}) {
    auto announces = Announcements(3, std::chrono::seconds(5));
    ASSERT_EQ(announces.size(), 3u) << when;
    // 130 names make 60 + 60 + 10. With 130 distinct names expected below, these sizes also rule
    // out a name sent twice.
    EXPECT_EQ(announces[0].fragments.size(), 60u) << when;
    EXPECT_EQ(announces[1].fragments.size(), 60u) << when;
    EXPECT_EQ(announces[2].fragments.size(), 10u) << when;
    EXPECT_EQ(Names(announces), held) << when;
    for (const auto& a : announces) {
      EXPECT_TRUE(a.add);
      EXPECT_EQ(a.localAddress, htonl(INADDR_LOOPBACK));
      // The port range counts downward: kFirstPort is its upper end and kLastPort its lower.
      EXPECT_LE(a.localPort, EventHandler::kFirstPort);
      EXPECT_GE(a.localPort, EventHandler::kLastPort);
      // The user id given to Start, with its dashes taken out.
      EXPECT_EQ(DigestToText(a.userDigest), "123456789ABCDEF0123456789ABCDEF0");
      EXPECT_EQ(a.parentPort, 0);
    }
  }
}

TEST_F(ShareLoop, SingleFragmentsAreAnnouncedAsTheyComeAndGoAndAllGoneAtTheStop) {
  const std::string first = Fragment(1);
  ASSERT_TRUE(Start());
  // Takes the start-up list off the socket first, so that the next datagram can only come from the
  // changes made below.
  ASSERT_EQ(Announcements(1, std::chrono::seconds(5)).size(), 1u);

  const std::string bytes = test::VideoBytes(64, 77);
  const std::string name = Md5Text(Md5::Of(bytes.data(), bytes.size()));
  // Written under another name and then renamed, so the final name appears in one step with its
  // content complete.
  std::ofstream(cache + name + ".FRG", std::ios::binary) << bytes;
  fs::rename(cache + name + ".FRG", cache + name);
  auto announces = Announcements(1, std::chrono::seconds(2));
  ASSERT_EQ(announces.size(), 1u);
  EXPECT_TRUE(announces[0].add);
  EXPECT_EQ(Names(announces), std::set<std::string>{name});

  fs::remove(cache + first);
  announces = Announcements(1, std::chrono::seconds(2));
  ASSERT_EQ(announces.size(), 1u);
  EXPECT_FALSE(announces[0].add);
  EXPECT_EQ(Names(announces), std::set<std::string>{first});

  // A stop leaves nothing listed: what the tracker holds for us (the full list and the
  // changes since) is withdrawn.
  StopShare();
  // Asks for two and expects one, so the wait runs to its end and shows that a single withdrawal
  // is sent. The first fragment is not in it, having been withdrawn when its file was removed.
  announces = Announcements(2, std::chrono::seconds(2));
  ASSERT_EQ(announces.size(), 1u);
  EXPECT_FALSE(announces[0].add);
  EXPECT_EQ(Names(announces), std::set<std::string>{name});
}

TEST_F(ShareLoop, LimitDeletionsAreAnnouncedAfterTheRest) {
  std::set<std::string> oldest, rest;
  for (uint32_t i = 0; i < 60; ++i) {
    const std::string name = Fragment(900 + i);
    // Access times rise with i, so the first ten files, i = 0 to 9, are the oldest and the ones
    // expected to go.
    ASSERT_TRUE(test::SetAccessTime(cache + name, 1700000000 + i));
    (i < 10 ? oldest : rest).insert(name);
  }
  ASSERT_TRUE(Start(60000, 100));
  auto announces = Announcements(11, std::chrono::seconds(5));
  // The 50 names that stay fit in one list of up to 60, which leaves ten datagrams for the ten
  // deletions.
  ASSERT_EQ(announces.size(), 11u);
  std::set<std::string> added, deleted;
  for (const auto& a : announces) {
    for (const auto& digest : a.fragments) (a.add ? added : deleted).insert(DigestToText(digest));
  }
  // Equality also shows that no file about to be deleted was announced as held beforehand.
  EXPECT_EQ(added, rest);
  EXPECT_EQ(deleted, oldest);
  EXPECT_TRUE(announces[0].add) << "the full list goes first";
}

TEST_F(ShareLoop, AnEmptyCacheAnnouncesNothing) {
  // With a 300 ms keep-alive the 1500 ms wait spans several intervals, so both the start-up list
  // and the repeated ones are seen to be left out when there is nothing to name.
  ASSERT_TRUE(Start(300));
  EXPECT_TRUE(Announcements(1, milliseconds(1500)).empty());
}

TEST_F(ShareLoop, TakenPortsAreSkipped) {
  // The test holds the two highest ports it can bind; ports other tests hold at the same
  // time may be given back at any moment, so only the test's own are certain to be taken.
  std::vector<platform::Socket> taken;
  std::vector<uint16_t> held;
  for (uint16_t port = EventHandler::kFirstPort; held.size() < 2 && port > EventHandler::kLastPort;
       --port) {
    platform::Socket s(platform::OpenSocket(AF_INET, SOCK_DGRAM));
    const sockaddr_in address = test::LoopbackAddress(port);
    // A port that cannot be bound belongs to someone else and is passed over without being
    // counted.
    if (::bind(s.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) continue;
    // The vector keeps the sockets open until the test ends; closing one would free its port for
    // the loop to take.
    taken.push_back(std::move(s));
    held.push_back(port);
  }
  ASSERT_EQ(held.size(), 2u);
  // The chosen port is learnt from an announcement, and an empty cache sends none.
  Fragment(1);
  ASSERT_TRUE(Start());
  auto announces = Announcements(1, std::chrono::seconds(5));
  ASSERT_EQ(announces.size(), 1u);
  const uint16_t port = announces[0].localPort;
  EXPECT_NE(port, held[0]);
  EXPECT_NE(port, held[1]);
  EXPECT_LE(port, EventHandler::kFirstPort);
  EXPECT_GE(port, EventHandler::kLastPort);
}

// How long StopShare takes.
milliseconds TimedStop() {
  const auto start = Clock::now();
  StopShare();
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

TEST_F(ShareLoop, StopIsQuickInEveryStateAndAStartWorksAfterIt) {
  // Looking for the local address: nothing listens at the tracker's HTTP port.
  Settings(test::FreeLoopbackPort());
  ASSERT_TRUE(Start());
  // Long enough for the first attempt to fail, so that the stop falls into the wait between
  // attempts.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_LT(TimedStop().count(), 1000 * test::kTimeScale) << "during the local-address retry";
  Settings(httpPort);

  // The monitor's start-up scan of a large cache.
  std::vector<std::string> names;
  // 120 files of 2 MiB are 240 MiB to read, which keeps the scan busy when the stop comes, yet
  // stays under the 1000 MB folder limit.
  for (uint32_t i = 0; i < 120; ++i) names.push_back(Fragment(500 + i, 2097152));
  ASSERT_TRUE(Start());
  std::this_thread::sleep_for(milliseconds(700));
  EXPECT_LT(TimedStop().count(), 1000 * test::kTimeScale) << "with the monitor scanning";
  // A scan cut short must not cost a file: one only partly read is not to be taken for a damaged
  // one.
  for (const std::string& name : names) EXPECT_TRUE(fs::exists(cache + name));

  // Coded segments being sent.
  ASSERT_TRUE(Start());
  auto announces = Announcements(2, std::chrono::seconds(10));
  // 120 names fill exactly two lists of 60.
  ASSERT_EQ(announces.size(), 2u) << "a start after the stops announces again";
  const uint16_t port = announces[0].localPort;
  test::UdpSocket peer;
  peer.SendTo(port, BuildHandShake(1, "key\r\n"));
  ASSERT_TRUE(peer.Receive(std::chrono::seconds(2))) << "the handshake answer";
  // Offsets 0, 64, ... 1984 give 32 requests, each for a different segment and a different file:
  // offset 128 asks for names[2]. One peer thus has many transfers waiting at once.
  for (uint16_t offset = 0; offset < 2048; offset += 64) {
    PgpDownloadReq request;
    request.segmentOffset = offset;
    request.fragment = TextToDigest(names[offset / 64 % names.size()]);
    peer.SendTo(port, BuildPgpDownloadReq(request));
  }
  // One symbol received proves that sending has begun; the stop then comes while others are still
  // queued.
  ASSERT_TRUE(peer.Receive(std::chrono::seconds(2))) << "symbols are on their way";
  EXPECT_LT(TimedStop().count(), 1000 * test::kTimeScale) << "with transfers in flight";
}

// Stands in for the tree library behind the ShareTreeCalls table. Start keeps the thread id to
// which the test then posts its events, and Release frees their data as the library would. The
// counters are atomic because the loop may call in from a thread other than the test's.
struct FakeTree {
  static inline std::atomic<uint32_t> userThread{0};
  static inline std::atomic<int> releases{0};
  static int32_t Start(const char*, int32_t, uint32_t thread) {
    userThread = thread;
    return 0;
  }
  static int32_t Join() { return 0; }
  // Must match how the test allocates: an address with plain new for type 1, a message and its
  // separate payload array for type 4.
  static int32_t Release(int32_t type, void* data) {
    ++releases;
    if (type == 1) delete static_cast<Ipv4SocketAddress*>(data);
    if (type == 4) {
      auto* message = static_cast<TreeUserMessage*>(data);
      delete[] message->payload;
      delete message;
    }
    return 0;
  }
};

// Hands a heap message to the loop, which owns it once posted and returns it through
// FakeTree::Release. The payload has no terminating zero, so length is the only mark of its end.
void PostTreeMessage(uint32_t thread, const std::string& text) {
  auto* message = new TreeUserMessage;
  message->length = static_cast<int32_t>(text.size());
  message->payload = new char[text.size()];
  std::memcpy(message->payload, text.data(), text.size());
  ASSERT_TRUE(platform::PostThreadMessage(thread, WM_KIVTREE_MSG, TREE_MESSAGE,
                                          reinterpret_cast<intptr_t>(message)));
}

TEST_F(ShareLoop, TreeEventsSetTheParentAndOpenPortsTowardDownloaders) {
  TreeCalls saved = ShareTreeCalls();
  // Swapped in before Start, so that the loop joins the fake tree from the outset.
  ShareTreeCalls() = TreeCalls{FakeTree::Start, FakeTree::Join, FakeTree::Release};
  Fragment(1);
  ASSERT_TRUE(Start());
  ASSERT_EQ(Announcements(1, std::chrono::seconds(5)).size(), 1u);
  const uint32_t thread = FakeTree::userThread.load();
  ASSERT_NE(thread, 0u);

  test::UdpSocket parent;
  // On the heap because the loop gives it back through Release, which deletes it.
  auto* address = new Ipv4SocketAddress;
  Ipv4SocketAddress::FromText("127.0.0.1", parent.Port(), *address);
  ASSERT_TRUE(platform::PostThreadMessage(thread, WM_KIVTREE_MSG, TREE_JOINED,
                                          reinterpret_cast<intptr_t>(address)));
  auto announces = Announcements(1, std::chrono::seconds(2));
  ASSERT_EQ(announces.size(), 1u) << "a join announces the whole cache";
  EXPECT_EQ(announces[0].parentAddress, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(announces[0].parentPort, parent.Port());

  // Relay connect texts: case does not matter; one without ':' adds nothing.
  test::UdpSocket downloader;
  // Of these three texts only the first names a port, so only it should lead to keep-port
  // datagrams; its lower-case verb covers the case rule.
  PostTreeMessage(thread, "connect 127.0.0.1:" + std::to_string(downloader.Port()));
  PostTreeMessage(thread, "CONNECT 127.0.0.1");
  PostTreeMessage(thread, "hello");
  auto keepPort = downloader.Receive(std::chrono::seconds(4));
  ASSERT_TRUE(keepPort);
  EXPECT_EQ(std::string(keepPort->begin(), keepPort->end()), "OK");
  // The next on the loop's remote tick, which runs from the join on.
  keepPort = downloader.Receive(std::chrono::seconds(4 * test::kTimeScale));
  ASSERT_TRUE(keepPort) << "a second keep-port datagram on the remote tick";
  EXPECT_EQ(std::string(keepPort->begin(), keepPort->end()), "OK");
  // Releases happen on the loop's side, so the count is polled for up to 20 x 50 ms. Four is one
  // join and three messages.
  for (int i = 0; i < 20 && FakeTree::releases.load() < 4; ++i)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(FakeTree::releases.load(), 4) << "every tree event's data is given back";

  // This event carries no data, so it adds nothing to the releases counted above.
  ASSERT_TRUE(platform::PostThreadMessage(thread, WM_KIVTREE_MSG, TREE_PARENT_LOST, 0));
  announces = Announcements(1, std::chrono::seconds(2));
  ASSERT_EQ(announces.size(), 1u) << "a lost parent announces the whole cache";
  EXPECT_EQ(announces[0].parentPort, 0);
  StopShare();
  // Put back only after the stop, so the table does not change under a running loop.
  ShareTreeCalls() = saved;
}

}  // namespace
}  // namespace strumio
