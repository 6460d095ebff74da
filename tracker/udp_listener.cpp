#include "udp_listener.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "tracker_clock.h"

namespace strumio::tracker {

namespace {

constexpr int kBurst = 64;
// Larger than any valid datagram, so that a longer one is seen as too long (MSG_TRUNC).
constexpr size_t kReceiveBuffer = 2048;
constexpr int kSocketBuffer = 4 << 20;

// option: the command-line option that sets the port, for the error text.
bool BindUdp(const std::string& host, uint16_t port, const char* option,
             platform::FileDescriptor& socket, uint16_t& bound, std::string& error) {
  socket.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Room for bursts of full announcements; beyond the system limit only when privileged.
  if (::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer,
                   sizeof kSocketBuffer) != 0) {
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    error = "bad address " + host;
    return false;
  }
  if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int failure = errno;
    error = "bind UDP " + host + ":" + std::to_string(port) + ": " + std::strerror(failure);
    if (failure == EACCES || failure == EPERM)
      error += " (ports below 1024 need root or CAP_NET_BIND_SERVICE; " + std::string(option) +
               " N picks another, 0 a free one)";
    return false;
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = std::string("getsockname: ") + std::strerror(errno);
    return false;
  }
  bound = ntohs(address.sin_port);
  return true;
}

}  // namespace

UdpListener::~UdpListener() {
  Stop();
}

bool UdpListener::Open(const std::string& host, uint16_t probePort, uint16_t announcePort,
                       std::string& error) {
  return BindUdp(host, probePort, "--probe-port", probeSocket_, probePort_, error) &&
         BindUdp(host, announcePort, "--announce-port", announceSocket_, announcePort_, error);
}

bool UdpListener::Start(std::string& error) {
  stopEvent_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopEvent_) {
    error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  try {
    thread_ = std::thread(&UdpListener::Run, this);
  } catch (const std::system_error& e) {
    error = e.what();
    return false;
  }
  return true;
}

void UdpListener::Stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(stopEvent_.Get(), &one, sizeof one);
  thread_.join();
}

void UdpListener::Run() {
  pollfd watched[3] = {{probeSocket_.Get(), POLLIN, 0},
                       {announceSocket_.Get(), POLLIN, 0},
                       {stopEvent_.Get(), POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[2].revents != 0) return;
    if (watched[0].revents != 0) Drain(probeSocket_.Get(), true);
    if (watched[1].revents != 0) Drain(announceSocket_.Get(), false);
  }
}

void UdpListener::Drain(int fd, bool probe) {
  uint8_t buffer[kReceiveBuffer];
  // The announcements of one burst are stored together, in one transaction.
  std::vector<Announcement> announcements;
  for (int i = 0; i < kBurst; ++i) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) break;  // nothing more waits (or a passing error such as ICMP refusal)
    // A datagram cut to the buffer is longer than any valid one: pass its true length
    // only as far as received, and the handlers reject it by its size.
    const size_t received = static_cast<size_t>(n) > sizeof buffer ? 0 : static_cast<size_t>(n);
    const std::span<const uint8_t> datagram(buffer, received);
    if (probe) {
      if (const std::optional<Datagram> answer = handlers_.OnProbe(datagram, from)) {
        ::sendto(fd, answer->data(), answer->size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&from), sizeof from);
      }
    } else if (std::optional<Announcement> announcement = handlers_.ParseAnnounce(datagram, from)) {
      announcements.push_back(std::move(*announcement));
    }
  }
  handlers_.RecordAnnounces(announcements, NowMs());
}

}  // namespace strumio::tracker
