#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

#include "platform/socket_event.h"
#include "platform/wait.h"

namespace strumio::platform {
namespace {

// Loopback sockets through Winsock; the Linux suite of this type speaks POSIX sockets.
class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override {
    // closesocket needs Winsock to be started still, so it comes before WSACleanup.
    for (SOCKET s : sockets_) ::closesocket(s);
    ::WSACleanup();
  }
  SOCKET Make(int type) {
    SOCKET s = ::socket(AF_INET, type, 0);
    sockets_.push_back(s);
    return s;
  }
  // Port 0 makes bind pick a free port, which PortOf can read back once the socket is bound.
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  static uint16_t PortOf(SOCKET s) {
    sockaddr_in address{};
    int length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  // A bound, listening TCP socket on a free loopback port.
  SOCKET Listener() {
    SOCKET s = Make(SOCK_STREAM);
    sockaddr_in any = Loopback(0);
    ::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(s, 4);
    return s;
  }
  std::vector<SOCKET> sockets_;
};

TEST_F(WinsockTest, DatagramReadIsReportedAndResetByEnum) {
  SOCKET s = Make(SOCK_DGRAM);
  sockaddr_in any = Loopback(0);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  SocketEvent event(static_cast<int>(s), kNetRead);
  EXPECT_EQ(WaitForOne(event, 50), kWaitTimeout);
  sockaddr_in self = Loopback(PortOf(s));
  ASSERT_EQ(::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof self), 1);
  ASSERT_EQ(WaitForOne(event, 2000), 0);
  EXPECT_EQ(event.Enum().events, static_cast<uint32_t>(kNetRead));
  char byte;
  ASSERT_EQ(::recv(s, &byte, 1, 0), 1);
  // Enum must have reset the event: if it were still signalled, this wait would return 0 instead
  // of timing out.
  EXPECT_EQ(WaitForOne(event, 50), kWaitTimeout) << "nothing left to read";
}

// Readers that drain a socket without Enum, as the downloader does, must not find the
// event set again at once, yet must hear of what they left behind.
TEST_F(WinsockTest, AWaitThatReportsDatagramsResetsTheEventUntilMoreWait) {
  SOCKET s = Make(SOCK_DGRAM);
  sockaddr_in any = Loopback(0);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  SocketEvent event(static_cast<int>(s), kNetRead);
  sockaddr_in self = Loopback(PortOf(s));
  char byte;
  for (int sent : {1, 2}) {
    for (int i = 0; i < sent; ++i)
      ASSERT_EQ(::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&self), sizeof self), 1);
    for (int left = sent; left > 0; --left) {
      ASSERT_EQ(WaitForOne(event, 2000), 0) << left << " of " << sent << " datagrams wait";
      ASSERT_EQ(::recv(s, &byte, 1, 0), 1);
    }
    EXPECT_EQ(WaitForOne(event, 50), kWaitTimeout) << "drained after " << sent;
  }
}

TEST_F(WinsockTest, ConnectSucceedsOrFailsWithItsErrorAndCloseFollows) {
  SOCKET listener = Listener();
  struct Case {
    uint16_t port;
    bool refused;
  } cases[] = {{PortOf(listener), false}, {0, true}};
  // A port that was just free and is closed again: nobody listens there.
  SOCKET gone = Listener();
  // The 0 in the table is filled in here, once the second listener has been given its port.
  cases[1].port = PortOf(gone);
  ::closesocket(gone);
  // Winsock may give the closed handle's value to a later socket, which TearDown would then close
  // twice.
  sockets_.erase(std::find(sockets_.begin(), sockets_.end(), gone));

  for (const Case& c : cases) {
    SOCKET client = Make(SOCK_STREAM);
    // Tied to the socket before connect, so the outcome cannot come too early to be recorded. The
    // result of connect itself is ignored; connectError tells how it ended.
    SocketEvent event(static_cast<int>(client), kNetConnect | kNetClose);
    sockaddr_in target = Loopback(c.port);
    ::connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target);
    ASSERT_EQ(WaitForOne(event, 5000), 0) << c.port;
    NetworkEvents events = event.Enum();
    ASSERT_TRUE(events.events & kNetConnect) << c.port;
    if (c.refused) {
      EXPECT_EQ(events.connectError, WSAECONNREFUSED);
      continue;
    }
    EXPECT_EQ(events.connectError, 0);
    // Closing the accepted end is what brings the client its kNetClose.
    SOCKET accepted = ::accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    ::closesocket(accepted);
    ASSERT_EQ(WaitForOne(event, 5000), 0);
    EXPECT_TRUE(event.Enum().events & kNetClose);
  }
}

}  // namespace
}  // namespace strumio::platform
