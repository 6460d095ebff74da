/*
 * Exercises an HTTP server over loopback sockets, and its header parser directly. A connection
 * reads a header up to the empty line, then offers the request and the raw socket to the handlers
 * in turn; the return value decides whether the connection goes on, the handler keeps the socket,
 * or a 404 ends it. The handlers here are scripts that record what they saw, and they are added
 * before the server starts. Further tests cover taken ports and shutdown with a client half-way,
 * and compare thread and descriptor counts before and after a burst of connections.
 */
#include "framework/http_server.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/http_connection.h"
#include "framework/ihttp_handler.h"
#include "framework/ihttp_request.h"
#include "framework/thread_manager.h"
#include "loop_thread.h"
#include "platform/net.h"
#include "platform/system.h"
#include "support/loopback.h"

namespace kiv {
namespace {

namespace platform = strumio::platform;
using test::WaitUntil;

// Gives back an empty socket when the connect fails, so callers test the result before using it.
platform::Socket Connect(int port) {
  platform::Socket fd(platform::OpenSocket(AF_INET, SOCK_STREAM));
  const sockaddr_in in = strumio::test::LoopbackAddress(static_cast<uint16_t>(port));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) return {};
  return fd;
}

// A failed ASSERT leaves only this helper, not the test that called it.
void SendText(int socket, const std::string& text) {
  ASSERT_EQ(platform::SendBytes(socket, text.data(), text.size()), static_cast<long>(text.size()));
}

// Everything the peer sends until it closes (bounded by a time-out).
std::string ReadToEnd(int socket) {
  std::string out;
  char buffer[4096];
  for (;;) {
    // The marker tells a time-out from a close: a test that expects "" fails if the server keeps
    // the connection open.
    if (!platform::WaitReadable(socket, std::chrono::seconds(5))) return out + "<timeout>";
    const long got = platform::RecvBytes(socket, buffer, sizeof buffer);
    if (got <= 0) return out;
    out.append(buffer, got);
  }
}

// What a handler saw of one request.
struct Seen {
  std::string method, url, version, accept, host, a, b, d;
};

// Answers, declines or takes requests as told; records each.
class ScriptedHandler : public IHttpHandler {
 public:
  using Script = std::function<int32_t(IHttpRequest*, int)>;
  explicit ScriptedHandler(Script s) : script(std::move(s)) {}
  // The server releases its handlers, so they must come from new and are not deleted by the tests.
  void Release() override { delete this; }
  int32_t OnRequest(IHttpRequest* request, int socket) override {
    {
      // The lock covers only the record. The script runs outside it, because a script that blocks
      // on its socket would otherwise hold up every other connection.
      std::lock_guard guard(lock);
      seen.push_back({request->GetMethod(), request->GetUrl(), request->GetVersion(),
                      request->GetHeader("ACCEPT"), request->GetHeader("HOST"),
                      request->GetParam("a"), request->GetParam("b"), request->GetParam("d")});
    }
    ++calls;
    return script(request, socket);
  }
  Script script;
  std::atomic<int> calls{0};
  std::mutex lock;
  std::vector<Seen> seen;
};

// The destructor's body releases the server before the members are destroyed, so the thread
// manager the server was started with is still there while it shuts down.
struct ServerFixture {
  CThreadManager manager;
  HttpServer* server = new HttpServer;
  ~ServerFixture() { server->Release(); }
  // The returned pointer is only for looking at the counters; it is valid until the server is
  // released.
  ScriptedHandler* Add(ScriptedHandler::Script script) {
    auto* handler = new ScriptedHandler(std::move(script));
    server->AddHandler(handler);
    return handler;
  }
  int Start() {
    // Port 0 lets the system choose a free port, so the real number is known only after the start.
    EXPECT_TRUE(server->Start(&manager, 0));
    return server->GetPort();
  }
};

int32_t AnswerOk(IHttpRequest*, int socket) {
  const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The terminating NUL is left out of the reply; it would otherwise turn up in front of the next
  // answer on the same connection.
  platform::SendBytes(socket, reply, sizeof reply - 1);
  return kRequestAnswered;
}

TEST(HttpServer, BytesBehindTheHeaderStayForTheHandlerThatTakesTheSocket) {
  ServerFixture fixture;
  std::string tail;
  platform::Event took = platform::Event::Create(true, false);
  fixture.Add([&](IHttpRequest*, int socket) {
    char buffer[64];
    // Gets the eight bytes after the empty line. This works only if the connection read nothing
    // beyond the header; a buffered read there would have swallowed them.
    const long got = platform::RecvBytes(socket, buffer, sizeof buffer);
    if (got > 0) tail.assign(buffer, got);
    // A handler that returns kRequestTaken owns the socket and has to close it.
    platform::CloseSocket(socket);
    took.Set();
    return kRequestTaken;
  });
  const int port = fixture.Start();
  platform::Socket client = Connect(port);
  ASSERT_TRUE(client);
  // Header and package in one segment.
  SendText(client.Get(), "CONNECT /tree HTTP/1.0\r\nHost: x\r\n\r\n\x01package");
  // The handler writes tail before it sets the event, so tail may be read only after this wait.
  ASSERT_EQ(platform::WaitForOne(took, 5000), 0);
  EXPECT_EQ(tail, "\x01package");
}

TEST(HttpServer, ParsesRequestLineQueryAndHeaderFields) {
  struct Case {
    std::string header;
    Seen expected;
  };
  // In the first case %41 becomes "A", and "d" without '=' gives an empty value. Header names
  // match in any case, and repeated fields are joined by a line break. In the last case the path
  // keeps its %41 while the parameter name %61 is decoded to "a", and the bad escape %zz stays as
  // it is.
  const Case cases[] = {
      {"GET /x?a=1&b=%41&d HTTP/1.0\r\n\r\n", {"GET", "/x", "HTTP/1.0", "", "", "1", "A", ""}},
      // A trailing percent sign with one hex digit stays; '+' is not a space; a later
      // piece of the same name wins.
      {"GET /p?a=%4&b=x+y&a=2%2 HTTP/1.1\r\n\r\n",
       {"GET", "/p", "HTTP/1.1", "", "", "2%2", "x+y", ""}},
      {"POST /h HTTP/1.1\r\nAccept: text/html\r\nhost: h1\r\nACCEPT: */*\r\nnoColon\r\n\r\n",
       {"POST", "/h", "HTTP/1.1", "text/html\r\n*/*", "h1", "", "", ""}},
      {"GET /%41?%61=%zz HTTP/1.0\r\nHost:x\r\n\r\n",
       {"GET", "/%41", "HTTP/1.0", "", "", "%zz", "", ""}},
  };
  HttpServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // Socket -1 stands for no network, since only the parser is used. A fresh connection for each
    // case keeps fields of the previous one out.
    HttpConnection connection(&server, -1);
    connection.Parse(c.header);
    const Seen got{connection.GetMethod(),       connection.GetUrl(),
                   connection.GetVersion(),      connection.GetHeader("ACCEPT"),
                   connection.GetHeader("HOST"), connection.GetParam("a"),
                   connection.GetParam("b"),     connection.GetParam("d")};
    EXPECT_EQ(got.method, c.expected.method);
    EXPECT_EQ(got.url, c.expected.url);
    EXPECT_EQ(got.version, c.expected.version);
    EXPECT_EQ(got.accept, c.expected.accept);
    EXPECT_EQ(got.host, c.expected.host);
    EXPECT_EQ(got.a, c.expected.a);
    EXPECT_EQ(got.b, c.expected.b);
    EXPECT_EQ(got.d, c.expected.d);
  }
}

TEST(HttpServer, HandlersInTurnThenNotFound) {
  ServerFixture fixture;
  // Both 2 here and -1 below leave the request untaken, so the server goes on to the next handler.
  auto* decliner = fixture.Add([](IHttpRequest*, int) { return 2; });
  auto* answerer = fixture.Add([](IHttpRequest* request, int socket) {
    return request->GetUrl() == "/known" ? AnswerOk(request, socket) : -1;
  });
  const int port = fixture.Start();
  platform::Socket client = Connect(port);
  ASSERT_TRUE(client);
  // Answered requests keep the connection; the first one nobody takes ends it with 404.
  SendText(client.Get(),
           "GET /known HTTP/1.1\r\n\r\nGET /known HTTP/1.1\r\n\r\nGET /other HTTP/1.1\r\n\r\n");
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  EXPECT_EQ(ReadToEnd(client.Get()), ok + ok + "HTTP/1.0 404 Not Found\r\n\r\n");
  // The first handler declines each request and the second is then asked, so both see all three,
  // including the one that ends in 404.
  EXPECT_EQ(decliner->calls.load(), 3);
  EXPECT_EQ(answerer->calls.load(), 3);
}

TEST(HttpServer, AddedConnectionIsServedLikeAnAcceptedOne) {
  ServerFixture fixture;
  fixture.Add(AnswerOk);
  fixture.Start();
  // A connected pair of our own, beside the server's listener.
  platform::Socket listener(platform::OpenSocket(AF_INET, SOCK_STREAM));
  sockaddr_in in = strumio::test::LoopbackAddress(0);
  socklen_t length = sizeof in;
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&in), &length);
  // The system completes this connect through the listen backlog, so one thread can connect first
  // and accept afterwards.
  platform::Socket ours = Connect(ntohs(in.sin_port));
  ASSERT_TRUE(ours);
  // This is a plain descriptor with no owner in the test; AddConnection hands it to the server.
  const int theirs = platform::AcceptSocket(listener.Get());
  ASSERT_GE(theirs, 0);
  // Handed over non-blocking: the connection must read it blocking, byte by byte.
  ASSERT_TRUE(platform::SetNonBlocking(theirs, true));
  fixture.server->AddConnection(theirs);
  SendText(ours.Get(), "GET /a HTTP/1.1\r\n\r\n");
  // Closing only the sending side lets the answer still come back. The server then finds the end
  // of input and closes, which ends the read below before its time-out.
  platform::ShutdownSocket(ours.Get(), platform::kShutdownWrite);
  EXPECT_EQ(ReadToEnd(ours.Get()), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

TEST(HttpServer, NoHandlerCallForAnIncompleteOrOversizedHeader) {
  ServerFixture fixture;
  auto* handler = fixture.Add(AnswerOk);
  const int port = fixture.Start();
  {
    platform::Socket client = Connect(port);
    SendText(client.Get(), "GET /x HTTP/1.1\r\nHost: a\r\n");  // no empty line
    // The stream ends before the empty line, so the header can never become complete.
    platform::ShutdownSocket(client.Get(), platform::kShutdownWrite);
    EXPECT_EQ(ReadToEnd(client.Get()), "");
  }
  {
    platform::Socket client = Connect(port);
    // The text in front of the filler is 20 bytes long, so the whole is 20 bytes over the limit
    // and still has no empty line.
    const std::string huge =
        "GET /x HTTP/1.1\r\nX: " + std::string(HttpConnection::kMaxHeaderBytes, 'a');
    // The result is not checked, because the server may close while bytes are still being sent.
    platform::SendBytes(client.Get(), huge.data(), huge.size());
    EXPECT_EQ(ReadToEnd(client.Get()), "") << "closed without an answer";
  }
  EXPECT_EQ(handler->calls.load(), 0);
}

TEST(HttpServer, GoesAwayWhileAClientHoldsHalfAHeader) {
  // Held by pointer so that another thread can destroy the fixture at a chosen moment.
  auto fixture = std::make_unique<ServerFixture>();
  fixture->Add(AnswerOk);
  platform::Socket client = Connect(fixture->Start());
  ASSERT_TRUE(client);
  SendText(client.Get(), "GET /x HTTP/1.1\r\nHo");
  // The connection thread now waits for the rest of the header.
  platform::SleepMs(50);
  std::atomic<bool> gone{false};
  // The release may block, so it gets a thread of its own and the test thread can give up waiting
  // after five seconds.
  std::thread release([&] {
    fixture.reset();
    gone = true;
  });
  const bool ended = WaitUntil([&] { return gone.load(); }, 5000);
  if (!ended) client.Reset();  // lets a stuck release finish, so the test can end
  release.join();
  EXPECT_TRUE(ended) << "the server waited for the client";
}

TEST(HttpServer, TakenPortFallsBackAndRangeSkipsIt) {
  CThreadManager manager;
  platform::Socket holder(platform::OpenSocket(AF_INET, SOCK_STREAM));
  // A zeroed address means any interface and port 0. The holder stays open to the end of the test,
  // so the port found below remains taken throughout.
  sockaddr_in in{};
  in.sin_family = AF_INET;
  ::bind(holder.Get(), reinterpret_cast<sockaddr*>(&in), sizeof in);
  ::listen(holder.Get(), 1);
  socklen_t length = sizeof in;
  ::getsockname(holder.Get(), reinterpret_cast<sockaddr*>(&in), &length);
  const int taken = ntohs(in.sin_port);

  auto* fallback = new HttpServer;
  // Start treats the port as a wish: it succeeds on another one when the wished port is taken.
  EXPECT_TRUE(fallback->Start(&manager, taken));
  EXPECT_NE(fallback->GetPort(), taken);
  EXPECT_GT(fallback->GetPort(), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return static_cast<bool>(Connect(fallback->GetPort())); }));
  fallback->Release();

  auto* single = new HttpServer;
  // A range of one holds nothing but the taken port, so there is no fallback and the start fails.
  EXPECT_FALSE(single->StartOnPortRange(&manager, taken, 1));
  single->Release();

  auto* ranged = new HttpServer;
  ASSERT_TRUE(ranged->StartOnPortRange(&manager, taken, 50));
  // The range runs from taken to taken + 49. Its first port is held, so the result must lie
  // strictly above it.
  EXPECT_GT(ranged->GetPort(), taken);
  EXPECT_LT(ranged->GetPort(), taken + 50);
  ranged->Release();
}

// The process's open descriptors (handles on Windows) and its threads.
#ifdef _WIN32
size_t OpenHandles() {
  DWORD count = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &count);
  return count;
}
size_t Threads() {
  size_t count = 0;
  // A thread snapshot covers the whole system whatever process id is passed, hence the comparison
  // with the owner below.
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  // Thread32First fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
    count += entry.th32OwnerProcessID == ::GetCurrentProcessId();
  ::CloseHandle(snapshot);
  return count;
}
#else
size_t CountEntries(const char* path) {
  std::error_code error;
  size_t count = 0;
  // With an error code the iterator does not throw; a path that cannot be opened gives the end
  // iterator and a count of 0.
  for (auto it = std::filesystem::directory_iterator(path, error);
       it != std::filesystem::directory_iterator(); it.increment(error))
    ++count;
  return count;
}
// The directory being read is itself an open descriptor. It is in every count alike, so
// comparisons still hold.
size_t OpenHandles() { return CountEntries("/proc/self/fd"); }
size_t Threads() { return CountEntries("/proc/self/task"); }
#endif

TEST(HttpServer, StressOfConnectionsInRandomOrderLeaksNothing) {
  constexpr int kConnections = 200;
  const size_t fdsBefore = OpenHandles();
  const size_t threadsBefore = Threads();
  // Declared outside the inner block because the handler refers to it and it is read again after
  // the server is gone.
  std::atomic<int> taken{0};
  {
    ServerFixture fixture;
    // Takes the socket and holds it on the connection thread until the client closes.
    fixture.Add([&](IHttpRequest*, int socket) {
      ++taken;
      char buffer[256];
      // Blocks until the client closes or the socket fails, so each taken socket keeps its
      // connection thread busy for that long.
      while (platform::RecvBytes(socket, buffer, sizeof buffer) > 0) {
      }
      platform::CloseSocket(socket);
      return kRequestTaken;
    });
    const int port = fixture.Start();

    // Every connection opens, may write (a whole header, half a header, or nothing) and
    // closes; the steps of all connections are interleaved at random.
    std::mt19937 random(20261218);
    std::vector<int> steps;
    // Each index goes in three times, giving 600 steps. The first occurrence of an index connects,
    // the second writes and the third closes, so any shuffle keeps the order within one
    // connection.
    for (int i = 0; i < kConnections; ++i) steps.insert(steps.end(), 3, i);
    std::shuffle(steps.begin(), steps.end(), random);
    std::vector<platform::Socket> sockets(kConnections);
    std::vector<int> stage(kConnections, 0);
    int wholeHeaders = 0;
    for (int i : steps) {
      switch (stage[i]++) {
        case 0:
          sockets[i] = Connect(port);
          ASSERT_TRUE(sockets[i]);
          // The listen backlog is 5: a burst of connects beyond it would wait for the
          // SYN retransmission instead of testing anything.
          platform::SleepMs(1);
          break;
        case 1:
          // Indices divisible by 3 send a whole header, those with remainder 1 half of one, and
          // the rest nothing.
          if (i % 3 == 0) {
            SendText(sockets[i].Get(), "CONNECT /tree HTTP/1.0\r\n\r\npackage");
            ++wholeHeaders;
          } else if (i % 3 == 1) {
            SendText(sockets[i].Get(), "CONNECT /tree HT");
          }
          break;
        default:
          sockets[i].Reset();
      }
    }
    // The wait is inside the block, while the server still runs: each whole header must reach the
    // handler, even if its client has already closed.
    EXPECT_TRUE(WaitUntil([&] { return taken.load() == wholeHeaders; }, 10000));
  }
  // Of 200 indices, 0, 3 and so on up to 198 send a whole header, which is 67, the third rounded
  // up.
  EXPECT_EQ(taken.load(), (kConnections + 2) / 3);
  // Connection threads end on their own; give them a moment.
  EXPECT_TRUE(WaitUntil([&] { return Threads() <= threadsBefore; }, 10000))
      << Threads() << " threads, " << threadsBefore << " before";
  // Fewer than before is accepted, since something opened earlier may have closed meanwhile; only
  // a lasting surplus fails.
  EXPECT_TRUE(WaitUntil([&] { return OpenHandles() <= fdsBefore; }, 10000))
      << OpenHandles() << " descriptors, " << fdsBefore << " before";
}

}  // namespace
}  // namespace kiv
