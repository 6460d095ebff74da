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
  if (timer_) timer_->Cancel();
}

void BasicUDPPeer::AppendEntry(std::vector<uint16_t> batch) {
  batches_.push_back(std::move(batch));
  sendTimes_.push_back(downloader_.transport().Now());
  deadlines_.push_back(static_cast<uint32_t>(rto_) + kDeadlineSlackMs);
}

void BasicUDPPeer::SendHandShake() {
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
  SendHandShake();
  AppendEntry({});
  state_ = kHandShaking;
}

void BasicUDPPeer::OnTimer() {
  VLOG(" 向Peer %d(%s:%d)发握手包！\n", number_, peerAddress_.AddressText().c_str(),
       peerAddress_.HostPort());
  VLOG(" Peer的url为%s\n", url_.c_str());
  VLOG(" BasicUDPPeer::OnTimer:m_metafilemd5=%s", m_metafilemd5.c_str());
  SendHandShake();
  VLOG(" Kolvo 2 req.size=%d\n", static_cast<int>(HandShake::kSize));
  AppendEntry({});
  state_ = kHandShaking;
  // The timer's routine is running: the timer itself goes only after it returned.
  if (timer_) timer_->Cancel();
}

void BasicUDPPeer::SendRequest(const std::vector<uint16_t>& blocks) {
  const uint32_t now = downloader_.transport().Now();
  const Datagram request = BuildDownloadReq(now, currentFragment_, blocks);
  outstanding_ += static_cast<int32_t>(blocks.size());
  AppendEntry(blocks);
  sendTimes_.back() = now;
  state_ = kRequesting;
  downloader_.transport().SendTo(request, peerAddress_);
}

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
  batches_.clear();
  sendTimes_.clear();
  deadlines_.clear();
  state_ = kRequesting;
  handshaken_ = true;
  downloader_.ScheduleAll();
}

void BasicUDPPeer::OnDownloadAnswer(const uint8_t* bytes, size_t length) {
  DownloadAnswer answer;
  if (ParseDownloadAnswer(bytes, length, answer) != PeerParse::kOk) return;
  const std::string text = DigestToText(answer.fragment);
  const uint16_t b = answer.blockIndex;
  const size_t n = answer.data.size();
  window_ = std::min(window_ + 1, kMaxWindow);
  UpdateRto(static_cast<int32_t>(downloader_.transport().Now() - answer.timestamp));
  BlockTable& table = downloader_.blocks();
  const bool accepted = text == downloader_.currentMd5() && downloader_.inProgress &&
                        table.Inside(b) && table[b].outstanding != 0;
  if (accepted && n == 0) {
    VLOG(" %d (%s)下不到内容了，弃用之\n", number_, url_.c_str());
    usable_ = false;
    return;
  }
  // A block of another length than the fragment gives it cannot be its bytes.
  if (accepted && n == table.LengthOf(b)) {
    for (size_t i = 0; i < batches_.size(); ++i) {
      auto& batch = batches_[i];
      const auto at = std::find(batch.begin(), batch.end(), b);
      if (at == batch.end()) continue;
      batch.erase(at);
      --outstanding_;
      if (batch.empty()) sendTimes_[i] = deadlines_[i] = 0;
      break;
    }
    downloader_.StoreBlock(*this, b, answer.data.data(), static_cast<uint16_t>(n));
    VLOG(" %d (%s)收到下载答复: %s - %d %s finished: %d\n", number_, url_.c_str(), text.c_str(),
         b, "成功", table.frontier());
  } else {
    VLOG(" %d 收到超时的block %d（%s），当前块MD5:%s，丢弃\n", number_, b, text.c_str(),
         currentFragment_.c_str());
  }
  LogWindow();
  if (window_ - outstanding_ >= 4) downloader_.ScheduleUDPPeer(this);
}

void BasicUDPPeer::LogWindow() {
  VLOG(" %d (%s)的窗口调整为： %d 已填满： %d 可用： %d\n", number_, url_.c_str(), window_,
       outstanding_, window_ - outstanding_);
}

void BasicUDPPeer::Compact() {
  size_t kept = 0;
  for (size_t i = 0; i < sendTimes_.size(); ++i) {
    if (sendTimes_[i] == 0 || deadlines_[i] == 0) continue;
    if (kept != i) {
      batches_[kept] = std::move(batches_[i]);
      sendTimes_[kept] = sendTimes_[i];
      deadlines_[kept] = deadlines_[i];
    }
    ++kept;
  }
  batches_.resize(kept);
  sendTimes_.resize(kept);
  deadlines_.resize(kept);
}

void BasicUDPPeer::CheckTimeouts() {
  const uint32_t now = downloader_.transport().Now();
  switch (state_) {
    case kHandShaking:
      if (!sendTimes_.empty() && now - sendTimes_[0] > deadlines_[0]) {
        VLOG(" %d (%s)第一次握手超时，重发\n", number_, url_.c_str());
        SendHandShake();
        sendTimes_[0] = now;
        state_ = kHandShakeRepeated;
      }
      return;
    case kHandShakeRepeated:
      if (!sendTimes_.empty() && now - sendTimes_[0] > deadlines_[0]) {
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
  for (size_t i = 0; i < sendTimes_.size(); ++i) {
    if (sendTimes_[i] == 0 || deadlines_[i] == 0) continue;
    if (now - sendTimes_[i] <= deadlines_[i]) continue;
    timedOut = true;
    const int32_t k = static_cast<int32_t>(batches_[i].size());
    VLOG(" %d (%s)的下列请求超时，总共 %d 个\n", number_, url_.c_str(), k);
    for (const uint16_t b : batches_[i]) {
      VLOG(" %s - %d (%s 超时) - (Peer : %d RTO: %d TIME: %d)\n", currentFragment_.c_str(), b,
           url_.c_str(), number_, rto_, deadlines_[i]);
      downloader_.PushReRequest(b);
      if (table[b].outstanding > 0) --table[b].outstanding;
    }
    window_ = std::max(window_ - 3 * k, kMinWindow);
    outstanding_ -= k;
    LogWindow();
    sendTimes_[i] = deadlines_[i] = 0;
    batches_[i].clear();
  }
  Compact();
  if (!timedOut) return;
  if (rto_ == 0) rto_ = 1;
  rto_ = Saturate(static_cast<int64_t>(rto_) * 3 / 2);
  if (rto_ > kMaxRto) {
    VLOG(" %d (%s) RTO 超过30秒，弃用\n", number_, url_.c_str());
    usable_ = false;
    handshaken_ = false;
  } else if (window_ - outstanding_ >= 4) {
    downloader_.ScheduleAll();
  }
}

void BasicUDPPeer::ResetRequests() {
  if (state_ != kRequesting) return;
  batches_.clear();
  sendTimes_.clear();
  deadlines_.clear();
  outstanding_ = 0;
}

void BasicUDPPeer::ReleaseRequests() {
  for (size_t i = 0; i < batches_.size(); ++i) {
    for (const uint16_t b : batches_[i]) downloader_.PushReRequest(b);
    batches_[i].clear();
    sendTimes_[i] = deadlines_[i] = 0;
  }
  if (state_ == kRequesting) Compact();
}

void BasicUDPPeer::CancelTimer() {
  if (!timerArmed_) return;
  if (timer_) timer_->Cancel();
  timerArmed_ = false;
}

}  // namespace strumio
