/*
 * Runs real tracker processes on loopback and checks them from outside, through HTTP answers, UDP
 * datagrams, exit statuses and printed output. Most cases run once per storage back-end through a
 * fixture that starts a fresh tracker; the others start their own. Announcements are handled
 * asynchronously, so a test sends them, waits on a counter of /stats and only then reads a list.
 * The counters therefore serve both as the synchronisation and as expected results, and an extra
 * request in a test can shift the numbers after it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/socket_address.h"
#include "common/url_encoding.h"
#include "hostkit/hostkit.h"
#include "p2p/address_probe.h"
#include "p2p/frag_announce.h"
#include "p2p/metafile.h"
#include "p2p/peer_list.h"
#include "platform/file_descriptor.h"
#include "support/child_process.h"
#include "support/http_load.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "support/tracker_process.h"
#include "support/udp_socket.h"
#include "tracker_requests.h"

namespace strumio {
namespace {

// Writes bytes on a fresh connection and reads whatever comes back until the server closes
// or a second passes.
void SendRaw(uint16_t port, const std::string& bytes) {
  // The ASSERT macros return from this helper only, not from the test that called it; the test
  // goes on with the failure recorded.
  platform::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket);
  const sockaddr_in address = test::LoopbackAddress(port);
  ASSERT_EQ(::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
  const timeval wait{1, 0};
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::send(socket.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(socket.Get(), SHUT_WR);
  char buffer[4096];
  // The answer itself is of no interest. Reading to the end gives the server time to deal with the
  // bytes before the caller looks at its state.
  while (::recv(socket.Get(), buffer, sizeof buffer, 0) > 0) {
  }
}

// Every case against each back-end.
class TrackerTest : public ::testing::TestWithParam<Backend> {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so no test sees a tracker
  // that did not start.
  void SetUp() override {
    if (GetParam() == Backend::kPostgres) {
      // A machine without a usable PostgreSQL skips these cases with the reason and still runs the
      // SQLite ones.
      if (const std::string why = test::PostgresServer::Unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
      }
      // db_ must be settled before StartTracker, which hands it to the program as --db.
      ASSERT_TRUE(postgres_.StartWithDatabase(db_));
    }
    ASSERT_TRUE(StartTracker(tracker_));
  }
  ::testing::AssertionResult StartTracker(TrackerProcess& tracker,
                                          std::vector<std::string> arguments = {}) {
    // The fixture's database goes last, after the test's own options. A second tracker started
    // this way gets an in-memory database of its own with SQLite, but shares the first one's
    // database with PostgreSQL.
    arguments.insert(arguments.end(), {"--db", db_});
    return tracker.Start(arguments);
  }
  // Members are destroyed in reverse order, so declaring the server before tracker_ lets the
  // tracker go first, while its database still exists.
  test::PostgresServer postgres_;
  std::string db_ = ":memory:";
  TrackerProcess tracker_;
};

INSTANTIATE_TEST_SUITE_P(Backends, TrackerTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

TEST_P(TrackerTest, PublishedMetafileIsAnsweredAsPublishedAndReplacedByNewerOne) {
  const std::string key = "http://videos.example/a b/clip.flv";
  // Fragments are 2 MiB, so 4194305 bytes are two whole ones and one byte more, which takes three
  // digests. Equal digests within a video are allowed.
  const std::string first = MetafileText(key, 4194305, {kFragment, kFragment, kFragment});
  ASSERT_EQ(Publish(tracker_, PublicationBody(kUser, key, first)), 0);

  HttpResult answer = QueryMetafile(tracker_, key);
  ASSERT_EQ(answer.code, 0);
  // The stored text comes back byte for byte behind the OK line.
  EXPECT_EQ(answer.body, "OK\r\n" + first);
  Metafile metafile;
  ASSERT_TRUE(ParseMetafileResponse(answer.body, metafile));
  EXPECT_EQ(metafile.contentLength, 4194305);
  EXPECT_EQ(metafile.md5List.size(), 3u);

  const std::string second = MetafileText(key, 100, {"FFEEDDCCBBAA99887766554433221100"});
  // Published under another user id: the newer metafile replaces the older whoever sent it, and
  // the video count below stays at 1.
  ASSERT_EQ(Publish(tracker_, PublicationBody(kOtherUser, key, second)), 0);
  EXPECT_EQ(QueryMetafile(tracker_, key).body, "OK\r\n" + second);
  EXPECT_EQ(StatsValue(tracker_, "videos"), 1);

  answer = QueryMetafile(tracker_, "http://videos.example/unknown.flv");
  // An unknown video is a successful HTTP exchange with FAILED as its body, so the code alone does
  // not tell whether there is a metafile.
  EXPECT_EQ(answer.code, 0);
  EXPECT_EQ(answer.body, "FAILED\r\n");
  EXPECT_FALSE(ParseMetafileResponse(answer.body, metafile));
}

// The digest lines of a metafile become file names in every downloader's cache.
TEST_P(TrackerTest, PublicationWithADigestThatIsNoMd5TextIsRefusedAndNotStored) {
  const std::string key = "http://videos.example/digests.flv";
  // 4194304 bytes are exactly two fragments, so the two digests fit and this publication is
  // accepted.
  const std::string kept = MetafileText(key, 4194304, {kFragment, kFragment});
  ASSERT_EQ(Publish(tracker_, PublicationBody(kUser, key, kept)), 0);
  const std::string fresh = "http://videos.example/fresh.flv";
  // The second text is 3 + 29 = 32 characters, as long as a real digest, so a check of the length
  // alone would let it through. The third is plain hexadecimal in lower case, which is refused
  // too.
  const std::string badDigests[] = {
      "../../../../../../tmp/strumio-owned",
      "../" + std::string(kFragment).substr(3),
      "00112233445566778899aabbccddeeff",
  };
  int refused = 0;
  for (const std::string& bad : badDigests) {
    // The first target already has a metafile that must survive, the second has none and must not
    // gain one.
    for (const std::string& target : {key, fresh}) {
      SCOPED_TRACE(target + " " + bad);
      // The length again calls for two digests and two are given, which leaves the bad digest as
      // the only ground for refusal.
      const std::string text = MetafileText(target, 4194304, {kFragment, bad});
      EXPECT_NE(Publish(tracker_, PublicationBody(kOtherUser, target, text)), 0);
      ++refused;
    }
  }
  EXPECT_EQ(QueryMetafile(tracker_, key).body, "OK\r\n" + kept);
  EXPECT_EQ(QueryMetafile(tracker_, fresh).body, "FAILED\r\n");
  EXPECT_EQ(StatsValue(tracker_, "videos"), 1);
  // Three digests against two targets make six refusals, each counted once.
  EXPECT_EQ(StatsValue(tracker_, "publicationsRefused"), refused);
}

TEST_P(TrackerTest, AnnouncedPeersListedDirectOrRelayedNewestFirst) {
  test::TempDir dir("strumio-root");
  test::ChildProcess root;
  const RootPorts ports = StartRoot(root, dir);
  const uint16_t treePort = ports.tree;
  ASSERT_NE(treePort, 0) << ports.line;
  // Each socket has a port of its own, and that port is how the lists below tell the four peers
  // apart, as all of them send from 127.0.0.1.
  const UdpSocket direct, relayed, forged, natNoParent;
  const Ipv4SocketAddress none;
  // A tree service at another address than the announcement's source: listed once it
  // answered the tracker's probe.
  const Ipv4SocketAddress parent = Address("127.0.0.2", treePort);
  // Somebody else's address, where no tree service answers (the tracker listens on
  // 127.0.0.1 alone).
  const Ipv4SocketAddress victim = Address("127.0.0.3", tracker_.HttpPort());
  // Declares the address it sends from: reachable directly.
  Announce(direct, tracker_, true, kUser, "127.0.0.1", direct.Port(), none, {kFragment});
  ASSERT_TRUE(AwaitStats(tracker_, "announceAdd", 1));
  // Declares a private address: behind a NAT, reached through its tree parent. Share
  // clients announce again every keep-alive period.
  auto relayedEntry = [&] {
    // Finds the entry by its port in either form, direct or relayed; empty when the peer is not
    // listed.
    for (const std::string& peer : PeerList(tracker_, kFragment))
      if (peer.find(":" + std::to_string(relayed.Port())) != std::string::npos) return peer;
    return std::string();
  };
  std::string entry;
  // The first announcement makes the tracker probe the parent, and only one that comes after the
  // answer can be listed as relayed. How soon that is depends on timing, hence up to 50 rounds,
  // 100 ms apart.
  for (int i = 0; i < 50 && entry.rfind("relay:", 0) != 0; ++i) {
    Announce(relayed, tracker_, true, kOtherUser, "10.9.8.7", 5000, parent, {kFragment});
    // The direct peer's announcement was the first, so round i brings the counter to 2 + i: 2
    // after round 0, 3 after round 1. Waiting for it ensures the list is read after this round's
    // datagram was handled.
    ASSERT_TRUE(AwaitStats(tracker_, "announceAdd", 2 + i));
    entry = relayedEntry();
    // Only the first round has a certain outcome: the parent cannot have been verified before it
    // was named, so the peer appears under its public address.
    if (i == 0) {
      EXPECT_EQ(entry, "h2tp://127.0.0.1:" + std::to_string(relayed.Port()))
          << "not relayed before its parent answered";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The loop ran an unknown number of rounds, so the later waits count from here instead of from a
  // fixed number.
  const int64_t added = StatsValue(tracker_, "announceAdd");
  // A forger naming the victim as its parent, twice, the probe's answer in between.
  Announce(forged, tracker_, true, "AAAAAAAA-0000-0000-0000-000000000002", "10.9.8.5", 5002,
           victim, {kFragment});
  // Leaves a second for an answer from the named parent. Without the pause the second announcement
  // could be listed as direct merely because it came too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  Announce(forged, tracker_, true, "AAAAAAAA-0000-0000-0000-000000000002", "10.9.8.5", 5002,
           victim, {kFragment});
  ASSERT_TRUE(AwaitStats(tracker_, "announceAdd", added + 2));
  // Behind a NAT without a parent: only its public address is known.
  Announce(natNoParent, tracker_, true, "AAAAAAAA-0000-0000-0000-000000000001", "10.9.8.6", 5001,
           none, {kFragment});
  ASSERT_TRUE(AwaitStats(tracker_, "announceAdd", added + 3));

  int32_t result = 1;
  const std::vector<std::string> peers = PeerList(tracker_, kFragment, &result);
  ASSERT_EQ(result, 0);
  // Four peers although the relayed one announced itself at least twice: a repeated announcement
  // renews its entry and adds none.
  ASSERT_EQ(peers.size(), 4u);
  PeerEntry parsed;
  // Newest first, so the peer that announced last leads the list. It declared a private address
  // without a parent and appears under the address and port its datagram came from.
  ASSERT_TRUE(ParsePeerEntry(peers[0], parsed)) << peers[0];
  EXPECT_FALSE(parsed.relayed);
  EXPECT_EQ(parsed.address, "127.0.0.1");
  EXPECT_EQ(parsed.port, natNoParent.Port());

  EXPECT_EQ(peers[1], "h2tp://127.0.0.1:" + std::to_string(forged.Port()))
      << "the victim is not listed";

  ASSERT_TRUE(ParsePeerEntry(peers[2], parsed)) << peers[2];
  EXPECT_TRUE(parsed.relayed);
  EXPECT_EQ(parsed.address, "127.0.0.1");
  EXPECT_EQ(parsed.port, relayed.Port());
  EXPECT_EQ(parsed.nodeId, kOtherUser);
  EXPECT_EQ(parsed.relayAddress, "127.0.0.2");
  EXPECT_EQ(parsed.relayPort, treePort);

  EXPECT_EQ(peers[3], "h2tp://127.0.0.1:" + std::to_string(direct.Port()));
  // At least three: the first relayed announcement and both forged ones. Further rounds of the
  // loop may add to it, so the test sets no upper bound.
  EXPECT_GE(StatsValue(tracker_, "parentsUnverified"), 3);

  // A removal takes the peer out of this fragment's list only.
  Announce(direct, tracker_, false, kUser, "127.0.0.1", direct.Port(), none, {kFragment});
  ASSERT_TRUE(AwaitStats(tracker_, "announceDelete", 1));
  EXPECT_EQ(PeerList(tracker_, kFragment).size(), 3u);

  EXPECT_TRUE(PeerList(tracker_, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", &result).empty());
  EXPECT_EQ(result, 0) << "no peer is an empty list, not a failure";
  // The direct peer holds no fragment after its removal but still counts as online, so this stays
  // 4 while the list has 3.
  EXPECT_EQ(StatsValue(tracker_, "peersOnline"), 4);
  EXPECT_EQ(StatsValue(tracker_, "fragments"), 1);
}

TEST_P(TrackerTest, PeerListLimitAndLifetime) {
  // A tracker of its own, since the limits are fixed at start and the fixture's tracker runs with
  // the defaults.
  TrackerProcess tracker;
  ASSERT_TRUE(
      StartTracker(tracker, {"--max-peers", "2", "--peer-ttl", "2", "--prune-interval", "1"}));
  // One socket sends for three user ids. They count as three peers although address and port are
  // the same, so peers are told apart by their id.
  const UdpSocket socket;
  for (int i = 0; i < 3; ++i) {
    const std::string user = "AAAAAAAA-0000-0000-0000-00000000000" + std::to_string(i);
    Announce(socket, tracker, true, user.c_str(), "127.0.0.1", socket.Port(), Ipv4SocketAddress(),
             {kFragment});
  }
  ASSERT_TRUE(AwaitStats(tracker, "announceAdd", 3));
  // Three are held and --max-peers cuts the answer to two; the third is still stored, as the three
  // pruned holdings below show.
  EXPECT_EQ(PeerList(tracker, kFragment).size(), 2u);
  // Past the lifetime the peers are neither listed nor kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_TRUE(PeerList(tracker, kFragment).empty());
  // The list hides expired peers at once, but their removal waits for the next prune, which runs
  // every second; hence a wait and not a single look.
  EXPECT_TRUE(AwaitStats(tracker, "holdingsPruned", 3));
}

TEST_P(TrackerTest, ProbeAnsweredWithTheSendersAddress) {
  const UdpSocket prober;
  ASSERT_TRUE(prober.SendTo(tracker_.ProbePort(), BuildAddressProbe()));
  const std::optional<std::vector<uint8_t>> answer = prober.Receive(kSettle);
  ASSERT_TRUE(answer.has_value());
  AddressProbeAnswer parsed;
  ASSERT_TRUE(ParseAddressProbeAnswer(*answer, parsed));
  // The parsed address is in network byte order, so the constant is converted to match, while the
  // port is compared as it stands.
  EXPECT_EQ(parsed.address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(parsed.port, prober.Port());
}

// No storage is involved, so this runs once and not per back-end.
TEST(Tracker, RootNodesFromTheCommandLine) {
  TrackerProcess without, with;
  ASSERT_TRUE(without.Start());
  ASSERT_TRUE(with.Start({"--root", "10.0.0.1:8080", "--root", "127.0.0.1:9000"}));
  // Without a --root option there is nothing to hand out, and the answer is FAILED and not an
  // empty OK.
  EXPECT_EQ(Get(without.Url("/getrootnode.php?treeid=1000")).body, "FAILED\r\n");
  // The roots come back in the order of the command line.
  EXPECT_EQ(Get(with.Url("/getrootnode.php?treeid=1000")).body,
            "OK\r\nkiv://root@10.0.0.1:8080\r\nkiv://root@127.0.0.1:9000\r\n");
  // An interrupt from the keyboard must end the program in an orderly way: an exit with status 0,
  // not a death by the signal.
  const int status = with.Stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_P(TrackerTest, ReportsCollectedAndCounted) {
  // One download report: 3000 bytes from the origin, 1000 from peers and 500 from the local cache.
  // It is sent twice, and every total checked below is twice these numbers.
  const std::string download = "/video_download.gif?uid=" + UrlComponentEncode(kUser) +
                               "&strategy=" + UrlComponentEncode("Http and Udp") +
                               "&url=" + UrlComponentEncode("http://v.example/a.flv?x=1") +
                               "&httpsize=3000&udpsize=1000&version=1.0.0.1&cachesize=500";
  const std::string paths[] = {
      download,
      download,
      "/video_change.gif?uid=u&strategy=UDP%20Only&peer=3",
      "/video_errormetafile.gif?uid=u&index=2&httpmd5=A&udpmd5=B",
      "/kivTreeState.gif?uid=u&timestamp=1&parentAddr=10.0.0.1&nat=1&nonnat=0&level=2&treeID=1000",
      "/kivTreeJoinFail.gif?uid=u&timestamp=1&reason=1&spendtime=5&treeID=1000",
      "/kivTreeJoinSucc.gif?uid=u&timestamp=1&parentAddr=10.0.0.1&spendtime=5&treeID=1000",
      "/kivTreeMessage.htm?uid=100%&timestamp=1&servertime=x&treeID=1000",  // raw text kept
  };
  for (const std::string& path : paths) {
    const HttpResult answer = Get(tracker_.Url(path));
    ASSERT_EQ(answer.code, 0) << path;
    // Every report path is answered with a GIF, the one ending in .htm included.
    EXPECT_TRUE(answer.body.starts_with("GIF89a")) << path;
  }
  // Reports are counted under their path, which doubles as the counter's name in /stats.
  EXPECT_EQ(StatsValue(tracker_, "/video_download.gif"), 2);
  EXPECT_EQ(StatsValue(tracker_, "/kivTreeMessage.htm"), 1);
  // Two reports of 3000, 1000 and 500 give 6000, 2000 and 1000, together 9000. The peers' share is
  // 2000 / 9000 = 0.2222, shown as 22.2 % on the page.
  EXPECT_EQ(StatsValue(tracker_, "originBytes"), 6000);
  EXPECT_EQ(StatsValue(tracker_, "peerBytes"), 2000);
  EXPECT_EQ(StatsValue(tracker_, "cacheBytes"), 1000);
  // The peers' share of every byte: origins, peers and local caches.
  EXPECT_NE(Get(tracker_.Url("/stats")).body.find("\"peerShare\":0.2222"), std::string::npos);
  // No test step announced anything, so the counter is 0; the check also pins announceAdd as the
  // first field of the answer.
  EXPECT_TRUE(Get(tracker_.Url("/counters")).body.starts_with("{\"announceAdd\":0,"));
  const HttpResult page = Get(tracker_.Url("/"));
  EXPECT_NE(page.body.find("<html>"), std::string::npos);
  EXPECT_NE(page.body.find("22.2 %"), std::string::npos);
  // The reports of this minute: one bar, origin below peers, in the page's own chart.
  EXPECT_NE(page.body.find("most 9000 bytes per minute"), std::string::npos);
  // (the one before it when a minute began between the reports and the page)
  for (const char* kind : {"origin", "cache"})
    EXPECT_TRUE(page.body.find("class=\"" + std::string(kind) + "\" x=\"590.0\"") != std::string::npos ||
                page.body.find("class=\"" + std::string(kind) + "\" x=\"580.0\"") != std::string::npos)
        << kind << page.body;
  // The chart has to come without any script.
  EXPECT_EQ(page.body.find("<script"), std::string::npos);

  const HttpResult metrics = Get(tracker_.Url("/metrics"));
  ASSERT_EQ(metrics.code, 0);
  // Every sample carries the tracker's host and port as a label, so the expected lines are built
  // from the running process, whose port is not fixed.
  const std::string label = "{tracker=\"" + tracker_.HostText() + "\"}";
  for (const std::string& line : std::vector<std::string>{
           "# TYPE strumio_tracker_origin_bytes gauge",
           "strumio_tracker_origin_bytes" + label + " 6000",
           "strumio_tracker_peer_bytes" + label + " 2000",
           "strumio_tracker_cache_bytes" + label + " 1000",
           "strumio_tracker_peer_share" + label + " 0.2222",
           "strumio_tracker_storage_up" + label + " 1",
           "# TYPE strumio_tracker_metafile_queries_total counter",
           "strumio_tracker_metafile_queries_total" + label + " 0",
           "strumio_tracker_reports{tracker=\"" + tracker_.HostText() +
               "\",path=\"/video_download.gif\"} 2",
       }) {
    // The line breaks on both sides make it a match of the whole line; without them a value of
    // 60001 would pass for 6000.
    EXPECT_NE(metrics.body.find("\n" + line + "\n"), std::string::npos) << line;
  }
}

// Stores one metafile and one peer, sends malformed input to every port, and then expects the same
// two answers as before. The counters show that each bad item was noticed and not merely lost on
// the way.
TEST_P(TrackerTest, GarbageLeavesTheTrackerRunningAndItsDataUnchanged) {
  const std::string key = "http://videos.example/kept.flv";
  const std::string kept = MetafileText(key, 10, {kFragment});
  ASSERT_EQ(Publish(tracker_, PublicationBody(kUser, key, kept)), 0);
  const UdpSocket peer;
  Announce(peer, tracker_, true, kUser, "127.0.0.1", peer.Port(), Ipv4SocketAddress(), {kFragment});
  ASSERT_TRUE(AwaitStats(tracker_, "announceAdd", 1));
  // Kept as the reference for the comparison after all the bad input.
  const std::vector<std::string> peersBefore = PeerList(tracker_, kFragment);
  ASSERT_EQ(peersBefore.size(), 1u);

  // Publications that must be refused with nothing stored.
  const std::string sql = "'); DROP TABLE metafiles; --";
  // The valid parts reuse the stored key, so a publication accepted by mistake would replace the
  // kept metafile and show in the final query. The entry with 1 << 20 extra characters is over the
  // body limit and is turned away earlier than the rest.
  const std::string refused[] = {
      "uid=u&list=" + UrlComponentEncode(key + "\r\n") + "&metafile=" +
          UrlComponentEncode(MetafileText(key, 4194305, {kFragment})),  // digests missing
      "uid=u&list=" + UrlComponentEncode(key + "\r\n") + "&metafile=%ZZ",
      "uid=%&list=" + UrlComponentEncode(key + "\r\n") + "&metafile=" + UrlComponentEncode(kept),
      "uid=u&metafile=" + UrlComponentEncode(kept),
      "uid=u&list=%0D%0A&metafile=" + UrlComponentEncode(kept),
      "uid=" + UrlComponentEncode(sql) + "&list=" + UrlComponentEncode(sql) +
          "&metafile=" + UrlComponentEncode(sql) + "&timestamp=" + UrlComponentEncode(sql),
      "list=" + UrlComponentEncode(key + "\r\n") + "&metafile=" +
          UrlComponentEncode(MetafileText(key, 10, {kFragment})) + std::string(1 << 20, 'x'),
      std::string(64, '&') + "====",
  };
  for (const std::string& body : refused) {
    // One body is over a mebibyte long, so a failure prints just its first 120 characters.
    EXPECT_NE(Publish(tracker_, body), 0) << body.substr(0, 120);
  }
  // Queries with malformed or hostile texts.
  for (const std::string& query : std::vector<std::string>{
           "/getmetabyurl.php?list=%", "/getmetabyurl.php?list=" + UrlComponentEncode(sql),
           "/getmetabyurl.php?list=x'%20OR%20'1'='1", "/getmetabyurl.php",
           "/getudppl0.php?fragmentmd5=%G0",
           "/getudppl0.php?fragmentmd5=" + UrlComponentEncode(sql), "/getudppl0.php?nat=1",
           "/getudppl0.php?fragmentmd5=" + std::string(5000, 'A')}) {
    const HttpResult answer = Get(tracker_.Url(query));
    // A query may fail outright, say FAILED or give an empty peer list. What it must not do is
    // return stored data.
    EXPECT_TRUE(answer.code != 0 || answer.body == "FAILED\r\n" || answer.body == "OK\r\n\r\n")
        << query << " -> " << answer.body;
  }
  // Datagrams that must be dropped.
  FragAnnounce announce;
  // A well-formed announcement from a second user, the base for the damaged copies. It goes
  // unchanged to the probe port only, so it adds no peer.
  announce.userDigest = announce.userDigestAgain = UserDigest(kOtherUser);
  announce.localAddress = htonl(INADDR_LOOPBACK);
  announce.fragments = {TextToDigest(kFragment)};
  const Datagram good = BuildFragAnnounce(announce);
  // Changes a copy and then renews its checksum. Without that step each datagram would be dropped
  // for its checksum, and the check of the edited field would go untested.
  auto edited = [&](auto edit) {
    Datagram d = good;
    edit(d);
    SetPacketChecksum(d);
    return d;
  };
  Datagram badChecksum = good;
  // The one copy changed without a new checksum, so the checksum is what must give it away.
  badChecksum[20] ^= 0xFF;
  // Twelve datagrams, down to an empty one, which UDP delivers like any other. Each must raise
  // announceDropped by one.
  const std::vector<Datagram> dropped = {
      badChecksum,
      edited([](Datagram& d) { d[52] = 255; }),
      edited([](Datagram& d) { d[52] = 0; }),
      edited([](Datagram& d) { d[52] = 2; }),
      edited([](Datagram& d) { d[4] = 1; }),
      edited([](Datagram& d) { d[1] = 0; }),
      edited([](Datagram& d) { d[35] ^= 1; }),  // the two user digests differ
      edited([](Datagram& d) { d.resize(30); }),
      edited([](Datagram& d) { d.resize(1500, 0x5A); }),
      Datagram(4000, 0xFF),
      Datagram{'O', 'K'},
      Datagram{},
  };
  for (const Datagram& datagram : dropped)
    ASSERT_TRUE(peer.SendTo(tracker_.AnnouncePort(), datagram));
  // The probe port gets its own kinds of wrong input: an answer in place of a question and an
  // announcement that is valid, but on the other port.
  const std::vector<Datagram> badProbes = {Datagram{0xF1, 0x3E, 0x32, 0x01, 0x01, 0x00},
                                           BuildAddressProbeAnswer({}), good, Datagram{}};
  for (const Datagram& datagram : badProbes)
    ASSERT_TRUE(peer.SendTo(tracker_.ProbePort(), datagram));
  // The counter has to reach the full number, which also ensures that all datagrams were handled
  // before the stored data is compared.
  ASSERT_TRUE(AwaitStats(tracker_, "announceDropped", static_cast<int64_t>(dropped.size())));
  ASSERT_TRUE(AwaitStats(tracker_, "probesDropped", static_cast<int64_t>(badProbes.size())));
  EXPECT_FALSE(peer.Receive(std::chrono::milliseconds(100))) << "no answer to a bad probe";

  // Bytes that are no HTTP at all.
  for (const std::string& bytes : {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"),
                                   "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\n\r\n",
                                   std::string("POST /insertmetabyurl.php HTTP/1.1\r\n"
                                               "Content-Length: 99999999999\r\n\r\nuid=")}) {
    // Each text gets a connection of its own, since the server may close it after the first error.
    SendRaw(tracker_.HttpPort(), bytes);
  }

  EXPECT_TRUE(tracker_.Running());
  EXPECT_EQ(QueryMetafile(tracker_, key).body, "OK\r\n" + kept);
  EXPECT_EQ(PeerList(tracker_, kFragment), peersBefore);
  EXPECT_EQ(StatsValue(tracker_, "videos"), 1);
  // Still the single announcement from the start: none of the dropped datagrams was also counted
  // as an addition.
  EXPECT_EQ(StatsValue(tracker_, "announceAdd"), 1);
  // Eight bodies were sent and seven are counted here.
  EXPECT_EQ(StatsValue(tracker_, "publicationsRefused"),
            static_cast<int64_t>(std::size(refused)) - 1)
      << "the oversized body is refused before it reaches the handler";

  // Hostile texts in a valid publication are stored and read back as plain text.
  const std::string hostileKey = "http://v.example/" + sql;
  const std::string hostile = MetafileText(hostileKey, 10, {kFragment});
  // The quote and the semicolon go in through the user id, the key and the metafile at once. The
  // publication is well formed, so it is accepted, and the older metafile must still be there
  // afterwards.
  ASSERT_EQ(Publish(tracker_, PublicationBody(sql, hostileKey, hostile)), 0);
  EXPECT_EQ(QueryMetafile(tracker_, hostileKey).body, "OK\r\n" + hostile);
  EXPECT_EQ(QueryMetafile(tracker_, key).body, "OK\r\n" + kept);

  const int status = tracker_.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_NE(tracker_.Output().find("strumio-tracker stopped"), std::string::npos);
}

// Answers read off a fresh connection after sending bytes, the sending side closed when
// halfClose.
std::vector<test::HttpAnswer> Exchange(uint16_t port, const std::string& bytes, size_t count,
                                       bool halfClose = false) {
  platform::FileDescriptor socket = test::ConnectLoopback(port);
  EXPECT_TRUE(socket);
  // ASSERT needs a function that returns void, so a failed connection is recorded with EXPECT and
  // leaves by hand; the caller then sees no answers.
  if (!socket) return {};
  EXPECT_EQ(::send(socket.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  // Closes only the sending side: the server reads an end of stream but can still send its answer.
  if (halfClose) ::shutdown(socket.Get(), SHUT_WR);
  return test::ReadHttpAnswers(socket.Get(), count, std::chrono::seconds(10));
}

TEST_P(TrackerTest, LongVideoPublishedAndBodiesOverTheLimitRefusedInEveryForm) {
  // 2,048 fragments: a video of 4 GiB, about 80 KB of form.
  const std::string key = "http://videos.example/long.flv";
  std::vector<std::string> md5s;
  for (int i = 0; i < 2048; ++i) {
    char md5[33];
    // The number as 32 upper-case hexadecimal digits with leading zeros, 10 giving thirty zeros
    // and then 0A. Every text has the form of a digest and all differ, so a lost or swapped line
    // would show.
    std::snprintf(md5, sizeof md5, "%032X", i);
    md5s.push_back(md5);
  }
  // 2047 whole fragments and a last one of 1000 bytes, 4292871144 in all. The product is past the
  // range of a 32-bit int, so the first factor is made 64 bits wide.
  const std::string metafile = MetafileText(key, int64_t{2047} * 2097152 + 1000, md5s);
  ASSERT_EQ(Publish(tracker_, PublicationBody(kUser, key, metafile)), 0);
  EXPECT_EQ(QueryMetafile(tracker_, key).body, "OK\r\n" + metafile);

  const std::string head = "POST /insertmetabyurl.php HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  // Sixteen chunks of 0x10000 bytes make 1048576, and the one-byte chunk after them takes the body
  // one byte over the limit. No length is announced, so the server has to count as it reads.
  for (int i = 0; i < 16; ++i) chunked += "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  chunked += "1\r\nx\r\n0\r\n\r\n";
  // The same 1048577 bytes in both forms, once with the length known from the header and once
  // found out on the way.
  for (const std::string& request :
       {head + "Content-Length: 1048577\r\n\r\n" + std::string(1048577, 'x'), chunked}) {
    const std::vector<test::HttpAnswer> answers = Exchange(tracker_.HttpPort(), request, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 413);
  }
  // Both refusals are counted, and the long video from above remains the only one stored.
  EXPECT_EQ(StatsValue(tracker_, "bodiesTooLarge"), 2);
  EXPECT_NE(Get(tracker_.Url("/counters")).body.find("\"bodiesTooLarge\":2"), std::string::npos);
  EXPECT_EQ(StatsValue(tracker_, "videos"), 1);
}

TEST_P(TrackerTest, PipelinedQueriesAnsweredInOrderAndHalfClosedOneAnswered) {
  // Two kinds of query in turn, so that an answer out of order shows.
  const std::string peers = "GET /getudppl0.php?fragmentmd5=" + std::string(kFragment) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string roots = "GET /getrootnode.php?treeid=1000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string all;
  // A hundred pairs go out in one send, 200 requests on one connection, before any answer is read.
  for (int i = 0; i < 100; ++i) all += peers + roots;
  const std::vector<test::HttpAnswer> answers = Exchange(tracker_.HttpPort(), all, 200);
  ASSERT_EQ(answers.size(), 200u);
  for (size_t i = 0; i < answers.size(); ++i) {
    // Even answers belong to the peer queries, which find nobody and give an empty list; odd ones
    // to the root queries, which fail as the tracker was started without a --root.
    EXPECT_EQ(answers[i].body, i % 2 == 0 ? "OK\r\n\r\n" : "FAILED\r\n") << i;
  }
  // The client has finished sending by the time the server answers; the end of the stream must not
  // be taken for a client that left.
  const std::vector<test::HttpAnswer> halfClosed = Exchange(tracker_.HttpPort(), peers, 1, true);
  ASSERT_EQ(halfClosed.size(), 1u);
  EXPECT_EQ(halfClosed[0].body, "OK\r\n\r\n");
}

TEST(Tracker, FreshQueryAnsweredAmidIdleSlowAndSimultaneousConnections) {
  // The load opens 200 + 20 + 300 = 520 connections besides the fresh ones, more than a low limit
  // on open files allows. It is raised before the tracker starts, because a child process inherits
  // the limit.
  ASSERT_GE(test::RaiseOpenFileLimit(1000), 1000u);
  TrackerProcess tracker;
  ASSERT_TRUE(tracker.Start());
  test::HttpLoadPlan plan;
  plan.port = tracker.HttpPort();
  plan.idleConnections = 200;
  plan.slowHeaderConnections = 20;
  plan.simultaneousRequests = 300;
  // The burst and the fresh queries ask the same thing, so a slow fresh answer comes from the
  // crowd of connections and not from a heavier query.
  plan.request = plan.freshRequest = "GET /getudppl0.php?fragmentmd5=" + std::string(kFragment) +
                                     "&nat=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  plan.laterFreshDelay = std::chrono::milliseconds(1000);
  plan.deadline = std::chrono::seconds(10);
  const test::HttpLoadResult result = test::RunHttpLoad(plan);
  // All idle and slow connections must stand, otherwise the times below would be measured under a
  // lighter load than planned.
  EXPECT_EQ(result.idleConnected, 200);
  EXPECT_EQ(result.slowConnected, 20);
  EXPECT_EQ(result.answered, 300) << result.refused << " refused, " << result.failed << " failed";
  // Generous bounds: only a server that stalls behind the others misses them.
  ASSERT_TRUE(result.freshWithBurst.has_value());
  EXPECT_LT(*result.freshWithBurst, std::chrono::seconds(5));
  ASSERT_TRUE(result.freshLater.has_value());
  EXPECT_LT(*result.freshLater, std::chrono::seconds(2));
  EXPECT_EQ(result.freshLaterStatus, 200);
}

// Ports below 1024 without the rights for them: the error names the option that changes
// the port. Run as nobody when we are root, as ourselves otherwise.
TEST(TrackerStart, APortThatNeedsRightsIsNamedWithTheOptionThatChangesIt) {
  test::TempDir dir("strumio-tracker");
  // Each case leaves one port below 1024 and sets the other UDP port to 0, which lets the system
  // choose. The first leaves out --announce-port and so tests the default, 81. The second and
  // third run the same command and look for two parts of one message.
  const struct {
    std::vector<std::string> ports;
    const char* says;
  } cases[] = {
      {{"--probe-port", "0"}, "bind UDP 127.0.0.1:81: Permission denied (ports below 1024 need "
                              "root or CAP_NET_BIND_SERVICE; --announce-port N picks another"},
      {{"--probe-port", "80", "--announce-port", "0"}, "127.0.0.1:80: Permission denied"},
      {{"--probe-port", "80", "--announce-port", "0"}, "--probe-port N picks another"},
      {{"--probe-port", "0", "--announce-port", "0", "--http", "127.0.0.1:79"},
       "cannot listen on 127.0.0.1:79 (ports below 1024 need root or CAP_NET_BIND_SERVICE; "
       "--http ADDR:PORT picks another)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> argv = {TrackerProcess::Program(), "--db", ":memory:"};
    // Cases that are not about HTTP get a free port for it, so that the UDP port is the only one
    // that can fail.
    if (std::find(c.ports.begin(), c.ports.end(), "--http") == c.ports.end())
      argv.insert(argv.end(), {"--http", "127.0.0.1:0"});
    argv.insert(argv.end(), c.ports.begin(), c.ports.end());
    test::ChildProcess tracker;
    test::ChildProcess::Options options;
    options.outputPath = (dir.Path() / "tracker.out").string();
    // Root may bind any port and the error would not appear, so the program runs under an
    // unprivileged id.
    if (::geteuid() == 0) {
      options.uid = 65534;
      options.gid = 65534;
    }
    ASSERT_TRUE(tracker.Start(argv, options));
    const std::optional<int> status = tracker.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    // A port that cannot be bound ends the start with status 1.
    EXPECT_EQ(test::ExitCodeOf(*status), 1);
    const std::string output = test::ReadText(options.outputPath);
    EXPECT_NE(output.find(c.says), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace strumio
