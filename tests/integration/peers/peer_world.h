#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../share/share_peer.h"
#include "support/temp_dir.h"
#include "support/tracker_process.h"

namespace strumio::test {

// A video the tracker knows: its bytes, key URL and fragment digests.
struct TestVideo {
  std::string url;
  std::string bytes;
  std::vector<std::string> md5s;
  std::vector<std::string> fragments;  // the bytes of each 2 MiB fragment
};
TestVideo MakeVideo(const std::string& url, size_t size, uint32_t seed);
// The video of these bytes (a file made by another program), listed under url.
TestVideo VideoOf(const std::string& url, std::string bytes);

// What the proxy callbacks of one request received.
struct Received {
  std::string header;
  std::string body;  // empty when the body was compared as it came (FetchCompared)
  size_t bodyBytes = 0;  // every body byte given, kept or compared
  bool bodyDiffers = false;  // compared only: a byte differed, or came past the expected end
  std::string sources;  // the X-Strumio-Sources line
  bool ended = false;
  int ends = 0;  // end-of-body calls
  // How each end came: "null" for (nullptr, 0), "count N" for bytes with a count <= 0.
  std::string endCalls;
  size_t bytesAfterEnd = 0;
};

// The reference tracker, share clients as `strumio share` processes holding a video's
// fragments, and the library in this process pointed at the tracker.
// Compares two bodies without printing megabytes on a failure: the sizes, or the first
// byte that differs.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& expected);

class PeerWorld {
 public:
  // shareSettings are settings lines added to every share client's own.
  ::testing::AssertionResult Start(int shareClients, const TestVideo& video,
                                   const std::string& shareSettings = "");
  // The same for several videos (or one video under several key URLs): every share
  // client holds every fragment once, and the tracker knows every metafile.
  ::testing::AssertionResult Start(int shareClients, const std::vector<TestVideo>& videos,
                                   const std::string& shareSettings = "");
  // Tells the tracker the video's metafile.
  ::testing::AssertionResult PublishMetafile(const TestVideo& video);
  // Reports the tracker's collector stored for a path, oldest first.
  std::vector<std::vector<std::pair<std::string, std::string>>> Reports(
      const std::string& path) const;
  // Waits up to timeout until the collector holds count reports for a path; them.
  std::vector<std::vector<std::pair<std::string, std::string>>> AwaitReports(
      const std::string& path, size_t count, std::chrono::milliseconds timeout) const;
  // Waits until the tracker lists count peers for every fragment.
  bool WaitListed(const TestVideo& video, size_t count);

  // One request through the library, served by peers alone, from byte start; waits for
  // its end.
  Received Fetch(const TestVideo& video, uint32_t start, std::chrono::seconds limit);
  // The same from byte 0, comparing the body with the video's bytes as they come instead
  // of keeping a copy: a benchmark's callbacks then cost what a proxy's writes would.
  Received FetchCompared(const TestVideo& video, std::chrono::seconds limit);
  // One request through the library as a proxy passes it: the origin and the peers, as
  // the strategy choice decides; waits for its end.
  Received FetchWithOrigin(const std::string& url, const std::string& requestHeader,
                           std::chrono::seconds limit);

  // Lines added to the library's own settings, set before Start.
  std::string librarySettings;
  TrackerProcess tracker;
  std::vector<std::unique_ptr<SharePeer>> peers;
  TempDir dir{"strumio-peer-world"};
  int caches = 0;
};

// A peer of our own on a loopback UDP port: answers handshakes and block requests for
// the fragments it announced, with every data byte changed.
class LyingPeer {
 public:
  ~LyingPeer();
  bool Start(const TrackerProcess& tracker, const TestVideo& video);
  // Block answers sent.
  uint64_t Answers() const { return answers_.load(); }

 private:
  void Serve();
  int socket_ = -1;
  uint16_t port_ = 0;
  const TestVideo* video_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> answers_{0};
  std::thread thread_;
};

// Announces the video's fragments for loopback ports where nothing answers.
bool AnnounceDeadPeers(const TrackerProcess& tracker, const TestVideo& video, int count);

}  // namespace strumio::test
