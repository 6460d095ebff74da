/*
 * Drives SocketEvent over real loopback sockets. An event watches a socket for the selected kinds
 * of network activity, a wait returns once one is due, and Enum tells which and with what error.
 * Connect and close are told once, while read comes back as long as data is left unread. The
 * helpers bring a connection to a chosen state, often its end, and then count wakes, because a
 * descriptor that stays ready with nothing to report would turn a waiting loop into a busy one.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <string>

#include "platform/file_descriptor.h"
#include "platform/socket_event.h"
#include "platform/wait.h"

namespace strumio::platform {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Listens on a port chosen by the system, which is why port is read back after the bind.
// Destroying the object closes the listener, and the refused-connect test relies on that.
struct ListeningSocket {
  FileDescriptor fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  ListeningSocket() {
    sockaddr_in a = Loopback(0);
    ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd.Get(), 8);
    socklen_t length = sizeof a;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
};

// The socket is non-blocking, so connect normally returns while still under way. Its result is
// ignored here; success or refusal shows later through the event or the accept.
FileDescriptor StartConnect(uint16_t port) {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a = Loopback(port);
  ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

TEST(SocketEvent, ConnectAcceptReadAndCloseInTurn) {
  ListeningSocket server;
  SocketEvent accept(server.fd.Get(), kNetAccept);
  FileDescriptor client = StartConnect(server.port);
  SocketEvent clientEvent(client.Get(), kNetConnect | kNetRead | kNetClose);

  ASSERT_EQ(WaitForOne(clientEvent, 2000), 0);
  NetworkEvents e = clientEvent.Enum();
  EXPECT_TRUE(e.events & kNetConnect);
  EXPECT_EQ(e.connectError, 0);
  EXPECT_EQ(WaitForOne(clientEvent, 20), kWaitTimeout) << "connect is reported once";

  ASSERT_EQ(WaitForOne(accept, 2000), 0);
  EXPECT_TRUE(accept.Enum().events & kNetAccept);
  FileDescriptor peer(::accept4(server.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);

  ASSERT_EQ(::send(peer.Get(), "hello", 5, 0), 5);
  ASSERT_EQ(WaitForOne(clientEvent, 2000), 0);
  e = clientEvent.Enum();
  EXPECT_EQ(e.events, kNetRead) << "data pending: read, not close";

  peer.Reset();  // the peer closes with our bytes still unread
  ASSERT_EQ(WaitForOne(clientEvent, 2000), 0);
  // Read is due again for the same five bytes, as nobody has received them. The close is held back
  // until recv has taken them, so a caller that stops at the close loses no data.
  EXPECT_EQ(clientEvent.Enum().events, kNetRead);
  char buffer[16];
  EXPECT_EQ(::recv(client.Get(), buffer, sizeof buffer, 0), 5);
  ASSERT_EQ(WaitForOne(clientEvent, 2000), 0);
  e = clientEvent.Enum();
  EXPECT_TRUE(e.events & kNetClose);
  EXPECT_EQ(WaitForOne(clientEvent, 20), kWaitTimeout) << "close is reported once, no spin";
}

TEST(SocketEvent, RefusedConnectReportsItsError) {
  uint16_t port;
  {
    // The block's end closes the listener, leaving a port on which nobody listens.
    ListeningSocket closed;
    port = closed.port;
  }
  FileDescriptor client = StartConnect(port);
  SocketEvent event(client.Get(), kNetConnect | kNetRead | kNetClose);
  ASSERT_EQ(WaitForOne(event, 2000), 0);
  NetworkEvents e = event.Enum();
  ASSERT_TRUE(e.events & kNetConnect);
  // The refusal arrives as a connect event with the error attached. The wait after it must time
  // out, so no separate close follows.
  EXPECT_EQ(e.connectError, ECONNREFUSED);
  EXPECT_EQ(WaitForOne(event, 20), kWaitTimeout);
}

TEST(SocketEvent, WriteOnlyWhileSelectedAndSuspendedReadIgnoresData) {
  ListeningSocket server;
  FileDescriptor client = StartConnect(server.port);
  // The listener blocks, so this returns only once the connection stands. The event is thus made
  // on a connected socket and no connect is awaited.
  FileDescriptor peer(::accept4(server.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);
  SocketEvent event(client.Get(), kNetClose);
  ::send(peer.Get(), "x", 1, 0);
  EXPECT_EQ(WaitForOne(event, 30), kWaitTimeout) << "read not selected: data does not wake";
  // Select replaces the earlier mask. An idle connection has room to send, so write is due at
  // once, while the waiting byte must stay out of the result.
  event.Select(client.Get(), kNetClose | kNetWrite);
  ASSERT_EQ(WaitForOne(event, 2000), 0);
  EXPECT_EQ(event.Enum().events, kNetWrite);
  // The byte sent before read was selected still counts: selecting looks at the present state and
  // needs no new arrival.
  event.Select(client.Get(), kNetRead | kNetClose);
  ASSERT_EQ(WaitForOne(event, 2000), 0);
  EXPECT_EQ(event.Enum().events, kNetRead);
}

// The two ends show differently in poll(): a reset as POLLERR, a hang-up as POLLHUP.
enum class End { kReset, kHangUp };

// A connected pair whose connection then ends: the peer resets it, or both sides finish
// sending (a hang-up without error). Returns once poll() shows the end on the client.
// The peer sends unread before it goes.
void ConnectAndEnd(const ListeningSocket& server, End end, FileDescriptor& client,
                   const std::string& unread = "") {
  client = StartConnect(server.port);
  FileDescriptor peer(::accept4(server.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);
  ASSERT_EQ(::send(peer.Get(), unread.data(), unread.size(), 0),
            static_cast<ssize_t>(unread.size()));
  if (end == End::kReset) {
    // Lingering switched on with a time of zero makes the close send a reset in place of a normal
    // end.
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(peer.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  } else {
    // POLLHUP needs both directions finished: the client stops sending here, and closing the peer
    // ends the other direction.
    ASSERT_EQ(::shutdown(client.Get(), SHUT_WR), 0);
  }
  peer.Reset();
  const short awaited = end == End::kReset ? POLLERR : POLLHUP;
  // No events are asked for, because poll() reports POLLERR and POLLHUP regardless. Arriving data
  // or the peer's end alone therefore does not finish this wait early.
  pollfd p{client.Get(), 0, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  ASSERT_TRUE(p.revents & awaited) << p.revents;
}

// How often, out of some calls, the event woke a wait, and how often its descriptor was
// ready for poll() (a ready descriptor whose event holds nothing spins every wait).
struct Wakes {
  int waits = 0;
  int ready = 0;
};
// Neither the wait nor poll() blocks, so a quiet event gives zero for both counts at once.
Wakes CountWakes(SocketEvent& event, int calls) {
  Wakes wakes;
  for (int i = 0; i < calls; ++i) {
    if (WaitForOne(event, 0) == 0) ++wakes.waits;
    pollfd p{event.WaitFd(), event.WaitEvents(), 0};
    // Counts an error or hang-up on the descriptor too, even when WaitEvents does not ask for it.
    if (::poll(&p, 1, 0) == 1) ++wakes.ready;
  }
  return wakes;
}

TEST(SocketEvent, EndedConnectionIsReportedOnceThenQuiet) {
  // The mask is what is selected, reported what Enum must then return. Without close in the mask,
  // the end shows as whichever of read and write are selected. With it, the end is told as close
  // alone: write and close selected gives just close.
  struct Case {
    const char* name;
    End end;
    uint32_t mask;
    uint32_t reported;
    int error;
  } cases[] = {
      {"reset, write only", End::kReset, kNetWrite, kNetWrite, ECONNRESET},
      {"reset, read and write", End::kReset, kNetRead | kNetWrite, kNetRead | kNetWrite,
       ECONNRESET},
      {"reset, read only", End::kReset, kNetRead, kNetRead, ECONNRESET},
      {"reset, write and close", End::kReset, kNetWrite | kNetClose, kNetClose, ECONNRESET},
      {"hang-up, write only", End::kHangUp, kNetWrite, kNetWrite, 0},
      {"hang-up, read only", End::kHangUp, kNetRead, kNetRead, 0},
  };
  ListeningSocket server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileDescriptor client;
    ConnectAndEnd(server, c.end, client);
    // An ASSERT inside ConnectAndEnd leaves only that function, so the test has to stop itself
    // before using a half-made client.
    if (HasFatalFailure()) return;
    SocketEvent event(client.Get(), c.mask);
    EXPECT_EQ(WaitForOne(event, 2000), 0) << "the end is reported";
    const NetworkEvents e = event.Enum();
    EXPECT_EQ(e.events, c.reported);
    // The error comes along even when close is not selected and the end is told as a read or
    // write.
    EXPECT_EQ(e.closeError, c.error);
    const Wakes after = CountWakes(event, 20);
    EXPECT_EQ(after.waits, 0) << "reported once";
    EXPECT_EQ(after.ready, 0) << "a wait would spin";

    // Selecting the close later still tells it, with the same error, once.
    event.Select(client.Get(), c.mask | kNetRead | kNetClose);
    // When close was in the mask, it has been told above, and selecting it again must not repeat
    // it; the counts below cover both paths.
    if (!(c.mask & kNetClose)) {
      EXPECT_EQ(WaitForOne(event, 2000), 0) << "the close is reported";
      const NetworkEvents close = event.Enum();
      EXPECT_EQ(close.events & kNetClose, kNetClose);
      EXPECT_EQ(close.closeError, c.error);
    }
    const Wakes closed = CountWakes(event, 20);
    EXPECT_EQ(closed.waits, 0);
    EXPECT_EQ(closed.ready, 0);
  }
}

TEST(SocketEvent, BytesLeftAtTheEndAreReadBeforeTheEndIsTold) {
  ListeningSocket server;
  FileDescriptor client;
  ConnectAndEnd(server, End::kHangUp, client, "ab");
  if (HasFatalFailure()) return;
  SocketEvent event(client.Get(), kNetRead);
  char byte;
  // One byte is taken per report, so the second must be reported anew. Both come before the end,
  // although the connection had ended before the event was made.
  for (const char expected : {'a', 'b'}) {
    ASSERT_EQ(WaitForOne(event, 2000), 0) << expected;
    EXPECT_EQ(event.Enum().events, kNetRead);
    ASSERT_EQ(::recv(client.Get(), &byte, 1, 0), 1);
    EXPECT_EQ(byte, expected);
  }
  ASSERT_EQ(WaitForOne(event, 2000), 0) << "the end";
  // Close is not selected, so the end is told as a read, and the recv that follows returns 0.
  EXPECT_EQ(event.Enum().events, kNetRead);
  EXPECT_EQ(::recv(client.Get(), &byte, 1, 0), 0);
  // Once the end has been read, the socket stays readable for the system, yet the event must not
  // wake again.
  EXPECT_EQ(CountWakes(event, 20).waits, 0);
}

// Counts only the calling thread's processor time, to which sleeping adds next to nothing.
// 5,000,000 ns, for example, gives 5 ms.
double ThreadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

TEST(SocketEvent, NothingSelectedNeverWakesEvenOnAnUnconnectedSocket) {
  // poll() reports an unconnected socket as hung up even with no events asked for.
  FileDescriptor fresh(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  SocketEvent event(fresh.Get(), 0);
  const double before = ThreadCpuMs();
  EXPECT_EQ(WaitForOne(event, 200), kWaitTimeout);
  // Spinning through the 200 ms would cost about that much processor time, while sleeping costs
  // almost none; 100 ms separates the two.
  EXPECT_LT(ThreadCpuMs() - before, 100.0) << "the wait spun instead of sleeping";
}

// Empty datagrams are datagrams: each is reported and read, none wedges the socket.
TEST(SocketEvent, EveryDatagramIsReadReadinessEvenAnEmptyOne) {
  FileDescriptor receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(::bind(receiver.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  ::getsockname(receiver.Get(), reinterpret_cast<sockaddr*>(&a), &length);
  FileDescriptor sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // All three are queued before the event is made, so the event finds them waiting.
  for (size_t size : {0, 5, 0}) {
    const char bytes[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(::sendto(sender.Get(), bytes, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(size));
  }
  SocketEvent event(receiver.Get(), kNetRead | kNetClose);
  for (ssize_t size : {0, 5, 0}) {
    ASSERT_EQ(WaitForOne(event, 1000), 0) << "a datagram of " << size << " bytes";
    const NetworkEvents events = event.Enum();
    // Exactly read and nothing else: an empty datagram must not be taken for a close, although
    // recv returns 0 for both.
    EXPECT_EQ(events.events, static_cast<uint32_t>(kNetRead));
    char buffer[16];
    // Each recv takes one whole datagram, so the next one has to be reported on its own.
    EXPECT_EQ(::recv(receiver.Get(), buffer, sizeof buffer, 0), size);
  }
  EXPECT_EQ(WaitForOne(event, 50), kWaitTimeout);
}

}  // namespace
}  // namespace strumio::platform
