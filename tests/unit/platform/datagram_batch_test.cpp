/*
 * Exercises batched datagram receiving and sending over real loopback sockets. Receiving is
 * checked for the batch limit, for cut and empty datagrams and for the result when nothing waits;
 * sending is checked for carrying on after one message fails.
 */
#include "platform/datagram_batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/net.h"
#include "support/udp_socket.h"

namespace strumio::platform {
namespace {

std::span<const uint8_t> Text(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(DatagramBatch, ReadsWhatWaitsUpToTheBatchAndTellsACutDatagram) {
  test::UdpSocket receiver, sender;
  const std::string shortOne(10, 'a'), longOne(100, 'b');
  ASSERT_TRUE(sender.SendTo(receiver.Port(), Text(shortOne)));
  ASSERT_TRUE(sender.SendTo(receiver.Port(), Text(longOne)));
  ASSERT_TRUE(sender.SendTo(receiver.Port(), {}));
  const int fd = receiver.Descriptor();
  ASSERT_TRUE(WaitReadable(fd, std::chrono::seconds(5)));

  // Three datagrams are sent but there is room for two of 64 bytes each. The 100-byte one is cut
  // to 64 and flagged, and the empty one stays queued for the next call.
  ReceiveBatch batch(2, 64);
  ASSERT_EQ(batch.Receive(fd), 2) << "no more than the batch holds";
  EXPECT_EQ(std::string(batch.Bytes(0).begin(), batch.Bytes(0).end()), shortOne);
  EXPECT_FALSE(batch.Truncated(0));
  EXPECT_EQ(batch.Bytes(1).size(), 64u);
  EXPECT_TRUE(batch.Truncated(1));
  sockaddr_in from{};
  ASSERT_TRUE(batch.Source(1, from));
  EXPECT_EQ(ntohs(from.sin_port), sender.Port());
  ASSERT_EQ(batch.Receive(fd), 1);
  EXPECT_TRUE(batch.Bytes(0).empty()) << "an empty datagram is one";
  EXPECT_FALSE(batch.Truncated(0));
  // An empty queue gives -1 with kWouldBlock, which keeps it distinct from an empty datagram,
  // counted as 1 above.
  EXPECT_EQ(batch.Receive(fd), -1);
  EXPECT_EQ(LastSocketError(), SocketError::kWouldBlock);
}

TEST(DatagramBatch, SendsEachToItsAddressAndSkipsOneTheSystemRefuses) {
  test::UdpSocket from, first, second;
  const std::string a = "first", b = "second";
  // An IPv4 UDP payload can be at most 65507 bytes, so the system refuses this one.
  const std::vector<uint8_t> tooLong(70000, 'x');
  sockaddr_in to[3] = {};
  for (int i = 0; i < 3; ++i) {
    to[i].sin_family = AF_INET;
    to[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  to[0].sin_port = htons(first.Port());
  to[1].sin_port = htons(second.Port());
  to[2].sin_port = htons(second.Port());
  // The headers point to their data, vectors and addresses, so all of these must live until
  // SendMessages returns.
  mmsghdr messages[3];
  iovec vectors[3];
  PrepareMessage(messages[0], vectors[0], a.data(), a.size(), to[0]);
  PrepareMessage(messages[1], vectors[1], tooLong.data(), tooLong.size(), to[1]);
  PrepareMessage(messages[2], vectors[2], b.data(), b.size(), to[2]);
  SendMessages(from.Descriptor(), messages, 3, 0);
  using namespace std::chrono_literals;
  auto got = first.Receive(5000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), a);
  got = second.Receive(5000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), b);
  // The refused message had the same destination as b, so a partial send of it would turn up here.
  EXPECT_FALSE(second.Receive(50ms));
}

}  // namespace
}  // namespace strumio::platform
