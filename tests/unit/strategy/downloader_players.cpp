#include "downloader_players.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "common/video_context.h"
#include "platform/wait.h"
#include "strategy/fragment_cache.h"

namespace strumio::test {

namespace {

constexpr int32_t kFragment = 2097152;
constexpr int32_t kBlock = 1024;
// Far beyond any hand-over in these tests; a strategy that never answers fails the test
// instead of hanging it.
constexpr int kAnswerWaitMs = 20000;

// Guards the registry below. Both are function-local statics, so they are made on first use,
// whichever thread comes first.
std::mutex& ProxiesLock() {
  static std::mutex lock;
  return lock;
}

std::map<int32_t, RecordingProxy*>& Proxies() {
  static std::map<int32_t, RecordingProxy*> proxies;
  return proxies;
}

bool AwaitAnswer(platform::Event& processed) {
  const bool answered = platform::WaitForOne(processed, kAnswerWaitMs) == 0;
  EXPECT_TRUE(answered) << "the strategy did not answer a hand-over";
  // The event is cleared here, before the next hand-over sets ready, so an old answer cannot pass
  // for the next one.
  processed.Reset();
  return answered;
}

}  // namespace

RecordingProxy::RecordingProxy(int32_t request) : request_(request) {
  std::lock_guard guard(ProxiesLock());
  // One live proxy per request number: a second would take over the entry, and the first
  // destructor to run would erase it.
  Proxies()[request] = this;
}

RecordingProxy::~RecordingProxy() {
  std::lock_guard guard(ProxiesLock());
  Proxies().erase(request_);
}

std::string RecordingProxy::Body() {
  std::lock_guard guard(lock_);
  return body_;
}

// Returns -1 when no proxy has this number. Null bytes append nothing, yet onData still runs and
// count comes back. The registry lock is released before the proxy is used, so the proxy must
// outlive the thread that sends to it.
int32_t RecordingProxy::SendData(const char* bytes, int32_t count, int32_t request) {
  RecordingProxy* proxy = nullptr;
  {
    std::lock_guard guard(ProxiesLock());
    const auto found = Proxies().find(request);
    if (found != Proxies().end()) proxy = found->second;
  }
  if (proxy == nullptr) return -1;
  std::string body;
  {
    std::lock_guard guard(proxy->lock_);
    if (bytes != nullptr) proxy->body_.append(bytes, static_cast<size_t>(count));
    body = proxy->body_;
  }
  // Runs on the sender's thread with no lock held, working on a copy, so the callback may call
  // Body() without blocking on itself.
  if (proxy->onData) proxy->onData(body);
  return count;
}

// Call this before constructing a player, whose constructor opens its events by these names.
std::vector<platform::Event> RequestEvents(int32_t request) {
  std::vector<platform::Event> events;
  for (const char* prefix :
       {"HttpDownloaderStart", "UdpDownloaderStart", "HttpDownloaderEnd", "UdpDownloaderEnd",
        "HttpDataReady", "UdpDataReady", "HttpDataProcessed", "UdpDataProcessed"})
    events.push_back(platform::Event::Create(true, false, prefix + std::to_string(request)));
  return events;
}

OriginPlayer::OriginPlayer(int32_t request, HttpDownloader& http)
    : http_(http),
      ready_(platform::Event::Open("HttpDataReady" + std::to_string(request))),
      processed_(platform::Event::Open("HttpDataProcessed" + std::to_string(request))),
      end_(platform::Event::Open("HttpDownloaderEnd" + std::to_string(request))) {}

OriginPlayer::~OriginPlayer() {
  Join();
}

void OriginPlayer::Join() {
  if (thread_.joinable()) thread_.join();
}

// When no answer comes in time the stop flag is raised, which ends the loops in Start after one
// timeout instead of one per fragment.
void OriginPlayer::Handover() {
  ready_.Set();
  if (!AwaitAnswer(processed_)) http_.stopRequested = true;
}

// The fields are set before the thread exists. The content length announces the whole response
// even when closeAfter cuts it short. The value of run must be above 0, or the inner loop never
// advances.
void OriginPlayer::Start(std::string response, int32_t run, int64_t closeAfter,
                         std::function<void(int64_t)> beforeRun) {
  response_ = std::move(response);
  http_.status = HttpDownloader::kStarted;
  http_.responseCode = "200";
  http_.contentType = "video/x-flv";
  http_.contentLength = static_cast<int32_t>(response_.size());
  http_.hasContentLength = true;
  const int64_t limit = closeAfter >= 0 ? closeAfter : static_cast<int64_t>(response_.size());
  thread_ = std::thread([this, run, limit, beforeRun] {
    // No ready event precedes this wait: the answer is the go signal, and the position is read
    // only after it.
    if (AwaitAnswer(processed_) && !http_.stopRequested) {
      {
        std::lock_guard guard(http_.indexLock);
        if (http_.fragmentIndex < 0) http_.fragmentIndex = 0;
      }
      if (!http_.fragmentBuffer) http_.fragmentBuffer = http_.bufferPool()->Take();
      std::memset(http_.fragmentBuffer.data(), 0, kFragment);
      const int64_t total = static_cast<int64_t>(response_.size());
      while (sent < total && !http_.stopRequested) {
        // The fragment ends at the full size or where the response does. For 3000000 bytes from
        // fill 0 the ends are 2097152 and then 902848; from fill 1000000 the first fragment takes
        // only 1097152 bytes.
        http_.fragmentEnd = static_cast<int32_t>(
            std::min<int64_t>(kFragment, http_.fragmentFill + (total - sent)));
        bool closed = false;
        while (http_.fragmentFill < http_.fragmentEnd) {
          if (sent >= limit) {
            closed = true;
            break;
          }
          if (beforeRun) beforeRun(sent);
          // The third bound makes the last run stop exactly at the close: run 1000 with closeAfter
          // 2500 sends 1000, 1000 and 500.
          const int32_t n = static_cast<int32_t>(std::min<int64_t>(
              {int64_t{run}, int64_t{http_.fragmentEnd - http_.fragmentFill}, limit - sent}));
          std::memcpy(http_.fragmentBuffer.data() + http_.fragmentFill, response_.data() + sent,
                      static_cast<size_t>(n));
          RecordingProxy::SendData(http_.fragmentBuffer.data() + http_.fragmentFill, n,
                                   http_.requestNumber());
          http_.fragmentFill += n;
          http_.bodyTotal += n;
          sent += n;
          if (http_.notifyEachReceive) Handover();
          if (http_.stopRequested) break;
        }
        // After a close or a stop inside a fragment, the end shrinks to what arrived. It carries
        // the length through the hand-over, because the fill is zeroed first.
        if (http_.fragmentFill < http_.fragmentEnd) http_.fragmentEnd = http_.fragmentFill;
        // A close exactly on a fragment boundary leaves a fill of 0, and no empty fragment is
        // handed over.
        if (http_.fragmentFill > 0 || !closed) {
          http_.fragmentFill = 0;
          {
            std::lock_guard guard(http_.indexLock);
            ++http_.fragmentIndex;
          }
          // Set only around this hand-over, which tells a fragment's end from a hand-over after a
          // single run.
          http_.fragmentEnded = true;
          Handover();
          http_.fragmentEnded = false;
        }
        if (closed) break;
      }
    }
    // The status changes before the events are set, so whoever they wake finds the downloader
    // stopped. This last ready waits for no answer.
    http_.status = HttpDownloader::kStopped;
    ready_.Set();
    end_.Set();
  });
}

PeerPlayer::PeerPlayer(int32_t request, UDPDownloader& udp)
    : udp_(udp),
      ready_(platform::Event::Open("UdpDataReady" + std::to_string(request))),
      processed_(platform::Event::Open("UdpDataProcessed" + std::to_string(request))),
      end_(platform::Event::Open("UdpDownloaderEnd" + std::to_string(request))) {}

PeerPlayer::~PeerPlayer() {
  Join();
}

void PeerPlayer::Join() {
  if (thread_.joinable()) thread_.join();
}

void PeerPlayer::Handover() {
  ready_.Set();
  if (!AwaitAnswer(processed_)) {
    udp_.stopRequested = true;
    return;
  }
  // As the downloader does: the strategy may have kept the fragment's buffer.
  udp_.RenewFragmentBuffer();
}

void PeerPlayer::Start(Script script) {
  script_ = std::move(script);
  udp_.status = UDPDownloader::kStarted;
  thread_ = std::thread([this] {
    const std::vector<std::string> md5s = udp_.metafile.md5List;
    const int16_t count = static_cast<int16_t>(md5s.size());
    const int64_t length = udp_.metafile.contentLength;
    const FragmentCache cache(CacheDirectory());
    const int32_t request = static_cast<int32_t>(udp_.id());
    int16_t index = -1;
    // Without a go signal the index stays -1 and the loop is skipped. The direction, too, is read
    // only after the signal.
    if (AwaitAnswer(processed_)) index = udp_.GetFragmentIndex();
    const bool forward = udp_.forward;
    const int step = forward ? 1 : -1;
    while (index >= 0 && index < count && !Stopped()) {
      // Runs before the cache lookup, so a file the callback puts there counts as a hit.
      if (script_.beforeFragment) script_.beforeFragment(index);
      const int64_t start = int64_t{index} * kFragment;
      const int32_t size = static_cast<int32_t>(std::min<int64_t>(kFragment, length - start));
      // Rounds up to whole blocks: a last fragment of 902848 bytes has 882 blocks, the last one
      // holding 704 bytes.
      const int32_t blocks = (size - 1) / kBlock + 1;
      udp_.dataLength = static_cast<uint32_t>(size);
      if (cache.Contains(md5s[index])) {
        ++cacheHits;
        if (forward) {
          std::ifstream file(cache.PathOf(md5s[index]), std::ios::binary);
          std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
          RecordingProxy::SendData(bytes.data(), static_cast<int32_t>(bytes.size()), request);
          streamed += static_cast<int64_t>(bytes.size());
        }
        // The index moves on before the hand-over, so the strategy sees the next fragment: count
        // after the last one forward, -1 after fragment 0 backward.
        udp_.SetFragmentIndex(static_cast<int16_t>(index + step));
        index = static_cast<int16_t>(index + step);
        Handover();
        continue;
      }
      udp_.inProgress = true;
      // Forward, the frontier is the last block held, so -1 means none; backward it is the lowest
      // block held, so it starts one past the end.
      udp_.frontier = forward ? -1 : blocks;
      bool held = false;
      for (int32_t done = 0; done < blocks && !Stopped() && !held;) {
        // Tested between runs, so the hold begins at the first run boundary at or below holdBlock:
        // 2048 blocks in runs of 256 with holdBlock 1000 stop at 768.
        if (!forward && index == script_.holdFragment && udp_.frontier <= script_.holdBlock) {
          // The peers go quiet: nothing more of this fragment until the stop.
          for (int waited = 0; !Stopped() && waited < kAnswerWaitMs; waited += 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          held = true;
          break;
        }
        const int32_t n = std::min(script_.run, blocks - done);
        // Backward runs are laid from the end: 882 blocks in runs of 256 start at 626, 370, 114
        // and 0.
        const int32_t first = forward ? done : blocks - done - n;
        const int32_t from = first * kBlock;
        const int32_t to = std::min(size, (first + n) * kBlock);
        std::memcpy(udp_.fragmentBuffer.data() + from, script_.peerVideo.data() + start + from,
                    static_cast<size_t>(to - from));
        // Keeps the copied bytes ahead of the frontier that announces them to the strategy's
        // thread.
        std::atomic_thread_fence(std::memory_order_release);
        done += n;
        udp_.frontier = forward ? first + n - 1 : first;
        if (forward) {
          RecordingProxy::SendData(udp_.fragmentBuffer.data() + from, to - from, request);
          streamed += to - from;
          // Compares the position in the video, not the bytes streamed, so fragments before the
          // starting index count too.
          if (script_.tooSlowAt >= 0 && start + to >= script_.tooSlowAt) {
            udp_.tooSlow = true;
            udp_.result = -2;
            Handover();
          }
        }
      }
      // A stop inside a fragment leaves the index, inProgress and frontier as they are, and
      // nothing is handed over as complete.
      if (Stopped()) break;
      udp_.inProgress = false;
      udp_.SetFragmentIndex(static_cast<int16_t>(index + step));
      index = static_cast<int16_t>(index + step);
      udp_.frontier = forward ? -1 : 1024;
      ++assembled;
      // Marks assembled fragments only; a cache hit is handed over without it.
      udp_.fragmentComplete = true;
      Handover();
      udp_.fragmentComplete = false;
    }
    // Only a forward download that got past the last fragment is finished; one stopped earlier has
    // an index below count.
    if (forward && index == count) udp_.finished = true;
    udp_.status = UDPDownloader::kStopped;
    ready_.Set();
    end_.Set();
  });
}

}  // namespace strumio::test
