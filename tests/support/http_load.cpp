/*
 * Speaks HTTP/1.x to a loopback server, both as a single-threaded load run over epoll and as
 * blocking helpers for a few exchanges. LoadRun first opens idle and slow connections, then sends
 * a burst of requests along with separately timed fresh ones. Step drives the loop and hands
 * socket events to OnEvent, which records outcomes in the Connection entries that Run tallies at
 * the end. The load run and the blocking readers both collect bytes in a buffer and let
 * ParseHttpAnswer decide whether a complete answer stands at its front.
 */
#include "support/http_load.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <vector>

#include "support/loopback.h"

namespace strumio::test {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Truncates to whole milliseconds and is negative when end lies before start, which callers use to
// see that a deadline has passed.
milliseconds Since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration_cast<milliseconds>(end - start);
}

// The headers are lowered before the search, so name and value must be given in lower case and
// found receives lower case too. A header matches only after a line break, so the status line must
// be included, and the text must end with one to close the last value. An empty value accepts
// whatever the header holds.
bool HasToken(std::string_view headers, std::string_view name, std::string_view value,
              std::string* found = nullptr) {
  std::string lower(headers);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t at = lower.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) return false;
  const size_t start = lower.find_first_not_of(' ', at + 3 + name.size());
  const size_t end = lower.find("\r\n", start);
  const std::string text = lower.substr(start, end - start);
  if (found != nullptr) *found = text;
  return value.empty() || text == value;
}

// A non-blocking connection to 127.0.0.1:port under way; invalid when none could be made.
platform::FileDescriptor StartConnect(uint16_t port) {
  platform::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return socket;
  const int one = 1;
  ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in address = LoopbackAddress(port);
  // A non-blocking connect normally reports EINPROGRESS; OnEvent learns the outcome later.
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    return platform::FileDescriptor();
  }
  return socket;
}

// Idle connections send nothing and slow ones never finish their headers. Requests are tallied as
// a group, while the two fresh kinds are each reported on their own.
enum class Kind { kIdle, kSlow, kRequest, kFreshWithBurst, kFreshLater };

struct Connection {
  Kind kind;
  platform::FileDescriptor socket;
  // Taken before the connect, so measured times include setting up the connection.
  Clock::time_point started;
  bool connected = false;
  bool done = false;  // answered, failed or closed
  std::string out;    // still to send
  std::string in;
  Clock::time_point nextLine;
  int status = 0;
  // For idle and slow connections this ends up as the time until the server closed them, even if
  // an answer came first.
  std::optional<milliseconds> answeredAfter;
};

// Connections are identified to epoll by their index in connections_. Entries are never removed
// during a run, so an index stays valid when the vector reallocates, which a pointer would not.
class LoadRun {
 public:
  explicit LoadRun(const HttpLoadPlan& plan)
      : plan_(plan), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

  HttpLoadResult Run() {
    const Clock::time_point begin = Clock::now();
    for (int i = 0; i < plan_.idleConnections; ++i) Open(Kind::kIdle, "");
    for (int i = 0; i < plan_.slowHeaderConnections; ++i)
      Open(Kind::kSlow, "GET /counters HTTP/1.1\r\n");
    const Clock::time_point connectEnd = Clock::now() + plan_.connectWait;
    // A connection that was made and then closed still counts as connected. One that failed never
    // does, so the loop then runs for the full connectWait.
    while (Clock::now() < connectEnd && Connected(Kind::kIdle) + Connected(Kind::kSlow) <
                                            plan_.idleConnections + plan_.slowHeaderConnections) {
      Step(connectEnd);
    }
    const Clock::time_point burst = Clock::now();
    for (int i = 0; i < plan_.simultaneousRequests; ++i) Open(Kind::kRequest, plan_.request);
    Open(Kind::kFreshWithBurst, plan_.freshRequest);
    const Clock::time_point end = burst + plan_.deadline;
    const Clock::time_point later = burst + plan_.laterFreshDelay;
    bool laterSent = false;
    // Ends early only once the later fresh request has been opened and no request is outstanding.
    // If laterFreshDelay is not shorter than the deadline, that request is never sent and
    // freshLater stays empty.
    while (Clock::now() < end) {
      if (!laterSent && Clock::now() >= later) {
        Open(Kind::kFreshLater, plan_.freshRequest);
        laterSent = true;
      }
      if (laterSent && Pending() == 0) break;
      Step(std::min(end, laterSent ? end : later));
    }

    HttpLoadResult result;
    std::vector<milliseconds> times;
    for (Connection& c : connections_) {
      switch (c.kind) {
        case Kind::kIdle:
          result.idleConnected += c.connected;
          result.idleClosedByServer += c.done;
          break;
        case Kind::kSlow:
          result.slowConnected += c.connected;
          result.slowClosedByServer += c.done;
          if (c.done && c.answeredAfter &&
              (!result.firstSlowClose || *c.answeredAfter < *result.firstSlowClose)) {
            result.firstSlowClose = c.answeredAfter;
          }
          break;
        case Kind::kRequest:
          // Requests still unanswered at the deadline count as failed. Refused covers answers
          // other than 200, including malformed ones with status -1.
          if (!c.answeredAfter) {
            ++result.failed;
          } else if (c.status == 200) {
            ++result.answered;
            times.push_back(*c.answeredAfter);
          } else {
            ++result.refused;
          }
          break;
        case Kind::kFreshWithBurst:
          result.freshWithBurst = c.answeredAfter;
          result.freshWithBurstStatus = c.status;
          break;
        case Kind::kFreshLater:
          result.freshLater = c.answeredAfter;
          result.freshLaterStatus = c.status;
          break;
      }
    }
    std::sort(times.begin(), times.end());
    if (!times.empty()) {
      // With an even count this is the upper of the two middle values: for four times it is index
      // 2, the third smallest.
      result.medianAnswer = times[times.size() / 2];
      result.slowestAnswer = times.back();
    }
    result.peakRssKiB = peakRss_;
    result.elapsed = Since(begin);
    return result;
  }

 private:
  void Open(Kind kind, std::string out) {
    Connection& c = connections_.emplace_back();
    c.kind = kind;
    c.started = Clock::now();
    c.out = std::move(out);
    c.socket = StartConnect(plan_.port);
    if (!c.socket) {
      // Marked done so that Pending does not wait for a connection that never began.
      c.done = true;
      return;
    }
    epoll_event event{};
    // EPOLLOUT signals that the connect has finished, successfully or not.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    event.data.u64 = connections_.size() - 1;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, c.socket.Get(), &event);
  }

  int Connected(Kind kind) const {
    return static_cast<int>(std::count_if(connections_.begin(), connections_.end(),
                                          [&](auto& c) { return c.kind == kind && c.connected; }));
  }

  // Idle and slow connections are left out, as they may stay open for the whole run.
  int Pending() const {
    return static_cast<int>(std::count_if(connections_.begin(), connections_.end(), [](auto& c) {
      return !c.done && c.kind != Kind::kIdle && c.kind != Kind::kSlow;
    }));
  }

  // Closes the socket but keeps the entry, whose results Run still has to count.
  void Finish(Connection& c) {
    c.done = true;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, c.socket.Get(), nullptr);
    c.socket.Reset();
  }

  void Watch(Connection& c, uint32_t events) {
    epoll_event event{};
    event.events = events;
    // Recovers the index from the element's address, so c must be an element of connections_ and
    // not a copy.
    event.data.u64 = static_cast<uint64_t>(&c - connections_.data());
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, c.socket.Get(), &event);
  }

  void Flush(Connection& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.socket.Get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      // When the socket buffer is full the rest stays in out, to be sent on the next EPOLLOUT.
      if (n <= 0) break;
      c.out.erase(0, static_cast<size_t>(n));
    }
    // An idle socket is nearly always writable, so leaving EPOLLOUT set would make epoll_wait
    // return at once each time.
    Watch(c, EPOLLIN | EPOLLRDHUP | (c.out.empty() ? 0u : EPOLLOUT));
  }

  void OnEvent(Connection& c, uint32_t events) {
    if (c.done) return;
    if (!c.connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      // SO_ERROR holds the result of the asynchronous connect; zero means it succeeded.
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(c.socket.Get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return Finish(c);
      c.connected = true;
      c.nextLine = Clock::now() + plan_.slowLineInterval;
    }
    if (c.connected) Flush(c);
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      char buffer[16384];
      for (;;) {
        const ssize_t n = ::recv(c.socket.Get(), buffer, sizeof buffer, 0);
        if (n > 0) {
          c.in.append(buffer, static_cast<size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          // Closed: for an idle or slow one, when the server gave up on it.
          if (c.kind == Kind::kIdle || c.kind == Kind::kSlow) c.answeredAfter = Since(c.started);
          Finish(c);
          return;
        }
        break;
      }
      HttpAnswer answer;
      const std::optional<size_t> length = ParseHttpAnswer(c.in, answer);
      // No length means malformed bytes and zero means more are needed, so this runs for a
      // malformed or a complete answer.
      if (!length || *length > 0) {
        c.status = length ? answer.status : -1;
        c.answeredAfter = Since(c.started);
        // Idle and slow connections stay open after an answer so that the server's close can still
        // be timed.
        if (c.kind != Kind::kIdle && c.kind != Kind::kSlow) Finish(c);
      }
    }
  }

  // One turn of the loop: feeds the slow connections, samples the server's memory, then waits for
  // events.
  void Step(Clock::time_point until) {
    const Clock::time_point now = Clock::now();
    for (Connection& c : connections_) {
      if (c.kind == Kind::kSlow && c.connected && !c.done && now >= c.nextLine) {
        // A header line without the blank line that would end the request, so the server keeps
        // waiting for more.
        c.out += "X-Slow: 1\r\n";
        c.nextLine = now + plan_.slowLineInterval;
        Flush(c);
      }
    }
    // Samples at most every 50 ms. nextSample_ starts at the clock's epoch, so the first turn
    // already takes one.
    if (plan_.serverPid > 0 && now >= nextSample_) {
      peakRss_ = std::max(peakRss_, ProcessMemoryKiB(plan_.serverPid));
      nextSample_ = now + milliseconds(50);
    }
    // Capped at 10 ms so that slow lines and memory samples stay on schedule, and held at zero
    // when until has passed, since a negative timeout would block epoll_wait indefinitely.
    const milliseconds wait = std::clamp(Since(now, until), milliseconds(0), milliseconds(10));
    epoll_event events[256];
    const int n = ::epoll_wait(epoll_.Get(), events, 256, static_cast<int>(wait.count()));
    for (int i = 0; i < n; ++i) OnEvent(connections_[events[i].data.u64], events[i].events);
  }

  const HttpLoadPlan& plan_;
  platform::FileDescriptor epoll_;
  std::vector<Connection> connections_;
  Clock::time_point nextSample_;
  int64_t peakRss_ = -1;
};

}  // namespace

// Raises the soft limit as far as the hard one allows and returns the value then in force: asking
// for 20000 under a hard limit of 4096 gives 4096. A higher limit is left alone, and 0 means it
// could not be read.
uint64_t RaiseOpenFileLimit(uint64_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < count) {
    limit.rlim_cur = std::min<rlim_t>(count, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// Returns the bytes taken by the answer at the front, 0 when more are needed, or nothing when they
// are malformed. The answer is filled in only when complete, so callers can retry with a longer
// buffer.
std::optional<size_t> ParseHttpAnswer(std::string_view bytes, HttpAnswer& answer) {
  const size_t headerEnd = bytes.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) {
    // Five bytes are enough to compare with "HTTP/", so another protocol is rejected without
    // waiting for the end of the headers.
    if (bytes.size() >= 5 && !bytes.starts_with("HTTP/")) return std::nullopt;
    return 0;
  }
  // Keeps the last header's line break, which HasToken needs to find the end of its value.
  const std::string_view headers = bytes.substr(0, headerEnd + 2);
  if (!headers.starts_with("HTTP/1.") || headers.size() < 12) return std::nullopt;
  int status = 0;
  // The status follows the nine characters of "HTTP/1.1 ", at positions 9 to 11.
  if (std::from_chars(headers.data() + 9, headers.data() + 12, status).ec != std::errc()) {
    return std::nullopt;
  }
  std::string lengthText;
  size_t length = 0;
  if (HasToken(headers, "content-length", "", &lengthText) &&
      std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length).ec !=
          std::errc()) {
    return std::nullopt;
  }
  // For "HTTP/1.1 200 OK" with "Content-Length: 5", the headers end at 34, so the total is 34 + 4
  // + 5 = 43. Without a Content-Length the body counts as empty.
  const size_t total = headerEnd + 4 + length;
  // A 100 Continue is no answer of its own: the real one follows it.
  if (status == 100) {
    const std::optional<size_t> next = ParseHttpAnswer(bytes.substr(headerEnd + 4), answer);
    // Adds the interim part so that callers erase both: a bare "HTTP/1.1 100 Continue" takes 25
    // bytes, and with a 43-byte answer the result is 68.
    return next && *next > 0 ? std::optional<size_t>(headerEnd + 4 + *next) : next;
  }
  if (bytes.size() < total) return 0;
  answer.status = status;
  answer.body = std::string(bytes.substr(headerEnd + 4, length));
  answer.close = HasToken(headers, "connection", "close");
  return total;
}

platform::FileDescriptor ConnectLoopback(uint16_t port) {
  platform::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = LoopbackAddress(port);
  const int one = 1;
  if (!socket ||
      ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return platform::FileDescriptor();
  }
  ::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return socket;
}

// Parses what is buffered before reading more, so answers that arrived together are all returned,
// even beyond count. closed is set when a read finds the end or an error, not on a time-out or
// malformed bytes.
std::vector<HttpAnswer> ReadHttpAnswers(int fd, size_t count, milliseconds timeout, bool* closed) {
  const Clock::time_point end = Clock::now() + timeout;
  std::string in;
  std::vector<HttpAnswer> answers;
  if (closed != nullptr) *closed = false;
  for (;;) {
    HttpAnswer answer;
    const std::optional<size_t> length = ParseHttpAnswer(in, answer);
    if (!length) break;
    if (*length > 0) {
      in.erase(0, *length);
      answers.push_back(std::move(answer));
      continue;
    }
    if (answers.size() >= count) break;
    // Recomputed each round, so the timeout covers the whole call and not each read.
    const milliseconds left = Since(Clock::now(), end);
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    in.append(buffer, static_cast<size_t>(n));
  }
  return answers;
}

std::optional<HttpAnswer> HttpConnection::Get(const std::string& path, milliseconds timeout) {
  const Clock::time_point end = Clock::now() + timeout;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!socket_) {
      socket_ = ConnectLoopback(port_);
      if (!socket_) return std::nullopt;
      // Leftover bytes from the old connection would be taken for the start of the new answer.
      pending_.clear();
    }
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
    bool sent = ::send(socket_.Get(), request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
    while (sent) {
      HttpAnswer answer;
      const std::optional<size_t> length = ParseHttpAnswer(pending_, answer);
      if (!length) break;
      if (*length > 0) {
        pending_.erase(0, *length);
        // The next Get then connects anew instead of writing to a connection the server is about
        // to close.
        if (answer.close) socket_.Reset();
        return answer;
      }
      const milliseconds left = Since(Clock::now(), end);
      pollfd p{socket_.Get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[16384];
      const ssize_t n = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending_.append(buffer, static_cast<size_t>(n));
    }
    // A keep-alive connection the server closed in between: once more on a new one.
    socket_.Reset();
    // Both attempts share one deadline, so a time-out is not followed by a second try.
    if (Clock::now() >= end) break;
  }
  return std::nullopt;
}

HttpLoadResult RunHttpLoad(const HttpLoadPlan& plan) {
  return LoadRun(plan).Run();
}

int64_t ProcessMemoryKiB(pid_t pid, bool peak) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = peak ? "VmHWM:" : "VmRSS:";
  std::string line;
  while (std::getline(in, line)) {
    // A line such as "VmRSS:   5124 kB" gives 5124, as atoll skips the leading space and stops at
    // the unit. The -1 below stands for a process that is gone or has no such line.
    if (line.starts_with(key)) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}

}  // namespace strumio::test
