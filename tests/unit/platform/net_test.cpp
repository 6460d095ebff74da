/*
 * Passes bytes and datagrams between sockets of one process over the loopback interface and checks
 * the counts, the end of a stream and the classes of errors. Bound lets the system choose a free
 * port and PortOf asks for it afterwards, so no test depends on a fixed port number. Waits for
 * data come before the receives wherever arrival is not yet certain.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/loopback.h"

namespace strumio::platform {
namespace {

using namespace std::chrono_literals;

using test::LoopbackAddress;

// Call it after a bind, as the port is chosen only then. If the query fails, the zeroed address
// gives port 0.
uint16_t PortOf(const Socket& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Gives back an empty Socket when opening or binding fails, so callers test the result first.
Socket Bound(int type) {
  Socket socket(OpenSocket(AF_INET, type));
  const sockaddr_in any = LoopbackAddress(0);
  if (!socket || ::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return {};
  return socket;
}

// Leaves the reason for a failure to LastSocketError, so nothing else should touch a socket
// between the two calls.
bool Connect(const Socket& socket, uint16_t port) {
  const sockaddr_in to = LoopbackAddress(port);
  return ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

TEST(Net, StreamCarriesBytesBothWaysAndEndsWithAShutdown) {
  Socket listener = Bound(SOCK_STREAM);
  ASSERT_TRUE(listener);
  ASSERT_EQ(::listen(listener.Get(), 4), 0);
  Socket client(OpenSocket(AF_INET, SOCK_STREAM));
  // Succeeds before anything is accepted, because the system completes connections to a listening
  // socket by itself. That lets one thread play both ends.
  ASSERT_TRUE(Connect(client, PortOf(listener)));
  Socket server(AcceptSocket(listener.Get()));
  ASSERT_TRUE(server);

  const std::string ask = "ask", answer = "the answer";
  ASSERT_EQ(SendBytes(client.Get(), ask.data(), ask.size()), 3);
  // UnreadBytes counts only what has arrived, so the wait has to come first.
  ASSERT_TRUE(WaitReadable(server.Get(), 5s));
  EXPECT_EQ(UnreadBytes(server.Get()), ask.size());
  char buffer[32];
  ASSERT_EQ(RecvBytes(server.Get(), buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), ask);

  // Accepted sockets block even though the listener may not: a receive waits for data.
  ASSERT_EQ(SendBytes(server.Get(), answer.data(), answer.size()),
            static_cast<long>(answer.size()));
  ASSERT_EQ(RecvBytes(client.Get(), buffer, sizeof buffer), static_cast<long>(answer.size()));
  EXPECT_EQ(std::string(buffer, answer.size()), answer);

  // Closes the sending half alone. The server then becomes readable without data, and its receive
  // returns 0.
  ASSERT_EQ(ShutdownSocket(client.Get(), kShutdownWrite), 0);
  ASSERT_TRUE(WaitReadable(server.Get(), 5s));
  EXPECT_EQ(RecvBytes(server.Get(), buffer, sizeof buffer), 0) << "end of stream";
}

TEST(Net, DatagramKeepsItsSourceAndIsCutToTheBuffer) {
  Socket receiver = Bound(SOCK_DGRAM), sender = Bound(SOCK_DGRAM);
  ASSERT_TRUE(receiver && sender);
  const sockaddr_in to = LoopbackAddress(PortOf(receiver));
  // The buffer below holds 8 bytes: the first receive gives "twelve b" and "ytes" is dropped, so
  // the second returns the 4 bytes of "fits".
  const std::string whole = "twelve bytes", first = "fits";
  for (const std::string* text : {&whole, &first}) {
    ASSERT_EQ(SendDatagram(sender.Get(), text->data(), text->size(),
                           reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<long>(text->size()));
  }
  ASSERT_TRUE(WaitReadable(receiver.Get(), 5s));

  char buffer[8];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  // The result is the number of bytes stored, 8, and not the datagram's full 12.
  ASSERT_EQ(RecvDatagram(receiver.Get(), buffer, sizeof buffer,
                         reinterpret_cast<sockaddr*>(&from), &length),
            static_cast<long>(sizeof buffer));
  EXPECT_EQ(std::string(buffer, sizeof buffer), whole.substr(0, sizeof buffer));
  EXPECT_EQ(ntohs(from.sin_port), PortOf(sender));
  ASSERT_TRUE(WaitReadable(receiver.Get(), 5s));
  ASSERT_EQ(RecvDatagram(receiver.Get(), buffer, sizeof buffer), 4) << "the cut rest is gone";
  EXPECT_EQ(std::string(buffer, 4), first);
}

TEST(Net, ErrorsAreClassifiedAlike) {
  // A port bound but not listening refuses connections.
  Socket holder = Bound(SOCK_STREAM);
  // Must stay open to the end of the test: its port first refuses a connection and later serves as
  // the address already in use.
  ASSERT_TRUE(holder);
  Socket client(OpenSocket(AF_INET, SOCK_STREAM));
  EXPECT_FALSE(Connect(client, PortOf(holder)));
  EXPECT_EQ(LastSocketError(), SocketError::kConnectionRefused);
  EXPECT_EQ(SocketErrorText(LastSocketErrorCode()), "connection refused");

  // The last argument makes the socket non-blocking, so a receive with nothing pending fails at
  // once where a blocking one would hang.
  Socket idle(OpenSocket(AF_INET, SOCK_DGRAM, 0, true));
  const sockaddr_in any = LoopbackAddress(0);
  ASSERT_EQ(::bind(idle.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
  char byte;
  EXPECT_EQ(RecvDatagram(idle.Get(), &byte, 1), -1);
  EXPECT_EQ(LastSocketError(), SocketError::kWouldBlock);

  Socket taken(OpenSocket(AF_INET, SOCK_STREAM));
  const sockaddr_in same = LoopbackAddress(PortOf(holder));
  EXPECT_NE(::bind(taken.Get(), reinterpret_cast<const sockaddr*>(&same), sizeof same), 0);
  EXPECT_EQ(LastSocketError(), SocketError::kAddressInUse);
}

TEST(Net, WaitForDataLastsTheWholeTimeout) {
  Socket idle = Bound(SOCK_DGRAM);
  ASSERT_TRUE(idle);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitReadable(idle.Get(), 120ms));
  // Measured on the steady clock, which changes of the system time do not move. A wait that
  // returns even slightly early fails here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);
}

}  // namespace
}  // namespace strumio::platform
