#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/md5.h"
#include "common/socket_address.h"
#include "p2p/download_transport.h"

namespace strumio {

class DownloadCore;

// One serving peer as the downloader sees it: reaching it (directly, or through the tree
// when it sits behind a NAT), the handshake and its one repeat, the request window, the
// retransmission time-out and the hand-over of each received block to the downloader.
// Runs on the downloader's thread only; every datagram it is given came from its peer
// address.
class BasicUDPPeer {
 public:
  enum State : int32_t { kHandShaking = 0, kHandShakeRepeated = 1, kRequesting = 2, kWaiting = 3 };
  static constexpr int32_t kInitialRto = 6000;
  static constexpr int32_t kMinWindow = 4;
  static constexpr int32_t kMaxWindow = 128;
  static constexpr int32_t kMaxRto = 30000;
  static constexpr uint32_t kDeadlineSlackMs = 500;
  static constexpr uint32_t kRelayDelayMs = 3007;
  static constexpr size_t kMaxBlocksPerRequest = 5;
  // Blocks one datagram carries when the requests made together go out packed
  // (DownloadCore::Packing): as many as a fragment service answers to one datagram.
  static constexpr size_t kMaxPackedBlocks = 64;
  static constexpr size_t kMaxRequestBytes = 12 + 20 + 2 * kMaxPackedBlocks;
  // Round-trip recovery (DownloadCore::roundTripRecovery): a block is lost once three
  // blocks asked after it were answered, or 9/8 of a round trip after it was asked while a
  // later one was answered; the rest are probed after srtt + 4 rttvar, never sooner than
  // kProbeFloorMs. The window grows by an answered block while answers come about as soon
  // as the quickest did, and falls back when they come much later; losses halve it only
  // when they come in runs: single losses on a path say nothing about its load.
  static constexpr uint32_t kReorderBlocks = 3;
  static constexpr uint32_t kProbeFloorMs = 2;
  // Queueing the window may cause before it stops growing.
  static constexpr int32_t kQueueMarginMs = 4;
  // Lost blocks in a row that tell a path dropping what the window sends from chance
  // losses: more than three lost requests carry (on a path that loses a tenth of the
  // requests, two in a row come every few hundred).
  static constexpr uint32_t kBurstBlocks = 16;
  static constexpr int32_t kMaxPathWindow = 1024;
  // The window of a session's first requests with round-trip recovery.
  static constexpr int32_t kInitialPathWindow = 32;
  // With round-trip recovery an unanswered handshake goes out again after
  // kHandShakeRetryMs, then after twice as long each time, kHandShakeTries in all: about
  // the time the two handshakes at rto + 500 take to give up, but a lost one costs a
  // fifth of a second, not six and a half.
  static constexpr uint32_t kHandShakeRetryMs = 200;
  static constexpr int32_t kHandShakeTries = 6;

  // entry: the peer-list line as received, its identity; number: its place in the list.
  BasicUDPPeer(DownloadCore& downloader, std::string entry, int32_t number);
  ~BasicUDPPeer();
  BasicUDPPeer(const BasicUDPPeer&) = delete;
  BasicUDPPeer& operator=(const BasicUDPPeer&) = delete;

  void Connect(const std::string& metafileKey);
  void OnTimer();
  // 1 to kMaxBlocksPerRequest blocks; while the downloader packs, they wait to go out
  // with the session's other requests of the moment in one datagram.
  void SendRequest(std::span<const uint16_t> blocks);
  // The requests waiting to be packed go out now.
  void FlushPacked();
  void OnDatagram(const uint8_t* bytes, size_t length);
  void CheckTimeouts();
  void ResetRequests();
  void ReleaseRequests();
  void CancelTimer();

  // RFC 6298 with gains 1/8 and 1/4, K = 4, no granularity term; a negative sample is
  // ignored.
  void UpdateRto(int32_t sample);

  const std::string& url() const { return url_; }
  const Ipv4SocketAddress& peerAddress() const { return peerAddress_; }
  bool relayed() const { return relayed_; }
  bool parsed() const { return parsed_; }
  int32_t number() const { return number_; }
  void setNumber(int32_t number) { number_ = number; }
  int32_t srtt() const { return srtt_; }
  int32_t rttvar() const { return rttvar_; }
  int32_t rto() const { return rto_; }
  void setRto(int32_t rto) { rto_ = rto; }
  int32_t window() const { return window_; }
  void setWindow(int32_t window) { window_ = window; }
  int32_t outstanding() const { return outstanding_; }
  int32_t state() const { return state_; }
  bool usable() const { return usable_; }
  void setUsable(bool usable) { usable_ = usable; }
  bool handshaken() const { return handshaken_; }
  // When the handshake answer came (valid once handshaken).
  uint32_t handshakeTick() const { return handshakeTick_; }
  bool timerArmed() const { return timerArmed_; }
  void setCurrentFragment(const std::string& md5);
  // Blocks this session found lost from what its answers showed, or timed out.
  uint64_t lostBlocks() const { return lostBlocks_; }
  // Request entries kept for timing; bounded by the requests still unanswered.
  size_t RequestEntries() const { return requests_.size(); }
  // The heap bytes this session holds beside its own size.
  size_t HeapBytes() const;

 private:
  // One DownloadReq (or, with no blocks, the handshake) sent: its blocks in the order
  // asked, which of them still wait for an answer, when it went out and its deadline (rto
  // + 500 then); both 0 once settled. Blocks are numbered across the session's requests in
  // the order asked (first is the number of blocks[0]), so that an answer tells which
  // blocks asked before it should have come already.
  struct Request {
    std::array<uint16_t, kMaxBlocksPerRequest> blocks{};
    uint8_t asked = 0;
    uint8_t count = 0;       // still unanswered
    uint8_t unanswered = 0;  // bit j: blocks[j] is still unanswered
    uint32_t first = 0;
    uint32_t datagram = 0;  // which of the session's request datagrams carried it
    uint32_t sendTime = 0;
    uint32_t deadline = 0;
    bool Settled() const { return sendTime == 0 || deadline == 0; }
  };

  void SendHandShake();
  void AppendEntry(std::span<const uint16_t> blocks, uint32_t now);
  // Settles the oldest request that still waits for block b; false when none does.
  bool Answered(uint16_t b);
  void OnHandShakeAnswer(const uint8_t* bytes, size_t length);
  void OnDownloadAnswer(const uint8_t* bytes, size_t length);
  // Round-trip recovery: the blocks that the answers so far show lost go back to the
  // downloader to be asked again at once; how many.
  uint32_t DetectLosses(uint32_t now);
  // Block j of request: given up, to be asked again.
  void GiveUp(Request& request, uint8_t j);
  // A block found lost, by its number and its datagram's: a run of them halves the window.
  // A datagram counts at most kMaxBlocksPerRequest blocks into the run, so that one lost
  // packed datagram weighs what one lost request did.
  void CountLoss(uint32_t ordinal, uint32_t datagram);
  // The window after an answer, from its round trip against the quickest seen.
  void GrowWithDelay();
  bool Recovering() const;
  // Drops request entries that are settled; only while requests flow.
  void Compact();
  // Drops the settled entries in front once they are many: answers mostly come in the
  // order of their requests, so the search for an answered block stays short.
  void DropSettledFront();
  void LogWindow();

  DownloadCore& downloader_;
  const std::string url_;
  bool timerArmed_ = false;
  int32_t number_;
  std::string m_metafilemd5;
  Ipv4SocketAddress peerAddress_;
  Ipv4SocketAddress relayAddress_;
  bool relayed_ = false;
  bool parsed_ = false;
  std::string relayNodeId_;
  int32_t srtt_ = -1;
  int32_t rttvar_ = -1;
  int32_t rto_ = kInitialRto;
  int32_t window_ = kMinWindow;
  int32_t outstanding_ = 0;
  // The number the next block asked gets, the highest number answered (valid once
  // anyAnswered_) and the last round-trip sample.
  uint32_t nextOrdinal_ = 0;
  uint32_t largestAnswered_ = 0;
  bool anyAnswered_ = false;
  int32_t latestRtt_ = 0;
  int32_t minRtt_ = -1;
  uint32_t lastAnswerTick_ = 0;
  // The last block lost, the run of lost blocks it ends, the window up to which it grows
  // by an answer and the credit of answers beyond it; no cut for blocks before cutAt_.
  uint32_t lastLost_ = 0;
  bool anyLost_ = false;
  uint32_t lossRun_ = 0;
  uint32_t lastLostDatagram_ = 0;
  uint32_t lostInDatagram_ = 0;
  int32_t threshold_ = kMaxPathWindow;
  int32_t credit_ = 0;
  uint32_t cutAt_ = 0;
  uint64_t lostBlocks_ = 0;
  int32_t state_ = kWaiting;
  std::string currentFragment_;
  Md5Digest currentDigest_{};
  std::vector<Request> requests_;
  // The request datagram being filled (or the next one), and the blocks packed in it.
  uint32_t datagrams_ = 0;
  std::array<uint16_t, kMaxPackedBlocks> packed_{};
  size_t packedCount_ = 0;
  size_t settledFront_ = 0;  // entries before it are settled
  bool usable_ = true;
  bool handshaken_ = false;
  uint32_t handshakeTick_ = 0;
  int32_t handShakesSent_ = 0;
  std::unique_ptr<SessionTimer> timer_;
};

}  // namespace strumio
