/*
 * Runs the HTTP server inside the test on a loopback port and talks to it through plain sockets,
 * so that message framing, half-closed connections and time-outs are seen as a client sees them.
 * The fixture registers a few small handlers, and each test starts the server, with tighter limits
 * where it needs them. Requests go out in one piece through Exchange(), or by hand on sockets that
 * a test keeps open. The answers are then compared with the counters that the server shares with
 * the fixture. One handler blocks until the test releases it, which has to happen before the
 * server can stop.
 */
#include "http_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http_load.h"

namespace strumio::tracker {
namespace {

using namespace std::chrono_literals;
using test::HttpAnswer;
using Clock = std::chrono::steady_clock;

// 1048576 bytes, the largest body that is accepted. Limits() does not set it, so it has to agree
// with the server's default.
constexpr size_t kLimit = 1 << 20;

// The extra text consists of whole header lines, each with its own line end, because the blank
// line that closes the header follows directly.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A chunked body of total bytes in chunks of at most 64 KiB.
std::string ChunkedPost(const std::string& path, size_t total) {
  // Chunk sizes are written in hexadecimal. A total of 1048577 gives sixteen chunks of 10000
  // (65536 bytes) and one of 1, then the empty chunk that ends the body.
  std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t left = total; left > 0;) {
    const size_t n = std::min<size_t>(left, 0x10000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    request += size + std::string(n, 'c') + "\r\n";
    left -= n;
  }
  return request + "0\r\n\r\n";
}

// Polls until done() or two seconds pass.
bool Eventually(const std::function<bool()>& done) {
  const auto end = Clock::now() + 2s;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(HttpServerLimits limits = Limits()) {
    server_ = std::make_unique<HttpServer>(limits, counters_);
    // The first flag marks a POST handler; a request with the other method gets a 405. The last
    // flag gives the handler to a worker thread: /echo goes without, so it still answers when
    // /wait holds the only worker.
    server_->Handle(false, "/echo", false, [](const HttpRequest& request) {
      HttpReply reply;
      reply.body = request.target;
      return reply;
    });
    server_->Handle(true, "/size", true, [](const HttpRequest& request) {
      HttpReply reply;
      reply.body = std::to_string(request.body.size());
      return reply;
    });
    server_->Handle(false, "/wait", true, [this](const HttpRequest&) {
      release_.wait();
      return HttpReply{200, "text/plain", "released"};
    });
    server_->Handle(false, "/throw", true,
                    [](const HttpRequest&) -> HttpReply { throw std::runtime_error("broken"); });
    // Port 0 lets the system pick a free port, and Bind returns the one it picked, so test
    // programs running side by side do not collide.
    port_ = server_->Bind("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(server_->Start());
  }

  // The header time-out is well below the idle one, so the time at which a connection closes tells
  // which of the two ended it.
  static HttpServerLimits Limits() {
    HttpServerLimits limits;
    limits.headerTimeout = 300ms;
    limits.idleTimeout = 600ms;
    limits.maxConnections = 16;
    return limits;
  }

  // Sends bytes on a fresh connection, closing its sending side when halfClose, and reads
  // up to count answers.
  std::vector<HttpAnswer> Exchange(const std::string& bytes, size_t count = 1,
                                   bool halfClose = false, bool* closed = nullptr) {
    platform::FileDescriptor socket = test::ConnectLoopback(static_cast<uint16_t>(port_));
    EXPECT_TRUE(socket);
    if (!socket) return {};
    // MSG_NOSIGNAL turns a connection the server has already closed into a failed send; without
    // it, SIGPIPE would end the test program.
    EXPECT_EQ(::send(socket.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    // The server then reads the end of the client's data, while its answers can still come back.
    if (halfClose) ::shutdown(socket.Get(), SHUT_WR);
    return test::ReadHttpAnswers(socket.Get(), count, 5s, closed);
  }

  void TearDown() override {
    // A handler still waiting would hold the server's stop.
    if (!releasedSet_) released_.set_value();
  }
  // A promise can be set only once and throws the second time, so the flag tells TearDown that it
  // has been done.
  void Release() {
    releasedSet_ = true;
    released_.set_value();
  }

  // Declared before the server, and so destroyed after it, because the server counts into it until
  // it is gone.
  TrackerCounters counters_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
  std::promise<void> released_;
  std::shared_future<void> release_ = released_.get_future().share();
  bool releasedSet_ = false;
};

TEST_F(HttpServerTest, BodiesBoundedInEveryTransferForm) {
  Start();
  const std::string withinLimit(kLimit, 'b');
  // The two huge announcements send only three body bytes: they must be refused by the announced
  // size, without waiting for the rest. The last case asks for a go-ahead with 1048577 bytes, one
  // over the limit, and has to get the 413 in its place.
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string body;
  } cases[] = {
      {"length at the limit", Post("/size", withinLimit), 200, std::to_string(kLimit)},
      {"length over the limit", Post("/size", withinLimit + "b"), 413, "FAILED\r\n"},
      {"chunked to the limit", ChunkedPost("/size", kLimit), 200, std::to_string(kLimit)},
      {"chunked over the limit", ChunkedPost("/size", kLimit + 1), 413, "FAILED\r\n"},
      {"one huge chunk",
       "POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFF\r\nabc", 413,
       "FAILED\r\n"},
      {"length announced far over the limit",
       "POST /size HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\nabc", 413, "FAILED\r\n"},
      {"no continue for a body over the limit",
       "POST /size HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1048577\r\n\r\n", 413,
       "FAILED\r\n"},
  };
  uint64_t refusals = 0;
  for (const Case& c : cases) {
    bool closed = false;
    const std::vector<HttpAnswer> answers = Exchange(c.request, 1, false, &closed);
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].status, c.status) << c.name;
    EXPECT_EQ(answers[0].body, c.body) << c.name;
    if (c.status == 413) {
      ++refusals;
      EXPECT_TRUE(answers[0].close) << c.name << ": the rest of the body is not read";
    }
  }
  // Five of the seven cases are refused. The counter is read without waiting, so a refusal has to
  // be counted before its answer arrives.
  EXPECT_EQ(counters_.bodiesTooLarge.load(), refusals);

  // A client that waits for the go-ahead before its body.
  platform::FileDescriptor socket = test::ConnectLoopback(static_cast<uint16_t>(port_));
  const std::string header =
      "POST /size HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
  ::send(socket.Get(), header.data(), header.size(), MSG_NOSIGNAL);
  pollfd ready{socket.Get(), POLLIN, 0};
  // Waits at most two seconds, so that a missing go-ahead fails the test instead of blocking in
  // recv.
  ASSERT_EQ(::poll(&ready, 1, 2000), 1) << "no 100 Continue";
  char interim[64] = {};
  // One byte is left free so that the zero-filled buffer still ends the text for the comparison.
  ASSERT_GT(::recv(socket.Get(), interim, sizeof interim - 1, 0), 0);
  EXPECT_STREQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ::send(socket.Get(), "abc", 3, MSG_NOSIGNAL);
  const std::vector<HttpAnswer> answers = test::ReadHttpAnswers(socket.Get(), 1, 5s);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "3");
}

TEST_F(HttpServerTest, PipelinedAndHalfClosedRequestsAnsweredInOrder) {
  Start();
  // All requests of a case go out in a single send, so the server has to find each next request in
  // bytes it has already received.
  struct Case {
    int requests;
    bool halfClose;
    const char* version;
  } cases[] = {{200, false, "1.1"}, {1, true, "1.1"}, {20, true, "1.1"}, {1, false, "1.0"}};
  for (const Case& c : cases) {
    std::string bytes;
    for (int i = 0; i < c.requests; ++i) {
      bytes += "GET /echo?n=" + std::to_string(i) + " HTTP/" + c.version + "\r\n\r\n";
    }
    // Done with the client's last request, the server closes at once: half-closed or
    // HTTP/1.0. Otherwise the connection stays for the next request.
    const bool closes = c.halfClose || c.version == std::string("1.0");
    bool closed = false;
    const auto start = Clock::now();
    const std::vector<HttpAnswer> answers =
        Exchange(bytes, static_cast<size_t>(c.requests) + (closes ? 1 : 0), c.halfClose, &closed);
    ASSERT_EQ(answers.size(), static_cast<size_t>(c.requests))
        << c.requests << " requests, half-close " << c.halfClose;
    for (int i = 0; i < c.requests; ++i) {
      EXPECT_EQ(answers[i].body, "/echo?n=" + std::to_string(i));
    }
    EXPECT_EQ(closed, closes) << c.requests;
    if (closes) {
      // The idle time-out is 600 ms, so a close within 500 ms cannot have come from it.
      EXPECT_LT(Clock::now() - start, 500ms) << "closed by the idle time-out instead";
    }
  }
}

TEST_F(HttpServerTest, FaultsAnsweredAndTheConnectionThreadsStayFree) {
  // With a single thread of each kind, a handler that blocked the connection thread would leave
  // the requests below without an answer.
  HttpServerLimits limits = Limits();
  limits.workers = 1;
  limits.ioThreads = 1;
  Start(limits);
  // A handler that blocks holds its worker, not the thread that serves the connections.
  platform::FileDescriptor waiting = test::ConnectLoopback(static_cast<uint16_t>(port_));
  const std::string wait = Get("/wait");
  ASSERT_EQ(::send(waiting.Get(), wait.data(), wait.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(wait.size()));
  // While the worker is held, the server still has to answer a quick handler, an unknown path, two
  // wrong methods, bytes that are no HTTP request and a header of more than 20000 bytes.
  struct Case {
    std::string request;
    unsigned status;
  } cases[] = {
      {Get("/echo?x"), 200},
      {Get("/nowhere"), 404},
      {Post("/echo", "x"), 405},
      {"PUT /echo HTTP/1.1\r\n\r\n", 405},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\r\n\r\n", 400},
      {Get("/echo", "X-Big: " + std::string(20000, 'a') + "\r\n"), 431},
  };
  for (const Case& c : cases) {
    const std::vector<HttpAnswer> answers = Exchange(c.request);
    ASSERT_EQ(answers.size(), 1u) << c.request.substr(0, 40);
    EXPECT_EQ(answers[0].status, c.status) << c.request.substr(0, 40);
  }
  Release();
  const std::vector<HttpAnswer> released = test::ReadHttpAnswers(waiting.Get(), 1, 5s);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].body, "released");
  // Sent only after the release, because /throw needs the one worker that /wait was holding. The
  // exception has to become an answer and must not end the thread or the server.
  const std::vector<HttpAnswer> thrown = Exchange(Get("/throw"));
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(thrown[0].status, 500u);
}

TEST_F(HttpServerTest, IdleAndSlowClientsTimedOut) {
  Start();
  platform::FileDescriptor idle = test::ConnectLoopback(static_cast<uint16_t>(port_));
  platform::FileDescriptor slow = test::ConnectLoopback(static_cast<uint16_t>(port_));
  const auto start = Clock::now();
  ::send(slow.Get(), "GET /echo HTTP/1.1\r\n", 20, MSG_NOSIGNAL);
  bool slowClosed = false;
  // A header line every 100 ms keeps bytes coming, but the header never ends.
  while (!slowClosed && Clock::now() - start < 3s) {
    ::send(slow.Get(), "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
    // Reads for up to 100 ms, which also sets the pace of the header lines, and notices when the
    // server closes.
    test::ReadHttpAnswers(slow.Get(), 1, 100ms, &slowClosed);
  }
  const auto slowLasted = Clock::now() - start;
  EXPECT_TRUE(slowClosed);
  // A little under the 300 ms limit, because the clock starts only after both connections were
  // made. The 550 ms below leaves the same room under 600 ms.
  EXPECT_GE(slowLasted, 250ms) << "closed before its header time was up";
  EXPECT_LT(slowLasted, 2s);
  bool idleClosed = false;
  test::ReadHttpAnswers(idle.Get(), 1, 3s, &idleClosed);
  EXPECT_TRUE(idleClosed);
  EXPECT_GE(Clock::now() - start, 550ms) << "the idle time-out is the longer one";
  // The stream closes at its deadline before its handler counts the time-out.
  EXPECT_TRUE(Eventually([&] { return counters_.connectionsTimedOut.load() == 2; }));
  EXPECT_TRUE(Eventually([&] { return counters_.connectionsOpen.load() == 0; }));
}

TEST_F(HttpServerTest, ConnectionCapAndBufferBudgetRefuseWith503) {
  HttpServerLimits limits = Limits();
  limits.maxConnections = 3;
  // Long enough that the silent connections held below are not timed out while the test still
  // counts on them.
  limits.idleTimeout = 10s;
  // 102400 bytes: room for one body of 61440, but not for two, which would need 122880.
  limits.bufferBudget = 100 << 10;
  Start(limits);
  std::vector<platform::FileDescriptor> held;
  for (int i = 0; i < 3; ++i) held.push_back(test::ConnectLoopback(static_cast<uint16_t>(port_)));
  // A connect can succeed before the server has accepted and counted the connection. Without this
  // wait the next one might not yet be over the cap.
  ASSERT_TRUE(Eventually([&] { return counters_.connectionsOpen.load() == 3; }));
  bool closed = false;
  std::vector<HttpAnswer> answers = Exchange(Get("/echo"), 1, false, &closed);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 503u);
  EXPECT_TRUE(answers[0].close);
  EXPECT_EQ(counters_.busyRefused.load(), 1u);

  held.pop_back();
  // The server has to notice the closed socket before there is room again, so the retry waits for
  // the count to fall.
  ASSERT_TRUE(Eventually([&] { return counters_.connectionsOpen.load() == 2; }));
  answers = Exchange(Get("/echo?again"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "/echo?again");

  held.clear();
  ASSERT_TRUE(Eventually([&] { return counters_.connectionsOpen.load() == 0; }));
  // Bodies within the limit, but more than all connections may hold at once: a body
  // under way holds its room until answered.
  const std::string body(60 << 10, 'x');
  const std::string request = Post("/size", body);
  // The header alone announces 61440 bytes and none of them is sent, so the first request stays
  // under way until the test sends its body.
  const std::string header = request.substr(0, request.size() - body.size());
  platform::FileDescriptor first = test::ConnectLoopback(static_cast<uint16_t>(port_));
  ASSERT_EQ(::send(first.Get(), header.data(), header.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(header.size()));
  // Gives the server time to read that header, since the client has no sign of when the room is
  // taken.
  std::this_thread::sleep_for(50ms);
  answers = Exchange(request);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 503u);
  // The same counter covers both refusals: one for the connection cap, one for the buffer budget.
  EXPECT_EQ(counters_.busyRefused.load(), 2u);
  // The refusal of the second request must not have harmed the first, which now completes and
  // gives its room back.
  ASSERT_EQ(::send(first.Get(), body.data(), body.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(body.size()));
  answers = test::ReadHttpAnswers(first.Get(), 1, 5s);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, std::to_string(body.size()));
  answers = Exchange(request);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, std::to_string(body.size())) << "the room came back";
}

}  // namespace
}  // namespace strumio::tracker
