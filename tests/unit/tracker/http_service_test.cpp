/*
 * Checks the tracker's HTTP service through real requests on a loopback port, with an in-memory
 * SQLite store behind it. Metafiles are published and queried over HTTP, and an error report can
 * remove one again; peers enter through the UDP handlers, which write to the same store the
 * service reads. Time comes from a clock the test moves, so a lifetime passes without waiting.
 * Stores are not shared between tests, but the steps of the partial-metafile test build on each
 * other and must keep their order.
 */
#include "http_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/url_encoding.h"
#include "p2p/frag_announce.h"
#include "sqlite_store.h"
#include "support/http_load.h"
#include "udp_handlers.h"

namespace strumio::tracker {
namespace {

// Announced by the peer and asked for over HTTP; the two must be the same digest for the peer to
// be found.
constexpr const char* kFragment = "00112233445566778899AABBCCDDEEFF";

// A clock the test sets.
class ManualClock : public TrackerClock {
 public:
  int64_t NowMs() const override { return now.load(); }
  // Atomic because the test sets it while the started service, answering on a thread of its own,
  // may read it.
  std::atomic<int64_t> now{0};
};

// One POST on its own connection; the answer's body, or "-" without an answer.
std::string Post(int port, const std::string& path, const std::string& body) {
  platform::FileDescriptor socket = test::ConnectLoopback(static_cast<uint16_t>(port));
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // The request goes out in a single send; a short one counts as no answer, since the service
  // would wait for the rest of the body.
  if (!socket || ::send(socket.Get(), request.data(), request.size(), 0) !=
                     static_cast<ssize_t>(request.size()))
    return "-";
  const std::vector<test::HttpAnswer> answers =
      test::ReadHttpAnswers(socket.Get(), 1, std::chrono::seconds(10));
  // Status and body are joined by a space, so a success whose body is OK reads "200 OK" followed
  // by the body's line end.
  return answers.empty() ? "-" : std::to_string(answers[0].status) + " " + answers[0].body;
}

// The service on an in-memory store of its own, listening on a free loopback port.
struct ServiceOnStore {
  ::testing::AssertionResult Start() {
    std::string error;
    store = SqliteStore::Open(":memory:", error);
    if (!store) return ::testing::AssertionFailure() << error;
    service = std::make_unique<HttpService>(*store, counters, options, clock, HttpServerLimits());
    // Port 0 lets the system choose a free port, and Bind returns the one chosen, so tests running
    // side by side do not collide.
    port = service->Bind("127.0.0.1", 0);
    if (port <= 0 || !service->Start()) return ::testing::AssertionFailure() << "no service";
    return ::testing::AssertionSuccess();
  }
  std::unique_ptr<SqliteStore> store;
  TrackerCounters counters;
  const TrackerOptions options;
  ManualClock clock;
  // Declared after the store, counters and clock it is built on: members are destroyed in reverse
  // order, so the service goes first and does not outlive what it refers to.
  std::unique_ptr<HttpService> service;
  int port = 0;
};

// An error-metafile report whose origin digest contradicts the stored metafile at a
// fragment it lists drops that metafile; a report that does not fit it leaves it.
TEST(HttpService, AMetafileAViewersOriginContradictsGoesAndOnlyThatOne) {
  const std::string key = "http://v.example/c.flv";
  const std::string a = std::string(32, 'A'), b = std::string(32, 'B'), c = std::string(32, 'C');
  const std::string text = "1\r\n" + key + " 3000000\r\nvideo/x-flv\r\n\r\n" + a + "\r\n" + b + "\r\n";
  // A drop needs a known video, an index within its two fragments, a listed digest equal to the
  // stored one at that index, and an origin digest that differs from it. In the first row index 1
  // holds B, the report lists B and the origin gave C, so the metafile goes. The second row shows
  // that the query is cut from the URL before the lookup.
  const struct {
    const char* name;
    std::string url;
    std::string index;
    std::string httpMd5;
    std::string listed;
    bool dropped;
  } cases[] = {
      {"the origin's digest differs from the listed one", key, "1", c, b, true},
      {"the request's query is not the key", key + "?start=0", "0", c, a, true},
      {"a digest the metafile does not list there", key, "0", c, b, false},
      {"an index past the last fragment", key, "2", c, b, false},
      {"a negative index", key, "-1", c, a, false},
      {"no index", key, "", c, a, false},
      {"the same digest from the origin", key, "0", a, a, false},
      {"no origin digest", key, "0", "", a, false},
      {"another video", "http://v.example/d.flv", "0", c, a, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A world for each case, because a drop or a raised counter would otherwise show up in the
    // next one.
    ServiceOnStore world;
    ASSERT_TRUE(world.Start());
    ASSERT_TRUE(world.store->PutMetafile({key, text, "u", 1, 3000000, 2}));
    test::HttpConnection client(static_cast<uint16_t>(world.port));
    const std::optional<test::HttpAnswer> report = client.Get(
        "/video_errormetafile.gif?uid=u&url=" + UrlComponentEncode(tc.url) + "&index=" + tc.index +
        "&httpmd5=" + tc.httpMd5 + "&udpmd5=" + tc.listed + "&version=1.0.0.1");
    ASSERT_TRUE(report);
    // The answer is 200 whether or not the metafile was dropped, so the outcome has to be read
    // from the store and the counter.
    EXPECT_EQ(report->status, 200);
    std::string stored;
    bool found = false;
    ASSERT_TRUE(world.store->GetMetafile(key, stored, found));
    EXPECT_EQ(found, !tc.dropped);
    EXPECT_EQ(world.counters.metafilesContradicted, tc.dropped ? 1u : 0u);
  }
}

TEST(HttpService, PartialMetafileOnlyForTheQueryThatAsksAndUntilTheWholeOne) {
  ServiceOnStore world;
  ASSERT_TRUE(world.Start());
  const int port = world.port;

  const std::string key = "http://v.example/a.flv";
  // At 2 MiB a fragment, 5000000 bytes make three fragments, so d0, d1 and d2 together are the
  // complete list and anything less is a front.
  const std::string head = "1\r\n" + key + " 5000000\r\nvideo/x-flv\r\n\r\n";
  const std::string d0 = std::string(32, 'A') + "\r\n", d1 = std::string(32, 'B') + "\r\n",
                    d2 = std::string(32, 'C') + "\r\n";
  auto publish = [&](const std::string& metafile, const char* extra) {
    return Post(port, "/insertmetabyurl.php",
                "uid=u&list=" + UrlComponentEncode(key + "\r\n") +
                    "&metafile=" + UrlComponentEncode(metafile) + "&timestamp=1" + extra);
  };
  test::HttpConnection client(static_cast<uint16_t>(port));
  // Sent with and without the partial form after each step: a client that does not ask for a
  // partial metafile must not be given one, as it could take the front for the whole.
  auto query = [&](const char* extra) {
    const std::optional<test::HttpAnswer> answer = client.Get(
        "/getmetabyurl.php?list=" + UrlComponentEncode(key + "\r\n") + "&version=1.0.0.1" + extra);
    return answer ? answer->body : "-";
  };
  // An empty partsAnswer or partialAnswer stands for the complete metafile, which is built after
  // the table.
  struct Step {
    std::string metafile;
    const char* form;  // of the publication
    const char* published;
    const char* partsAnswer;  // to a query of the plain form
    std::string partialAnswer;
  } steps[] = {
      // The front alone is refused without the partial form, as ever.
      {head + d0, "", "400 FAILED\r\n", "FAILED\r\n", "FAILED\r\n"},
      {head, "&partial=1", "400 FAILED\r\n", "FAILED\r\n", "FAILED\r\n"},
      {head + d0, "&partial=1", "200 OK\r\n", "FAILED\r\n", "OK\r\n" + head + d0},
      {head + d0 + d1, "&partial=1", "200 OK\r\n", "FAILED\r\n", "OK\r\n" + head + d0 + d1},
      {head + d0 + d1 + d2, "", "200 OK\r\n", "", ""},
      {head + d0, "&partial=1", "200 OK\r\n", "", ""},
  };
  const std::string whole = "OK\r\n" + head + d0 + d1 + d2;
  // The steps share one store. A longer front replaces the shorter one, then the complete metafile
  // replaces the front, and the last step's front is accepted with 200 but must not push the
  // complete one out.
  for (Step& step : steps) {
    EXPECT_EQ(publish(step.metafile, step.form), step.published) << step.metafile;
    EXPECT_EQ(query(""), *step.partsAnswer ? step.partsAnswer : whole) << step.metafile;
    EXPECT_EQ(query("&partial=1"), step.partialAnswer.empty() ? whole : step.partialAnswer)
        << step.metafile;
  }
  // A partial publication that lists every fragment is the complete metafile.
  const std::string other = "1\r\nhttp://v.example/b.flv 100\r\nvideo/x-flv\r\n\r\n" + d2;
  EXPECT_EQ(Post(port, "/insertmetabyurl.php",
                 "uid=u&list=" + UrlComponentEncode("http://v.example/b.flv\r\n") +
                     "&metafile=" + UrlComponentEncode(other) + "&partial=1"),
            "200 OK\r\n");
  // Asked without the partial form on purpose: an answer here proves the metafile was stored as
  // complete.
  const std::optional<test::HttpAnswer> b = client.Get(
      "/getmetabyurl.php?list=" + UrlComponentEncode("http://v.example/b.flv\r\n"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "OK\r\n" + other);
}

// The parameter says whether the keep-alive period is set in the options.
class PeerLifetime : public ::testing::TestWithParam<bool> {};

TEST_P(PeerLifetime, PeerListedThroughoutItsLifetimeAndNotAfter) {
  std::string error;
  std::unique_ptr<SqliteStore> store = SqliteStore::Open(":memory:", error);
  ASSERT_TRUE(store) << error;
  TrackerCounters counters;
  // The lifetime as shipped (half an hour), and with the share clients' keep-alive period
  // given: three periods missed and half a period for their timers.
  TrackerOptions options;
  const bool keepAlive = GetParam();
  if (keepAlive) options.keepAliveSeconds = 60;
  ManualClock clock;
  HttpService service(*store, counters, options, clock, HttpServerLimits());
  const int port = service.Bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(service.Start());

  const int64_t announced = 1700000000000;
  // Works on the store the service reads, and is called directly, so no UDP socket is needed.
  UdpHandlers handlers(*store, counters);
  std::vector<Datagram> datagrams;
  ASSERT_TRUE(BuildFragAnnouncements(true, "12345678-9ABC-DEF0-1234-56789ABCDEF0", "127.0.0.1",
                                     5000, Ipv4SocketAddress(), {kFragment}, datagrams));
  // The sender's address and port agree with those inside the announcement, and they are what the
  // peer list is expected to show.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  from.sin_port = htons(5000);
  ASSERT_TRUE(handlers.OnAnnounce(datagrams[0], from, announced));

  // In milliseconds: with 60 s given it is 3 * 60 + 30 = 210 s, otherwise the default of the
  // options.
  const int64_t lifetime = keepAlive ? 210000 : options.peerTtlSeconds * 1000;
  // The limit is inclusive: at exactly the lifetime the peer is still listed, one millisecond
  // later it is not. The times only rise, as a real clock would.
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
    // The statistics must apply the same limit as the peer list, so both are asked at the same
    // clock value.
    const std::optional<test::HttpAnswer> stats = client.Get("/stats");
    ASSERT_TRUE(stats);
    EXPECT_NE(stats->body.find(c.listed ? "\"peersOnline\":1" : "\"peersOnline\":0"),
              std::string::npos)
        << c.after;
  }
}

// Runs the test once for false and once for true; the function gives the two runs readable name
// endings, which must be unique and free of special characters.
INSTANTIATE_TEST_SUITE_P(KeepAlive, PeerLifetime, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Given" : "NotGiven";
                         });

}  // namespace
}  // namespace strumio::tracker
