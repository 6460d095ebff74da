#include "http_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "p2p/frag_announce.h"
#include "sqlite_store.h"
#include "support/http_load.h"
#include "udp_handlers.h"

namespace strumio::tracker {
namespace {

constexpr const char* kFragment = "00112233445566778899AABBCCDDEEFF";

// A clock the test sets.
class ManualClock : public TrackerClock {
 public:
  int64_t NowMs() const override { return now.load(); }
  std::atomic<int64_t> now{0};
};

TEST(HttpService, PeerListedThroughoutItsLifetimeAndNotAfter) {
  std::string error;
  std::unique_ptr<SqliteStore> store = SqliteStore::Open(":memory:", error);
  ASSERT_TRUE(store) << error;
  TrackerCounters counters;
  const TrackerOptions options;  // the lifetime as shipped: half an hour
  ManualClock clock;
  HttpService service(*store, counters, options, clock, HttpServerLimits());
  const int port = service.Bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(service.Start());

  const int64_t announced = 1700000000000;
  UdpHandlers handlers(*store, counters);
  std::vector<Datagram> datagrams;
  ASSERT_TRUE(BuildFragAnnouncements(true, "12345678-9ABC-DEF0-1234-56789ABCDEF0", "127.0.0.1",
                                     5000, Ipv4SocketAddress(), {kFragment}, datagrams));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  from.sin_port = htons(5000);
  ASSERT_TRUE(handlers.OnAnnounce(datagrams[0], from, announced));

  const int64_t lifetime = options.peerTtlSeconds * 1000;
  struct Case {
    int64_t after;  // ms since the announcement
    bool listed;
  } cases[] = {{0, true},        {5000, true},          {60000, true},
               {lifetime, true}, {lifetime + 1, false}, {2 * lifetime, false}};
  test::HttpConnection client(static_cast<uint16_t>(port));
  for (const Case& c : cases) {
    clock.now = announced + c.after;
    const std::optional<test::HttpAnswer> peers =
        client.Get(std::string("/getudppl0.php?fragmentmd5=") + kFragment);
    ASSERT_TRUE(peers) << c.after;
    EXPECT_EQ(peers->body, c.listed ? "OK\r\nh2tp://127.0.0.1:5000\r\n" : "OK\r\n\r\n")
        << c.after << " ms after the announcement";
    const std::optional<test::HttpAnswer> stats = client.Get("/stats");
    ASSERT_TRUE(stats);
    EXPECT_NE(stats->body.find(c.listed ? "\"peersOnline\":1" : "\"peersOnline\":0"),
              std::string::npos)
        << c.after;
  }
}

}  // namespace
}  // namespace strumio::tracker
