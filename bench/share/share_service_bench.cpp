// The fragment service's block answers beside a bare UDP sender, on loopback, in one run.
//   bare sender: one thread sends 1054-byte datagrams (one sendto each, then batches of
//                five with sendmmsg) to a receiving thread, as fast as it can;
//   service:     the service on its own socket and thread (the datagrams waiting at each
//                read event, as the share client's loop), and a requester that keeps 128
//                requests of 5 blocks outstanding; a request whose answers have not all come
//                within 200 ms is asked again.
// Figures are datagrams per second: sent and received for the bare sender, block answers
// received by the requester for the service.
//
// Usage: bench_share_service [SECONDS]   (default 3 per phase)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/md5.h"
#include "p2p/peer_datagrams.h"
#include "platform/file_descriptor.h"
#include "share/udp_service_handler.h"
#include "support/temp_dir.h"
#include "support/video_bytes.h"

namespace {

using namespace strumio;
using Clock = std::chrono::steady_clock;

// Runs two bare phases and one service phase in turn and divides their rates. In each, a second
// thread takes the receiving or serving side, polling with a short timeout until an atomic flag
// ends it. The bare sender never waits for an answer, while the requester sends a new request only
// when an older one is complete or has expired, so its rate follows the slower of the two sides.
// The fragment file is written before the service phase, whose requests name it by its MD5.
constexpr size_t kAnswerSize = 1054;
constexpr int kOutstanding = 128;
constexpr int kBlocksPerRequest = 5;

// Gives back a loopback socket and its kernel-chosen port through port. Each forced buffer size
// needs privilege; when it is refused, the plain option takes as much as the system's cap allows.
// A failure to bind ends the process.
platform::FileDescriptor BoundSocket(uint16_t& port) {
  platform::FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int size = 4 * 1024 * 1024;
  // The share client asks for 4 MiB each way; as root the system's cap does not apply.
  if (::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  port = ntohs(address.sin_port);
  return socket;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Counts datagrams arriving on socket until stop.
void CountArrivals(int socket, std::atomic<bool>& stop, std::atomic<uint64_t>& count) {
  std::vector<uint8_t> buffer(65536);
  while (!stop.load()) {
    pollfd watched{socket, POLLIN, 0};
    // The 50 ms limit bounds how long a quiet thread takes to notice stop. Once something arrives,
    // the inner loop empties the queue without looking at stop, so the sender has to be finished
    // before stop is set.
    if (::poll(&watched, 1, 50) != 1) continue;
    while (::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) ++count;
  }
}

struct BareResult {
  double sent = 0, received = 0;
};

BareResult BareSender(double seconds, int batch) {
  uint16_t receiverPort = 0, senderPort = 0;
  platform::FileDescriptor receiver = BoundSocket(receiverPort);
  platform::FileDescriptor sender = BoundSocket(senderPort);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread counter(CountArrivals, receiver.Get(), std::ref(stop), std::ref(received));
  const sockaddr_in to = Loopback(receiverPort);
  std::vector<uint8_t> datagram(kAnswerSize, 0x5A);
  std::vector<mmsghdr> messages(batch);
  std::vector<iovec> vectors(batch);
  // All messages share one payload and one destination. They hold pointers into vectors, so that
  // vector must keep its size from here on.
  for (int i = 0; i < batch; ++i) {
    vectors[i] = {datagram.data(), datagram.size()};
    messages[i] = mmsghdr{};
    messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
    messages[i].msg_hdr.msg_namelen = sizeof to;
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  uint64_t sent = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    // Reading the clock once per 64 rounds keeps its cost out of the rate; with batches of five
    // that is 320 datagrams per reading. The loop can overrun its end by one such group, which is
    // why the elapsed time is measured.
    for (int round = 0; round < 64; ++round) {
      if (batch == 1) {
        if (::sendto(sender.Get(), datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
          ++sent;
        }
      } else {
        // The call may send fewer than the whole batch, so its return value is added rather than
        // batch.
        const int n = ::sendmmsg(sender.Get(), messages.data(), static_cast<unsigned>(batch), 0);
        if (n > 0) sent += static_cast<uint64_t>(n);
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Gives the receiver time to empty its queue. The elapsed time is taken before this pause, so
  // the pause lowers neither rate.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  counter.join();
  return {sent / elapsed, received.load() / elapsed};
}

struct ServiceResult {
  double answers = 0;
  uint64_t reasked = 0;
  uint64_t served = 0;
};

ServiceResult Service(double seconds, const std::string& directory, const std::string& fragment) {
  uint16_t servicePort = 0, requesterPort = 0;
  platform::FileDescriptor serviceSocket = BoundSocket(servicePort);
  platform::FileDescriptor requester = BoundSocket(requesterPort);
  UDPServiceHandler service("bench-user", directory);
  service.SetUploadLimit(0);
  service.SetSocket(serviceSocket.Get());
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop.load()) {
      pollfd watched{serviceSocket.Get(), POLLIN, 0};
      if (::poll(&watched, 1, 50) == 1) service.ReceiveDatagrams();
    }
  });

  const sockaddr_in to = Loopback(servicePort);
  struct Outstanding {
    Clock::time_point sent;
    int missing;
  };
  // Keyed by request id, which comes back in each answer's timestamp field.
  std::map<uint32_t, Outstanding> outstanding;
  uint32_t nextId = 1;
  uint32_t nextBlock = 0;
  auto ask = [&] {
    std::vector<uint16_t> blocks;
    // Walks the 2 MiB fragment's 2048 blocks of 1 KiB in a circle: from 2046 a request asks for
    // 2046, 2047, 0, 1 and 2.
    for (int i = 0; i < kBlocksPerRequest; ++i)
      blocks.push_back(static_cast<uint16_t>(nextBlock++ % 2048));
    const uint32_t id = nextId++;
    const Datagram request = BuildDownloadReq(id, fragment, blocks);
    ::sendto(requester.Get(), request.data(), request.size(), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
    outstanding[id] = {Clock::now(), kBlocksPerRequest};
  };
  // Fills the window before the clock starts. From then on each erased request is followed by one
  // ask, so the map stays at 128 entries.
  for (int i = 0; i < kOutstanding; ++i) ask();

  ServiceResult result;
  uint64_t answers = 0;
  std::vector<uint8_t> buffer(65536);
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  auto lastScan = start;
  while (Clock::now() < end) {
    pollfd watched{requester.Get(), POLLIN, 0};
    if (::poll(&watched, 1, 20) == 1) {
      ssize_t n;
      while ((n = ::recv(requester.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
        DownloadAnswer answer;
        if (ParseDownloadAnswer(buffer.data(), static_cast<size_t>(n), answer) != PeerParse::kOk)
          continue;
        // Counted before the lookup, so an answer that comes after its request expired still adds
        // to the rate.
        ++answers;
        auto it = outstanding.find(answer.timestamp);
        if (it != outstanding.end() && --it->second.missing == 0) {
          outstanding.erase(it);
          ask();
        }
      }
    }
    const auto now = Clock::now();
    // Scanning at most about every 50 ms keeps the walk over 128 entries cheap; an expired request
    // is therefore noticed some 50 ms or more after its limit.
    if (now - lastScan > std::chrono::milliseconds(50)) {
      lastScan = now;
      for (auto it = outstanding.begin(); it != outstanding.end();) {
        if (now - it->second.sent > std::chrono::milliseconds(200)) {
          // The replacement has a new id and the next blocks in turn. Inserting into a map leaves
          // the iterator valid, and when the walk reaches the new entry it stays, because it was
          // sent after now was read.
          it = outstanding.erase(it);
          ++result.reasked;
          ask();
        } else {
          ++it;
        }
      }
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  loop.join();
  result.answers = answers / elapsed;
  // Read after the join, when the loop thread can no longer change the counters.
  result.served = service.Stats().blocksServed;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  test::TempDir cache("strumio-bench");
  const std::string bytes = test::VideoBytes(2097152, 77);
  // The file's name is the MD5 text of its own bytes, and the same text goes into each request.
  const std::string fragment = Md5Text(Md5::Of(bytes.data(), bytes.size()));
  cache.WriteFile(fragment, bytes);
  const std::string directory = cache.Path().string() + "/";

  const BareResult bare = BareSender(seconds, 1);
  std::printf("bare sender, sendto:        %10.0f datagrams/s sent, %10.0f received\n", bare.sent,
              bare.received);
  const BareResult batched = BareSender(seconds, 5);
  std::printf("bare sender, sendmmsg of 5: %10.0f datagrams/s sent, %10.0f received\n",
              batched.sent, batched.received);
  const ServiceResult service = Service(seconds, directory, fragment);
  std::printf(
      "service:                    %10.0f block answers/s received (%llu served, %llu "
      "requests asked again)\n",
      service.answers, static_cast<unsigned long long>(service.served),
      static_cast<unsigned long long>(service.reasked));
  // The divisors are the rates sent, not received: 300000 answers against 600000 datagrams sent
  // print 0.50.
  std::printf("service / bare sendto sent:   %.2f\n", service.answers / bare.sent);
  std::printf("service / bare sendmmsg sent: %.2f\n", service.answers / batched.sent);
  return 0;
}
