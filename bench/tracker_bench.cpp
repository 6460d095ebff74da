// Throughput of strumio-tracker on loopback: announcement datagrams per second and
// peer-list queries per second, with 10,000 fragments held by 1,000 peers (600 fragments
// each, so every fragment has 60 holders). Bounded: a fixed number of datagrams and a
// fixed query time.
//   tracker_bench [--seconds N] [--threads N] [--db PATH]   (default an in-memory database)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "p2p/frag_announce.h"
#include "p2p/wire_protocol.h"
#include "sqlite_store.h"
#include "support/http_load.h"
#include "support/tracker_process.h"
#include "support/udp_socket.h"
#include "udp_handlers.h"

namespace {

using namespace strumio;
using Clock = std::chrono::steady_clock;

// AllAnnouncements starts peers a literal 10 fragments apart, which matches 10000 / 1000. Each
// fragment then gets 600 / 10 = 60 holders, and changing one constant alone alters that spread.
constexpr int kPeers = 1000;
constexpr int kFragments = 10000;
constexpr int kFragmentsPerPeer = 600;
constexpr int kBatch = 1000;  // datagrams in flight before waiting for the tracker

// Pads the number to 32 uppercase hex digits, so 255 gives thirty zeros and then FF. The buffer
// holds those digits and the terminator exactly. Announcements and queries both take their names
// from here, so a query asks for a fragment that was announced.
std::string FragmentName(int i) {
  char text[33];
  std::snprintf(text, sizeof text, "%032X", i);
  return text;
}

// Puts the peer number in the first and last groups, so each peer gets a different name of 36
// characters: peer 10 becomes 0000000A-0000-0000-0000-00000000000A.
std::string UserOf(int peer) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-0000-0000-0000-%012X", peer, peer);
  return text;
}

// Every announcement the 1,000 share clients send for their caches.
std::vector<Datagram> AllAnnouncements(uint16_t port) {
  std::vector<Datagram> all;
  for (int peer = 0; peer < kPeers; ++peer) {
    std::vector<std::string> names;
    for (int k = 0; k < kFragmentsPerPeer; ++k) {
      // Each peer holds a run of consecutive fragments that wraps at the end: peer 0 has 0 to 599,
      // peer 999 has 9990 to 9999 and then 0 to 589.
      names.push_back(FragmentName((peer * 10 + k) % kFragments));
    }
    BuildFragAnnouncements(true, UserOf(peer), "127.0.0.1", port, Ipv4SocketAddress(), names, all);
  }
  return all;
}

// A figure of /stats, or of /counters (no storage access) when cheap.
int64_t StatsValue(test::HttpConnection& client, const std::string& name, bool cheap = false) {
  // The cheap page suits tight polling, because it costs the tracker no storage access while it is
  // being measured.
  const std::optional<test::HttpAnswer> result = client.Get(cheap ? "/counters" : "/stats");
  if (!result) return -1;
  // The quotes and the colon are part of the key, so a longer name that merely contains this one
  // does not match. The number must follow the colon; atoll stops at the first character after it
  // that is not a digit.
  const std::string key = "\"" + name + "\":";
  const size_t at = result->body.find(key);
  return at == std::string::npos ? -1 : std::atoll(result->body.c_str() + at + key.size());
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Times UdpHandlers directly, with no socket or second process, as a baseline for the rate over
// UDP that main prints later. It uses its own in-memory store whatever --db says.
void HandlerRate() {
  std::string error;
  std::unique_ptr<tracker::SqliteStore> store = tracker::SqliteStore::Open(":memory:", error);
  tracker::TrackerCounters counters;
  tracker::UdpHandlers handlers(*store, counters);
  // Built before the clock starts, so only the handler calls are timed. Port 5000 matches the
  // sender address filled in below.
  const std::vector<Datagram> all = AllAnnouncements(5000);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  from.sin_port = htons(5000);
  const auto start = Clock::now();
  // Goes up by one for each datagram, so the handler sees a strictly rising time that does not
  // depend on the real clock.
  int64_t now = 1700000000000;
  for (const Datagram& datagram : all) handlers.OnAnnounce(datagram, from, ++now);
  const double elapsed = Seconds(Clock::now() - start);
  std::printf("announce handler alone (in process): %zu datagrams in %.2f s = %.0f /s\n",
              all.size(), elapsed, static_cast<double>(all.size()) / elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int threads = 8;
  std::string db = ":memory:";
  // Options are read as name and value pairs. An unknown name is skipped along with its value, and
  // a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--db") == 0) db = argv[i + 1];
  }
  // Text that is not a number reads as 0 and is refused here too.
  if (seconds <= 0 || seconds > 120 || threads < 1 || threads > 256) {
    std::fprintf(stderr,
                 "usage: tracker_bench [--seconds 0..120] [--threads 1..256] [--db PATH]\n");
    return 2;
  }
  HandlerRate();

  test::TrackerProcess tracker;
  if (const ::testing::AssertionResult started = tracker.Start({"--max-peers", "64", "--db", db});
      !started) {
    std::fprintf(stderr, "%s\n", started.message());
    return 1;
  }
  test::HttpConnection stats(tracker.HttpPort());
  const test::UdpSocket socket;
  // The datagrams announce the port of the very socket that sends them, and they are built before
  // the clock starts.
  const std::vector<Datagram> all = AllAnnouncements(socket.Port());

  // Announcements over the wire, in batches so the tracker's socket buffer never overflows.
  const auto announceStart = Clock::now();
  // Counts over all batches, not within one, because the tracker's counters it is compared with
  // are running totals too.
  size_t sent = 0;
  while (sent < all.size()) {
    const size_t end = std::min(all.size(), sent + kBatch);
    for (; sent < end; ++sent) socket.SendTo(tracker.AnnouncePort(), all[sent]);
    // Bounds the wait for one batch if the counters never reach sent, for example when a datagram
    // is lost on the way.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Added and dropped datagrams both count as handled. A failed read adds -1, which keeps the
    // sum low, so the loop polls again instead of moving on too early.
    while (StatsValue(stats, "announceAdd", true) + StatsValue(stats, "announceDropped", true) <
               static_cast<int64_t>(sent) &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Taken after the last batch has been counted, so the time covers the tracker's work and not
  // just the sending.
  const double announceSeconds = Seconds(Clock::now() - announceStart);
  // Read from the full page only after the clock has stopped, so its storage access does not weigh
  // on the rate.
  const int64_t kept = StatsValue(stats, "announceAdd");
  std::printf("announcements over UDP: %zu sent, %lld kept in %.2f s = %.0f /s\n", all.size(),
              static_cast<long long>(kept), announceSeconds,
              static_cast<double>(kept) / announceSeconds);
  std::printf("tracker holds %lld fragments of %lld peers\n",
              static_cast<long long>(StatsValue(stats, "fragments")),
              static_cast<long long>(StatsValue(stats, "peersOnline")));

  // Peer-list queries from keep-alive clients, each for a random fragment.
  std::atomic<int64_t> queries{0}, entries{0}, failures{0};
  // One end time shared by all the clients. Each checks it before a request, so a request already
  // under way may finish a little later; the rate therefore uses the time measured after the
  // joins.
  const auto queryEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  const auto queryStart = Clock::now();
  for (int t = 0; t < threads; ++t) {
    // The thread number is copied because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    clients.emplace_back([&, t] {
      test::HttpConnection client(tracker.HttpPort());
      // A fixed seed per thread gives each client its own sequence of fragments, the same in every
      // run.
      std::mt19937 random(static_cast<unsigned>(t) + 1);
      std::uniform_int_distribution<int> pick(0, kFragments - 1);
      while (Clock::now() < queryEnd) {
        const std::string path =
            "/getudppl0.php?fragmentmd5=" + FragmentName(pick(random)) + "&nat=1&timestamp=1";
        const std::optional<test::HttpAnswer> result = client.Get(path);
        if (!result || result->status != 200 || !result->body.starts_with("OK\r\n")) {
          ++failures;
          continue;
        }
        ++queries;
        int64_t lines = 0;
        // Counts line ends after the four characters of the first line, so a body of OK and two
        // entries gives 2 and a bare OK gives 0.
        for (size_t at = result->body.find("\r\n", 4); at != std::string::npos;
             at = result->body.find("\r\n", at + 2)) {
          ++lines;
        }
        entries += lines;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  const double querySeconds = Seconds(Clock::now() - queryStart);
  // Failed requests are left out of both the rate and the average, and the average is printed as 0
  // when no query succeeded.
  std::printf(
      "peer-list queries: %lld in %.2f s with %d clients = %.0f /s, %.1f entries each, "
      "%lld failed\n",
      static_cast<long long>(queries.load()), querySeconds, threads,
      static_cast<double>(queries.load()) / querySeconds,
      queries > 0 ? static_cast<double>(entries) / static_cast<double>(queries) : 0.0,
      static_cast<long long>(failures.load()));
  return 0;
}
