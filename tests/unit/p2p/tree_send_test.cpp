// A relayed session's connect text travels through a tree node to the relay's tree
// service, as the tree link bytes a real relay receives.

#include "p2p/tree_send.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "p2p/download_core.h"
#include "peer_download_fixture.h"
#include "platform/net.h"
#include "support/loopback.h"
#include "tree/tree_package.h"
#include "tree/tree_startup.h"

namespace strumio::test {
namespace {

// The downloader's own wiring of the session's tree messages.
class TreeTransport : public FakeTransport {
 public:
  void TreeSend(const Ipv4SocketAddress& relay, const std::string& nodeId,
                const std::string& text) override {
    results.push_back(TreeSendMessage(relay, nodeId, text));
  }
  std::vector<int32_t> results;
};

// Everything one connection to the listener carries within the time limit.
std::string ReadConnection(int listener, size_t want, int timeoutMs) {
  const std::chrono::milliseconds timeout(timeoutMs);
  if (!platform::WaitReadable(listener, timeout)) return "";
  platform::Socket conn(platform::AcceptSocket(listener));
  std::string bytes;
  char chunk[4096];
  while (bytes.size() < want) {
    if (!platform::WaitReadable(conn.Get(), timeout)) break;
    const long n = platform::RecvBytes(conn.Get(), chunk, sizeof chunk);
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  return bytes;
}

TEST(RelayedConnectThroughTree, ReachesTheRelayWithAndWithoutAShareClientsTreeNode) {
  platform::Socket listener(platform::OpenSocket(AF_INET, SOCK_STREAM));
  sockaddr_in at = LoopbackAddress(0);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
  const uint16_t relayPort = ntohs(at.sin_port);
  const std::string entry =
      "relay:10.0.0.9:53211@node@x@127.0.0.1:" + std::to_string(relayPort);

  std::vector<uint8_t> buffer(2097152);
  TreeTransport transport;
  DownloadCore core{7, transport, buffer.data()};
  core.publicAddress = "10.1.2.3";
  core.publicPort = 53130;

  const std::string text = "CONNECT 10.1.2.3:53130";
  const std::vector<uint8_t> fixed = MessageFixed(kTreeId, 6, static_cast<int32_t>(text.size()));
  const std::string expected =
      TunnelLine(kTreeId) + std::string(fixed.begin(), fixed.end()) + "node@x" + text;

  // A plain download: no share client started the overlay in this process.
  ASSERT_EQ(ProcessTreeNode(), nullptr);
  core.BeginFragment(2097152, true, std::string(32, 'A'));
  core.UpdateSessions({entry}, "k\r\n");
  EXPECT_EQ(ReadConnection(listener.Get(), expected.size(), 5000), expected);
  EXPECT_EQ(ProcessTreeNode(), nullptr);

  // With the share client's node; the session is not handshaken, so the next fragment
  // contacts it again.
  ASSERT_EQ(TreeStart("me", 2, 0), 0);
  ASSERT_NE(ProcessTreeNode(), nullptr);
  core.BeginFragment(2097152, true, std::string(32, 'B'));
  core.UpdateSessions({entry}, "k\r\n");
  EXPECT_EQ(ReadConnection(listener.Get(), expected.size(), 5000), expected);
  EXPECT_EQ(transport.results, (std::vector<int32_t>{0, 0}));
}

}  // namespace
}  // namespace strumio::test
