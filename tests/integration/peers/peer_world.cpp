/*
 * Runs a small peer network on loopback for the tests: a tracker, share client processes and the
 * library in this process, plus hand-made peers that lie or never answer. PeerWorld::Start brings
 * up the tracker, points STRUMIO_CONFIG at its settings, starts the share clients and publishes
 * the metafiles; the fetch methods rely on that being done. A fetch hands OnHeader and OnData to
 * the library, which fill one Received per request in a map shared under a lock, while the calling
 * test waits on a condition variable for the end. LyingPeer and AnnounceDeadPeers bypass the share
 * clients and send the tracker announcements of their own.
 */
#include "peer_world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "common/md5.h"
#include "hostkit/hostkit.h"
#include "p2p/frag_announce.h"
#include "p2p/peer_datagrams.h"
#include "strategy/http_only_strategy.h"
#include "strumio/strumio.h"
#include "support/video_bytes.h"

namespace strumio::test {

namespace {

constexpr size_t kFragment = 2097152;

// Guards the map below and every change of compareWith, because the callbacks and the waiting test
// touch them concurrently.
std::mutex receivedLock;
std::condition_variable receivedChanged;
// Keyed by the number FetchData returned. Either side may create the entry first, since a callback
// can run before the fetch method takes the lock; nothing here erases entries.
std::map<int32_t, Received> received;
// Set while FetchCompared runs: bodies are compared with it rather than kept.
const std::string* compareWith = nullptr;

int32_t OnHeader(const char* bytes, int32_t count, int32_t request) {
  std::lock_guard guard(receivedLock);
  if (!bytes || count <= 0) return 0;
  const std::string text(bytes, static_cast<size_t>(count));
  if (text.rfind("X-Strumio-Sources:", 0) == 0)
    received[request].sources = text;
  else
    received[request].header += text;
  return 0;
}

// A null pointer or a count of zero or less is taken as the end of the body. Each such call is
// recorded, so a test can tell one end from several, and only then is the waiting fetch woken.
int32_t OnData(const char* bytes, int32_t count, int32_t request) {
  std::lock_guard guard(receivedLock);
  Received& got = received[request];
  if (!bytes || count <= 0) {
    got.endCalls += bytes ? " count " + std::to_string(count) : std::string(" null");
    got.ended = true;
    ++got.ends;
    receivedChanged.notify_all();
    return 0;
  }
  const size_t n = static_cast<size_t>(count);
  if (got.ended) got.bytesAfterEnd += n;
  // The length test comes before memcmp so that it never reads past the expected bytes: with 3000
  // expected and 2048 already here, a chunk of 1024 would reach 3072 and counts as different
  // without a look at its bytes. bodyBytes is the offset compared at, so it moves on only
  // afterwards.
  if (compareWith) {
    got.bodyDiffers = got.bodyDiffers || got.bodyBytes + n > compareWith->size() ||
                      std::memcmp(compareWith->data() + got.bodyBytes, bytes, n) != 0;
  } else {
    got.body.append(bytes, n);
  }
  got.bodyBytes += n;
  return 0;
}

// Binds to port 0, so the kernel picks a free port, which getsockname then reads back. The caller
// owns the descriptor.
int UdpSocket(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// Sends one datagram from fd that lists every fragment of the video. True means only that the
// datagram was handed over whole; WaitListed is what shows that the tracker lists the peers.
bool Announce(const TrackerProcess& tracker, int fd, uint16_t port, const TestVideo& video,
              const std::string& uid) {
  FragAnnounce announce;
  announce.userDigest = announce.userDigestAgain = UserDigest(uid);
  announce.localAddress = htonl(INADDR_LOOPBACK);
  announce.localPort = port;
  for (const std::string& md5 : video.md5s) announce.fragments.push_back(TextToDigest(md5));
  const Datagram datagram = BuildFragAnnounce(announce);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(tracker.AnnouncePort());
  return ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
}

}  // namespace

::testing::AssertionResult SameBytes(const std::string& got, const std::string& expected) {
  if (got.size() != expected.size())
    return ::testing::AssertionFailure() << got.size() << " bytes instead of " << expected.size();
  // This form of mismatch assumes a second range at least as long as the first, hence the size
  // check before it.
  const auto [at, _] = std::mismatch(got.begin(), got.end(), expected.begin());
  if (at != got.end())
    return ::testing::AssertionFailure() << "first wrong byte at " << (at - got.begin());
  return ::testing::AssertionSuccess();
}

TestVideo MakeVideo(const std::string& url, size_t size, uint32_t seed) {
  return VideoOf(url, VideoBytes(size, seed));
}

TestVideo VideoOf(const std::string& url, std::string bytes) {
  TestVideo video;
  video.url = url;
  video.bytes = std::move(bytes);
  // Only the last fragment may be shorter: 5000000 bytes give two of 2097152 and one of 805696.
  // Empty input gives no fragments at all.
  for (size_t at = 0; at < video.bytes.size(); at += kFragment) {
    video.fragments.push_back(video.bytes.substr(at, kFragment));
    video.md5s.push_back(Md5Of(video.fragments.back()));
  }
  return video;
}

::testing::AssertionResult PeerWorld::Start(int shareClients, const TestVideo& video,
                                            const std::string& shareSettings) {
  return Start(shareClients, std::vector<TestVideo>{video}, shareSettings);
}

::testing::AssertionResult PeerWorld::Start(int shareClients, const std::vector<TestVideo>& videos,
                                            const std::string& shareSettings) {
  if (auto started = tracker.Start({"--db", (dir.Path() / "tracker.db").string()}); !started)
    return started;
  const std::string settings = (dir.Path() / "strumio.conf").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its path goes into the environment.
  std::ofstream(settings) << tracker.SettingsText() << "enableLog = 0\n" << librarySettings;
  ::setenv("STRUMIO_CONFIG", settings.c_str(), 1);
  for (int i = 0; i < shareClients; ++i) {
    // The last digit tells the share clients apart; up to nine of them keep the id at its full
    // length.
    auto peer = std::make_unique<SharePeer>(tracker, "5E1F0000-0000-0000-0000-00000000000" +
                                                          std::to_string(i + 1));
    std::set<std::string> held;
    // Videos may share fragments, or be the same bytes under several URLs; the digest set lets
    // each distinct fragment be put only once.
    for (const TestVideo& video : videos)
      for (size_t f = 0; f < video.fragments.size(); ++f)
        if (held.insert(video.md5s[f]).second) peer->PutFragment(video.fragments[f]);
    peer->AddSettings(shareSettings);
    if (auto started = peer->Start({"--keepalive", "1000"}); !started) return started;
    peers.push_back(std::move(peer));
  }
  for (const TestVideo& video : videos)
    if (auto published = PublishMetafile(video); !published) return published;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult PeerWorld::PublishMetafile(const TestVideo& video) {
  // The metafile text: a line "1", the URL with the size, the content type, a blank line, then one
  // digest per fragment in playing order.
  std::string text = "1\r\n" + video.url + " " + std::to_string(video.bytes.size()) +
                     "\r\nvideo/x-flv\r\n\r\n";
  for (const std::string& md5 : video.md5s) text += md5 + "\r\n";
  const std::string body = HttpOnlyStrategy::PublicationBody(
      "5E1F0000-0000-0000-0000-000000000000", video.url + "\r\n", text, std::time(nullptr));
  if (post_http_content(tracker.Url("/insertmetabyurl.php").c_str(), body.c_str()) != 0)
    return ::testing::AssertionFailure() << "the tracker took no metafile";
  return ::testing::AssertionSuccess();
}

std::vector<std::vector<std::pair<std::string, std::string>>> PeerWorld::Reports(
    const std::string& path) const {
  return StoredReports(dir.Path() / "tracker.db", path);
}

std::vector<std::vector<std::pair<std::string, std::string>>> PeerWorld::AwaitReports(
    const std::string& path, size_t count, std::chrono::milliseconds timeout) const {
  std::vector<std::vector<std::pair<std::string, std::string>>> reports;
  // The outcome of the wait is not passed on: after a time-out the caller gets the reports last
  // read, perhaps fewer than count.
  WaitFor(timeout, [&] {
    reports = Reports(path);
    return reports.size() >= count;
  });
  return reports;
}

bool PeerWorld::WaitListed(const TestVideo& video, size_t count) {
  return WaitFor(std::chrono::seconds(20), [&] {
    for (const std::string& md5 : video.md5s)
      if (PeerList(tracker, md5).size() < count) return false;
    return true;
  });
}

Received PeerWorld::Fetch(const TestVideo& video, uint32_t start, std::chrono::seconds limit) {
  // A cache of its own for every request: nothing is found there before it ran.
  const std::string cache = (dir.Path() / ("cache" + std::to_string(++caches))).string();
  Init("5E1F0000-0000-0000-0000-0000000000FF", 0, cache.c_str(), 0);
  std::string header = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (start != 0) header += "Range: bytes=" + std::to_string(start) + "-\r\n";
  header += "\r\n";
  const int32_t request =
      FetchData(header.c_str(), STRUMIO_FETCH_PEERS_ONLY | STRUMIO_FETCH_SOURCE_COUNTS,
                video.url.c_str(), 0, OnHeader, OnData);
  // The end may already have come by now. The wait tests ended under the lock before it sleeps, so
  // that end is not missed.
  std::unique_lock guard(receivedLock);
  // Room for the whole body, as a proxy has its socket: a growing copy would cost the
  // callbacks more than the download itself.
  if (request > 0 && !compareWith)
    received[request].body.reserve(video.bytes.size() -
                                   std::min<size_t>(start, video.bytes.size()));
  // On a time-out the copy returned has ended still false, which callers have to check.
  receivedChanged.wait_for(guard, limit, [&] { return received[request].ended; });
  return received[request];
}

Received PeerWorld::FetchCompared(const TestVideo& video, std::chrono::seconds limit) {
  {
    // compareWith is shared by all requests, so no other fetch may run meanwhile, and the video
    // must stay alive until it is cleared.
    std::lock_guard guard(receivedLock);
    compareWith = &video.bytes;
  }
  Received got = Fetch(video, 0, limit);
  std::lock_guard guard(receivedLock);
  compareWith = nullptr;
  return got;
}

Received PeerWorld::FetchWithOrigin(const std::string& url, const std::string& requestHeader,
                                    std::chrono::seconds limit) {
  const std::string cache = (dir.Path() / ("cache" + std::to_string(++caches))).string();
  Init("5E1F0000-0000-0000-0000-0000000000FF", 0, cache.c_str(), 0);
  const int32_t request = FetchData(requestHeader.c_str(), STRUMIO_FETCH_SOURCE_COUNTS,
                                    url.c_str(), 0, OnHeader, OnData);
  std::unique_lock guard(receivedLock);
  receivedChanged.wait_for(guard, limit, [&] { return received[request].ended; });
  // Anything after the end would come soon after it.
  guard.unlock();
  // Slept without the lock, since the callbacks need it to record late bytes or a second end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  guard.lock();
  return received[request];
}

// The thread is joined before the socket is closed because Serve still uses it; its 50 ms poll
// bounds how long an idle thread takes to see stop_.
LyingPeer::~LyingPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) ::close(socket_);
}

// Keeps only a pointer, so the video must outlive this peer. The socket is bound before the
// announcement, so requests that arrive before the thread runs wait in its buffer.
bool LyingPeer::Start(const TrackerProcess& tracker, const TestVideo& video) {
  video_ = &video;
  socket_ = UdpSocket(port_);
  if (!Announce(tracker, socket_, port_, video, "5E1F0000-0000-0000-0000-0000000000AA"))
    return false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void LyingPeer::Serve() {
  std::map<std::string, const std::string*> byMd5;
  for (size_t i = 0; i < video_->md5s.size(); ++i) byMd5[video_->md5s[i]] = &video_->fragments[i];
  uint8_t datagram[4096];
  while (!stop_) {
    pollfd watched{socket_, POLLIN, 0};
    if (::poll(&watched, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(socket_, datagram, sizeof datagram, 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) continue;
    std::vector<Datagram> answers;
    HandShake handShake;
    DownloadReq request;
    if (ParseHandShake(datagram, static_cast<size_t>(n), handShake) == PeerParse::kOk) {
      answers.push_back(BuildHandShakeAnswer(handShake.timestamp));
    } else if (ParseDownloadReq(datagram, static_cast<size_t>(n), request) == PeerParse::kOk) {
      for (const BlockRequestRecord& record : request.records) {
        const auto found = byMd5.find(DigestToText(record.fragment));
        if (found == byMd5.end()) continue;
        for (const uint16_t block : record.blocks) {
          // Blocks are 1024 bytes: block 2 of a 2500-byte fragment starts at 2048 and holds 452
          // bytes, while block 3 would start at 3072 and is skipped.
          const size_t at = static_cast<size_t>(block) * 1024;
          if (at >= found->second->size()) continue;
          std::string bytes = found->second->substr(at, 1024);
          // XOR with a nonzero value changes every byte (0x41 becomes 0x60), yet the answer still
          // carries the digest of the true fragment.
          for (char& c : bytes) c = static_cast<char>(c ^ 0x21);
          answers.push_back(BuildDownloadAnswer(
              request.timestamp, record.fragment, block,
              {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
        }
      }
    }
    for (const Datagram& answer : answers) {
      ::sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
               length);
      answers_.fetch_add(1);
    }
  }
}

// Each round binds a real port, announces it and closes it again, so the tracker is told of a port
// that was just given up. The id ends in i, which stays one digit for up to ten peers.
bool AnnounceDeadPeers(const TrackerProcess& tracker, const TestVideo& video, int count) {
  for (int i = 0; i < count; ++i) {
    uint16_t port = 0;
    const int fd = UdpSocket(port);
    const bool sent =
        Announce(tracker, fd, port, video, "5E1F0000-0000-0000-0000-0000000000D" + std::to_string(i));
    ::close(fd);  // nothing answers at that port any more
    if (!sent) return false;
  }
  return true;
}

}  // namespace strumio::test
