#include "p2p/basic_udp_peer.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "common/log_channels.h"
#include "p2p/download_core.h"
#include "p2p/peer_datagrams.h"
#include "p2p/peer_list.h"

namespace strumio {

namespace {

int32_t Saturate(int64_t value) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::clamp<int64_t>(value, -kMax, kMax));
}

}  // namespace

// A relayed entry needs both addresses, the peer's and its relay's, to count as parsed; a direct
// one needs just the peer's.
BasicUDPPeer::BasicUDPPeer(DownloadCore& downloader, std::string entry, int32_t number)
    : downloader_(downloader), url_(std::move(entry)), number_(number) {
  PeerEntry peer;
  if (ParsePeerEntry(url_, peer) &&
      Ipv4SocketAddress::FromText(peer.address, peer.port, peerAddress_)) {
    relayed_ = peer.relayed;
    parsed_ = !relayed_ || Ipv4SocketAddress::FromText(peer.relayAddress, peer.relayPort,
                                                       relayAddress_);
    relayNodeId_ = peer.nodeId;
  }
  // An entry that names no address cannot be reached: never asked for anything.
  if (!parsed_) usable_ = false;
}

BasicUDPPeer::~BasicUDPPeer() {
  // The timer's routine holds this pointer, so it must not run once the peer is gone.
  if (timer_) timer_->Cancel();
}

void BasicUDPPeer::AppendEntry(std::span<const uint16_t> blocks, uint32_t now) {
  Request& request = requests_.emplace_back();
  std::copy(blocks.begin(), blocks.end(), request.blocks.begin());
  request.asked = request.count = static_cast<uint8_t>(blocks.size());
  request.unanswered = static_cast<uint8_t>((1u << blocks.size()) - 1);
  request.first = nextOrdinal_;
  request.datagram = datagrams_;
  nextOrdinal_ += static_cast<uint32_t>(blocks.size());
  request.sendTime = now;
  // A handshake keeps the slack: its first rto is a guess.
  const uint32_t probe = static_cast<uint32_t>(std::max(rto_, 0));
  if (Recovering()) {
    request.deadline = blocks.empty() ? kHandShakeRetryMs : std::max(probe, kProbeFloorMs);
  } else {
    request.deadline = static_cast<uint32_t>(rto_) + kDeadlineSlackMs;
  }
}

bool BasicUDPPeer::Recovering() const {
  return downloader_.roundTripRecovery;
}

void BasicUDPPeer::setCurrentFragment(const std::string& md5) {
  // What waits to be packed was asked of the fragment before.
  if (md5 != currentFragment_) packedCount_ = 0;
  currentFragment_ = md5;
  currentDigest_ = TextToDigest(md5);
}

void BasicUDPPeer::SendHandShake() {
  ++handShakesSent_;
  downloader_.transport().SendTo(BuildHandShake(downloader_.transport().Now(), m_metafilemd5),
                                 peerAddress_);
}

void BasicUDPPeer::Connect(const std::string& metafileKey) {
  m_metafilemd5 = metafileKey;
  if (!parsed_) return;
  if (relayed_) {
    VLOG(" %d (%s)发送连接消息至%s:%d下的%s\n", number_, url_.c_str(),
         relayAddress_.AddressText().c_str(), relayAddress_.HostPort(), relayNodeId_.c_str());
    downloader_.transport().TreeSend(
        relayAddress_, relayNodeId_,
        "CONNECT " + downloader_.publicAddress + ":" + std::to_string(downloader_.publicPort));
    if (timer_) {
      timer_->Cancel();
    } else {
      timer_ = downloader_.transport().CreateTimer();
    }
    if (!timer_) {
      VLOG(" CreateWaitableTimer failed (%d)\n", 0);
    } else if (!timer_->Set(kRelayDelayMs, [this] {
                 VLOG("udppeer ontimer\n");
                 OnTimer();
               })) {
      VLOG(" SetWaitableTimer failed (%d)\n", 0);
    } else {
      timerArmed_ = true;
    }
    state_ = kWaiting;
    return;
  }
  VLOG(" %d (%s)发送握手请求至UDP Peer\n", number_, url_.c_str());
  handShakesSent_ = 0;
  SendHandShake();
  AppendEntry({}, downloader_.transport().Now());
  state_ = kHandShaking;
}

void BasicUDPPeer::OnTimer() {
  VLOG(" 向Peer %d(%s:%d)发握手包！\n", number_, peerAddress_.AddressText().c_str(),
       peerAddress_.HostPort());
  VLOG(" Peer的url为%s\n", url_.c_str());
  VLOG(" BasicUDPPeer::OnTimer:m_metafilemd5=%s", m_metafilemd5.c_str());
  handShakesSent_ = 0;
  SendHandShake();
  VLOG(" Kolvo 2 req.size=%d\n", static_cast<int>(HandShake::kSize));
  AppendEntry({}, downloader_.transport().Now());
  state_ = kHandShaking;
  // The timer's routine is running: the timer itself goes only after it returned.
  if (timer_) timer_->Cancel();
}

void BasicUDPPeer::SendRequest(std::span<const uint16_t> blocks) {
  if (blocks.size() > kMaxBlocksPerRequest) blocks = blocks.first(kMaxBlocksPerRequest);
  if (blocks.empty()) return;
  const bool packing = downloader_.Packing();
  if (packing && packedCount_ + blocks.size() > kMaxPackedBlocks) FlushPacked();
  const uint32_t now = downloader_.transport().Now();
  outstanding_ += static_cast<int32_t>(blocks.size());
  AppendEntry(blocks, now);
  state_ = kRequesting;
  std::copy(blocks.begin(), blocks.end(), packed_.begin() + static_cast<ptrdiff_t>(packedCount_));
  packedCount_ += blocks.size();
  if (!packing) FlushPacked();
}

void BasicUDPPeer::FlushPacked() {
  if (packedCount_ == 0) return;
  // The clock stands still while the downloader packs: the time of the last request is
  // the time of every one in the datagram.
  const uint32_t now = downloader_.transport().Now();
  uint8_t request[kMaxRequestBytes];
  const size_t size = WriteDownloadReq(request, sizeof request, now, currentDigest_,
                                       {packed_.data(), packedCount_});
  packedCount_ = 0;
  ++datagrams_;
  downloader_.transport().SendTo({request, size}, peerAddress_);
}

// Smoothed round-trip time plus four times its deviation; an srtt_ of -1 means no sample yet. A
// first sample of 100 gives srtt_ 100, rttvar_ 50 and rto_ 300. A second of 180 differs by 80, so
// rttvar_ becomes 230 / 4 = 57, srtt_ 880 / 8 = 110 and rto_ 338. Negative samples are ignored,
// and the 64-bit sums keep large ones from overflowing.
void BasicUDPPeer::UpdateRto(int32_t sample) {
  if (sample < 0) return;
  if (srtt_ == -1) {
    rttvar_ = sample / 2;
    srtt_ = sample;
  } else {
    const int64_t delta = std::llabs(static_cast<int64_t>(sample) - srtt_);
    rttvar_ = Saturate((delta + 3 * static_cast<int64_t>(rttvar_)) / 4);
    srtt_ = Saturate((7 * static_cast<int64_t>(srtt_) + sample) / 8);
  }
  rto_ = Saturate(static_cast<int64_t>(srtt_) + 4 * static_cast<int64_t>(rttvar_));
}

void BasicUDPPeer::OnDatagram(const uint8_t* bytes, size_t length) {
  if (length < kHeaderSize) return;
  if (!PacketChecksumValid({bytes, length})) {
    VLOG(" 校验失败\n");
    return;
  }
  const uint32_t version = GetU32(bytes + kVersionOffset);
  if (version != P2P_CUR_VERSION) {
    VLOG(" 版本 %u 不正确\n", version);
    return;
  }
  switch (bytes[kTypeOffset]) {
    case kHandShakeAnswer:
      // A repeated handshake may be answered twice. The second answer finds the state already
      // kRequesting and is dropped; handled, it would clear block requests in flight.
      if (state_ == kHandShaking || state_ == kHandShakeRepeated) OnHandShakeAnswer(bytes, length);
      return;
    case kDownloadAnswer:
      if (state_ == kRequesting) OnDownloadAnswer(bytes, length);
      return;
    default:
      VLOG(" %d (%s)收到不处理的请求：%d\n", number_, url_.c_str(), bytes[kTypeOffset]);
  }
}

void BasicUDPPeer::OnHandShakeAnswer(const uint8_t* bytes, size_t length) {
  HandShakeAnswer answer;
  if (ParseHandShakeAnswer(bytes, length, answer) != PeerParse::kOk) return;
  int32_t r = static_cast<int32_t>(downloader_.transport().Now() - answer.timestamp);
  if (r < 2) r = 2;
  VLOG(" %d (%s)收到握手答复: %d, 用时：%d\n", number_, url_.c_str(), answer.value, r);
  UpdateRto(r);
  // Four blocks a round trip take a long path several rounds to open up: a fragment would
  // be half over before the window carries the path.
  if (Recovering() && !handshaken_) window_ = std::max(window_, kInitialPathWindow);
  requests_.clear();
  settledFront_ = 0;
  anyAnswered_ = false;
  state_ = kRequesting;
  handshaken_ = true;
  handshakeTick_ = downloader_.transport().Now();
  downloader_.ScheduleAll();
}

void BasicUDPPeer::OnDownloadAnswer(const uint8_t* bytes, size_t length) {
  // OnDatagram checked the checksum, the version and the type.
  DownloadAnswer answer;
  if (ReadDownloadAnswer(bytes, length, answer) != PeerParse::kOk) return;
  const uint16_t b = answer.blockIndex;
  const size_t n = answer.data.size();
  const bool recovering = Recovering();
  const uint32_t now = downloader_.transport().Now();
  latestRtt_ = static_cast<int32_t>(now - answer.timestamp);
  lastAnswerTick_ = now;
  if (recovering) {
    GrowWithDelay();
  } else {
    window_ = std::min(window_ + 1, kMaxWindow);
  }
  UpdateRto(latestRtt_);
  BlockTable& table = downloader_.blocks();
  const bool accepted = downloader_.IsCurrentFragment(answer.fragment) && downloader_.inProgress &&
                        table.Inside(b) && table[b].outstanding != 0;
  if (accepted && n == 0) {
    VLOG(" %d (%s)下不到内容了，弃用之\n", number_, url_.c_str());
    usable_ = false;
    return;
  }
  const bool logging = LogOpen(videoLog);
  // A block of another length than the fragment gives it cannot be its bytes.
  if (accepted && n == table.LengthOf(b)) {
    Answered(b);
    downloader_.StoreBlock(*this, b, answer.data.data(), static_cast<uint16_t>(n));
    if (logging) {
      VLOG(" %d (%s)收到下载答复: %s - %d %s finished: %d\n", number_, url_.c_str(),
           DigestToText(answer.fragment).c_str(), b, "成功", table.frontier());
    }
  } else {
    // Another session's answer came first: this one's request of it is settled all the
    // same, or it would be asked once more when it times out.
    if (recovering && downloader_.IsCurrentFragment(answer.fragment)) Answered(b);
    if (logging) {
      VLOG(" %d 收到超时的block %d（%s），当前块MD5:%s，丢弃\n", number_, b,
           DigestToText(answer.fragment).c_str(), currentFragment_.c_str());
    }
  }
  const uint32_t lost = recovering ? DetectLosses(now) : 0;
  LogWindow();
  // A block found lost is asked again at once, of this session that answers right now.
  if (downloader_.Room(*this) >= (lost ? 1 : 4)) downloader_.ScheduleUDPPeer(this);
}

bool BasicUDPPeer::Answered(uint16_t b) {
  for (size_t i = settledFront_; i < requests_.size(); ++i) {
    Request& request = requests_[i];
    for (uint8_t j = 0; j < request.asked; ++j) {
      if (!(request.unanswered & (1u << j)) || request.blocks[j] != b) continue;
      request.unanswered = static_cast<uint8_t>(request.unanswered & ~(1u << j));
      --request.count;
      --outstanding_;
      const uint32_t ordinal = request.first + j;
      if (!anyAnswered_ || ordinal - largestAnswered_ < (1u << 31)) largestAnswered_ = ordinal;
      anyAnswered_ = true;
      if (request.count == 0) {
        request.sendTime = request.deadline = 0;
        DropSettledFront();
      }
      return true;
    }
  }
  return false;
}

void BasicUDPPeer::GiveUp(Request& request, uint8_t j) {
  const uint16_t b = request.blocks[j];
  request.unanswered = static_cast<uint8_t>(request.unanswered & ~(1u << j));
  --request.count;
  --outstanding_;
  ++lostBlocks_;
  CountLoss(request.first + j, request.datagram);
  BlockTable& table = downloader_.blocks();
  if (table.Inside(b)) table.Unrequest(b);
  downloader_.PushReRequest(b);
  if (request.count == 0) request.sendTime = request.deadline = 0;
}

uint32_t BasicUDPPeer::DetectLosses(uint32_t now) {
  if (!anyAnswered_) return 0;
  // Not sooner than 9/8 of the longer of the smoothed and the last round trip, and never
  // within the same millisecond.
  const uint32_t rtt = static_cast<uint32_t>(std::max({srtt_, latestRtt_, 0}));
  const uint32_t waited = std::max<uint32_t>(rtt + rtt / 8, 1);
  uint32_t lost = 0;
  for (size_t i = settledFront_; i < requests_.size(); ++i) {
    Request& request = requests_[i];
    if (request.Settled()) continue;
    // Asked after the highest answered block: nothing to tell yet, here and after it.
    if (request.first - largestAnswered_ < (1u << 31) && request.first != largestAnswered_) break;
    const bool late = now - request.sendTime > waited;
    for (uint8_t j = 0; j < request.asked; ++j) {
      if (!(request.unanswered & (1u << j))) continue;
      const uint32_t behind = largestAnswered_ - (request.first + j);
      if (behind == 0 || behind >= (1u << 31)) break;
      if (behind < kReorderBlocks && !late) continue;
      GiveUp(request, j);
      ++lost;
    }
  }
  if (lost == 0) return 0;
  VLOG(" %d (%s) %d blocks lost, asked again\n", number_, url_.c_str(), static_cast<int>(lost));
  DropSettledFront();
  return lost;
}

void BasicUDPPeer::GrowWithDelay() {
  if (latestRtt_ >= 0 && (minRtt_ < 0 || latestRtt_ < minRtt_)) minRtt_ = latestRtt_;
  // Answers that come no later than the quickest ones plus a margin find no queue on the
  // path: the window may grow, by a block an answer up to the size at which the path last
  // dropped a burst and by a block a window's worth of answers beyond it. Much later ones
  // wait in a queue the window filled.
  const int32_t margin = std::max(minRtt_ / 2, kQueueMarginMs);
  if (latestRtt_ <= minRtt_ + margin) {
    if (window_ < threshold_ || ++credit_ >= window_) {
      window_ = std::min(window_ + 1, kMaxPathWindow);
      credit_ = 0;
    }
  } else if (latestRtt_ > minRtt_ + 2 * margin) {
    window_ = std::max(window_ - 1, kMinWindow);
  }
}

void BasicUDPPeer::CountLoss(uint32_t ordinal, uint32_t datagram) {
  if (!anyLost_ || ordinal != lastLost_ + 1) {
    lossRun_ = lostInDatagram_ = 1;
  } else if (datagram != lastLostDatagram_) {
    ++lossRun_;
    lostInDatagram_ = 1;
  } else if (lostInDatagram_ < kMaxBlocksPerRequest) {
    ++lossRun_;
    ++lostInDatagram_;
  }
  lastLost_ = ordinal;
  lastLostDatagram_ = datagram;
  anyLost_ = true;
  // More blocks in a row than one lost request carries: the path drops what the window
  // sends, not now and then. Once per round of requests: the blocks asked before the cut
  // were sent with the larger window.
  if (lossRun_ < kBurstBlocks || ordinal - cutAt_ >= (1u << 31)) return;
  window_ = std::max(window_ / 2, kMinWindow);
  threshold_ = window_;
  cutAt_ = nextOrdinal_;
  LogWindow();
}

// Moves an index past settled requests instead of erasing each, and erases once they number at
// least 64 and half the list. With 70 settled of 120, 70 go and 50 move; with 70 of 200 the list
// stays. So an erase never moves more entries than it drops.
void BasicUDPPeer::DropSettledFront() {
  constexpr size_t kDropAt = 64;
  while (settledFront_ < requests_.size() && requests_[settledFront_].Settled()) ++settledFront_;
  if (settledFront_ < kDropAt || 2 * settledFront_ < requests_.size()) return;
  requests_.erase(requests_.begin(), requests_.begin() + static_cast<ptrdiff_t>(settledFront_));
  settledFront_ = 0;
}

void BasicUDPPeer::LogWindow() {
  VLOG(" %d (%s)的窗口调整为： %d 已填满： %d 可用： %d\n", number_, url_.c_str(), window_,
       outstanding_, window_ - outstanding_);
}

// Also removes settled requests behind unsettled ones. The index must return to 0 because entries
// have moved.
void BasicUDPPeer::Compact() {
  requests_.erase(std::remove_if(requests_.begin(), requests_.end(),
                                 [](const Request& request) { return request.Settled(); }),
                  requests_.end());
  settledFront_ = 0;
}

void BasicUDPPeer::CheckTimeouts() {
  const uint32_t now = downloader_.transport().Now();
  if (Recovering() && (state_ == kHandShaking || state_ == kHandShakeRepeated)) {
    if (requests_.empty() || now - requests_[0].sendTime <= requests_[0].deadline) return;
    if (handShakesSent_ < kHandShakeTries) {
      SendHandShake();
      requests_[0].sendTime = now;
      requests_[0].deadline *= 2;
      state_ = kHandShakeRepeated;
      return;
    }
    VLOG(" %d (%s)第%d次握手也没有收到回应\n", number_, url_.c_str(), handShakesSent_);
    usable_ = false;
    state_ = kWaiting;
    return;
  }
  switch (state_) {
    case kHandShaking:
      if (!requests_.empty() && now - requests_[0].sendTime > requests_[0].deadline) {
        VLOG(" %d (%s)第一次握手超时，重发\n", number_, url_.c_str());
        SendHandShake();
        requests_[0].sendTime = now;
        state_ = kHandShakeRepeated;
      }
      return;
    case kHandShakeRepeated:
      if (!requests_.empty() && now - requests_[0].sendTime > requests_[0].deadline) {
        VLOG(" %d (%s)第二次握手也没有收到回应\n", number_, url_.c_str());
        usable_ = false;
        state_ = kWaiting;
      }
      return;
    case kRequesting:
      break;
    default:
      return;
  }
  bool timedOut = false;
  BlockTable& table = downloader_.blocks();
  const bool recovering = Recovering();
  if (recovering) DetectLosses(now);
  for (size_t i = settledFront_; i < requests_.size(); ++i) {
    Request& request = requests_[i];
    if (request.Settled() || now - request.sendTime <= request.deadline) continue;
    // While answers keep coming the peer works through its queue: the holes they leave
    // are found above, and only a peer gone quiet leaves its last requests to time out.
    if (recovering && now - lastAnswerTick_ <= request.deadline) continue;
    timedOut = true;
    const int32_t k = request.count;
    VLOG(" %d (%s)的下列请求超时，总共 %d 个\n", number_, url_.c_str(), k);
    for (uint8_t j = 0; j < request.asked; ++j) {
      if (!(request.unanswered & (1u << j))) continue;
      const uint16_t b = request.blocks[j];
      VLOG(" %s - %d (%s 超时) - (Peer : %d RTO: %d TIME: %d)\n", currentFragment_.c_str(), b,
           url_.c_str(), number_, rto_, request.deadline);
      if (recovering) {
        GiveUp(request, j);
        continue;
      }
      downloader_.PushReRequest(b);
      table.Unrequest(b);
    }
    if (!recovering) {
      window_ = std::max(window_ - 3 * k, kMinWindow);
      outstanding_ -= k;
    }
    LogWindow();
    request.sendTime = request.deadline = 0;
    request.count = 0;
    request.unanswered = 0;
  }
  Compact();
  if (!timedOut) return;
  if (rto_ == 0) rto_ = 1;
  rto_ = Saturate(static_cast<int64_t>(rto_) * 3 / 2);
  if (rto_ > kMaxRto) {
    VLOG(" %d (%s) RTO 超过30秒，弃用\n", number_, url_.c_str());
    usable_ = false;
    handshaken_ = false;
  } else if (downloader_.Room(*this) >= 4) {
    downloader_.ScheduleAll();
  }
}

void BasicUDPPeer::ResetRequests() {
  if (state_ != kRequesting) return;
  packedCount_ = 0;
  requests_.clear();
  settledFront_ = 0;
  outstanding_ = 0;
  anyAnswered_ = false;
}

void BasicUDPPeer::ReleaseRequests() {
  packedCount_ = 0;
  for (Request& request : requests_) {
    for (uint8_t j = 0; j < request.asked; ++j)
      if (request.unanswered & (1u << j)) downloader_.PushReRequest(request.blocks[j]);
    request.count = 0;
    request.unanswered = 0;
    request.sendTime = request.deadline = 0;
  }
  if (state_ == kRequesting) Compact();
}

// Counts capacities rather than sizes, since reserved room is held too; the timer is not included.
size_t BasicUDPPeer::HeapBytes() const {
  return url_.capacity() + m_metafilemd5.capacity() + relayNodeId_.capacity() +
         currentFragment_.capacity() + requests_.capacity() * sizeof(Request);
}

// Keeps the timer object, so a later Connect can set it again; a repeated call does nothing.
void BasicUDPPeer::CancelTimer() {
  if (!timerArmed_) return;
  if (timer_) timer_->Cancel();
  timerArmed_ = false;
}

}  // namespace strumio
