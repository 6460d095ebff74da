#pragma once

#include "support/video_bytes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/nginx_server.h"
#include "support/temp_dir.h"
#include "support/tracker_process.h"

namespace strumio::test {

// What the proxy callbacks of one request received, in order.
struct ProxyCalls {
  std::string header;
  int headerCalls = 0;            // calls with bytes
  int headerEnds = 0;             // the empty call after the header
  bool headerEndedFirst = false;  // an empty header call came before any header bytes
  std::string body;
  int bodyEmptyCalls = 0;
  bool bytesAfterEnd = false;  // body bytes after an empty data call (the bodies here have one)
};

// Callbacks to hand to FetchData; they record into ProxyCallsOf(request).
int32_t RecordHeader(const char* bytes, int32_t count, int32_t request);
int32_t RecordData(const char* bytes, int32_t count, int32_t request);
// A copy of what request received so far.
ProxyCalls ProxyCallsOf(int32_t request);
// Waits until request got emptyCalls empty data calls; false on time-out.
bool WaitForBodyEnds(int32_t request, int emptyCalls, std::chrono::milliseconds timeout);

// Waits until the download manager deleted every request, so no callback can come any
// more; false on time-out.
bool WaitUntilRequestsDeleted(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The MD5 text and the size of each 2 MiB fragment of a body, in order.
std::vector<std::pair<std::string, uint64_t>> FragmentsOf(const std::string& body);

// Files in a directory by name with their sizes (empty when it does not exist), without
// a share client's status file.
std::map<std::string, uint64_t> Listing(const std::filesystem::path& dir);

// The real parts of a request's road: nginx serving www/, the reference tracker (also the
// report collector, with its database in a file the test can read), and the library's
// settings pointing at the tracker with logging on. Set up before the first library call.
class OriginWorld {
 public:
  explicit OriginWorld(std::string nginxServerConfig = {}, std::string nginxHttpConfig = {});
  // extraSettings: settings lines that replace the ones pointing at the tracker.
  ::testing::AssertionResult Start(const std::string& extraSettings = {});

  // Writes a file under www/; its URL on nginx.
  std::string Publish(const std::string& name, const std::string& bytes);
  std::string RequestHeaderFor(const std::string& path) const;

  // The raw response header nginx sends for this request header, read on a socket of our
  // own, with the Date value blanked out.
  std::string RawResponseHeader(const std::string& requestHeader) const;
  static std::string WithoutDate(std::string header);

  // The tracker's metafile answer for a key URL ("OK\r\n" + text when it holds one).
  std::string MetafileAnswer(const std::string& keyUrl) const;
  // Waits until the tracker lists a peer for every fragment of body; false on time-out.
  bool AwaitPeersForEveryFragment(const std::string& body, std::chrono::milliseconds timeout) const;

  // Reports the collector stored for a path, oldest first: key/value pairs in the order
  // they came.
  std::vector<std::vector<std::pair<std::string, std::string>>> Reports(
      const std::string& path) const;

  std::string LogText() const;

  const std::filesystem::path& Root() const { return dir_.Path(); }
  std::filesystem::path CacheDir() const { return dir_.Path() / "cache"; }
  NginxServer& Nginx() { return *nginx_; }
  TrackerProcess& Tracker() { return tracker_; }

 private:
  TempDir dir_{"strumio-origin"};
  std::unique_ptr<NginxServer> nginx_;
  TrackerProcess tracker_;
};

}  // namespace strumio::test
