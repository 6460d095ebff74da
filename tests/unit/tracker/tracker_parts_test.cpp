#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "form_fields.h"
#include "parent_prober.h"
#include "p2p/address_probe.h"
#include "p2p/frag_announce.h"
#include "p2p/peer_list.h"
#include "peer_list_writer.h"
#include "sqlite_store.h"
#include "stats_page.h"
#include "tracker_options.h"
#include "udp_handlers.h"
#include "support/scripted_server.h"
#include "tree/tree_http_service.h"

namespace strumio::tracker {
namespace {

TEST(PeerListEntryText, FormsReadBackByTheLibrarysParser) {
  PeerRecord peer;
  peer.userDigest = UserDigest("12345678-9abc-DEF0-1234-56789ABCDEF0");
  peer.declaredAddress = inet_addr("10.0.0.5");
  peer.declaredPort = 53223;
  peer.sourceAddress = peer.declaredAddress;
  peer.sourcePort = peer.declaredPort;
  EXPECT_EQ(PeerListEntryText(peer), "h2tp://10.0.0.5:53223");

  peer.sourceAddress = inet_addr("203.0.113.9");
  peer.sourcePort = 40001;
  EXPECT_EQ(PeerListEntryText(peer), "h2tp://203.0.113.9:40001") << "NAT, no parent";

  peer.parentAddress = inet_addr("198.51.100.1");
  peer.parentPort = 8060;
  const std::string relayed = PeerListEntryText(peer);
  PeerEntry entry;
  ASSERT_TRUE(ParsePeerEntry(relayed, entry)) << relayed;
  EXPECT_TRUE(entry.relayed);
  EXPECT_EQ(entry.address, "203.0.113.9");
  EXPECT_EQ(entry.port, 40001);
  EXPECT_EQ(entry.nodeId, "12345678-9ABC-DEF0-1234-56789ABCDEF0");
  EXPECT_EQ(entry.relayAddress, "198.51.100.1");
  EXPECT_EQ(entry.relayPort, 8060);

  peer.sourcePort = peer.declaredPort;  // same port, other address: still behind a NAT
  ASSERT_TRUE(ParsePeerEntry(PeerListEntryText(peer), entry));
  EXPECT_TRUE(entry.relayed);
}

TEST(FormFields, StrictAndLenientDecoding) {
  FormFields fields;
  ASSERT_TRUE(ParseFormFields("a=1&b=x+y%26z&&c&a=2&=v", fields));
  EXPECT_EQ(*FirstField(fields, "a"), "1");
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[3], (std::pair<std::string, std::string>("a", "2"))) << "arrival order kept";
  EXPECT_EQ(*FirstField(fields, "b"), "x y&z");
  EXPECT_EQ(*FirstField(fields, "c"), "");
  EXPECT_EQ(*FirstField(fields, ""), "v");
  EXPECT_EQ(FirstField(fields, "d"), nullptr);
  for (const char* bad : {"a=%", "a=%4", "a%G1=1", "a=1&b=%zz"}) {
    EXPECT_FALSE(ParseFormFields(bad, fields)) << bad;
  }
  const FormFields lenient = ParseFormFieldsLeniently("uid=100%&n=%41");
  EXPECT_EQ(*FirstField(lenient, "uid"), "100%");
  EXPECT_EQ(*FirstField(lenient, "n"), "A");
  EXPECT_EQ(QueryOf("/p?x=1?y"), "x=1?y");
  EXPECT_EQ(QueryOf("/p"), "");
}

TEST(ParseTrackerOptions, DefaultsValuesAndRefusals) {
  auto parse = [](std::vector<std::string> words, TrackerOptions& options) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    std::string error;
    return ParseTrackerOptions(static_cast<int>(argv.size()), argv.data(), options, error);
  };
  TrackerOptions options;
  ASSERT_TRUE(parse({"t"}, options));
  EXPECT_EQ(options.httpHost, "127.0.0.1");
  EXPECT_EQ(options.httpPort, 8060);
  EXPECT_EQ(options.probePort, 53129);
  EXPECT_EQ(options.announcePort, 81);
  EXPECT_EQ(options.dbPath, "./strumio-tracker.db");
  EXPECT_EQ(options.peerTtlSeconds, 1800);
  EXPECT_EQ(options.maxPeers, 64);
  EXPECT_EQ(options.maxConnections, 10000);
  EXPECT_EQ(options.keepAliveSeconds, 0);
  ASSERT_TRUE(parse({"t", "--http", "0.0.0.0:0", "--root", "10.0.0.1:9", "--root", "10.0.0.2:8",
                     "--max-peers", "3", "--db", ":memory:", "--max-connections", "500",
                     "--keep-alive", "60"},
                    options));
  EXPECT_EQ(options.maxConnections, 500);
  EXPECT_EQ(options.keepAliveSeconds, 60);
  EXPECT_EQ(options.httpHost, "0.0.0.0");
  EXPECT_EQ(options.httpPort, 0);
  EXPECT_EQ(options.roots, (std::vector<std::string>{"10.0.0.1:9", "10.0.0.2:8"}));
  for (std::vector<std::string> bad :
       std::vector<std::vector<std::string>>{{"t", "--http", "localhost:80"},
                                             {"t", "--http", "1.2.3.4"},
                                             {"t", "--probe-port", "65536"},
                                             {"t", "--max-peers", "0"},
                                             {"t", "--max-connections", "0"},
                                             {"t", "--root", "1.2.3.4:0"},
                                             {"t", "--peer-ttl", "x"},
                                             {"t", "--keep-alive", "0"},
                                             {"t", "--bogus", "1"},
                                             {"t", "--db"}}) {
    TrackerOptions ignored;
    EXPECT_FALSE(parse(bad, ignored)) << bad[1];
  }
}

TEST(DatabaseText, PasswordOfAUriNeverShown) {
  const std::pair<const char*, const char*> cases[] = {
      {"postgresql://u:secret@db1/strumio", "postgresql://u:***@db1/strumio"},
      {"postgres://u:p%40ss@db1,db2:5433/s?sslmode=verify-full",
       "postgres://u:***@db1,db2:5433/s?sslmode=verify-full"},
      {"postgresql://u@db1/strumio", "postgresql://u@db1/strumio"},
      {"postgresql:///strumio?host=/run/pg&user=u", "postgresql:///strumio?host=/run/pg&user=u"},
      {"postgresql://db1/s?options=a:b@c", "postgresql://db1/s?options=a:b@c"},
      {"postgresql://u@db1/s?password=secret&sslmode=require",
       "postgresql://u@db1/s?password=***&sslmode=require"},
      {"postgresql://u:a@db1/s?sslmode=require&password=b",
       "postgresql://u:***@db1/s?sslmode=require&password=***"},
      {"./tracker.db", "./tracker.db"},
  };
  for (const auto& [uri, shown] : cases) EXPECT_EQ(DatabaseText(uri), shown) << uri;
  EXPECT_TRUE(IsPostgresUri("postgres://x"));
  EXPECT_TRUE(IsPostgresUri("postgresql://x"));
  EXPECT_FALSE(IsPostgresUri("postgresql.db"));
  EXPECT_FALSE(IsPostgresUri(":memory:"));
}

TEST(MetricsText, EveryCounterOnceInTheExpositionFormat) {
  TrackerCounters counters;
  counters.peerListQueries = 7;
  counters.connectionsOpen = 3;
  StoreStats stats;
  stats.videos = 2;
  stats.reportsByPath["/a\"b\\c\nd"] = 4;
  const std::string text = MetricsText("t\"1", &stats, counters);
  for (const char* line : {
           "# TYPE strumio_tracker_peer_list_queries_total counter\n"
           "strumio_tracker_peer_list_queries_total{tracker=\"t\\\"1\"} 7\n",
           "# TYPE strumio_tracker_connections_open gauge\n"
           "strumio_tracker_connections_open{tracker=\"t\\\"1\"} 3\n",
           "strumio_tracker_videos{tracker=\"t\\\"1\"} 2\n",
           "strumio_tracker_storage_up{tracker=\"t\\\"1\"} 1\n",
           "strumio_tracker_reports{tracker=\"t\\\"1\",path=\"/a\\\"b\\\\c\\nd\"} 4\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // Every sample line: a name, labels, one space, a number; each TYPE just once.
  std::set<std::string> types;
  size_t samples = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the text ends with a line feed";
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("# TYPE ")) {
      EXPECT_TRUE(types.insert(line.substr(7, line.find(' ', 7) - 7)).second) << line;
      continue;
    }
    if (line.starts_with("# HELP ")) continue;
    ++samples;
    const size_t space = line.rfind(' ');
    ASSERT_NE(space, std::string::npos) << line;
    EXPECT_EQ(line[space - 1], '}') << line;
    EXPECT_NE(line.find_first_of("0123456789", space), std::string::npos) << line;
  }
  EXPECT_EQ(samples, types.size() + 0) << "one sample per metric, one report path";

  const std::string down = MetricsText("t", nullptr, counters);
  EXPECT_NE(down.find("strumio_tracker_storage_up{tracker=\"t\"} 0\n"), std::string::npos);
  EXPECT_NE(down.find("strumio_tracker_peer_list_queries_total{tracker=\"t\"} 7\n"),
            std::string::npos);
  EXPECT_EQ(down.find("strumio_tracker_videos"), std::string::npos);
}

TEST(StatsHtml, TrafficChartPlacesEachMinuteAndScalesToTheLargest) {
  const int64_t now = 1700000000;
  const int64_t from = TrafficStart(now);
  EXPECT_EQ(from % kTrafficSpanSeconds, 0);
  EXPECT_EQ((now - from) / kTrafficSpanSeconds, kTrafficSpans - 1) << "this minute is the last";
  const std::vector<TrafficBucket> traffic = {
      {from - kTrafficSpanSeconds, 999999, 0, 0},  // older than the hour: not drawn
      {from, 200, 100, 100},
      {from + 30 * kTrafficSpanSeconds, 0, 200, 0},
      {from + 45 * kTrafficSpanSeconds, 0, 0, 400},
      {from + (kTrafficSpans - 1) * kTrafficSpanSeconds, 50, 0, 0},
  };
  const std::string html = StatsHtml(StoreStats(), TrackerCounters(), traffic, now);
  // 600 wide, 60 bars of 10; 106 high for 400 bytes: origin, peers, cache stacked.
  for (const char* part : {
           "most 400 bytes per minute",
           "class=\"origin\" x=\"0.0\" y=\"67.0\" width=\"9.0\" height=\"53.0\"",
           "class=\"peers\" x=\"0.0\" y=\"40.5\" width=\"9.0\" height=\"26.5\"",
           "class=\"cache\" x=\"0.0\" y=\"14.0\" width=\"9.0\" height=\"26.5\"",
           "class=\"peers\" x=\"300.0\" y=\"67.0\" width=\"9.0\" height=\"53.0\"",
           "class=\"cache\" x=\"450.0\" y=\"14.0\" width=\"9.0\" height=\"106.0\"",
           "class=\"origin\" x=\"590.0\"",
       }) {
    EXPECT_NE(html.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(html.find("999999"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
}

TEST(UdpHandlers, CountsWhatTheyKeepAndDrop) {
  std::string error;
  std::unique_ptr<SqliteStore> store = SqliteStore::Open(":memory:", error);
  ASSERT_TRUE(store) << error;
  TrackerCounters counters;
  UdpHandlers handlers(*store, counters);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = inet_addr("192.0.2.7");
  from.sin_port = htons(6000);

  const std::optional<Datagram> answer = handlers.OnProbe(BuildAddressProbe(), from);
  AddressProbeAnswer parsed;
  ASSERT_TRUE(answer && ParseAddressProbeAnswer(*answer, parsed));
  EXPECT_EQ(parsed.address, from.sin_addr.s_addr);
  EXPECT_EQ(parsed.port, 6000);
  EXPECT_FALSE(handlers.OnProbe(Datagram{1, 2, 3}, from));

  std::vector<Datagram> datagrams;
  ASSERT_TRUE(BuildFragAnnouncements(true, "u-1", "10.0.0.1", 53223, Ipv4SocketAddress(),
                                     {"AA", "BB"}, datagrams));
  EXPECT_TRUE(handlers.OnAnnounce(datagrams[0], from, 1000));
  Datagram damaged = datagrams[0];
  damaged[53] ^= 1;
  EXPECT_FALSE(handlers.OnAnnounce(damaged, from, 1000));
  EXPECT_FALSE(handlers.OnAnnounce({}, from, 1000));
  EXPECT_EQ(counters.announceAdd, 1u);
  EXPECT_EQ(counters.announceDropped, 2u);
  EXPECT_EQ(counters.probesAnswered, 1u);
  EXPECT_EQ(counters.probesDropped, 1u);

  std::vector<PeerRecord> peers;
  ASSERT_TRUE(store->PeersOf(TextToDigest("BB"), 0, 64, peers));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].sourceAddress, from.sin_addr.s_addr) << "where it came from";
  EXPECT_EQ(peers[0].declaredAddress, inet_addr("10.0.0.1")) << "what it declared";
  EXPECT_EQ(peers[0].declaredPort, 53223);
}

// Announced from 192.0.2.7:6000 while declaring 10.0.0.1:53223: a peer behind a NAT whose
// parent is listed only once it is known to be a tree service.
TEST(UdpHandlers, AnAnnouncedParentIsListedOnlyWhenItIsTheSenderARootOrAnsweredAProbe) {
  const uint32_t sender = inet_addr("192.0.2.7");
  const uint32_t victim = inet_addr("198.51.100.9");
  const uint32_t root = inet_addr("198.51.100.1");
  constexpr int64_t kNow = 1700000000000;
  constexpr int64_t kLifetime = 60000;
  const struct {
    const char* name;
    bool enabled;
    const char* parent;
    uint16_t parentPort;
    int64_t verifiedAt;  // 0: never answered a probe
    bool listedRelayed;
    bool probed;
  } cases[] = {
      {"unknown address", true, "198.51.100.9", 8000, 0, false, true},
      {"answered a probe", true, "198.51.100.9", 8000, kNow - 1000, true, false},
      {"answered long ago", true, "198.51.100.9", 8000, kNow - kLifetime - 1, false, true},
      {"answered on another port", true, "198.51.100.9", 8001, kNow - 1000, false, true},
      {"the sender's own address", true, "192.0.2.7", 8000, 0, true, false},
      {"a root", true, "198.51.100.1", 8000, 0, true, false},
      {"a root's address at another port", true, "198.51.100.1", 9000, 0, false, true},
      {"check switched off", false, "198.51.100.9", 8000, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::unique_ptr<SqliteStore> store = SqliteStore::Open(":memory:", error);
    ASSERT_TRUE(store) << error;
    if (c.verifiedAt != 0) {
      ASSERT_TRUE(store->RecordVerifiedAddress(victim, 8000, c.verifiedAt));
    }
    TrackerCounters counters;
    UdpHandlers handlers(*store, counters);
    std::vector<std::pair<uint32_t, uint16_t>> probes;
    UdpHandlers::ParentCheck check;
    check.enabled = c.enabled;
    check.trusted = {{root, 8000}};
    check.lifetimeMs = kLifetime;
    check.probe = [&](uint32_t address, uint16_t port) { probes.emplace_back(address, port); };
    handlers.SetParentCheck(check);

    Ipv4SocketAddress parent;
    ASSERT_TRUE(Ipv4SocketAddress::FromText(c.parent, c.parentPort, parent));
    std::vector<Datagram> datagrams;
    ASSERT_TRUE(BuildFragAnnouncements(true, "u-1", "10.0.0.1", 53223, parent, {"AA"}, datagrams));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = sender;
    from.sin_port = htons(6000);
    ASSERT_TRUE(handlers.OnAnnounce(datagrams[0], from, kNow));

    std::vector<PeerRecord> peers;
    ASSERT_TRUE(store->PeersOf(TextToDigest("AA"), 0, 64, peers));
    ASSERT_EQ(peers.size(), 1u);
    const std::string entry = PeerListEntryText(peers[0]);
    const std::string parentText = std::string(c.parent) + ":" + std::to_string(c.parentPort);
    if (c.listedRelayed) {
      EXPECT_EQ(entry.rfind("relay:192.0.2.7:6000@", 0), 0u) << entry;
      EXPECT_NE(entry.find("@" + parentText), std::string::npos) << entry;
    } else {
      EXPECT_EQ(entry, "h2tp://192.0.2.7:6000") << "the sender's address and nothing else";
    }
    EXPECT_EQ(counters.parentsUnverified, c.probed ? 1u : 0u);
    ASSERT_EQ(probes.size(), c.probed ? 1u : 0u);
    if (c.probed) {
      EXPECT_EQ(probes[0].first, parent.address);
      EXPECT_EQ(probes[0].second, c.parentPort);
    }
  }
}

// Probes of real loopback servers: only a tree service's bare answer verifies.
TEST(ParentProber, VerifiesATreeServiceAndNothingElse) {
  auto* tree = new TreeHttpService(0);
  test::ScriptedServer web([](int fd) {
    if (test::ReadRequestHeader(fd))
      test::SendAll(fd, "HTTP/1.1 404 Not Found\r\nServer: web\r\nContent-Length: 0\r\n\r\n");
  });
  test::ScriptedServer longer([](int fd) {
    if (test::ReadRequestHeader(fd))
      test::SendAll(fd, std::string(ParentProber::kTreeAnswer) + "more");
  });
  test::ScriptedServer silent([](int fd) { test::WaitForPeerClose(fd); });
  test::ScriptedServer closed([](int) {});
  const uint16_t refused = closed.Port();
  closed.Stop();

  std::mutex lock;
  std::condition_variable changed;
  std::set<uint16_t> verified;
  ParentProber::Limits limits;
  limits.timeoutMs = 500;
  ParentProber prober(
      [&](uint32_t address, uint16_t port) {
        EXPECT_EQ(address, inet_addr("127.0.0.1"));
        std::lock_guard guard(lock);
        verified.insert(port);
        changed.notify_all();
      },
      limits);
  std::string error;
  ASSERT_TRUE(prober.Start(error)) << error;
  const uint32_t loopback = inet_addr("127.0.0.1");
  const uint16_t treePort = static_cast<uint16_t>(tree->GetPort());
  for (const uint16_t port : {treePort, web.Port(), longer.Port(), silent.Port(), refused})
    EXPECT_TRUE(prober.Request(loopback, port)) << port;
  EXPECT_FALSE(prober.Request(loopback, treePort)) << "once within the retry time";
  {
    std::unique_lock guard(lock);
    changed.wait_for(guard, std::chrono::seconds(5), [&] { return verified.count(treePort) != 0; });
  }
  // Past every probe's time-out: the others have ended unverified.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  prober.Stop();
  std::lock_guard guard(lock);
  EXPECT_EQ(verified, std::set<uint16_t>{treePort});
  tree->Release();
}

TEST(ParentProber, ProbesAFewASecondAndRemembersABoundedNumber) {
  ParentProber::Limits limits;
  limits.perSecond = 5;
  limits.maxRemembered = 8;
  ParentProber prober(nullptr, limits);
  std::string error;
  ASSERT_TRUE(prober.Start(error)) << error;
  // Addresses in 127.255.255.0/24 on a port nobody listens on: refused at once.
  int queued = 0;
  for (uint32_t i = 1; i <= 20; ++i)
    queued += prober.Request(htonl(0x7FFFFF00 + i), 9) ? 1 : 0;
  EXPECT_EQ(queued, 5) << "the burst a second allows";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  queued = 0;
  for (uint32_t i = 21; i <= 40; ++i)
    queued += prober.Request(htonl(0x7FFFFF00 + i), 9) ? 1 : 0;
  EXPECT_EQ(queued, 3) << "eight remembered within the retry time, no more";
  EXPECT_FALSE(prober.Request(0, 9));
  EXPECT_FALSE(prober.Request(htonl(0x7FFFFF01), 0));
}

}  // namespace
}  // namespace strumio::tracker

namespace strumio::tracker {
namespace {

Report TreeReport(const std::string& path, const std::string& uid, const std::string& parent,
                  const std::string& level = "", int64_t time = 0) {
  Report report{path, {{"uid", uid}, {"parentAddr", parent}}, time};
  if (!level.empty()) {
    report.values.emplace_back("level", level);
    report.values.emplace_back("nat", "2");
    report.values.emplace_back("nonnat", "3");
  }
  return report;
}

TEST(TreeView, NewestReportPlacesEachNodeAndItsAnnouncementsTellNat) {
  const std::string a = "0000A000-0000-0000-0000-000000000001";
  const std::string b = "0000B000-0000-0000-0000-000000000002";
  const std::string c = "0000c000-0000-0000-0000-000000000003";  // lower case
  const std::string d = "<script>";
  // Newest first, as the store reads them.
  const std::vector<Report> reports = {
      TreeReport("/kivTreeJoinSucc.gif", a, "10.0.0.9", "", 50),  // a moved: level unknown
      TreeReport("/kivTreeState.gif", a, "10.0.0.3", "1", 40),
      TreeReport("/kivTreeState.gif", b, "10.0.0.3", "2", 45),
      TreeReport("/kivTreeState.gif", b, "10.0.0.3", "7", 30),  // older: not used
      TreeReport("/kivTreeJoinSucc.gif", c, "10.0.0.3", "", 20),
      TreeReport("/kivTreeState.gif", c, "10.0.0.3", "1", 19),
      TreeReport("/kivTreeState.gif", d, "1.1.1.1", "1", 18),
  };
  PeerRecord natPeer;
  natPeer.userDigest = UserDigest(b);
  natPeer.declaredAddress = 0x0100000A;
  natPeer.sourceAddress = 0x0200000A;
  PeerRecord direct;
  direct.userDigest = UserDigest(c);
  direct.declaredAddress = direct.sourceAddress = 0x0300000A;
  PeerRecord olderNat = direct;
  olderNat.sourcePort = 9;
  const std::vector<TreeNodeView> nodes = TreeView(reports, {natPeer, direct, olderNat});

  struct Expected {
    std::string uid, parent;
    int64_t level;
    int nat;
    int64_t time;
  };
  const Expected expected[] = {
      {c, "10.0.0.3", 1, 0, 20},
      {d, "1.1.1.1", 1, -1, 18},
      {b, "10.0.0.3", 2, 1, 45},
      {a, "10.0.0.9", -1, -1, 50},
  };
  ASSERT_EQ(nodes.size(), std::size(expected));
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(expected[i].uid);
    EXPECT_EQ(nodes[i].uid, expected[i].uid);
    EXPECT_EQ(nodes[i].parent, expected[i].parent);
    EXPECT_EQ(nodes[i].level, expected[i].level);
    EXPECT_EQ(nodes[i].behindNat, expected[i].nat);
    EXPECT_EQ(nodes[i].time, expected[i].time);
  }
  EXPECT_EQ(nodes[2].nonNatChildren, 3);
  EXPECT_EQ(nodes[2].natChildren, 2);
  EXPECT_EQ(nodes[3].natChildren, -1);

  const std::string html =
      StatsHtml(StoreStats(), TrackerCounters(), {}, 1700000000, nodes);
  EXPECT_NE(html.find("<tr><td>" + b + "</td><td>2</td><td>10.0.0.3</td><td>yes</td><td>3 / 2"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(StatsHtml(StoreStats(), TrackerCounters(), {}, 1700000000).find("no tree reports"),
            std::string::npos);
}

}  // namespace
}  // namespace strumio::tracker
