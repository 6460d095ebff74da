// Feeds the tracker's two UDP handlers with arbitrary datagrams. The first byte picks the
// port (even: address probe, odd: announcements) and the sender's port; the rest is the
// datagram.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "p2p/address_probe.h"
#include "p2p/frag_announce.h"
#include "sqlite_store.h"
#include "udp_handlers.h"

namespace {

using namespace strumio;
using namespace strumio::tracker;

struct Target {
  std::unique_ptr<SqliteStore> store;
  TrackerCounters counters;
  std::unique_ptr<UdpHandlers> handlers;
  int64_t now = 1700000000000;
  uint64_t probes = 0;
};

Target& TheTarget() {
  static Target* target = [] {
    auto* t = new Target;
    std::string error;
    t->store = SqliteStore::Open(":memory:", error);
    if (!t->store) {
      std::fprintf(stderr, "no store: %s\n", error.c_str());
      std::abort();
    }
    t->handlers = std::make_unique<UdpHandlers>(*t->store, t->counters);
    // As the tracker runs: every named parent checked, the probes only counted here.
    UdpHandlers::ParentCheck check;
    check.enabled = true;
    check.lifetimeMs = 60000;
    check.probe = [t](uint32_t, uint16_t) { ++t->probes; };
    t->handlers->SetParentCheck(std::move(check));
    return t;
  }();
  return *target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Target& target = TheTarget();
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000001);
  from.sin_port = htons(static_cast<uint16_t>(40000 + data[0]));
  const std::span<const uint8_t> datagram(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    const std::optional<Datagram> answer = target.handlers->OnProbe(datagram, from);
    AddressProbeAnswer parsed;
    // Only a probe is answered, and the answer names the sender.
    if (answer.has_value() != IsAddressProbe(datagram) ||
        (answer &&
         (!ParseAddressProbeAnswer(*answer, parsed) || parsed.address != from.sin_addr.s_addr ||
          parsed.port != ntohs(from.sin_port)))) {
      std::abort();
    }
    return 0;
  }
  target.now += 1000;
  const bool kept = target.handlers->OnAnnounce(datagram, from, target.now);
  FragAnnounce announce;
  const bool valid = ParseFragAnnounce(datagram, announce) == AnnounceParse::kOk &&
                     announce.userDigest == announce.userDigestAgain;
  if (kept != valid) std::abort();
  if (kept && announce.add) {
    // What was just announced is listed.
    std::vector<PeerRecord> peers;
    if (!target.store->PeersOf(announce.fragments.back(), target.now, 64, peers) || peers.empty()) {
      std::abort();
    }
  }
  // Keeps a long run's database small.
  if (target.now % 1000000 == 0) target.store->PruneBefore(target.now);
  return 0;
}
