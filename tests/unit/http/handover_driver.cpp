/*
 * Stands in for the code on both sides of an HttpDownloader, so that tests can run it alone.
 * TestProxy receives the header and body bytes through static callbacks and records them per
 * request number. StrategyStandIn plays the peer in the event handshake: it waits for Ready,
 * checks the fragment buffer against the expected video and answers with Processed.
 * VideoLogCapture points the global video log at a temporary file. The request number ties these
 * together, since it selects the proxy and forms part of the event names.
 */
#include "handover_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "common/log_channels.h"
#include "platform/wait.h"

namespace strumio::test {

namespace {

std::mutex& ProxiesLock() {
  static std::mutex lock;
  return lock;
}

// The callbacks are static and get just a request number, so this map leads them back to the
// object. Each use must hold ProxiesLock.
std::map<int32_t, TestProxy*>& Proxies() {
  static std::map<int32_t, TestProxy*> proxies;
  return proxies;
}

// The lock is released on return, so a proxy must stay alive until its downloader has stopped
// calling back.
TestProxy* ProxyOf(int32_t request) {
  std::lock_guard lock(ProxiesLock());
  const auto found = Proxies().find(request);
  return found == Proxies().end() ? nullptr : found->second;
}

constexpr int kStartWaitMs = 10000;
// Longer than the downloader's own receive time-out, so a stuck receive shows as its
// failure rather than ours.
constexpr int kReadyWaitMs = 60000;

}  // namespace

TestProxy::TestProxy(int32_t request) : request_(request) {
  std::lock_guard lock(ProxiesLock());
  // A second proxy with the same number would replace the first, and destroying either would
  // remove the entry, so live proxies need distinct numbers.
  Proxies()[request] = this;
}

TestProxy::~TestProxy() {
  std::lock_guard lock(ProxiesLock());
  Proxies().erase(request_);
}

int32_t TestProxy::SendHeader(const char* bytes, int32_t count, int32_t request) {
  TestProxy* proxy = ProxyOf(request);
  if (proxy == nullptr) return -1;
  // A null pointer marks the end of the header and carries no bytes.
  if (bytes == nullptr) {
    ++proxy->headerEndCalls;
    return 0;
  }
  ++proxy->headerCalls;
  if (!proxy->body.empty() || proxy->emptyDataCalls > 0) proxy->headerAfterData = true;
  proxy->header.append(bytes, static_cast<std::size_t>(count));
  // The bytes are recorded even when the header is refused, so a test can still see what was
  // offered.
  return proxy->refuseHeader ? -1 : static_cast<int32_t>(count);
}

int32_t TestProxy::SendData(const char* bytes, int32_t count, int32_t request) {
  TestProxy* proxy = ProxyOf(request);
  if (proxy == nullptr) return -1;
  if (bytes == nullptr || count == 0) {
    ++proxy->emptyDataCalls;
    return 0;
  }
  // A run is refused whole: with a limit of 100 and 60 bytes stored, 40 more are taken but 50 are
  // not, and nothing of them is kept. A negative limit means none.
  if (proxy->refuseBodyAfter >= 0 &&
      static_cast<int64_t>(proxy->body.size()) + count > proxy->refuseBodyAfter)
    return -1;
  if (proxy->emptyDataCalls > 0) proxy->bytesAfterEnd = true;
  proxy->runSizes.push_back(count);
  proxy->body.append(bytes, static_cast<std::size_t>(count));
  return count;
}

StrategyStandIn::StrategyStandIn(int32_t request)
    : events_([request] {
        // The order of the names matters: start_, end_, ready_ and processed_ take indexes 0, 2, 4
        // and 6, which are the Http events. The Udp ones are created but not waited on here.
        std::vector<platform::Event> events;
        for (const char* prefix :
             {"HttpDownloaderStart", "UdpDownloaderStart", "HttpDownloaderEnd", "UdpDownloaderEnd",
              "HttpDataReady", "UdpDataReady", "HttpDataProcessed", "UdpDataProcessed"})
          events.push_back(platform::Event::Create(true, false, prefix + std::to_string(request)));
        return events;
      }()),
      start_(events_[0]),
      end_(events_[2]),
      ready_(events_[4]),
      processed_(events_[6]) {}

DriveOutcome StrategyStandIn::Drive(HttpDownloader& downloader, std::string_view video,
                                    int64_t bodyStart, bool awaitStart,
                                    void (*onHandover)(HttpDownloader&)) {
  constexpr int64_t kFragment = HttpDownloader::kFragmentSize;
  DriveOutcome outcome;
  EXPECT_TRUE(downloader.start());
  if (awaitStart) {
    outcome.started = platform::WaitForOne(start_, kStartWaitMs) == 0;
    EXPECT_TRUE(outcome.started) << "no Start event for " << downloader.url();
  }
  processed_.Set();  // the go signal
  for (;;) {
    if (platform::WaitForOne(ready_, kReadyWaitMs) != 0) {
      ADD_FAILURE() << "no Ready event for " << downloader.url();
      downloader.Stop();
      // Releases a downloader that may be waiting for Processed, so that the join below can
      // return.
      processed_.Set();
      break;
    }
    // Reset comes before Processed is set. Done later, it could wipe out the Ready of the next
    // handover, and the loop would wait until its time-out.
    ready_.Reset();
    // A Ready with any other status is the last one: it is acknowledged, but no fragment is read
    // from it.
    if (downloader.status != HttpDownloader::kStarted) {
      processed_.Set();
      outcome.ended = platform::WaitForOne(end_, kStartWaitMs) == 0;
      break;
    }
    Handover handover;
    handover.fragmentEnded = downloader.fragmentEnded;
    // At a fragment end the index has already moved on to the next fragment.
    handover.fragment =
        static_cast<int16_t>(downloader.GetFragmentIndex() - (handover.fragmentEnded ? 1 : 0));
    handover.fragmentEnd =
        handover.fragmentEnded ? downloader.fragmentEnd : downloader.fragmentFill;
    const int64_t fragmentStart = int64_t{handover.fragment} * kFragment;
    // A body may begin inside a fragment. With bodyStart 100 bytes into fragment 1, the comparison
    // starts at offset 100 of the buffer and skips the part never filled.
    const int64_t from = std::max(bodyStart, fragmentStart);
    const int64_t to = fragmentStart + handover.fragmentEnd;
    // The range checks stand before memcmp and short-circuit it. Without from <= to, a negative
    // length would turn into a huge size_t.
    handover.bytesMatch =
        downloader.fragmentBuffer && handover.fragment >= 0 &&
        to <= static_cast<int64_t>(video.size()) && from <= to &&
        std::memcmp(downloader.fragmentBuffer.data() + (from - fragmentStart), video.data() + from,
                    static_cast<std::size_t>(to - from)) == 0;
    outcome.handovers.push_back(handover);
    // Runs before Processed is set, so the hook sees the downloader in the state just recorded.
    if (onHandover != nullptr) onHandover(downloader);
    processed_.Set();
  }
  downloader.join();
  // Nobody waited for Start in this mode, so the event is looked at once the thread has ended.
  if (!awaitStart) outcome.started = start_.IsSet();
  return outcome;
}

VideoLogCapture::VideoLogCapture() : path_((dir_.Path() / "strumio.log").string()) {
  hostkit_logger* channel = nullptr;
  EXPECT_EQ(logger_init(path_.c_str(), 2, &channel), 0);
  videoLog.store(channel);
}

VideoLogCapture::~VideoLogCapture() {
  // Runs before the members are destroyed, so the log no longer points at the file when its
  // directory goes away.
  videoLog.store(nullptr);
}

std::string VideoLogCapture::Take() {
  std::ifstream file(path_, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Returns only what was added since the last call: with 100 bytes taken and 140 in the file, the
  // last 40. The std::min keeps substr from throwing if the file has become shorter.
  std::string fresh = text.substr(std::min(taken_, text.size()));
  taken_ = text.size();
  return fresh;
}

int32_t NextRequestNumber() {
  // Atomic, so callers on several threads get different numbers, starting at 1. A shared number
  // would mix up proxies and named events.
  static std::atomic<int32_t> next{1};
  return next++;
}

}  // namespace strumio::test
