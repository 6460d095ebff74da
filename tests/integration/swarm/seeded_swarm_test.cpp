// Four hosts hold a video; a fifth user fetches it through the proxy on a host of its own
// while the origin holds each connection to 2 MB/s. The copy must be the origin's byte for
// byte and most of it must come from the holders: a peer path that stops carrying shows
// here as an origin download. Root only (network namespaces); no time is asserted.

#include <gtest/gtest.h>

#include <cstdio>

#include "swarm_bed.h"

namespace strumio::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t kVideoSize = 16u << 20;
constexpr int kHolders = 4;

TEST(SeededSwarm, AViewerGetsMostOfTheVideoFromFourHoldersByteForByte) {
  if (const std::string why = SwarmBed::Unavailable(false); !why.empty())
    GTEST_SKIP() << "swarm test skipped: " << why;
  SwarmBed::Options options;
  options.videoBytes = kVideoSize;
  options.originRate = "2m";
  SwarmBed swarm(options);
  ASSERT_TRUE(swarm.Start()) << swarm.Error();
  for (int i = 0; i < kHolders; ++i) {
    const int host = swarm.AddHost();
    ASSERT_GE(host, 0) << swarm.Error();
    ASSERT_TRUE(swarm.Seed(host)) << swarm.Error();
    ASSERT_TRUE(swarm.StartProxy(host)) << swarm.Error();
  }
  ASSERT_TRUE(swarm.PublishMetafile()) << swarm.Error();
  ASSERT_TRUE(swarm.WaitListed(kHolders, 30s)) << swarm.Error();

  const int viewer = swarm.AddHost();
  ASSERT_GE(viewer, 0) << swarm.Error();
  ASSERT_TRUE(swarm.StartProxy(viewer)) << swarm.Error();
  ASSERT_TRUE(swarm.StartView(viewer)) << swarm.Error();
  ASSERT_TRUE(swarm.AwaitViews(180s)) << swarm.Error();
  swarm.CollectSources();

  const SwarmBed::View& view = swarm.hosts[viewer].view;
  std::printf("[ figure ] %zu bytes in %.2f s, %lld from the origin, %lld from peers\n",
              kVideoSize, view.seconds, view.originBytes, view.peerBytes);
  EXPECT_TRUE(view.exact) << view.failure;
  ASSERT_GE(view.originBytes, 0) << "no counts in the proxy's log";
  // Both sides may fetch the fragment where they meet: the counts may add up to more.
  EXPECT_GE(view.originBytes + view.peerBytes, static_cast<long long>(kVideoSize));
  // The origin gives 2 MB/s; the holders are meant to give many times that.
  EXPECT_GE(view.peerBytes, view.originBytes);
  EXPECT_GE(view.peerBytes, static_cast<long long>(kVideoSize) / 2);
  // The hub saw the peers' bytes reach the viewer.
  ASSERT_FALSE(swarm.samples.empty());
  EXPECT_GE(swarm.samples.back().peers[viewer], static_cast<uint64_t>(view.peerBytes));
}

}  // namespace
}  // namespace strumio::test
