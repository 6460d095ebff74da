// A whole video fetched from share clients alone while a fifth of the UDP datagrams
// between the downloader and the share clients is dropped. The test process moves into a
// network namespace of its own first, so the tracker, the share clients (its children)
// and the library's threads all meet on that namespace's loopback, where nftables drops
// the datagrams to and from the share clients' ports. Root only.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "peer_world.h"
#include "support/netns_testbed.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kVideoSize = 40 * 1048576 - 4321;  // 20 fragments, the last one short
// Six: with a sixth share client no first-fragment speed check applies, so losing every
// handshake of one session cannot end the request as too slow.
constexpr int kShareClients = 6;
constexpr int kLossPercent = 20;

TEST(PeerDownloadLoss, AFifthOfTheDatagramsLostStillGivesEveryByte) {
  if (const std::string why = NetnsTestbed::Unavailable(); !why.empty())
    GTEST_SKIP() << "datagram loss test skipped: " << why;
  NetnsTestbed bed;
  ASSERT_TRUE(bed.Error().empty()) << bed.Error();
  ASSERT_FALSE(bed.AddHost("lossy").empty()) << bed.Error();
  InNamespace inside(bed.Namespace("lossy"));
  ASSERT_TRUE(inside.Entered()) << "cannot enter the namespace";

  const TestVideo video = MakeVideo("http://127.0.0.1:9/v/lossy.flv", kVideoSize, 91);
  {
    PeerWorld world;
    ASSERT_TRUE(world.Start(kShareClients, video));
    ASSERT_TRUE(world.WaitListed(video, kShareClients));

    std::string ports;
    for (const auto& peer : world.peers)
      ports += (ports.empty() ? "" : ", ") + std::to_string(peer->Port());
    // Both ways between the downloader and the share clients; the tracker is spared.
    const std::string draw = "numgen random mod 100 < " + std::to_string(kLossPercent);
    const std::string rules = "table inet peerloss { chain input { type filter hook input "
                              "priority 0; udp dport { " + ports + " } " + draw + " counter drop; "
                              "udp sport { " + ports + " } " + draw + " counter drop; }; }";
    std::string output;
    ASSERT_EQ(bed.Exec("lossy", "echo '" + rules + "' | nft -f -", &output), 0) << output;
    ASSERT_EQ(bed.Exec("lossy", "nft list table inet peerloss", &output), 0) << output;
    ASSERT_NE(output.find("numgen random mod 100 < " + std::to_string(kLossPercent)),
              std::string::npos)
        << output;

    const auto begin = std::chrono::steady_clock::now();
    const Received got = world.Fetch(video, 0, 240s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_TRUE(got.ended) << "no end within the time limit";
    std::printf("%zu bytes with %d %% loss from %d share clients in %.2f s (%.1f MB/s)\n",
                got.body.size(), kLossPercent, kShareClients, seconds,
                static_cast<double>(got.body.size()) / seconds / 1e6);
    ASSERT_EQ(got.body.size(), video.bytes.size());
    const auto [at, _] = std::mismatch(got.body.begin(), got.body.end(), video.bytes.begin());
    EXPECT_EQ(at, got.body.end()) << "first wrong byte at " << (at - got.body.begin());
    EXPECT_NE(got.sources.find("origin=0 "), std::string::npos) << got.sources;

    // The rules did drop datagrams both ways.
    ASSERT_EQ(bed.Exec("lossy", "nft list table inet peerloss", &output), 0) << output;
    size_t drops = 0;
    for (size_t at = output.find("packets "); at != std::string::npos;
         at = output.find("packets ", at + 1))
      if (std::stoul(output.substr(at + 8)) > 0) ++drops;
    EXPECT_EQ(drops, 2u) << output;
  }
}

}  // namespace
}  // namespace strumio::test
