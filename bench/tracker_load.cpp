// strumio-tracker's HTTP side under a burst: idle connections, slow-header connections
// and simultaneous peer-list queries all at once, with a fresh query timed in the middle;
// then a chunked body far over the limit, pipelined queries and a half-closed request.
// Bounded: a fixed number of connections and a deadline per phase.
//   tracker_load [--idle N] [--slow N] [--requests N] [--deadline SECONDS]
//                [--chunked-mib N] [--pipelined N] [--port PORT --pid PID]
// Without --port it starts the tracker it was built with; with --port and --pid it loads
// a tracker already running on 127.0.0.1:PORT (another build, for a comparison).

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/http_load.h"
#include "support/loopback.h"
#include "support/tracker_process.h"

namespace {

using namespace strumio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A complete request without a body, ending in the empty line, so copies can follow one another on
// one connection. HTTP/1.1 keeps that connection open by default, which Pipelined relies on.
constexpr const char* kQuery =
    "GET /getudppl0.php?fragmentmd5=00112233445566778899AABBCCDDEEFF&nat=1&timestamp=1 "
    "HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The status is printed only when there is a time; without one it means nothing and is ignored.
std::string Figure(const std::optional<milliseconds>& time, int status) {
  if (!time) return "no answer";
  return std::to_string(time->count()) + " ms (status " + std::to_string(status) + ")";
}

// Answers read until count are whole, the tracker closes or timeout passes.
int ReadAnswers(int fd, int count, milliseconds timeout, int* lastStatus = nullptr) {
  const std::vector<test::HttpAnswer> answers =
      test::ReadHttpAnswers(fd, static_cast<size_t>(count), timeout);
  // Left untouched when nothing was answered, so a caller that reads it must set a starting value,
  // as ChunkedBody does with 0.
  if (lastStatus != nullptr && !answers.empty()) *lastStatus = answers.back().status;
  return static_cast<int>(answers.size());
}

// A chunked publication of mib MiB sent as fast as the tracker takes it; stops when the
// tracker answers or stops reading.
void ChunkedBody(uint16_t port, pid_t pid, int mib) {
  // The body goes out in 64 KiB chunks until it is complete, the tracker answers or closes, or a
  // send falls short. The tracker's memory is sampled along the way to show whether it grows with
  // the body.
  platform::FileDescriptor socket = test::ConnectLoopback(port);
  if (!socket) return void(std::printf("chunked body: cannot connect\n"));
  const std::string head =
      "POST /insertmetabyurl.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n";
  ::send(socket.Get(), head.data(), head.size(), MSG_NOSIGNAL);
  // The chunk size is written in hex: 10000 is 65536 bytes, the same 0x10000 as the payload. The
  // two must change together or the framing breaks.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  // A blocked send gives up after 2 seconds, so a tracker that stops reading without closing
  // cannot hang the loop.
  const timeval wait{2, 0};
  ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  const auto start = Clock::now();
  // Counts payload only, without the chunk framing, so it can be compared directly with the
  // requested size.
  int64_t sent = 0;
  int64_t peak = -1;
  while (sent < int64_t{mib} << 20) {
    // The zero timeout makes this a quick look, not a wait. A closed connection also shows up as
    // readable, so both cases end the loop.
    pollfd p{socket.Get(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;  // answered (or closed) early
    const ssize_t n = ::send(socket.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    // A short or failed send ends the body, since going on after part of a chunk would corrupt the
    // framing. MSG_NOSIGNAL turns a closed connection into an error return here instead of a
    // SIGPIPE that would end the program.
    if (n != static_cast<ssize_t>(chunk.size())) break;
    sent += 0x10000;
    // The mask is 16 MiB - 1, so memory is read once every 256 chunks: at 16 MiB, 32 MiB and so
    // on.
    if ((sent & ((int64_t{16} << 20) - 1)) == 0) peak = std::max(peak, test::ProcessMemoryKiB(pid));
  }
  // The closing chunk is sent only after a whole body. After an early stop, the tracker has to
  // answer without having seen the end.
  if (sent == int64_t{mib} << 20) ::send(socket.Get(), "0\r\n\r\n", 5, MSG_NOSIGNAL);
  int status = 0;
  const int answers = ReadAnswers(socket.Get(), 1, std::chrono::seconds(30), &status);
  // Samples once more after the answer, so a body under 16 MiB gets a figure as well.
  peak = std::max(peak, test::ProcessMemoryKiB(pid));
  // The sampled peak and the process's own peak are printed side by side, because samples taken 16
  // MiB apart can miss a short rise.
  std::printf(
      "chunked body of %d MiB: %lld KiB sent in %.2f s, %s, tracker resident %lld KiB "
      "(peak of the process %lld KiB)\n",
      mib, static_cast<long long>(sent >> 10),
      std::chrono::duration<double>(Clock::now() - start).count(),
      answers == 1 ? ("answered " + std::to_string(status)).c_str() : "no answer",
      static_cast<long long>(peak), static_cast<long long>(test::ProcessMemoryKiB(pid, true)));
}

// Joins all the queries into one buffer and sends them before reading anything, so the tracker has
// to find the request boundaries itself. Fewer answers than queries within 10 seconds shows up in
// the printed count.
void Pipelined(uint16_t port, int count) {
  platform::FileDescriptor socket = test::ConnectLoopback(port);
  std::string all;
  for (int i = 0; i < count; ++i) all += kQuery;
  ::send(socket.Get(), all.data(), all.size(), MSG_NOSIGNAL);
  std::printf("pipelined: %d of %d queries answered\n",
              ReadAnswers(socket.Get(), count, std::chrono::seconds(10)), count);
}

// Shutting down only the sending side tells the tracker that no more input will come, while this
// side can still read. It shows whether a request that arrived whole is still answered after the
// end of input.
void HalfClosed(uint16_t port) {
  platform::FileDescriptor socket = test::ConnectLoopback(port);
  ::send(socket.Get(), kQuery, std::strlen(kQuery), MSG_NOSIGNAL);
  ::shutdown(socket.Get(), SHUT_WR);
  std::printf(
      "request then half-close: %s\n",
      ReadAnswers(socket.Get(), 1, std::chrono::seconds(10)) == 1 ? "answered" : "no answer");
}

}  // namespace

int main(int argc, char** argv) {
  test::HttpLoadPlan plan;
  plan.idleConnections = 1000;
  plan.slowHeaderConnections = 40;
  plan.simultaneousRequests = 1000;
  // The burst and the separately timed fresh query send the same request, so their times can be
  // compared.
  plan.request = plan.freshRequest = kQuery;
  int chunkedMib = 256;
  int pipelined = 200;
  pid_t pid = -1;
  // Options come in name and value pairs, and each value is read as a whole number. Unknown names
  // are skipped with their value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (std::strcmp(name, "--idle") == 0) plan.idleConnections = value;
    if (std::strcmp(name, "--slow") == 0) plan.slowHeaderConnections = value;
    if (std::strcmp(name, "--requests") == 0) plan.simultaneousRequests = value;
    if (std::strcmp(name, "--deadline") == 0) plan.deadline = std::chrono::seconds(value);
    if (std::strcmp(name, "--chunked-mib") == 0) chunkedMib = value;
    if (std::strcmp(name, "--pipelined") == 0) pipelined = value;
    if (std::strcmp(name, "--port") == 0) plan.port = static_cast<uint16_t>(value);
    if (std::strcmp(name, "--pid") == 0) pid = value;
  }
  const int connections =
      plan.idleConnections + plan.slowHeaderConnections + plan.simultaneousRequests;
  // The last condition accepts --port and --pid only together or both left out. A port alone would
  // leave no process to measure, and a pid alone no address to load.
  if (connections < 0 || connections > 20000 || plan.deadline.count() < 1 ||
      plan.deadline > std::chrono::seconds(120) || chunkedMib < 0 || chunkedMib > 4096 ||
      pipelined < 0 || pipelined > 10000 || (plan.port != 0) != (pid > 0)) {
    std::fprintf(stderr,
                 "usage: tracker_load [--idle N] [--slow N] [--requests N] [--deadline 1..120]\n"
                 "                    [--chunked-mib 0..4096] [--pipelined N] "
                 "[--port PORT --pid PID]\n");
    return 2;
  }
  // Each connection needs a descriptor, and 64 more are kept for everything else. The defaults
  // give 1000 + 40 + 1000 = 2040 connections, so 2104 files.
  const uint64_t limit = test::RaiseOpenFileLimit(static_cast<uint64_t>(connections) + 64);
  if (limit < static_cast<uint64_t>(connections) + 64) {
    std::fprintf(stderr, "only %llu open files allowed\n", static_cast<unsigned long long>(limit));
    return 1;
  }
  // Declared outside the condition so that a tracker started here stays in scope for all the
  // phases below. With --port it is never started.
  test::TrackerProcess tracker;
  if (plan.port == 0) {
    if (const ::testing::AssertionResult started = tracker.Start(); !started) {
      std::fprintf(stderr, "%s\n", started.message());
      return 1;
    }
    plan.port = tracker.HttpPort();
    pid = tracker.Pid();
  }
  // Set only now, because the pid comes either from the options or from the tracker just started.
  plan.serverPid = pid;
  std::printf("tracker resident at start: %lld KiB\n",
              static_cast<long long>(test::ProcessMemoryKiB(pid)));

  // Runs the whole burst and returns when it is over; the prints below only report its result.
  const test::HttpLoadResult r = test::RunHttpLoad(plan);
  std::printf("idle connections: %d of %d connected, %d closed by the tracker\n", r.idleConnected,
              plan.idleConnections, r.idleClosedByServer);
  // The text built for the first close is a temporary that lives until printf returns, so passing
  // its c_str() is valid. Figure's results below are used the same way.
  std::printf(
      "slow-header connections: %d of %d connected, %d closed by the tracker%s\n", r.slowConnected,
      plan.slowHeaderConnections, r.slowClosedByServer,
      r.firstSlowClose
          ? (", the first after " + std::to_string(r.firstSlowClose->count()) + " ms").c_str()
          : "");
  // The deadline is held in milliseconds, hence the division: 30000 prints as 30 s.
  std::printf(
      "simultaneous queries: %d answered 200, %d refused, %d unanswered within %lld s; "
      "median %lld ms, slowest %lld ms\n",
      r.answered, r.refused, r.failed, static_cast<long long>(plan.deadline.count() / 1000),
      static_cast<long long>(r.medianAnswer.count()),
      static_cast<long long>(r.slowestAnswer.count()));
  std::printf("fresh query with the burst: %s\n",
              Figure(r.freshWithBurst, r.freshWithBurstStatus).c_str());
  std::printf("fresh query %lld ms into the burst: %s\n",
              static_cast<long long>(plan.laterFreshDelay.count()),
              Figure(r.freshLater, r.freshLaterStatus).c_str());
  std::printf("tracker resident: peak %lld KiB during the burst\n",
              static_cast<long long>(r.peakRssKiB));

  // These phases run one after another once the burst is done, each on its own connection. A count
  // of 0 skips the pipelined or the chunked phase; the half-closed one always runs.
  if (pipelined > 0) Pipelined(plan.port, pipelined);
  HalfClosed(plan.port);
  if (chunkedMib > 0) ChunkedBody(plan.port, pid, chunkedMib);
  return 0;
}
