#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread.h"
#include "platform/event.h"
#include "strumio/strumio.h"

namespace strumio {

class CrowdPace;
class DownloadStrategy;
class HttpDownloader;
class OriginRanges;
class PartialPublisher;
class UDPDownloader;

// The controller of one accepted request, run on its own thread: classifies the URL,
// starts the HTTP and UDP downloaders, picks the strategy from what they found out, runs
// it, continues once under a new strategy at the byte where a failed one stopped, ends the
// body and reports.
class VideoDownloader : public Thread {
 public:
  enum State : int32_t { kRegistered = 0, kRunning = 1, kFinished = 2 };

  // Indexes of the eight named events; the two Start events are adjacent so that both can
  // be waited for together.
  enum EventIndex {
    kHttpStart = 0,
    kUdpStart,
    kHttpEnd,
    kUdpEnd,
    kHttpReady,
    kUdpReady,
    kHttpProcessed,
    kUdpProcessed,
    kEventCount
  };
  static const char* const kEventPrefixes[kEventCount];

  static constexpr int kStartWaitMs = 5000;
  // The time-out status of the wait for both Start events (0, 1, 2, 3 or -1), given the
  // events in index order. A side whose End event is set ended without starting: its
  // Start cannot come any more, so the wait stops waiting for it instead of timing out.
  // `sides` says which are waited for (a request served by peers alone has no HTTP side).
  enum Sides { kHttpSide = 1, kUdpSide = 2, kBothSides = 3 };
  // `httpStartFailed`, when given, also tells that the HTTP side will not start.
  static int32_t WaitForStartEvents(platform::Event (&events)[kEventCount], int timeoutMs,
                                    int sides = kBothSides,
                                    platform::Event* httpStartFailed = nullptr);
  // How often a downloader that is being ended gets its answer again.
  static constexpr int kEndAnswerMs = 100;
  static constexpr int32_t kFragmentSize = 2097152;
  static constexpr int64_t kDefaultPeerNumber = 20;
  // Strategy changes one request may go through, the first included.
  static constexpr int kMaxStrategyChanges = 3;

  enum class StrategyKind { kHttpOnly, kHttpUdp, kUdpOnly, kDragHttpOnly, kDragUdpOnly };

  // What the strategy choice looks at once the Start wait is over.
  struct ChoiceInputs {
    int32_t timeoutStatus = 0;
    std::string responseCode;
    bool metafileKnown = false;
    bool hasContentLength = false;
    int64_t metafileContentLength = 0;
    int32_t httpContentLength = 0;
    size_t peers = 0;
    int64_t peerNumber = kDefaultPeerNumber;
    std::string keyUrl;
    bool dragged = false;
  };

  // Where the downloaders of a strategy change start: the HTTP downloader's fragment and
  // fill, and the first fragment they receive whole.
  struct ChangePoint {
    int16_t fragmentIndex = 0;
    int32_t fragmentFill = 0;
    int16_t firstFragment = 0;
  };
  static ChangePoint ChangePointOf(uint32_t offset);

  struct Classification {
    bool dragged = false;
    int32_t patternIndex = -1;
    std::string wholeVideoUrl;  // the first capture of the drag pattern, else the URL
    std::string keyUrl;         // wholeVideoUrl before its first '?'
  };

  // Creates the eight events of the request.
  VideoDownloader(int32_t requestNumber, std::string url, strumio_callback sendHeader,
                  strumio_callback sendData);
  ~VideoDownloader() override;

  void SetRequestHeader(std::string header) { requestHeader_ = std::move(header); }
  // FetchData's flags (STRUMIO_FETCH_*); set before the request starts.
  void SetFlags(int32_t flags) { flags_ = flags; }

  // The first byte a "Range: bytes=N-" line of the request header asks for, 0 without one.
  static uint32_t RangeStartOf(const std::string& requestHeader);
  // N of a request whose one Range is "bytes=N-" (a seek), 0 for any other request.
  static uint32_t SeekStartOf(const std::string& requestHeader);
  // The setting seekFromPeers (default 1): a seek into a video the tracker knows is served
  // from the fragment that holds its first byte on, by the local cache and peers, the
  // origin for what they lack, when peers are listed or the cache holds that fragment.
  // 0 sends a seek to the origin alone.
  static bool SeekFromPeers();
  // The response header a request served by peers alone gets, from the metafile.
  static std::string PeersOnlyHeader(bool metafileKnown, int64_t contentLength,
                                     const std::string& contentType, uint32_t start);

  int32_t requestNumber() const { return requestNumber_; }
  const std::string& url() const { return url_; }
  const std::string& keyUrl() const { return keyUrl_; }
  const std::string& requestHeader() const { return requestHeader_; }
  bool dragged() const { return dragged_; }

  // The state and the lock that guards it; the manager reads the state under the lock.
  std::mutex& lock() { return lock_; }
  int32_t state() const { return state_; }

  static Classification ClassifyUrl(const std::string& url);
  // Whether the key URL belongs to the families that peers may serve alone.
  static bool IsUdpOnlyUrl(const std::string& keyUrl);
  static StrategyKind ChooseStrategyKind(const ChoiceInputs& inputs);
  static const char* KindName(StrategyKind kind);
  // The setting peerNumber, 20 when missing.
  static int64_t ReadPeerNumber();
  // The setting progressive (default 1): videos are shared while they download, a request
  // follows the viewers ahead of it fragment by fragment. 0 keeps to downloads published
  // whole and the strategies above alone.
  static bool ProgressiveSharing();
  // The origin's time for one fragment that a follower assumes until it has seen the
  // viewers ahead of it move: 2 MiB/s.
  static constexpr uint32_t kFollowFallbackMs = 1000;
  // How long the origin's request waits for the tracker's answers.
  static constexpr int kTrackerFirstWaitMs = 1000;
  // The one header call of a declined seek.
  static constexpr const char* kDeclinedLine = "X-Strumio-Declined: seek\r\n";
  // Peer parts of a request that may fall behind before it stops following: in all, and
  // one after the other without a byte from peers between them. Each costs at most half a
  // fragment time over the origin alone.
  static constexpr int kMaxLateParts = 4;
  static constexpr int kMaxEmptyLateParts = 2;

 protected:
  int32_t run() override;

  // Makes the strategy of a kind. Tests replace it to drive a strategy change.
  virtual std::unique_ptr<DownloadStrategy> CreateStrategy(StrategyKind kind);

  HttpDownloader* httpDownloader() { return http_.get(); }
  UDPDownloader* udpDownloader() { return udp_.get(); }
  strumio_callback sendDataCallback() const { return sendData_; }

 private:
  void SetState(int32_t state);
  void Body();
  // A request the host wants served by peers alone: the HTTP downloader never runs.
  void PeersOnlyBody();
  // Whether the request follows the viewers ahead of it (CrowdBody), once both downloaders
  // have started.
  bool FollowsCrowd(int32_t timeoutStatus);
  // Fragment after fragment in order: from peers what the metafile lists and peers hold,
  // the rest from the origin by Range, each part with downloaders of its own.
  // start: the first byte, past 0 for a seek; a seek publishes nothing.
  void CrowdBody(uint32_t start = 0);
  // A seek (SeekStartOf): the origin is asked for the range, its answer's header goes to
  // the host, and the body comes as CrowdBody brings it when the metafile matches the
  // answer and peers hold the video; from the origin's answer otherwise.
  void SeekBody(uint32_t start);
  // New downloaders for the next part from offset: from peers (true when they can serve),
  // or from the origin up to end (true when it answered).
  bool StartPeerPart(uint32_t offset, int64_t length);
  bool StartOriginPart(uint32_t offset, uint32_t end);
  // The setting originFill (default 1): a fragment late from peers takes only its missing
  // blocks from the origin, over one kept connection, and the peer part goes on. 0 hands
  // the whole fragment to a part from the origin.
  static bool OriginFill();
  // For the peer part about to start, when the request fills from the origin.
  void AttachOriginFill();
  // Adds the counts of the downloaders of a part that ended; the same, then new ones.
  void CountPart();
  void RenewDownloaders();
  // The listed digests, for the partial metafile this request publishes.
  void PublishListed();
  // For a request from its origin alone: a publisher of what it saves, when the video is
  // one that gets published.
  void AttachPublisher();
  void SendSourceCounts();
  // Classifies, creates and starts both downloaders, waits for them: the time-out status.
  int32_t Prepare();
  void CreateDownloaders();
  // Stops both downloaders and answers their hand-overs until both have ended.
  void EndDownloaders();
  void DeleteDownloaders();
  // 0 both started in time; 1 HTTP, 2 UDP, 3 neither; -1 the wait failed. trackerFirst:
  // the UDP side's tracker queries come before the origin is asked. A UDP side started
  // already is not started again.
  int32_t WaitForStart(bool trackerFirst = false);
  void StartUdp();
  std::unique_ptr<DownloadStrategy> ChooseStrategy(int32_t timeoutStatus);
  // The new strategy's result.
  int32_t ChangeStrategy(uint32_t offset);
  void SendDownloadReport();
  void SendChangeReport();

  std::mutex lock_;
  std::unique_ptr<DownloadStrategy> strategy_;
  std::unique_ptr<HttpDownloader> http_;
  std::unique_ptr<UDPDownloader> udp_;
  const int32_t requestNumber_;
  const std::string url_;
  std::string keyUrl_;
  std::string requestHeader_;
  int32_t state_ = kRegistered;
  const strumio_callback sendHeader_;
  const strumio_callback sendData_;
  platform::Event events_[kEventCount];
  bool dragged_ = false;
  int32_t flags_ = 0;
  int32_t dragPatternIndex_ = -1;
  int64_t loadTime_ = 0;
  uint32_t startTick_ = 0;
  bool progressive_ = false;
  bool headAsked_ = false;  // the origin was asked for its header alone
  bool declined_ = false;   // a seek left to the host (STRUMIO_FETCH_SEEK_DECLINE)
  std::unique_ptr<PartialPublisher> publisher_;
  std::unique_ptr<CrowdPace> pace_;
  // A following request's kept connection for the blocks peers did not bring in time.
  std::unique_ptr<OriginRanges> ranges_;
  // Of the downloaders of earlier parts of a request.
  int64_t partsOrigin_ = 0;
  uint64_t partsDirect_ = 0;
  uint64_t partsRelayed_ = 0;
  uint64_t partsCache_ = 0;
  int64_t partsBlocks_ = 0;
};

}  // namespace strumio
