// A bare UDP receiver: one blocking recvfrom after another into one buffer, with the
// sender's address as the peer code takes it, nothing else. Under Wine it shows what
// Winsock can hand a program at all. Prints its port, then, once a second has passed
// without a datagram, what came between the first datagram and the last.
//
// Usage: bare_udp_receiver [drain]   (a minute without any datagram ends it too)

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  // The share client's and the downloader's receive buffer.
  int size = 4 * 1024 * 1024;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  DWORD timeout = 1000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 1;
  std::printf("port %u\n", ntohs(address.sin_port));
  std::fflush(stdout);

  // "drain": the library's form instead: an event that WSAEventSelect sets, a wait on it,
  // then non-blocking reads until none is left.
  const bool drain = argc > 1 && std::strcmp(argv[1], "drain") == 0;
  WSAEVENT event = drain ? ::WSACreateEvent() : nullptr;
  if (drain && ::WSAEventSelect(s, event, FD_READ) != 0) return 1;

  static char buffer[65536];
  LARGE_INTEGER frequency, first{}, last{};
  ::QueryPerformanceFrequency(&frequency);
  long long count = 0, bytes = 0;
  // One datagram, or false when none waits (or, blocking, none came within a second).
  const auto receive = [&](bool& failed) {
    sockaddr_in from;
    int fromLength = sizeof from;
    const int n = ::recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                             &fromLength);
    if (n < 0) {
      const int error = ::WSAGetLastError();
      failed = error != (drain ? WSAEWOULDBLOCK : WSAETIMEDOUT);
      if (failed) std::printf("recvfrom failed: error %d\n", error);
      return false;
    }
    ::QueryPerformanceCounter(&last);
    if (count++ == 0) first = last;
    bytes += n;
    return true;
  };
  bool failed = false;
  for (int idle = 0; idle < 60 && !failed;) {
    bool any = false;
    if (!drain) {
      any = receive(failed);
    } else if (::WaitForSingleObject(event, 1000) == WAIT_OBJECT_0) {
      ::WSAResetEvent(event);
      while (receive(failed)) any = true;
    }
    if (!any && count > 0) break;
    if (!any) ++idle;
  }
  if (failed) return 1;
  const double seconds =
      static_cast<double>(last.QuadPart - first.QuadPart) / static_cast<double>(frequency.QuadPart);
  std::printf("received %lld datagrams, %lld bytes in %.3f s: %.1f MiB/s\n", count, bytes, seconds,
              seconds > 0 ? bytes / seconds / (1 << 20) : 0.0);
  return 0;
}
