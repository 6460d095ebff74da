/*
 * Records what a request's proxy callbacks deliver and runs the servers such a request needs. The
 * callbacks append to one process-wide table keyed by request number, under a single mutex, while
 * tests wait on that table or copy entries out of it. A world sets up its temporary directory and
 * nginx when constructed; Start then runs nginx and the tracker and writes the settings file that
 * the environment points to. The queries on a world rely on what Start set up: the running
 * servers, the tracker's database and the log.
 */
#include "origin_world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/md5.h"
#include "hostkit/hostkit.h"
#include "platform/file_descriptor.h"
#include "support/scripted_server.h"
#include "video/download_manager.h"

namespace strumio::test {

namespace {

struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::map<int32_t, ProxyCalls> calls;
};

// The local static is initialized once even when two threads make the first call together.
Recorder& TheRecorder() {
  // Never freed: library threads may still call in while the process exits.
  static Recorder* recorder = new Recorder;
  return *recorder;
}

}  // namespace

int32_t RecordHeader(const char* bytes, int32_t count, int32_t request) {
  Recorder& recorder = TheRecorder();
  std::lock_guard guard(recorder.lock);
  ProxyCalls& calls = recorder.calls[request];
  // A null pointer or a count of zero or less is taken as the end mark, not as data.
  if (bytes && count > 0) {
    calls.header.append(bytes, static_cast<size_t>(count));
    ++calls.headerCalls;
  } else {
    // Depends on running before any header bytes were counted; header bytes that come later leave
    // the flag set.
    if (calls.headerCalls == 0) calls.headerEndedFirst = true;
    ++calls.headerEnds;
  }
  return 0;
}

int32_t RecordData(const char* bytes, int32_t count, int32_t request) {
  Recorder& recorder = TheRecorder();
  {
    std::lock_guard guard(recorder.lock);
    ProxyCalls& calls = recorder.calls[request];
    if (bytes && count > 0) {
      if (calls.bodyEmptyCalls > 0) calls.bytesAfterEnd = true;
      calls.body.append(bytes, static_cast<size_t>(count));
    } else {
      ++calls.bodyEmptyCalls;
    }
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  // RecordHeader notifies nobody because the only wait is for empty data calls.
  recorder.changed.notify_all();
  return 0;
}

ProxyCalls ProxyCallsOf(int32_t request) {
  Recorder& recorder = TheRecorder();
  std::lock_guard guard(recorder.lock);
  // Looking up an unknown request creates an empty entry, so asking before the first callback is
  // fine.
  return recorder.calls[request];
}

bool WaitForBodyEnds(int32_t request, int emptyCalls, std::chrono::milliseconds timeout) {
  Recorder& recorder = TheRecorder();
  std::unique_lock guard(recorder.lock);
  // The condition is tested before sleeping too, so ends that arrived earlier count.
  return recorder.changed.wait_for(
      guard, timeout, [&] { return recorder.calls[request].bodyEmptyCalls >= emptyCalls; });
}

bool WaitUntilRequestsDeleted(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (DownloadManager::Get().RequestCount() != 0) {
    // Checked only after the count, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::pair<std::string, uint64_t>> FragmentsOf(const std::string& body) {
  std::vector<std::pair<std::string, uint64_t>> fragments;
  constexpr size_t kFragment = 2097152;
  for (size_t at = 0; at < body.size(); at += kFragment) {
    // The last fragment is the remainder: 7,000,000 bytes give three of 2,097,152 and one of
    // 708,544. An empty body gives none.
    const size_t size = std::min(kFragment, body.size() - at);
    fragments.emplace_back(Md5Text(Md5::Of(body.data() + at, size)), size);
  }
  return fragments;
}

std::map<std::string, uint64_t> Listing(const std::filesystem::path& dir) {
  std::map<std::string, uint64_t> files;
  std::error_code error;
  // With the error code, a directory that cannot be opened yields the end iterator instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    // A running share client keeps its status beside the fragments; it is none of them.
    if (entry.path().filename() == ".strumio-share-status") continue;
    // Subdirectories and other non-regular entries are listed with size 0, so they still show up
    // in a comparison.
    files[entry.path().filename()] = entry.is_regular_file() ? entry.file_size() : 0;
  }
  return files;
}

OriginWorld::OriginWorld(std::string nginxServerConfig, std::string nginxHttpConfig) {
  std::filesystem::create_directories(dir_.Path() / "www");
  NginxServer::Options options;
  options.documentRoot = dir_.Path() / "www";
  options.serverConfig = std::move(nginxServerConfig);
  options.httpConfig = std::move(nginxHttpConfig);
  nginx_ = std::make_unique<NginxServer>(options);
}

::testing::AssertionResult OriginWorld::Start(const std::string& extraSettings) {
  if (auto started = nginx_->Start(); !started) return started;
  const std::string database = (dir_.Path() / "tracker.db").string();
  if (auto started = tracker_.Start({"--db", database}); !started) return started;
  const std::string settings = tracker_.SettingsText() + "enableLog = 1\n" + extraSettings;
  // The variables set next are process-wide; the final 1 lets a later world replace an earlier
  // one's values.
  const std::string path = dir_.WriteFile("strumio.conf", settings).string();
  ::setenv("STRUMIO_CONFIG", path.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_.Path() / "data").c_str(), 1);
  return ::testing::AssertionSuccess();
}

std::string OriginWorld::Publish(const std::string& name, const std::string& bytes) {
  dir_.WriteFile("www/" + name, bytes);
  return nginx_->Url("/" + name);
}

// strategy_change_test expects this exact Referer in the download report, so change both together.
std::string OriginWorld::RequestHeaderFor(const std::string& path) const {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(nginx_->Port()) +
         "\r\nUser-Agent: strumio-test\r\nReferer: http://page.example/watch?v=1\r\n\r\n";
}

std::string OriginWorld::WithoutDate(std::string header) {
  const size_t date = header.find("\r\nDate: ");
  if (date == std::string::npos) return header;
  // Searching from date + 2 skips the line break before "Date", which would otherwise match at
  // once. The 8 below is the length of that break plus "Date: ", so "Date: Mon" becomes "Date: -".
  const size_t end = header.find("\r\n", date + 2);
  return header.replace(date + 8, end - date - 8, "-");
}

std::string OriginWorld::RawResponseHeader(const std::string& requestHeader) const {
  platform::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(nginx_->Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return {};
  if (!SendAll(socket.Get(), requestHeader)) return {};
  std::string header;
  char byte = 0;
  // Reading single bytes stops exactly at the blank line and takes nothing of the body. On a close
  // or an error, what has arrived so far is returned.
  while (header.find("\r\n\r\n") == std::string::npos && ::recv(socket.Get(), &byte, 1, 0) == 1)
    header += byte;
  return WithoutDate(header);
}

std::string OriginWorld::MetafileAnswer(const std::string& keyUrl) const {
  return tracker_.MetafileAnswer(keyUrl);
}

bool OriginWorld::AwaitPeersForEveryFragment(const std::string& body,
                                             std::chrono::milliseconds timeout) const {
  // One deadline covers all fragments together, not each one.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& [md5, size] : FragmentsOf(body)) {
    const std::string url = tracker_.Url("/getudppl0.php?fragmentmd5=" + md5);
    for (;;) {
      char* content = nullptr;
      uint32_t length = 0;
      bool listed = false;
      if (get_http_content(url.c_str(), &content, &length, 0, 0) == 0) {
        // The share clients run on loopback, so this address in the answer means a peer is listed.
        listed = std::string(content, length).find("127.0.0.1") != std::string::npos;
        free_http_content_buf(content);
      }
      // Tested before the deadline, so a fragment already listed passes even when time has run
      // out.
      if (listed) break;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return true;
}

std::vector<std::vector<std::pair<std::string, std::string>>> OriginWorld::Reports(
    const std::string& path) const {
  // Must be the same database path that Start passes to the tracker.
  return StoredReports(dir_.Path() / "tracker.db", path);
}

std::string OriginWorld::LogText() const {
  // Lies under the XDG_DATA_HOME that Start sets, and depends on its enableLog line.
  return ReadText(dir_.Path() / "data" / "Tarnwick" / "strumio.log");
}

}  // namespace strumio::test
