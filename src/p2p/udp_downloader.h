#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fragment_buffer_pool.h"
#include "common/socket_address.h"
#include "common/thread.h"
#include "p2p/crowd_pace.h"
#include "p2p/download_core.h"
#include "p2p/download_transport.h"
#include "p2p/metafile.h"
#include "platform/event.h"
#include "platform/net.h"
#include "strumio/strumio.h"

namespace strumio {

namespace platform {
class ThreadTimer;
}

// Fetches one video from other peers on its own thread. At its start it asks the tracker
// for the video's metafile and the peers of fragment 0 and signals "UdpDownloaderStart";
// the video downloader picks the strategy from that. After the strategy's go signal
// ("UdpDataProcessed") it downloads fragment after fragment, upward (forward) or downward
// from the fragment the strategy set, each from the cache when it is there and otherwise
// from 1 KiB blocks asked of the fragment's peers, and hands each to the strategy through
// the "UdpDataReady"/"UdpDataProcessed" pair; its last act is "UdpDownloaderEnd".
//
// Nothing that peers sent reaches the proxy or the strategy before the fragment it belongs
// to matched its MD5: a forward download streams each fragment whole once it is checked.
class UDPDownloader : public Thread, private DownloadTransport {
 public:
  static constexpr int32_t kFragmentSize = 2097152;
  static constexpr int32_t kBlockSize = 1024;
  static constexpr int32_t kBlocksPerFragment = kFragmentSize / kBlockSize;
  static constexpr uint16_t kFirstPort = 53125;
  static constexpr uint16_t kLastPort = 53223;
  static constexpr int kSocketBufferBytes = 4194304;
  static constexpr uint32_t kTimerPeriodMs = 200;
  // The scheduling tick while losses are recovered within a round trip
  // ("roundTripRecovery", default 1): the probes of a loopback or LAN path are due within
  // a few milliseconds.
  static constexpr uint32_t kFineTimerPeriodMs = 5;
  static constexpr int32_t kMinSpeed = 50;  // KiB/s
  static constexpr int32_t kSpeedCheckPeers = 5;
  static constexpr uint32_t kStopMessage = 1124;
  // Datagrams read in one system call, and requests sent in one.
  static constexpr size_t kBatch = 64;
  // Room for one received datagram: the longest a peer sends us is a block answer of
  // 1054 bytes, and a longer one, cut here, fails its checksum.
  static constexpr size_t kDatagramBytes = 2048;
  // Fragment buffers of one downloader: the one being filled, and those a strategy took
  // at hand-overs and still saves; one more for each fragment downloaded ahead.
  static constexpr size_t kFragmentBuffers = 3;
  // Fragments in flight at once with round-trip recovery ("pipelineFragments"; 1 is one
  // after the other): on a long round trip the tail of a fragment, its last lost blocks
  // asked again, costs round trips in which the path would otherwise stand idle.
  static constexpr int32_t kDefaultPipeline = 3;
  static constexpr int32_t kMaxPipeline = 4;

  enum Status : int32_t { kCreated = 0, kStarted = 1, kStopped = 4 };

  // Opens the request's four "Udp" events by name: create them before the downloader.
  UDPDownloader(uint32_t id, std::string keyUrl, strumio_callback sendHeader,
                strumio_callback sendData);
  ~UDPDownloader() override;

  // The rate check of a forward download: with at most kSpeedCheckPeers sessions active,
  // from the first full period on, the blocks of the fragment so far (1 KiB each) over the
  // time since it began, in KiB/s, into speed. True when that is below kMinSpeed; with more
  // sessions the fragment is never too slow.
  static bool TooSlow(int32_t activePeers, int32_t receivedBlocks, uint32_t elapsedMs,
                      int32_t& speed);
  // Only sets flags; callable from any thread.
  void Stop();

  int16_t GetFragmentIndex();
  // Set by the strategy before its go signal.
  void SetFragmentIndex(int16_t index);
  // While the lock is held the index cannot move (the thread takes the lock only to move
  // it), so the current fragment's received blocks stay in the buffer.
  std::unique_lock<std::mutex> HoldFragmentIndex(int16_t& index) {
    std::unique_lock guard(downloaderLock_);
    index = fragmentIndex_;
    return guard;
  }

  // Whether a metafile was accepted; read under the metafile lock.
  bool MetafileKnown();

  // The byte of the video up to which a forward download has handed the proxy every byte:
  // where another strategy continues.
  uint32_t DeliveredPosition() const { return deliveredPosition_.load(); }
  // For a strategy that handed the proxy the front of the video itself, after this
  // downloader ended.
  void SetDeliveredPosition(uint32_t position) { deliveredPosition_ = position; }

  // The tracker queries of the start-up and of each fragment. 0, -1 (no usable answer) or
  // -2 (the query failed). With round-trip recovery a query slow to answer is asked again
  // beside it (HedgedQuery).
  int32_t DownloadMetaFile(const std::string& listText);
  // The metafile query into a record of the caller's, metafileKnown untouched.
  int32_t QueryMetafile(const std::string& listText, Metafile& into);
  int32_t DownloadPeerList(const std::string& md5, bool nat);
  // The same into a list of the caller's; callable from any thread.
  int32_t QueryPeerList(const std::string& md5, bool nat, std::vector<std::string>& into);

  uint32_t id() const { return id_; }
  const std::string& keyUrl() const { return keyUrl_; }

  // Blocks and bytes first received from direct and from relayed peers.
  std::atomic<uint32_t> directBlocks{0};
  std::atomic<uint32_t> relayedBlocks{0};
  std::atomic<uint64_t> directBytes{0};
  std::atomic<uint64_t> relayedBytes{0};
  // Bytes of fragments found in the local cache before any peer was asked: handed to the
  // host at once, or to the strategy that streams them.
  std::atomic<uint64_t> cacheBytes{0};
  // When this downloader was made: cache files written later are this request's own.
  const std::filesystem::file_time_type created_ = std::filesystem::file_time_type::clock::now();

  // Complete before metafileKnown is set; read by others only after seeing it set.
  Metafile metafile;
  std::vector<std::string> peerList;
  std::string currentMd5;

  // Run on this downloader's thread before each look into the cache for a fragment (its
  // MD5 text), so that a fragment the request gave its strategy to save is on disk by then.
  // Set before the go signal.
  std::function<void(const std::string& md5)> waitForSaves;

  // A backward download that meets the origin's front: the fragment the origin is at
  // (-1 none yet; set by the strategy at any time). A fragment is downloaded ahead only
  // when this download, at its pace, is done with it before the origin gets there, and
  // left once the origin has, so that what both fetch stays about the meeting fragment.
  std::atomic<int32_t> originFront{-1};

  // Set before the start: the metafile query asks for partial metafiles too, so metafile
  // may list only the video's first fragments (metafile.partial).
  bool askPartial = false;
  // Set before the go signal for a forward download that follows viewers still
  // downloading (not owned): a fragment the metafile does not list yet is asked for again
  // until it is, a listed one without holders waits for them, and one that peers cannot
  // bring in time ends the download (tooSlow) so that the origin takes it; the pace
  // says how long each may wait.
  CrowdPace* pace = nullptr;
  static constexpr uint32_t kFollowPollMs = 200;
  // Set with pace, optionally: a fragment late from peers is not handed back whole. The
  // origin brings its missing blocks from the back, a piece at a time, while the peers go
  // on from the front, until the two meet; the peer sessions stay for the next fragment.
  // Given the fragment's first byte in the video and runs of it (bytes within the
  // fragment), it writes the runs' bytes at their offsets within the fragment into into,
  // false when the origin did not give them. Called on a thread of its own, one call at a
  // time.
  using OriginFill = std::function<bool(uint32_t fragmentStart,
                                        const std::vector<BlockTable::Run>& runs, uint8_t* into)>;
  OriginFill fillFromOrigin;
  // Ranges one fill asks at most, and the bytes of one piece: a piece is one round trip
  // to the origin, and what the peers bring meanwhile is fetched twice at most.
  static constexpr size_t kMaxFillRuns = 16;
  static constexpr uint32_t kFillPieceBytes = 524288;
  // Rounds of filling per fragment. A round that met the peers leaves the rest to them;
  // what they still lack after kFillAgainMs goes to another round, whole.
  static constexpr int kMaxFillRounds = 3;
  static constexpr uint32_t kFillAgainMs = 300;
  // A fragment that got no block for this long fills from the origin before its deadline.
  static constexpr uint32_t kStallMs = 1000;
  static constexpr uint32_t kFillMessage = 1125;
  // Bytes the origin sent to fill fragments in.
  std::atomic<uint64_t> originBytes{0};

  // 0; -1 metafile, socket or fragment range failure; -2 peer list failure or too slow;
  // -3 SendData refused bytes.
  int32_t result = 0;
  int32_t speed = 0;
  int32_t activePeers = 0;
  bool tooSlow = false;
  bool forward = false;
  bool inProgress = false;
  bool fragmentComplete = false;
  bool finished = false;
  uint32_t startOffset = 0;
  uint32_t skipBytes = 0;
  // The block table's frontier at the last hand-over: forward the highest block up to
  // which the fragment is whole, -1 for none; backward the lowest, the block count for none.
  int32_t frontier = -1;
  uint32_t dataLength = 0;
  std::string publicAddress;
  uint16_t publicPort = 0;

  std::atomic<bool> stopRequested{false};
  std::atomic<int32_t> status{kCreated};

  // The current fragment, block b at offset b * 1024: one of the downloader's pool.
  FragmentBufferPool::Buffer fragmentBuffer;
  // At the hand-over of a complete fragment: its buffer, for a strategy to keep instead of
  // copying it. The downloader fills another one from then on.
  FragmentBufferPool::Buffer TakeFragmentBuffer();
  // After a hand-over: a buffer of the pool in fragmentBuffer again when it was taken,
  // waiting while every one is out (so the memory a slow saver holds stays bounded).
  void RenewFragmentBuffer();

 protected:
  int32_t run() override;

 private:
  // DownloadTransport over the socket and this thread's timers.
  uint32_t Now() override;
  void SendTo(std::span<const uint8_t> datagram, const Ipv4SocketAddress& to) override;
  void TreeSend(const Ipv4SocketAddress& relay, const std::string& nodeId,
                const std::string& text) override;
  std::unique_ptr<SessionTimer> CreateTimer() override;

  void StartUp();
  // A query, hedged when hedgeQueries_ is set.
  template <typename Out>
  int32_t Ask(const std::function<int32_t(Out&)>& query, Out& into);
  void BeginFragment();
  bool SetUpSocket();
  bool ProbeAddress();
  void FragmentLoop(int64_t count);
  // Following: waits until the metafile lists fragment index; false when it may not wait
  // any more, or the video changed.
  bool AwaitListed(int16_t index);
  // Following: waits while the peer list is empty; false when it may not wait any more.
  bool AwaitHolders();
  // Sleeps up to ms unless a stop comes; false after a stop.
  bool Pause(uint32_t ms);
  // The fragment from the cache when a checked copy is there: true then.
  bool FromCache();
  // The fragment from peers (ahead: its download began ahead of its turn): true when it
  // was finished, false when the loop must end.
  bool FromPeers(bool ahead);
  void WaitForBlocks();
  void Receive();
  // From Hold to Release the clock reads as one tick and requests wait to go out together.
  void Hold();
  void Release();
  void Flush();
  void TimerRoutine();
  void FinishFragment();
  // Following: a fragment the metafile does not list by its deadline comes whole from the
  // origin over the kept connection, as a part of the origin's would bring it, and the
  // download goes on; false when it cannot.
  bool FromOriginWhole(int16_t index);
  // A round of filling from the origin (fillFromOrigin), on the fill's thread.
  void StartFill();
  void RunFill(uint32_t fragmentStart, std::vector<std::vector<BlockTable::Run>> pieces,
               uint32_t threadId);
  // Stores the pieces the fill brought so far.
  void TakeFilled();
  // The fill stops after its current piece; nothing it brings later is taken.
  void EndFill();
  void JoinFill();
  // What the peers have been asked for from the fragment's start, in bytes.
  uint32_t PeerReach() const;
  // Hands a checked fragment to the proxy from startOffset on (first fragment) or whole.
  void Stream(uint32_t count, bool fromCache);
  // Asks for the peer list of fragment next while others download, unless it is asked
  // already or every query is busy.
  void StartPrefetch(int32_t next);
  // Waits for the asked list; true, with peerList and listed set, when it was for md5 and
  // came.
  bool TakePrefetch(const std::string& md5, int32_t& listed);
  void Advance();
  void HandOver();
  // Bytes of fragment index of the video.
  uint32_t FragmentLength(int64_t index) const;
  // The fragment index downloaded ahead becomes the current one: true then.
  bool Promote(int16_t index);
  // Starts the next fragment ahead when one more may be in flight and its peers are known.
  void ExtendPipeline();
  void DropLanes();
  // Each fragment ahead waits for the one before it (Promote, ExtendPipeline).
  void Chain();
  // The core of the fragment a datagram belongs to; null: every core's sessions see it.
  DownloadCore* RouteOf(std::span<const uint8_t> datagram);
  template <typename F>
  void ForEachCore(F f) {
    if (core_) f(*core_);
    for (Lane& lane : ahead_) f(*lane.core);
    for (auto& spare : spareCores_) f(*spare);
  }
  void SetStopped();
  void SyncCounters();

  const uint32_t id_;
  const std::string keyUrl_;
  const strumio_callback sendHeader_;
  const strumio_callback sendData_;
  const std::shared_ptr<FragmentBufferPool> bufferPool_;

  std::mutex downloaderLock_;  // guards fragmentIndex_
  int16_t fragmentIndex_ = -1;
  std::mutex metafileLock_;  // guards metafileKnown_
  bool metafileKnown_ = false;
  std::atomic<uint32_t> deliveredPosition_{0};
  bool firstFragment_ = true;
  uint32_t fragmentStartTick_ = 0;
  // When a fragment downloaded ahead became the current one: the rate check counts from
  // there, as the sessions served the fragment before it first.
  uint32_t promotedTick_ = 0;
  // The deadline passed: a round of filling is due.
  bool fillDue_ = false;
  bool metafileChanged_ = false;  // following found another video under the key
  bool fillRunning_ = false;
  bool fillArrived_ = false;  // the fill's thread posted kFillMessage
  bool fillFailed_ = false;
  int fillRounds_ = 0;  // of the current fragment
  bool fillStalled_ = false;  // the first round came of a stall: it takes all that is missing
  // The fragment's received blocks at the last tick that saw them grow, and that tick.
  int32_t progressCount_ = -1;
  uint32_t progressTick_ = 0;
  uint32_t fillEndedTick_ = 0;
  // Shared with the fill's thread.
  struct Fill {
    std::thread thread;
    std::atomic<bool> stop{false};
    // Set after something was put in done or ended; a lost wake-up then costs one tick.
    std::atomic<bool> news{false};
    // Blocks below it the peers have been asked for: the fill leaves them.
    std::atomic<uint32_t> reach{0};
    std::mutex lock;  // guards the three below
    std::vector<BlockTable::Run> done;  // brought, not yet stored
    bool failed = false;
    bool ended = false;
    // The fragment's bytes as the origin brings them; its thread writes a piece before
    // the piece is in done.
    std::vector<uint8_t> buffer;
  };
  Fill fill_;

  struct Prefetch {
    std::thread thread;
    std::atomic<bool> done{false};
    int32_t index = -1;
    std::string md5;
    int32_t result = -2;
    std::vector<std::string> list;
  };
  // One query at a time per fragment in flight: on a lossy path a query may take a
  // second (a lost connection request), and the others go on meanwhile.
  std::array<Prefetch, kMaxPipeline> prefetch_;
  // The query for fragment index, started and not yet taken; null when there is none.
  Prefetch* PrefetchOf(int32_t index);
  // The peer list of the start-up is still fresh for the first fragment it was asked for.
  bool startUpListFresh_ = false;

  // A fragment downloaded ahead of the current one, in its own buffer and with sessions of
  // its own (the wire names the fragment in every request and answer).
  struct Lane {
    std::unique_ptr<DownloadCore> core;
    FragmentBufferPool::Buffer buffer;
    int16_t index = -1;
    uint32_t length = 0;
  };
  int32_t pipeline_ = 1;
  std::deque<Lane> ahead_;
  // Cores of fragments done, with their sessions' windows and round trips, for the next.
  std::vector<std::unique_ptr<DownloadCore>> spareCores_;
  // The fragment ahead whose peers could not be had: not tried again for this one.
  int32_t noLane_ = -1;
  // Paces in ms a fragment, 0 until measured: of this download (between two finished
  // fragments) and of the origin's front (between two of its moves).
  uint32_t ownMs_ = 0;
  uint32_t lastFinishTick_ = 0;
  bool finishedOne_ = false;
  uint32_t originMs_ = 0;
  int32_t originSeen_ = -1;
  uint32_t originSeenTick_ = 0;
  // Whether fragment next may be downloaded ahead before the origin's front, at the paces
  // measured, reaches it.
  bool AheadOfOrigin(int32_t next);

  platform::Socket socket_;
  struct Batch;
  std::unique_ptr<Batch> batch_;
  bool holding_ = false;
  uint32_t heldTick_ = 0;
  std::unique_ptr<platform::ThreadTimer> timer_;
  std::unique_ptr<DownloadCore> core_;

  platform::Event startEvent_;
  platform::Event endEvent_;
  platform::Event readyEvent_;
  platform::Event processedEvent_;

  // Hedging waits this long for a first answer before asking again, until a query was
  // timed; then a few times the quickest query seen.
  static constexpr uint32_t kHedgeAfterMs = 300;
  static constexpr uint32_t kMinHedgeMs = 100;
  bool hedgeQueries_ = false;
  uint32_t quickestQueryMs_ = 0;
  // Queries that lost a hedged race and may still run. Last of the members: it joins them
  // while everything they use is still there.
  struct Stragglers {
    std::vector<std::thread> threads;
    ~Stragglers() {
      for (std::thread& t : threads)
        if (t.joinable()) t.join();
    }
  };
  Stragglers stragglers_;
};

}  // namespace strumio
