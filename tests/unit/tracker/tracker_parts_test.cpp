#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "form_fields.h"
#include "p2p/address_probe.h"
#include "p2p/frag_announce.h"
#include "p2p/peer_list.h"
#include "peer_list_writer.h"
#include "sqlite_store.h"
#include "tracker_options.h"
#include "udp_handlers.h"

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
  ASSERT_TRUE(parse({"t", "--http", "0.0.0.0:0", "--root", "10.0.0.1:9", "--root", "10.0.0.2:8",
                     "--max-peers", "3", "--db", ":memory:", "--max-connections", "500"},
                    options));
  EXPECT_EQ(options.maxConnections, 500);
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
                                             {"t", "--bogus", "1"},
                                             {"t", "--db"}}) {
    TrackerOptions ignored;
    EXPECT_FALSE(parse(bad, ignored)) << bad[1];
  }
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

}  // namespace
}  // namespace strumio::tracker
