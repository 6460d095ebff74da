/*
 * Checks CTCPClient over real loopback sockets, with the test playing the peer by hand. Apart from
 * one case that runs in a child process, a LoopThread drives the CEventWaiter, and clients are
 * created, used and released in closures given to loop.Run, so their methods run on the thread
 * that also makes their callbacks. Recorder counts those callbacks in atomics, which the test
 * thread polls with WaitUntil before its next step. Covered are failed connects, event selection,
 * the send queue, reading to the end of a stream, and connections released from inside their own
 * callbacks.
 */
#include "framework/tcp_client.h"

#include <gtest/gtest.h>
#ifdef __linux__
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "common/socket_address.h"
#include "framework/event_waiter.h"
#include "framework/itcp_conn_handler.h"
#include "loop_thread.h"
#include "platform/net.h"
#include "platform/socket_event.h"
#include "platform/system.h"
#include "support/scripted_server.h"

namespace kiv {
namespace {

namespace platform = strumio::platform;
using strumio::Ipv4SocketAddress;
using test::LoopThread;
using test::WaitUntil;

// A loopback listener the test accepts from by hand.
struct Listener {
  platform::Socket fd{platform::OpenSocket(AF_INET, SOCK_STREAM)};
  Ipv4SocketAddress address;
  explicit Listener(int receiveBuffer = 0) {
    // Set before listen, because accepted sockets take their receive buffer size from the
    // listener.
    if (receiveBuffer > 0)
      platform::SetSocketOption(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer,
                                sizeof receiveBuffer);
    // The port stays 0, so the system picks a free one; getsockname below finds out which.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&in), sizeof in);
    ::listen(fd.Get(), 8);
    socklen_t length = sizeof in;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&in), &length);
    address = Ipv4SocketAddress::FromSockaddr(in);
  }
  platform::Socket Accept() {
    // Bounded, so a connection that never comes gives an empty socket, which callers can assert
    // on, rather than a hang.
    if (!platform::WaitReadable(fd.Get(), std::chrono::seconds(5))) return {};
    return platform::Socket(platform::AcceptSocket(fd.Get()));
  }
};

// The connection completes in the listener's backlog, so a test may call this before Accept on the
// same thread. A failed connect gives an empty socket, and a sendBuffer of 0 keeps the system's
// default size.
platform::Socket ConnectTo(const Ipv4SocketAddress& address, int sendBuffer = 0) {
  platform::Socket fd(platform::OpenSocket(AF_INET, SOCK_STREAM));
  if (sendBuffer > 0)
    platform::SetSocketOption(fd.Get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  sockaddr_in in = address.ToSockaddr();
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return {};
  return fd;
}

// A port nothing listens on: connects to it are refused by the loopback stack.
Ipv4SocketAddress RefusingAddress() {
  // The address is copied out before gone is destroyed, and its socket with it, which leaves a
  // port that was free a moment ago.
  Listener gone;
  return gone.address;
}

// Records every callback; an optional action runs inside it.
class Recorder : public ITCPConnHandler {
 public:
  enum Kind { kConnect, kConnectFail, kRead, kSendComplete };
  void Release() override {}
  void OnConnect(ITCPConn* c) override { Note(kConnect, c); }
  void OnConnectFail(ITCPConn* c) override { Note(kConnectFail, c); }
  void OnRead(ITCPConn* c) override {
    // Recv gives a byte count, 0 at the end of the stream and -1 when nothing is there now. The
    // loop stops at either of the last two, and only 0 sets ended.
    if (readAll) {
      char buffer[65536];
      int32_t got;
      while ((got = c->Recv(buffer, sizeof buffer)) > 0) received.append(buffer, got);
      lastRecv = got;
      if (got == 0) ended = true;
    }
    // Comes after the reading, because the action may release the connection and c must not be
    // used afterwards.
    Note(kRead, c);
  }
  void OnSendComplete(ITCPConn* c) override { Note(kSendComplete, c); }

  // Counts before running the action, so the callback is on record even if the action releases the
  // connection. Nothing touches c after the action.
  void Note(Kind kind, ITCPConn* c) {
    ++counts[kind];
    if (action) action(kind, c);
  }
  // Indexed by Kind. Atomic because the loop thread counts while the test thread polls.
  std::atomic<int> counts[4] = {};
  std::function<void(Kind, ITCPConn*)> action;
  bool readAll = false;
  // Not atomic: the loop thread fills it, and the tests read it only inside loop.Run.
  std::string received;
  // Starts at 1, a value a drained OnRead cannot leave here, since its loop ends only at 0 or
  // below.
  std::atomic<int32_t> lastRecv{1};
  std::atomic<bool> ended{false};
};

TEST(TCPClient, ConnectRefusedLaterAndAtOnce) {
  LoopThread loop;
  Recorder later, atOnce;
  CTCPClient* a = nullptr;
  CTCPClient* b = nullptr;
  loop.Run([&] {
    a = new CTCPClient(loop.waiter);
    a->SetHandler(&later);
    const Ipv4SocketAddress refusing = RefusingAddress();
    // A return of 0 means the attempt is under way. This closure occupies the loop thread, so the
    // refusal cannot be reported before the checks below are done.
    EXPECT_EQ(a->Connect(&refusing), 0);
    EXPECT_EQ(a->GetState(), CTCPClient::kConnecting);
    EXPECT_EQ(a->SelectedEvents(), platform::kNetConnect);
    EXPECT_EQ(a->Connect(&refusing), -1) << "not new any more";
    EXPECT_EQ(a->GetState(), CTCPClient::kConnecting);

    // The limited broadcast address has no route: connect fails before any packet.
    b = new CTCPClient(loop.waiter);
    // The handler must be in place before Connect, since an immediate failure is reported from
    // inside that call.
    b->SetHandler(&atOnce);
    Ipv4SocketAddress unroutable;
    Ipv4SocketAddress::FromText("255.255.255.255", 80, unroutable);
    EXPECT_EQ(b->Connect(&unroutable), -1);
    EXPECT_EQ(atOnce.counts[Recorder::kConnectFail].load(), 1) << "before Connect returned";
    EXPECT_EQ(b->GetState(), CTCPClient::kClosed);
  });
  ASSERT_TRUE(WaitUntil([&] { return later.counts[Recorder::kConnectFail].load() == 1; }));
  loop.Run([&] {
    EXPECT_EQ(a->GetState(), CTCPClient::kClosed);
    EXPECT_EQ(later.counts[Recorder::kConnect].load(), 0);
    char byte;
    // After a failed connect, Recv answers 0 as on a closed connection, and Close can be repeated
    // without an error.
    EXPECT_EQ(a->Recv(&byte, 1), 0);
    EXPECT_EQ(a->Close(), 0);
    EXPECT_EQ(a->Close(), 0);
    a->Release();
    b->Release();
  });
}

// Counts its destruction, to see a connection freed exactly once.
class CountedClient : public CTCPClient {
 public:
  CountedClient(IEventWaiter* waiter, std::atomic<int>& d) : CTCPClient(waiter), destroyed(d) {}
  ~CountedClient() override { ++destroyed; }
  // A reference to the test's counter, so the count can still be read after the client is gone.
  std::atomic<int>& destroyed;
};

#ifdef __linux__
// From here on, in this process, socket() fails as with a full descriptor table. (A lowered
// descriptor limit would do the same, but would also starve the sanitizers' own checks.)
void FailEverySocketCall() {
#if defined(__x86_64__)
  // Jump offsets are numbers of instructions to skip. A matching architecture skips 1, past the
  // first allow, to load the call number; any call other than socket skips 1, past the EMFILE
  // answer, to the last allow. Adding an instruction means recounting them. The architecture is
  // tested first because call numbers differ between architectures.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The kernel refuses a filter from an unprivileged process unless no-new-privileges is set
  // first. An installed filter cannot be taken off again, which is why this runs in a child
  // process; exit code 2 tells the parent that the setup failed.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    std::_Exit(2);
#else
  std::_Exit(3);
#endif
}

// Runs in a child process where socket() fails. Prints what each kind of handler saw for
// the parent to match.
void ConnectWithoutASocket() {
  CEventWaiter waiter;
  // Opens a socket of its own, so it must exist before the filter goes on.
  Listener listener;
  FailEverySocketCall();
  for (const bool releaseInside : {false, true}) {
    std::atomic<int> destroyed{0};
    Recorder recorder;
    recorder.action = [&](Recorder::Kind kind, ITCPConn* conn) {
      if (kind == Recorder::kConnectFail && releaseInside) conn->Release();
    };
    auto* client = new CountedClient(&waiter, destroyed);
    client->SetHandler(&recorder);
    const int32_t result = client->Connect(&listener.address);
    std::fprintf(stderr, "[release %d: result %d fails %d others %d destroyed %d", releaseInside,
                 result, recorder.counts[Recorder::kConnectFail].load(),
                 recorder.counts[Recorder::kConnect] + recorder.counts[Recorder::kRead] +
                     recorder.counts[Recorder::kSendComplete],
                 destroyed.load());
    // With releaseInside the client was freed during Connect and must not be touched. Otherwise a
    // second Connect has to give -1 without calling the handler again, so the fail count stays 1.
    if (!releaseInside) {
      std::fprintf(stderr, " state %d again %d", client->GetState(),
                   client->Connect(&listener.address));
      client->Release();
    }
    std::fprintf(stderr, " fails %d events %zu]\n", recorder.counts[Recorder::kConnectFail].load(),
                 waiter.EventCount());
  }
  // _Exit runs no destructors or exit handlers, so the output is pushed out first.
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(TCPClient, ConnectWithoutASocketFailsThroughTheHandler) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the socket filter is written for x86-64";
#endif
  // This style starts the test binary afresh for the child instead of continuing in a fork of a
  // process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The two expected lines differ in the lifetime: without a release inside, destroyed is 0 when
  // Connect returns and the client can be asked again; with one, destroyed is already 1. Both must
  // end with no events left in the waiter.
  EXPECT_EXIT(ConnectWithoutASocket(), ::testing::ExitedWithCode(0),
              "\\[release 0: result -1 fails 1 others 0 destroyed 0 state 4 again -1 fails 1 "
              "events 0\\]\n"
              "\\[release 1: result -1 fails 1 others 0 destroyed 1 fails 1 events 0\\]");
}
#endif  // a socket call made to fail needs Linux's system call filter

TEST(TCPClient, SelectionFollowsStateAndQueue) {
  Listener listener;
  LoopThread loop;
  Recorder recorder;
  CTCPClient* client = nullptr;
  loop.Run([&] {
    client = new CTCPClient(loop.waiter);
    client->SetHandler(&recorder);
    EXPECT_EQ(client->SelectedEvents(), 0u) << "new: nothing";
    client->Connect(&listener.address);
  });
  platform::Socket peer = listener.Accept();
  ASSERT_TRUE(WaitUntil([&] { return recorder.counts[Recorder::kConnect].load() == 1; }));
  loop.Run([&] {
    using platform::kNetClose;
    using platform::kNetRead;
    using platform::kNetWrite;
    EXPECT_EQ(client->GetState(), CTCPClient::kConnected);
    // The connect event is dropped once connected, and writing is not selected because nothing is
    // queued.
    EXPECT_EQ(client->SelectedEvents(), kNetRead | kNetClose);
    // Suspending and resuming do not nest: resuming while reading is on gives -1, and so does
    // suspending twice.
    EXPECT_EQ(client->ResumeRead(), -1);
    EXPECT_EQ(client->SuspendRead(), 0);
    EXPECT_EQ(client->SelectedEvents(), 0u);
    EXPECT_EQ(client->SuspendRead(), -1);
    EXPECT_EQ(client->ResumeRead(), 0);
    EXPECT_EQ(client->SelectedEvents(), kNetRead | kNetClose);
    // Reading is left suspended on purpose for the next step.
    EXPECT_EQ(client->SuspendRead(), 0);
  });
  // Data that arrives while reading is suspended waits in the socket.
  ASSERT_TRUE(strumio::test::SendAll(peer.Get(), "late"));
  // There is no condition to wait for when nothing should happen, so a fixed pause gives an
  // unwanted OnRead time to appear.
  platform::SleepMs(30);
  EXPECT_EQ(recorder.counts[Recorder::kRead].load(), 0);
  loop.Run([&] {
    // Set on the loop thread before reading resumes, so the first OnRead already drains the
    // socket. The bytes arrived before the read event was selected again and must still be
    // reported.
    recorder.readAll = true;
    EXPECT_EQ(client->ResumeRead(), 0);
  });
  ASSERT_TRUE(WaitUntil([&] { return recorder.counts[Recorder::kRead].load() >= 1; }));
  loop.Run([&] {
    EXPECT_EQ(recorder.received, "late");
    EXPECT_EQ(recorder.lastRecv.load(), -1) << "nothing more there now";

    Ipv4SocketAddress local, remote;
    EXPECT_EQ(client->GetLocalAddr(&local), 0);
    EXPECT_EQ(client->GetPeerAddr(&remote), 0);
    EXPECT_EQ(remote, listener.address);
    char byte;
    // The same call tells the two cases apart: -1 on an open connection with no data, 0 once it is
    // closed.
    EXPECT_EQ(client->Recv(&byte, 1), -1) << "nothing there now";
    client->Close();
    EXPECT_EQ(client->SelectedEvents(), 0u);
    EXPECT_EQ(client->Recv(&byte, 1), 0) << "closed";
    client->Release();
  });
}

TEST(TCPClient, SendQueueUnderASlowReader) {
  // Small buffers on both sides, so the socket soon stops taking bytes.
  Listener listener(4096);
  platform::Socket own = ConnectTo(listener.address, 4096);
  ASSERT_TRUE(own);
  platform::Socket peer = listener.Accept();
  ASSERT_TRUE(peer);
  LoopThread loop;
  Recorder recorder;
  CTCPClient* client = nullptr;
  loop.Run([&] {
    // own.Release() hands the descriptor over, so it has a single owner. A client built on a
    // connected socket needs no Connect.
    client = new CTCPClient(loop.waiter, own.Release());
    client->SetHandler(&recorder);
  });

  std::string expected;
  // Makes the next count bytes of one running sequence and adds them to expected, so expected is
  // exactly what the peer should read. Byte n is n * 7 % 251: 0, 7, 14 and so on, with 36 giving
  // 252 % 251 = 1. The cycle of 251 fits no power-of-two buffer size, so a lost or swapped block
  // shows up.
  auto pattern = [&](size_t count) {
    std::string bytes;
    for (size_t i = 0; i < count; ++i)
      bytes.push_back(static_cast<char>((expected.size() + i) * 7 % 251));
    expected += bytes;
    return bytes;
  };
  loop.Run([&] {
    // Taken at once: the flush inside Send already finds the queue empty.
    const std::string first = pattern(100);
    EXPECT_EQ(client->Send(first.data(), 100), 0);
    EXPECT_EQ(recorder.counts[Recorder::kSendComplete].load(), 1);
    EXPECT_EQ(client->QueuedBytes(), 0u);

    // Far more than the socket holds: what it does not take stays as one buffer at the
    // front, and writing is selected until it has gone.
    const std::string big = pattern(1 << 20);
    EXPECT_EQ(client->Send(big.data(), static_cast<int32_t>(big.size())), 0);
    EXPECT_EQ(client->QueuedBuffers(), 1u);
    EXPECT_GT(client->QueuedBytes(), 0u);
    EXPECT_LT(client->QueuedBytes(), big.size());
    EXPECT_TRUE(client->SelectedEvents() & platform::kNetWrite);
    EXPECT_EQ(recorder.counts[Recorder::kSendComplete].load(), 1) << "bytes had to wait";

    // The socket may drain a little between the steps, so the buffers tell what was
    // queued; the bytes the peer reads in the end tell the rest.
    uint32_t before = client->QueuedBytes();
    const std::string more = pattern(10000);
    EXPECT_EQ(client->Send(more.data(), 10000), 0);
    EXPECT_EQ(client->QueuedBuffers(), 2u);
    EXPECT_LE(client->QueuedBytes(), before + 10000);

    // Room for 20 more bytes below the limit (as 80 queued under 100): 30 are refused
    // whole, 20 are queued.
    client->SetSendLimit(static_cast<int32_t>(client->QueuedBytes() + 20));
    client->SetSendLimit(-5);  // ignored
    before = client->QueuedBytes();
    // Not made by pattern, so these bytes are missing from expected; if any of them reached the
    // peer, the comparison at the end would fail.
    std::string refused(30, '!');
    EXPECT_EQ(client->Send(refused.data(), 30), -1);
    EXPECT_EQ(client->QueuedBuffers(), 2u);
    EXPECT_LE(client->QueuedBytes(), before);
    const std::string last = pattern(20);
    EXPECT_EQ(client->Send(last.data(), 20), 0);
    EXPECT_EQ(client->QueuedBuffers(), 3u);
  });

  // Read slowly until everything arrived, in order.
  std::string received;
  std::vector<char> buffer(16384);
  // Each read makes room for the loop thread to write more of the queue. The total is 100 +
  // 1048576 + 10000 + 20 = 1058696 bytes.
  while (received.size() < expected.size()) {
    ASSERT_TRUE(platform::WaitReadable(peer.Get(), std::chrono::seconds(5)));
    const long got = platform::RecvBytes(peer.Get(), buffer.data(), buffer.size());
    ASSERT_GT(got, 0);
    received.append(buffer.data(), got);
  }
  EXPECT_TRUE(received == expected) << "bytes lost or out of order";
  // Completion is reported when the queue runs empty, not once per Send: the first 100 bytes gave
  // one, and the three sends that had to queue share the second.
  ASSERT_TRUE(WaitUntil([&] { return recorder.counts[Recorder::kSendComplete].load() == 2; }));
  loop.Run([&] {
    EXPECT_EQ(client->QueuedBytes(), 0u);
    EXPECT_EQ(client->SelectedEvents(), platform::kNetRead | platform::kNetClose);
    client->Release();
  });
  EXPECT_EQ(recorder.counts[Recorder::kSendComplete].load(), 2);
}

TEST(TCPClient, PackageSplitIntoSingleBytesArrivesWhole) {
  Listener listener;
  platform::Socket peer = ConnectTo(listener.address);
  ASSERT_TRUE(peer);
  int one = 1;
  // Without this, small writes could be held back and joined while earlier ones are
  // unacknowledged.
  platform::SetSocketOption(peer.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  platform::Socket accepted = listener.Accept();
  ASSERT_TRUE(accepted);

  LoopThread loop;
  Recorder recorder;
  // Set before the client exists, so no OnRead can run without draining.
  recorder.readAll = true;
  CTCPClient* client = nullptr;
  loop.Run([&] {
    client = new CTCPClient(loop.waiter, accepted.Release());
    client->SetHandler(&recorder);
    EXPECT_EQ(client->GetState(), CTCPClient::kConnected);
  });
  const std::string package = "\x20\x00\x00\x00\x01\x00\x00\x00package in single bytes";
  for (char byte : package) {
    ASSERT_EQ(platform::SendBytes(peer.Get(), &byte, 1), 1);
    platform::SleepMs(1);
  }
  peer.Reset();  // the peer's end follows the last byte
  // ended is set only after Recv has returned 0, which comes behind all the data, so received is
  // complete by then.
  ASSERT_TRUE(WaitUntil([&] { return recorder.ended.load(); }));
  loop.Run([&] {
    EXPECT_EQ(recorder.received, package);
    EXPECT_GE(recorder.counts[Recorder::kRead].load(), 2);
    client->Release();
  });
}

TEST(TCPClient, ReleaseInsideEachCallbackFreesOnceAndCallsNothingAfter) {
  struct Case {
    const char* name;
    Recorder::Kind releaseIn;
    bool refused;     // connect to a port nothing listens on
    bool peerWrites;  // the peer sends bytes, then closes
    // OnSendComplete needs a Send to cause it. Four bytes are taken at once, so the callback, and
    // the release in it, run inside Send, which itself runs inside OnConnect.
    bool sendInConnect;
  };
  const Case cases[] = {
      {"OnConnect", Recorder::kConnect, false, false, false},
      {"OnConnectFail", Recorder::kConnectFail, true, false, false},
      {"OnRead", Recorder::kRead, false, true, false},
      {"OnSendComplete inside Send", Recorder::kSendComplete, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    LoopThread loop;
    std::atomic<int> destroyed{0};
    std::atomic<int> afterRelease{0};
    std::atomic<bool> released{false};
    Recorder recorder;
    recorder.action = [&](Recorder::Kind kind, ITCPConn* conn) {
      // Any callback after the release is counted and otherwise ignored; conn is not touched, as
      // it may already be freed.
      if (released) {
        ++afterRelease;
        return;
      }
      // The connection may be gone when Send returns, so the action leaves at once.
      if (kind == Recorder::kConnect && c.sendInConnect) {
        conn->Send("ping", 4);
        return;
      }
      if (kind != c.releaseIn) return;
      // Set before Release, so that a callback made from within Release is counted too.
      released = true;
      conn->Release();
    };
    loop.Run([&] {
      auto* client = new CountedClient(loop.waiter, destroyed);
      client->SetHandler(&recorder);
      const Ipv4SocketAddress target = c.refused ? RefusingAddress() : listener.address;
      client->Connect(&target);
    });
    platform::Socket peer;
    if (!c.refused) {
      peer = listener.Accept();
      ASSERT_TRUE(peer);
      if (c.peerWrites) {
        strumio::test::SendAll(peer.Get(), "data");
        peer.Reset();
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return destroyed.load() == 1; }));
    // Runs only after the callback that freed the client has unwound, and shows that its event
    // left the waiter while the loop itself still works.
    loop.Run([&] { EXPECT_EQ(loop.waiter->EventCount(), 0u); });
    // Leaves time for a late callback or a second destruction to show.
    platform::SleepMs(20);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(afterRelease.load(), 0);
  }
}

// A link handler as the overlay writes them: it owns its connection and destroys itself,
// and with it the connection, from inside the connection's callback.
class OwningHandler : public ITCPConnHandler {
 public:
  OwningHandler(IEventWaiter* waiter, int socket, std::atomic<int>& d)
      : conn(new CTCPClient(waiter, socket)), destroyed(d) {
    conn->SetHandler(this);
  }
  ~OwningHandler() override {
    // This can run inside the connection's own OnRead, so the connection has to cope with being
    // released while its callback is still on the stack.
    conn->Release();
    ++destroyed;
  }
  void Release() override { delete this; }
  void OnConnect(ITCPConn*) override {}
  void OnConnectFail(ITCPConn*) override {}
  void OnRead(ITCPConn* c) override {
    char buffer[64];
    int32_t got;
    while ((got = c->Recv(buffer, sizeof buffer)) > 0) {
      // Answers every piece; the answer is taken at once, so OnSendComplete runs inside.
      c->Send(buffer, got);
    }
    // Has to come last: it destroys this object and releases c. got is a local, so testing it
    // needs neither. A result of -1 only means no more data for now, and the link lives on.
    if (got == 0) Release();  // the link ended
  }
  void OnSendComplete(ITCPConn*) override {}
  ITCPConn* conn;
  std::atomic<int>& destroyed;
};

TEST(TCPClient, HandlerOwningItsConnectionEndsItselfInsideOnRead) {
  Listener listener;
  platform::Socket peer = ConnectTo(listener.address);
  platform::Socket accepted = listener.Accept();
  ASSERT_TRUE(peer && accepted);
  LoopThread loop;
  std::atomic<int> destroyed{0};
  // The pointer is not kept, because the handler deletes itself when the link ends.
  loop.Run([&] { new OwningHandler(loop.waiter, accepted.Release(), destroyed); });
  ASSERT_TRUE(strumio::test::SendAll(peer.Get(), "echo"));
  EXPECT_EQ(strumio::test::ReadExactly(peer.Get(), 4), "echo");
  // Closes only the sending direction: the handler reads 0 and ends itself, while the peer can
  // still read what comes back.
  platform::ShutdownSocket(peer.Get(), platform::kShutdownWrite);
  ASSERT_TRUE(WaitUntil([&] { return destroyed.load() == 1; }));
  loop.Run([&] { EXPECT_EQ(loop.waiter->EventCount(), 0u); });
  // The connection closed its side as it went.
  char back[4];
  // The echo was read in full above, so 0 here is the end of the stream.
  EXPECT_EQ(platform::RecvBytes(peer.Get(), back, 4), 0);
}

}  // namespace
}  // namespace kiv
