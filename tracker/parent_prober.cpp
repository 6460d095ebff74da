/*
 * Checks by TCP whether a tree service answers at an address and port. Request filters callers'
 * wishes by retry time, memory, rate and queue length, then leaves a key in queued_ and wakes the
 * one thread that runs Run. That thread opens non-blocking connections, drives them with poll and
 * reports each verified address through onVerified_. mutex_ guards the queue, the retry map and
 * the tokens; the probes themselves belong to the thread alone.
 */
#include "parent_prober.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

namespace strumio::tracker {

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A tree node's answer is 27 bytes: anything longer is no tree node.
constexpr size_t kMostRead = 64;

}  // namespace

// One connection attempt. deadlineMs covers everything from the connect to the peer's close, and
// done marks the probe for removal at the end of the pass.
struct ParentProber::Probe {
  uint64_t key = 0;
  platform::FileDescriptor socket;
  int64_t deadlineMs = 0;
  bool connected = false;
  std::string received;
  bool done = false;
  bool verified = false;
};

// The bucket starts full, so perSecond probes may go out in a first burst.
ParentProber::ParentProber(Verified onVerified, Limits limits)
    : onVerified_(std::move(onVerified)), limits_(limits), tokens_(limits.perSecond) {}

ParentProber::~ParentProber() {
  Stop();
}

bool ParentProber::Start(std::string& error) {
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  tokensAtMs_ = SteadyMs();
  try {
    thread_ = std::thread(&ParentProber::Run, this);
  } catch (const std::system_error& e) {
    error = e.what();
    return false;
  }
  return true;
}

// Drops what is still queued. With maxInFlight probes running, the 0 is taken when one of them
// ends, so the join can last until the nearest deadline.
void ParentProber::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard guard(mutex_);
    queued_.clear();
    queued_.push_back(0);  // no probe has key 0: address 0 is never probed
  }
  Wake();
  thread_.join();
}

void ParentProber::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_.Get(), &one, sizeof one);
}

bool ParentProber::Request(uint32_t address, uint16_t port) {
  if (address == 0 || port == 0 || !wake_) return false;
  const uint64_t key = uint64_t{address} << 16 | port;
  const int64_t now = SteadyMs();
  {
    std::lock_guard guard(mutex_);
    if (const auto it = lastTried_.find(key);
        it != lastTried_.end() && now - it->second < limits_.retryMs)
      return false;
    // Expired entries are swept when the map is full, not on each call. If all are recent the
    // request is refused, which bounds the memory.
    if (lastTried_.size() >= limits_.maxRemembered) {
      std::erase_if(lastTried_, [&](const auto& entry) {
        return now - entry.second >= limits_.retryMs;
      });
      if (lastTried_.size() >= limits_.maxRemembered) return false;
    }
    // At 20 a second, 50 ms bring 50 * 20 / 1000 = 1 token. A refused request spends none and is
    // not remembered, so it may be repeated at once.
    tokens_ = std::min<double>(limits_.perSecond,
                               tokens_ + static_cast<double>(now - tokensAtMs_) *
                                             limits_.perSecond / 1000.0);
    tokensAtMs_ = now;
    if (tokens_ < 1 || queued_.size() >= limits_.maxQueued) return false;
    tokens_ -= 1;
    lastTried_[key] = now;
    queued_.push_back(key);
  }
  Wake();
  return true;
}

void ParentProber::Run() {
  std::vector<Probe> probes;
  for (;;) {
    // New probes, as many as may run at once.
    bool stop = false;
    {
      std::lock_guard guard(mutex_);
      while (!queued_.empty() && static_cast<int>(probes.size()) < limits_.maxInFlight) {
        const uint64_t key = queued_.front();
        queued_.pop_front();
        if (key == 0) {
          stop = true;
          break;
        }
        Probe& probe = probes.emplace_back();
        probe.key = key;
        probe.deadlineMs = SteadyMs() + limits_.timeoutMs;
        probe.socket.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = static_cast<uint32_t>(key >> 16);
        to.sin_port = htons(static_cast<uint16_t>(key & 0xFFFF));
        if (!probe.socket ||
            (::connect(probe.socket.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
             errno != EINPROGRESS))
          probe.done = true;
      }
    }
    if (stop) return;

    std::vector<pollfd> watched;
    watched.push_back({wake_.Get(), POLLIN, 0});
    int64_t wait = -1;
    const int64_t now = SteadyMs();
    for (Probe& probe : probes) {
      if (!probe.done && now >= probe.deadlineMs) probe.done = true;
      if (probe.done) continue;
      watched.push_back({probe.socket.Get(), static_cast<short>(probe.connected ? POLLIN : POLLOUT), 0});
      const int64_t left = probe.deadlineMs - now;
      wait = wait < 0 ? left : std::min(wait, left);
    }
    // With probes present but none left to watch, the poll is skipped: it would sleep without a
    // deadline while finished probes wait for removal.
    if (watched.size() > 1 || probes.empty()) {
      if (::poll(watched.data(), watched.size(), static_cast<int>(wait)) < 0 && errno != EINTR) return;
    }
    if (watched[0].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t ignored = ::read(wake_.Get(), &count, sizeof count);
    }
    // Walks watched in step with probes: both loops skip the same done probes, and entry 0 is the
    // wake descriptor.
    size_t at = 1;
    for (Probe& probe : probes) {
      if (probe.done) continue;
      const pollfd& ready = watched[at++];
      if (ready.revents == 0) continue;
      const int fd = probe.socket.Get();
      if (!probe.connected) {
        // Writable means the connect has ended, not that it succeeded; SO_ERROR tells which.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0 ||
            ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(kRequest.size())) {
          probe.done = true;
          continue;
        }
        probe.connected = true;
        continue;
      }
      char buffer[kMostRead];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n > 0) {
        probe.received.append(buffer, static_cast<size_t>(n));
        if (probe.received.size() > kTreeAnswer.size()) probe.done = true;
        continue;
      }
      // Closed (or failed): what came is the whole answer.
      probe.done = true;
      probe.verified = n == 0 && IsTreeServiceAnswer(probe.received);
    }
    // Runs without mutex_, so the callback may call Request. A slow callback holds up the other
    // probes.
    for (Probe& probe : probes) {
      if (probe.done && probe.verified && onVerified_)
        onVerified_(static_cast<uint32_t>(probe.key >> 16), static_cast<uint16_t>(probe.key & 0xFFFF));
    }
    std::erase_if(probes, [](const Probe& probe) { return probe.done; });
  }
}

}  // namespace strumio::tracker
