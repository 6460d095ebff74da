#include "p2p/udp_downloader.h"

#include <filesystem>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "common/endpoints.h"
#include "common/log_channels.h"
#include "common/md5.h"
#include "common/url_encoding.h"
#include "common/video_context.h"
#include "p2p/address_probe.h"
#include "p2p/hedged_query.h"
#include "p2p/peer_datagrams.h"
#include "p2p/peer_list.h"
#include "p2p/tree_send.h"
#include "platform/datagram_batch.h"
#include "platform/message_queue.h"
#include "platform/net.h"
#include "platform/settings.h"
#include "platform/socket_event.h"
#include "platform/system.h"
#include "platform/thread_timer.h"
#include "platform/wait.h"

namespace strumio {

namespace {

// A one-shot timer of the downloader's thread for a relayed session.
class ThreadSessionTimer : public SessionTimer {
 public:
  bool Set(uint32_t dueMs, std::function<void()> routine) override {
    return timer_.Valid() && timer_.Set(dueMs, 0, std::move(routine));
  }
  void Cancel() override { timer_.Cancel(); }

 private:
  platform::ThreadTimer timer_;
};

// The response of a tracker query, released on every path.
struct HttpContent {
  ~HttpContent() {
    if (bytes) free_http_content_buf(bytes);
  }
  char* bytes = nullptr;
  uint32_t length = 0;
};

}  // namespace

struct UDPDownloader::Batch {
  // Our requests are at most this long (handshakes 26 bytes); anything longer goes out
  // alone.
  static constexpr size_t kOutBytes = BasicUDPPeer::kMaxRequestBytes;

  platform::ReceiveBatch in{kBatch, kDatagramBytes};
  // An entry of messages points to the vectors, out and to entries of the same index, so these
  // arrays must stay in place and unchanged until Flush has sent them.
  std::array<std::array<uint8_t, kOutBytes>, kBatch> out;
  std::array<sockaddr_in, kBatch> to;
  std::array<iovec, kBatch> vectors;
  std::array<mmsghdr, kBatch> messages;
  size_t outCount = 0;
};

UDPDownloader::UDPDownloader(uint32_t id, std::string keyUrl, strumio_callback sendHeader,
                             strumio_callback sendData)
    : id_(id),
      keyUrl_(std::move(keyUrl)),
      sendHeader_(sendHeader),
      sendData_(sendData),
      bufferPool_(FragmentBufferPool::Create(kFragmentBuffers + kMaxPipeline - 1, kFragmentSize)),
      startEvent_(platform::Event::Open("UdpDownloaderStart" + std::to_string(id))),
      endEvent_(platform::Event::Open("UdpDownloaderEnd" + std::to_string(id))),
      readyEvent_(platform::Event::Open("UdpDataReady" + std::to_string(id))),
      processedEvent_(platform::Event::Open("UdpDataProcessed" + std::to_string(id))) {
  fragmentBuffer = bufferPool_->Take();
}

UDPDownloader::~UDPDownloader() {
  // The base joins only after these members are gone; the thread may still be on its way
  // out of run().
  join();
}

void UDPDownloader::Stop() {
  VLOG(" Udp Downloader %d will stop, url: %s\n", id_, keyUrl_.c_str());
  // Nothing is woken here. A thread in WaitForBlocks notices at its next timer tick, up to 200 ms
  // later; one blocked in HandOver goes on when the processed event is set.
  stopRequested = true;
  status = kStopped;
}

int16_t UDPDownloader::GetFragmentIndex() {
  std::lock_guard guard(downloaderLock_);
  return fragmentIndex_;
}

void UDPDownloader::SetFragmentIndex(int16_t index) {
  std::lock_guard guard(downloaderLock_);
  fragmentIndex_ = index;
}

FragmentBufferPool::Buffer UDPDownloader::TakeFragmentBuffer() {
  return std::move(fragmentBuffer);
}

void UDPDownloader::RenewFragmentBuffer() {
  // A buffer nobody took is filled again, and the address core_ holds stays valid.
  if (fragmentBuffer) return;
  // Taken outside the lock: the wait for a saved buffer holds up nobody who reads the index.
  FragmentBufferPool::Buffer renewed = bufferPool_->Take();
  std::lock_guard guard(downloaderLock_);
  fragmentBuffer = std::move(renewed);
  // core_ writes blocks through a raw pointer, so it has to learn the new address before the next
  // fragment begins.
  if (core_) core_->SetBuffer(reinterpret_cast<uint8_t*>(fragmentBuffer.data()));
}

bool UDPDownloader::MetafileKnown() {
  std::lock_guard guard(metafileLock_);
  return metafileKnown_;
}

template <typename Out>
int32_t UDPDownloader::Ask(const std::function<int32_t(Out&)>& query, Out& into) {
  if (!hedgeQueries_) return query(into);
  const uint32_t hedgeMs =
      quickestQueryMs_ == 0 ? kHedgeAfterMs
                            : std::clamp<uint32_t>(3 * quickestQueryMs_, kMinHedgeMs, kHedgeAfterMs);
  const uint32_t start = platform::TickCount();
  const int32_t got = HedgedQuery::Run(query, into, hedgeMs, stragglers_.threads);
  // Only an answer inside the first wait is one query's own time.
  const uint32_t took = platform::TicksSince(start);
  if (got != HedgedQuery::kFailed && took < hedgeMs && (quickestQueryMs_ == 0 || took < quickestQueryMs_))
    quickestQueryMs_ = std::max<uint32_t>(took, 1);
  return got;
}

int32_t UDPDownloader::DownloadMetaFile(const std::string& listText) {
  Metafile parsed;
  const int32_t got = Ask<Metafile>(
      [this, listText](Metafile& into) { return QueryMetafile(listText, into); }, parsed);
  if (got < 0) return got;
  VLOG(" UDP %d Metafile:\n URL: %s\n Content-Length: %lld\n Content-Type: %s\n", id_,
       keyUrl_.c_str(), static_cast<long long>(parsed.contentLength), parsed.contentType.c_str());
  parsed.key = listText;
  metafile = std::move(parsed);
  std::lock_guard guard(metafileLock_);
  metafileKnown_ = true;
  return 0;
}

int32_t UDPDownloader::QueryMetafile(const std::string& listText, Metafile& parsed) {
  const std::string url = TrackerBaseUrl() + "/getmetabyurl.php?list=" +
                          UrlComponentEncode(listText) +
                          "&version=" + UrlComponentEncode(LibraryVersion()) +
                          (askPartial ? "&partial=1" : "");
  VLOG(" UDP Downloader %d is getting metafile. Post Data: %s\n", id_, url.c_str());
  HttpContent content;
  if (get_http_content(url.c_str(), &content.bytes, &content.length, 0, 0) != 0) {
    VLOG("DownloadMetaFile(get_http_content)失败\n");
    return -2;
  }
  const std::string_view response(content.bytes ? content.bytes : "", content.length);
  VLOG(" UDP %d Tracker Server response \r\n%.*s\n", id_, static_cast<int>(response.size()),
       response.data());
  const bool parsedOk = askPartial ? ParsePartialMetafileResponse(response, parsed)
                                   : ParseMetafileResponse(response, parsed);
  return parsedOk ? 0 : -1;
}

int32_t UDPDownloader::DownloadPeerList(const std::string& md5, bool nat) {
  return Ask<std::vector<std::string>>(
      [this, md5, nat](std::vector<std::string>& into) { return QueryPeerList(md5, nat, into); },
      peerList);
}

// Works on its arguments and constant members alone, which lets the prefetch thread run it while
// the downloader's thread uses peerList.
int32_t UDPDownloader::QueryPeerList(const std::string& md5, bool nat,
                                     std::vector<std::string>& into) {
  const std::string url = TrackerBaseUrl() + "/getudppl0.php?fragmentmd5=" +
                          UrlComponentEncode(md5) + "&nat=" + (nat ? "1" : "0") +
                          "&timestamp=" +
                          std::to_string(static_cast<int32_t>(static_cast<uint32_t>(::time(nullptr))));
  VLOG(" UDP Downloader %d is getting peer list. Post Data: %s\n", id_, url.c_str());
  HttpContent content;
  if (get_http_content(url.c_str(), &content.bytes, &content.length, 0, 0) != 0) {
    VLOG("DownloadPeerList(get_http_content)失败\n");
    return -2;
  }
  const std::string_view response(content.bytes ? content.bytes : "", content.length);
  VLOG(" UDP %d Tracker Server response \r\n%.*s\n", id_, static_cast<int>(response.size()),
       response.data());
  return ParsePeerListResponse(response, static_cast<int32_t>(id_), md5, into);
}

UDPDownloader::Prefetch* UDPDownloader::PrefetchOf(int32_t index) {
  for (Prefetch& p : prefetch_)
    if (p.thread.joinable() && p.index == index) return &p;
  return nullptr;
}

void UDPDownloader::StartPrefetch(int32_t next) {
  if (next < 0 || next >= static_cast<int32_t>(metafile.md5List.size()) || PrefetchOf(next))
    return;
  const int32_t current = GetFragmentIndex();
  Prefetch* free = nullptr;
  for (Prefetch& p : prefetch_) {
    // A query for a fragment already passed is of no use any more.
    if (p.thread.joinable() && p.done && (forward ? p.index < current : p.index > current))
      p.thread.join();
    if (!p.thread.joinable() && !free) free = &p;
  }
  if (!free) return;
  Prefetch& p = *free;
  p.index = next;
  p.md5 = metafile.md5List[static_cast<size_t>(next)];
  p.result = -2;
  p.list.clear();
  p.done = false;
  try {
    p.thread = std::thread([this, &p] {
      p.result = QueryPeerList(p.md5, true, p.list);
      p.done = true;
    });
  } catch (...) {
    // Without a thread the list is asked for when its fragment begins, as always.
  }
}

bool UDPDownloader::TakePrefetch(const std::string& md5, int32_t& listed) {
  Prefetch* p = PrefetchOf(GetFragmentIndex());
  if (!p) return false;
  p->thread.join();
  if (p->md5 != md5 || p->result < 0) return false;
  peerList = std::move(p->list);
  listed = p->result;
  return true;
}

void UDPDownloader::StartUp() {
  hedgeQueries_ = platform::IntSettingOr("roundTripRecovery", 1) != 0;
  if (DownloadMetaFile(keyUrl_ + "\r\n") < 0) {
    VLOG(" UDP %d Failed on getting metafile of %s\n", id_, keyUrl_.c_str());
    result = -1;
    return;
  }
  currentMd5 = metafile.md5List.empty() ? std::string() : metafile.md5List[0];
  startUpListFresh_ = true;
  if (DownloadPeerList(currentMd5, true) < 0) {
    startUpListFresh_ = false;
    result = -2;
    VLOG(" UDP %d Failed on getting peer list of [%d]%s\n", id_, GetFragmentIndex(),
         currentMd5.c_str());
  }
}

uint32_t UDPDownloader::FragmentLength(int64_t index) const {
  const int64_t count = static_cast<int64_t>(metafile.md5List.size());
  if (count == 0 || index < count - 1) return kFragmentSize;
  const int64_t last = metafile.contentLength - (count - 1) * kFragmentSize;
  return static_cast<uint32_t>(std::clamp<int64_t>(last, 0, kFragmentSize));
}

void UDPDownloader::BeginFragment() {
  dataLength = FragmentLength(GetFragmentIndex());
  if (core_) core_->BeginFragment(dataLength, forward, currentMd5);
  fillDue_ = fillFailed_ = fillArrived_ = false;
  fillRounds_ = 0;
  fillStalled_ = false;
  progressCount_ = -1;
  frontier = forward ? -1 : static_cast<int32_t>((std::max<uint32_t>(dataLength, 1) - 1) / kBlockSize + 1);
}

void UDPDownloader::SetStopped() {
  VLOG(" UDP Downloader %d set stopped\n", id_);
  // Set before the events, so whoever wakes from them already reads kStopped. The ready event is
  // signalled too, because a strategy may be waiting for a fragment that will not come.
  status = kStopped;
  readyEvent_.Set();
  endEvent_.Set();
}

uint32_t UDPDownloader::Now() {
  return holding_ ? heldTick_ : platform::TickCount();
}

void UDPDownloader::SendTo(std::span<const uint8_t> datagram, const Ipv4SocketAddress& to) {
  // A datagram too long for the batch goes out at once, ahead of those already held; UDP promises
  // no order in any case.
  if (holding_ && batch_ && datagram.size() <= Batch::kOutBytes) {
    Batch& batch = *batch_;
    const size_t i = batch.outCount++;
    std::copy(datagram.begin(), datagram.end(), batch.out[i].begin());
    batch.to[i] = to.ToSockaddr();
    platform::PrepareMessage(batch.messages[i], batch.vectors[i], batch.out[i].data(),
                             datagram.size(), batch.to[i]);
    // Flushing a full batch here keeps outCount below kBatch on entry, so the index taken above
    // stays inside the arrays.
    if (batch.outCount == kBatch) Flush();
    return;
  }
  // The socket is non-blocking: a full send buffer drops the datagram, as the network may.
  const sockaddr_in address = to.ToSockaddr();
  platform::SendDatagram(socket_.Get(), datagram.data(), datagram.size(),
                         reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void UDPDownloader::Hold() {
  holding_ = true;
  heldTick_ = platform::TickCount();
  if (core_) core_->BeginPacking();
  for (Lane& lane : ahead_) lane.core->BeginPacking();
}

void UDPDownloader::Flush() {
  if (!batch_ || batch_->outCount == 0) return;
  platform::SendMessages(socket_.Get(), batch_->messages.data(), batch_->outCount,
                         platform::kSendNoWait);
  // Reset whatever the send returned: a datagram that did not go out is dropped, just as on the
  // direct path.
  batch_->outCount = 0;
}

void UDPDownloader::Release() {
  if (core_) core_->EndPacking();
  for (Lane& lane : ahead_) lane.core->EndPacking();
  Flush();
  holding_ = false;
}

void UDPDownloader::TreeSend(const Ipv4SocketAddress& relay, const std::string& nodeId,
                             const std::string& text) {
  TreeSendMessage(relay, nodeId, text);
}

std::unique_ptr<SessionTimer> UDPDownloader::CreateTimer() {
  return std::make_unique<ThreadSessionTimer>();
}

bool UDPDownloader::SetUpSocket() {
  // Tries the 99 ports from 53125 to 53223 in order, so several downloaders can run side by side.
  // A failed bind moves on to the next port, while a failure to open a socket ends the search.
  for (uint32_t port = kFirstPort;; ++port) {
    platform::Socket fd(platform::OpenSocket(AF_INET, SOCK_DGRAM, 0, true));
    if (!fd) {
      VLOG(" Cannot init sock, error: %d\n", platform::LastSocketErrorCode());
      return false;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
      socket_ = std::move(fd);
      VLOG(" Bind UDP Port : %d\n", port);
      break;
    }
    VLOG(" bind %d失败。错误代码 %d, socket %x\n", port, platform::LastSocketErrorCode(), fd.Get());
    if (port == kLastPort) {
      VLOG(" Bind UDP Port 53223~53124 失败\n");
      return false;
    }
  }
  // A refused buffer size is logged and no more, since the socket works with the system's default
  // size as well.
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    const int size = kSocketBufferBytes;
    if (platform::SetSocketOption(socket_.Get(), SOL_SOCKET, option, &size, sizeof size) != 0)
      VLOG(" setsockopt失败。错误代码 %d, socket %x\n", platform::LastSocketErrorCode(),
           socket_.Get());
  }
  // The probe has to leave through this very socket: behind a NAT the public port belongs to the
  // socket's own mapping, and FromPeers passes that port to core_.
  return ProbeAddress();
}

bool UDPDownloader::ProbeAddress() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string host = TrackerHostName();
  platform::InitSockets();
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    VLOG(" Cannot resolve the tracker host %s\n", host.c_str());
    return false;
  }
  sockaddr_in tracker = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  tracker.sin_port = htons(TrackerProbePort());
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &tracker.sin_addr, dotted, sizeof dotted);
  VLOG(" %s\n", dotted);
  const Datagram probe = BuildAddressProbe();
  auto send = [&] {
    platform::SendDatagram(socket_.Get(), probe.data(), probe.size(),
                           reinterpret_cast<const sockaddr*>(&tracker), sizeof tracker);
  };
  send();
  for (int tries = 0;;) {
    if (stopRequested) return false;
    if (platform::WaitReadable(socket_.Get(), std::chrono::milliseconds(kTimerPeriodMs))) {
      uint8_t answer[100];
      const long n = platform::RecvBytes(socket_.Get(), answer, sizeof answer);
      AddressProbeAnswer parsed;
      if (n > 0 && ParseAddressProbeAnswer({answer, static_cast<size_t>(n)}, parsed)) {
        Ipv4SocketAddress address;
        address.address = parsed.address;
        publicAddress = address.AddressText();
        publicPort = parsed.port;
        VLOG(" udp ok!, %s, %d\n", publicAddress.c_str(), publicPort);
        return true;
      }
      const platform::SocketError error =
          n < 0 ? platform::LastSocketError() : platform::SocketError::kNone;
      if (error == platform::SocketError::kWouldBlock ||
          error == platform::SocketError::kInterrupted)
        continue;
      VLOG(" udp 发生错误 %d, %d\n", n >= 4 ? static_cast<int>(GetU32(answer)) : 0,
           n >= 6 ? GetU16(answer + 4) : 0);
      return false;
    }
    if (tries == 15) {
      VLOG(" UDP TIMEOUT!\n");
      return false;
    }
    ++tries;
    if (tries < 5) {
      VLOG(" 发送一个UDP REQUEST\n");
      send();
    }
  }
}

void UDPDownloader::SyncCounters() {
  if (!core_) return;
  uint64_t blocks[2] = {0, 0}, bytes[2] = {0, 0};
  ForEachCore([&](DownloadCore& core) {
    blocks[0] += core.directBlocks;
    blocks[1] += core.relayedBlocks;
    bytes[0] += core.directBytes;
    bytes[1] += core.relayedBytes;
  });
  directBlocks = static_cast<uint32_t>(blocks[0]);
  relayedBlocks = static_cast<uint32_t>(blocks[1]);
  directBytes = bytes[0];
  relayedBytes = bytes[1];
  frontier = core_->blocks().frontier();
  inProgress = core_->inProgress;
}

void UDPDownloader::HandOver() {
  // Requests already made go out now, not after the strategy answered.
  if (core_) core_->FlushRequests();
  for (Lane& lane : ahead_) lane.core->FlushRequests();
  Flush();
  SyncCounters();
  readyEvent_.Set();
  VLOG(" UDP Downloader %d waiting for data processing, index: %d\n", id_, GetFragmentIndex());
  platform::WaitForOne(processedEvent_, platform::kInfinite);
  processedEvent_.Reset();
  if (holding_) heldTick_ = platform::TickCount();
}

void UDPDownloader::Advance() {
  inProgress = false;
  // Cleared in core_ as well, or SyncCounters in the coming HandOver would copy the old true back.
  if (core_) core_->inProgress = false;
  std::lock_guard guard(downloaderLock_);
  fragmentIndex_ = static_cast<int16_t>(fragmentIndex_ + (forward ? 1 : -1));
}

void UDPDownloader::Stream(uint32_t count, bool fromCache) {
  // The first fragment of a forward download starts where the strategy asked.
  const uint32_t skip = firstFragment_ ? std::min(startOffset, count) : 0;
  firstFragment_ = false;
  if (count > skip) {
    simple_log(kLogLevel, "UDP Downloader %d SendData, size: %d, index:%d readed: %d\n", id_,
               static_cast<int>(count - skip), GetFragmentIndex(), static_cast<int>(count));
    if (sendData_(fragmentBuffer.data() + skip, static_cast<int32_t>(count - skip),
                  static_cast<int32_t>(id_)) < 0) {
      if (fromCache) VLOG(" Callback SendData Error\n");
      result = -3;
      stopRequested = true;
      status = kStopped;
      return;
    }
    if (fromCache) cacheBytes += count - skip;
  }
  const int64_t end = static_cast<int64_t>(GetFragmentIndex()) * kFragmentSize + count;
  deliveredPosition_ = static_cast<uint32_t>(std::clamp<int64_t>(end, 0, UINT32_MAX));
}

bool UDPDownloader::FromCache() {
  if (waitForSaves) waitForSaves(currentMd5);
  const std::string path = CacheDirectory() + currentMd5;
  if (CacheDirectory().empty()) return false;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  const size_t count = std::fread(fragmentBuffer.data(), 1, fragmentBuffer.size(), file);
  std::fclose(file);
  // A copy cut short or changed on disk is no copy: the fragment comes from peers then.
  if (count != dataLength || Md5Text(Md5::Of(fragmentBuffer.data(), count)) != currentMd5)
    return false;
  VLOG(" UDP %d Fragment [%d]%s is found in local cache.\n", id_, GetFragmentIndex(),
       currentMd5.c_str());
  if (forward) {
    Stream(static_cast<uint32_t>(count), true);
    VLOG(" UdpDownloader read from local: %s, %d bytes\n", path.c_str(), static_cast<int>(count));
  } else {
    // The strategy streams it when the origin's part reaches it; what of it the origin
    // sent first counts as fetched twice. A fragment this request saved itself is no
    // cache hit.
    std::error_code unknown;
    if (std::filesystem::last_write_time(std::filesystem::path(path), unknown) < created_ && !unknown)
      cacheBytes += count;
  }
  Advance();
  fragmentComplete = false;
  HandOver();
  return true;
}

void UDPDownloader::TimerRoutine() {
  if (stopRequested) {
    platform::PostThreadMessage(platform::CurrentThreadId(), kStopMessage, 0, 0);
    return;
  }
  Hold();
  activePeers = core_->Tick();
  for (Lane& lane : ahead_) lane.core->Tick();
  // The rate counts from the moment a session can deliver: a peer behind NAT is greeted
  // only seconds after its connect text went through the tree, and was never slow.
  if (core_->StillReaching()) fragmentStartTick_ = platform::TickCount();
  // A session reached between two ticks delivers from its handshake on, not from the
  // tick before it (a relayed handshake may take longer than a period).
  uint32_t reached = 0;
  if (core_->FirstHandshake(reached) &&
      platform::TicksSince(reached) < platform::TicksSince(fragmentStartTick_))
    fragmentStartTick_ = reached;
  const uint32_t elapsed = platform::TicksSince(fragmentStartTick_);
  if (fillRunning_) {
    fill_.reach = PeerReach();
    if (fill_.news) fillArrived_ = true;
  }
  // Behind the origin's pace, and the rest would come sooner from the origin: it fills the
  // fragment in, or takes it over.
  // The peers' rate says when they finish only while their blocks still come, and before
  // a round of filling has left them the last ones.
  const int32_t received = core_->blocks().receivedCount();
  if (received != progressCount_) {
    progressCount_ = received;
    progressTick_ = platform::TickCount();
  }
  const bool flowing = fillRounds_ == 0 && platform::TicksSince(progressTick_) < kFillAgainMs;
  // Nothing at all for a while (the holders are gone): however early it is, waiting for
  // them gains nothing, and the origin brings what is missing. A peer still being reached
  // through the tree is not gone.
  const bool stalled = fillFromOrigin && platform::TicksSince(progressTick_) >= kStallMs &&
                       !core_->StillReaching();
  if (stalled && fillRounds_ == 0) fillStalled_ = true;
  if (pace && core_->inProgress && !fillDue_ && !fillRunning_ &&
      ((stalled && fillRounds_ < kMaxFillRounds) ||
       (!pace->MayWait(GetFragmentIndex(), platform::TickCount()) &&
        !(flowing && pace->KeepsAhead(received, core_->blocks().blockCount(), elapsed))))) {
    if (fillFromOrigin && fillRounds_ < kMaxFillRounds) {
      // The wait for blocks ends and the origin fills in what is missing.
      if (fillRounds_ == 0 || platform::TicksSince(fillEndedTick_) >= kFillAgainMs) fillDue_ = true;
    } else {
      VLOG(" UDP %d fragment %d is late from peers, the origin takes it\n", id_, GetFragmentIndex());
      result = -2;
      tooSlow = true;
      HandOver();
    }
  }
  // The tick that comes at once when a fragment begins measures nothing yet: the rate is
  // judged from the first full period on. A download that follows others is judged by its
  // deadline alone: a session still greeting over a slow link is not a slow peer.
  if (forward && core_->inProgress && !pace &&
      TooSlow(activePeers, core_->blocks().receivedCount(),
              std::min(elapsed, platform::TicksSince(promotedTick_)), speed)) {
    result = -2;
    tooSlow = true;
    HandOver();
  }
  core_->ScheduleAll();
  // Lanes the origin's front has reached are the origin's.
  if (!forward && !ahead_.empty() && originFront >= 0 && ahead_.back().index <= originFront) {
    while (!ahead_.empty() && ahead_.back().index <= originFront) {
      ahead_.back().core->EndPacking();
      ahead_.back().core->FinishFragment();
      spareCores_.push_back(std::move(ahead_.back().core));
      ahead_.pop_back();
    }
    Chain();
  }
  for (Lane& lane : ahead_) lane.core->ScheduleAll();
  ExtendPipeline();
  Release();
}

bool UDPDownloader::TooSlow(int32_t activePeers, int32_t receivedBlocks, uint32_t elapsedMs,
                            int32_t& speed) {
  if (activePeers > kSpeedCheckPeers || elapsedMs < kTimerPeriodMs) return false;
  speed = static_cast<int32_t>(static_cast<int64_t>(receivedBlocks) * 1000 / elapsedMs);
  return speed < kMinSpeed;
}

void UDPDownloader::Receive() {
  // Answers come in bursts from many peers: up to a batch per wake, in one call, and the
  // requests they make room for go out together afterwards.
  platform::ReceiveBatch& batch = batch_->in;
  const int n = batch.Receive(socket_.Get());
  if (n <= 0) return;
  Hold();
  // Datagrams read after the fragment completed are handled as well: they are answers to
  // it, dropped as such, or handshake answers that must not be lost.
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    sockaddr_in from;
    const std::span<const uint8_t> bytes = batch.Bytes(i);
    if (!batch.Source(i, from) || bytes.empty()) continue;
    const Ipv4SocketAddress source = Ipv4SocketAddress::FromSockaddr(from);
    if (ahead_.empty()) {
      core_->OnDatagram(source, bytes.data(), bytes.size());
    } else if (DownloadCore* core = RouteOf(bytes)) {
      core->OnDatagram(source, bytes.data(), bytes.size());
    } else {
      // A handshake answer greets the peer for every fragment in flight.
      core_->OnDatagram(source, bytes.data(), bytes.size());
      for (Lane& lane : ahead_) lane.core->OnDatagram(source, bytes.data(), bytes.size());
    }
  }
  if (fillRunning_) fill_.reach = PeerReach();
  Release();
}

void UDPDownloader::WaitForBlocks() {
  platform::SocketEvent network(socket_.Get(), platform::kNetRead);
  platform::WaitOptions options;
  options.queueInput = true;
  options.alertable = true;
  while (!core_->Complete() && !stopRequested && !fillDue_ && !fillArrived_) {
    const int which = platform::WaitForAny({&network}, platform::kInfinite, options);
    if (which == 0) {
      Receive();
    } else if (which == 1) {
      platform::Message message;
      if (platform::MessageQueue::ForCurrentThread().Get(message)) {
        if (message.message == kStopMessage) {
          VLOG(" UDP Downloader %d get stop message: %d\n", id_, kStopMessage);
          stopRequested = true;
        } else if (message.message == kFillMessage) {
          fillArrived_ = true;
        } else {
          VLOG(" Unknown message received: %d\n", message.message);
        }
      }
    }
  }
}

void UDPDownloader::FinishFragment() {
  VLOG(" UDP %d Fragment %s finished\n", id_, currentMd5.c_str());
  const uint32_t now = platform::TickCount();
  if (finishedOne_) ownMs_ = std::max<uint32_t>(now - lastFinishTick_, 1);
  finishedOne_ = true;
  lastFinishTick_ = now;
  if (forward) Stream(dataLength, false);
  SyncCounters();
  Advance();
  core_->FinishFragment();
  if (timer_) timer_->Cancel();
  fragmentComplete = true;
  HandOver();
  fragmentComplete = false;
}

bool UDPDownloader::FromOriginWhole(int16_t index) {
  const int64_t left = metafile.contentLength - static_cast<int64_t>(index) * kFragmentSize;
  if (!fillFromOrigin || left <= 0 || stopRequested) return false;
  dataLength = static_cast<uint32_t>(std::min<int64_t>(left, kFragmentSize));
  RenewFragmentBuffer();
  // The connection is the fill's: its last round ends first.
  EndFill();
  JoinFill();
  VLOG(" UDP %d fragment %d is not listed in time: the whole of it from the origin\n", id_, index);
  const uint32_t start = static_cast<uint32_t>(index) * kFragmentSize;
  bool brought = false;
  try {
    brought = fillFromOrigin(start, {{0, dataLength}}, reinterpret_cast<uint8_t*>(fragmentBuffer.data()));
  } catch (...) {
  }
  if (!brought) return false;
  originBytes += dataLength;
  // The name it is saved under.
  currentMd5 = Md5Text(Md5::Of(fragmentBuffer.data(), dataLength));
  FinishFragment();
  return !stopRequested;
}

uint32_t UDPDownloader::PeerReach() const {
  const BlockTable& table = core_->blocks();
  const int32_t asked = std::max(table.cursor(), table.frontier()) + 1;
  return static_cast<uint32_t>(std::max(asked, 0)) * kBlockSize;
}

void UDPDownloader::StartFill() {
  fillDue_ = false;
  JoinFill();
  const std::vector<BlockTable::Run> runs = core_->blocks().MissingRuns(kMaxFillRuns);
  uint32_t missing = 0;
  for (const BlockTable::Run& run : runs) missing += run.end - run.begin;
  ++fillRounds_;
  VLOG(" UDP %d fragment %d is late from peers: round %d from the origin, %u bytes in %d runs\n",
       id_, GetFragmentIndex(), fillRounds_, missing, static_cast<int>(runs.size()));
  if (fill_.buffer.empty()) fill_.buffer.resize(kFragmentSize);
  fill_.stop = false;
  // The first round meets the peers; a later one takes all they still lack.
  fill_.reach = fillRounds_ == 1 && !fillStalled_ ? PeerReach() : 0;
  {
    std::lock_guard guard(fill_.lock);
    fill_.done.clear();
    fill_.failed = fill_.ended = false;
  }
  fillRunning_ = true;
  const uint32_t start = static_cast<uint32_t>(GetFragmentIndex()) * kFragmentSize;
  fill_.thread = std::thread(&UDPDownloader::RunFill, this, start,
                             BlockTable::PiecesFromTheBack(runs, kFillPieceBytes),
                             platform::CurrentThreadId());
}

void UDPDownloader::RunFill(uint32_t fragmentStart, std::vector<std::vector<BlockTable::Run>> pieces,
                            uint32_t threadId) {
  bool failed = false;
  for (std::vector<BlockTable::Run>& piece : pieces) {
    // What lies below the peers' reach is theirs; the pieces come from the back, so once
    // one lies wholly below it, so do the rest.
    const uint32_t reach = fill_.reach;
    std::erase_if(piece, [reach](const BlockTable::Run& run) { return run.end <= reach; });
    for (BlockTable::Run& run : piece) run.begin = std::max(run.begin, reach);
    if (fill_.stop || piece.empty()) break;
    bool brought = false;
    try {
      brought = fillFromOrigin(fragmentStart, piece, fill_.buffer.data());
    } catch (...) {
    }
    {
      std::lock_guard guard(fill_.lock);
      if (brought) fill_.done.insert(fill_.done.end(), piece.begin(), piece.end());
      fill_.failed = failed = !brought;
    }
    fill_.news = true;
    platform::PostThreadMessage(threadId, kFillMessage, 0, 0);
    if (failed) break;
  }
  {
    std::lock_guard guard(fill_.lock);
    fill_.ended = true;
  }
  fill_.news = true;
  platform::PostThreadMessage(threadId, kFillMessage, 0, 0);
}

void UDPDownloader::TakeFilled() {
  fillArrived_ = false;
  if (!fillRunning_) return;
  fill_.news = false;
  std::vector<BlockTable::Run> done;
  bool ended = false;
  {
    std::lock_guard guard(fill_.lock);
    done.swap(fill_.done);
    fillFailed_ = fill_.failed;
    ended = fill_.ended;
  }
  if (!done.empty()) {
    core_->StoreFromOrigin(fill_.buffer.data(), done);
    // All the origin sent counts, also blocks the peers brought while it was under way.
    for (const BlockTable::Run& run : done) originBytes += run.end - run.begin;
  }
  if (ended) {
    fillRunning_ = false;
    fillEndedTick_ = platform::TickCount();
    JoinFill();
  }
}

void UDPDownloader::EndFill() {
  fill_.stop = true;
  fillRunning_ = false;
  fillDue_ = false;
}

void UDPDownloader::JoinFill() {
  if (fill_.thread.joinable()) fill_.thread.join();
}

bool UDPDownloader::FromPeers(bool ahead) {
  // The start-up asked for the first fragment's peers a moment ago; on a lossy path each
  // query may cost a second.
  const bool fresh = std::exchange(startUpListFresh_, false) && core_->roundTripRecovery &&
                     !metafile.md5List.empty() && currentMd5 == metafile.md5List[0];
  if (!ahead) {
    int32_t listed = fresh ? 0 : -2;
    if (!fresh && !TakePrefetch(currentMd5, listed)) listed = DownloadPeerList(currentMd5, true);
    for (int retry = 0; listed < 0 && retry < 3 && !stopRequested; ++retry)
      listed = DownloadPeerList(currentMd5, true);
    if (listed < 0) {
      VLOG(" UDP %d Failed on getting peer list of [%d]%s\n", id_, GetFragmentIndex(),
           currentMd5.c_str());
      result = -2;
      return false;
    }
    if (pace && !AwaitHolders()) {
      // Nobody holds it in time: the origin brings the whole fragment, still checked against
      // its digest, and holders that appear meanwhile are asked the next one.
      if (!fillFromOrigin) {
        result = -2;
        return false;
      }
      fillDue_ = true;
    }
    core_->publicAddress = publicAddress;
    core_->publicPort = publicPort;
    core_->UpdateSessions(peerList, metafile.key);
    fragmentStartTick_ = platform::TickCount();
  }
  inProgress = true;
  // The next fragment's peers are known by the time this one is done.
  StartPrefetch((ahead_.empty() ? GetFragmentIndex() : ahead_.back().index) + (forward ? 1 : -1));
  if (!timer_) timer_ = std::make_unique<platform::ThreadTimer>();
  const uint32_t period = core_->roundTripRecovery ? kFineTimerPeriodMs : kTimerPeriodMs;
  if (!timer_->Valid() || !timer_->Set(0, period, [this] { TimerRoutine(); }))
    VLOG(" SetWaitableTimer failed (%d)\n", errno);
  for (;;) {
    WaitForBlocks();
    if (stopRequested) {
      VLOG(" UDP Download %d will stop\n", id_);
      EndFill();
      if (timer_) timer_->Cancel();
      return false;
    }
    if (fillDue_) StartFill();
    TakeFilled();
    if (!core_->Complete()) {
      if (!fillFailed_) continue;
      VLOG(" UDP %d the origin did not fill fragment %d in\n", id_, GetFragmentIndex());
      EndFill();
      if (timer_) timer_->Cancel();
      result = -2;
      tooSlow = true;
      HandOver();
      return false;
    }
    EndFill();
    const DownloadCore::Verdict verdict = core_->Settle();
    if (verdict == DownloadCore::Verdict::kRight) break;
    if (verdict == DownloadCore::Verdict::kWrong) {
      // Wrong every way it was tried: these peers cannot be trusted with this fragment.
      VLOG(" UDP %d Fragment %s is wrong once more\n", id_, currentMd5.c_str());
      if (timer_) timer_->Cancel();
      result = -2;
      tooSlow = true;
      HandOver();
      return false;
    }
    fragmentStartTick_ = platform::TickCount();
  }
  FinishFragment();
  return true;
}

bool UDPDownloader::Promote(int16_t index) {
  if (ahead_.empty()) return false;
  if (ahead_.front().index != index) {
    DropLanes();
    return false;
  }
  Lane lane = std::move(ahead_.front());
  ahead_.pop_front();
  spareCores_.push_back(std::move(core_));
  {
    std::lock_guard guard(downloaderLock_);
    fragmentBuffer = std::move(lane.buffer);
  }
  core_ = std::move(lane.core);
  core_->AdoptWindows(*spareCores_.back());
  Chain();
  dataLength = lane.length;
  fillDue_ = fillFailed_ = fillArrived_ = false;
  fillRounds_ = 0;
  fillStalled_ = false;
  progressCount_ = -1;
  frontier = core_->blocks().frontier();
  // Its rate counts from its first request: before that it waited for the one before it.
  uint32_t asked = 0;
  fragmentStartTick_ = core_->FirstAsked(asked) ? asked : platform::TickCount();
  promotedTick_ = platform::TickCount();
  VLOG(" UDP %d Fragment [%d]%s goes on, downloaded ahead: %d of %d blocks\n", id_, index,
       currentMd5.c_str(), core_->blocks().receivedCount(), core_->blocks().blockCount());
  return true;
}

bool UDPDownloader::AheadOfOrigin(int32_t next) {
  const int32_t front = originFront;
  if (forward || front < 0) return true;
  const uint32_t now = platform::TickCount();
  if (front != originSeen_) {
    if (originSeen_ >= 0 && front > originSeen_)
      originMs_ = std::max<uint32_t>((now - originSeenTick_) / static_cast<uint32_t>(front - originSeen_), 1);
    originSeen_ = front;
    originSeenTick_ = now;
  }
  // Its fragments and ours up to next, one of ours to spare.
  const int64_t theirs = int64_t{next} - front;
  const int64_t ours = int64_t{GetFragmentIndex()} - next + 2;
  return originMs_ > 0 && ownMs_ > 0 && theirs * originMs_ > ours * ownMs_;
}

void UDPDownloader::DropLanes() {
  for (Lane& lane : ahead_) {
    lane.core->EndPacking();
    lane.core->FinishFragment();
    spareCores_.push_back(std::move(lane.core));
  }
  ahead_.clear();
  Chain();
}

void UDPDownloader::Chain() {
  const DownloadCore* before = core_.get();
  if (core_) core_->after = nullptr;
  for (Lane& lane : ahead_) {
    lane.core->after = before;
    before = lane.core.get();
  }
}

DownloadCore* UDPDownloader::RouteOf(std::span<const uint8_t> datagram) {
  Md5Digest fragment;
  if (!PeekAnswerFragment(datagram.data(), datagram.size(), fragment)) {
    return datagram.size() > kTypeOffset && datagram[kTypeOffset] == kHandShakeAnswer ? nullptr
                                                                                       : core_.get();
  }
  for (Lane& lane : ahead_)
    if (lane.core->IsCurrentFragment(fragment)) return lane.core.get();
  return core_.get();
}

void UDPDownloader::ExtendPipeline() {
  if (!core_ || !core_->inProgress || static_cast<int32_t>(ahead_.size()) + 1 >= pipeline_) return;
  const int32_t step = forward ? 1 : -1;
  const int32_t next = (ahead_.empty() ? GetFragmentIndex() : ahead_.back().index) + step;
  if (next < 0 || next >= static_cast<int32_t>(metafile.md5List.size()) || next == noLane_) return;
  if (!AheadOfOrigin(next)) return;
  Prefetch* const p = PrefetchOf(next);
  if (!p) {
    StartPrefetch(next);
    return;
  }
  // The fragments after it are asked for meanwhile.
  for (int32_t k = 1; k + 1 < pipeline_; ++k) StartPrefetch(next + k * step);
  if (!p->done || bufferPool_->Available() == 0) return;
  p->thread.join();
  const std::string& md5 = metafile.md5List[static_cast<size_t>(next)];
  // A fragment in the cache comes from there in its turn; one without peers from wherever
  // its turn finds it.
  std::error_code unknown;
  if (p->result < 0 || p->list.empty() ||
      (!CacheDirectory().empty() && std::filesystem::exists(CacheDirectory() + md5, unknown))) {
    noLane_ = next;
    return;
  }
  Lane lane;
  lane.index = static_cast<int16_t>(next);
  lane.length = FragmentLength(next);
  lane.buffer = bufferPool_->Take();
  uint8_t* const bytes = reinterpret_cast<uint8_t*>(lane.buffer.data());
  if (spareCores_.empty()) {
    DownloadTransport& transport = *this;
    lane.core = std::make_unique<DownloadCore>(id_, transport, bytes);
    lane.core->roundTripRecovery = core_->roundTripRecovery;
    lane.core->packedRequests = core_->packedRequests;
  } else {
    lane.core = std::move(spareCores_.back());
    spareCores_.pop_back();
    lane.core->SetBuffer(bytes);
  }
  lane.core->publicAddress = publicAddress;
  lane.core->publicPort = publicPort;
  lane.core->AdoptBans(core_->banned());
  lane.core->BeginFragment(lane.length, forward, md5);
  lane.core->UpdateSessions(p->list, metafile.key);
  lane.core->AdoptWindows(*core_);
  VLOG(" UDP %d Fragment [%d]%s is downloaded ahead\n", id_, next, md5.c_str());
  ahead_.push_back(std::move(lane));
  Chain();
  StartPrefetch(next + step);
}

bool UDPDownloader::Pause(uint32_t ms) {
  const uint32_t start = platform::TickCount();
  while (!stopRequested && platform::TicksSince(start) < ms) platform::SleepMs(20);
  return !stopRequested;
}

bool UDPDownloader::AwaitListed(int16_t index) {
  while (static_cast<int64_t>(metafile.md5List.size()) <= index) {
    if (!pace->MayWait(index, platform::TickCount()) || !Pause(kFollowPollMs)) return false;
    Metafile fresh;
    if (QueryMetafile(metafile.key, fresh) < 0) continue;
    // Another video under the same key, or an older answer: nothing to follow there.
    if (fresh.contentLength != metafile.contentLength ||
        fresh.md5List.size() < metafile.md5List.size() ||
        !std::equal(metafile.md5List.begin(), metafile.md5List.end(), fresh.md5List.begin())) {
      VLOG(" UDP %d the metafile of %s changed, stop following\n", id_, keyUrl_.c_str());
      metafileChanged_ = true;
      return false;
    }
    pace->Listed(platform::TickCount(), static_cast<int64_t>(fresh.md5List.size()));
    metafile.md5List = std::move(fresh.md5List);
    metafile.partial = fresh.partial;
  }
  return true;
}

bool UDPDownloader::AwaitHolders() {
  while (peerList.empty()) {
    if (!pace->MayWait(GetFragmentIndex(), platform::TickCount()) || !Pause(kFollowPollMs))
      return false;
    DownloadPeerList(currentMd5, true);
  }
  return true;
}

void UDPDownloader::FragmentLoop(int64_t count) {
  while (!stopRequested) {
    const int16_t index = GetFragmentIndex();
    if (index < 0 || index >= count) break;
    if (pace && !AwaitListed(index)) {
      if (!metafileChanged_ && FromOriginWhole(index)) continue;
      result = -2;
      break;
    }
    currentMd5 = metafile.md5List[static_cast<size_t>(index)];
    if (Promote(index)) {
      if (!FromPeers(true)) break;
      continue;
    }
    RenewFragmentBuffer();
    BeginFragment();
    if (FromCache()) continue;
    if (!FromPeers(false)) break;
  }
}

int32_t UDPDownloader::run() {
  platform::SetCurrentThreadName("Udp " + std::to_string(id_));
  VLOG(" UDP Downloader %d started, url:%s\n", id_, keyUrl_.c_str());
  // A stop that came before the thread ran stays in force.
  int32_t expected = kCreated;
  status.compare_exchange_strong(expected, kStarted);
  platform::MessageQueue::ForCurrentThread();
  StartUp();
  startEvent_.Set();
  // With round-trip recovery the socket is bound and the address probed while the strategy
  // decides, so that the first handshakes go out with its go signal.
  const bool early = hedgeQueries_ && result == 0;
  const bool socketReady = early && SetUpSocket();

  if (platform::WaitForOne(processedEvent_, platform::kInfinite) != 0) {
    VLOG(" UDP Downloader %d wait for videoevent failed: %d\n", id_, errno);
    SetStopped();
    return 0;
  }
  processedEvent_.Reset();

  BeginFragment();
  if (stopRequested) {
    SetStopped();
    return 0;
  }
  // A download that follows others runs to the video's end, however far the metafile
  // lists it now.
  const int64_t count = forward && pace ? FragmentCountOf(metafile.contentLength)
                                        : static_cast<int64_t>(metafile.md5List.size());
  const int16_t index = GetFragmentIndex();
  if (forward) {
    const int64_t start = static_cast<int64_t>(std::max<int16_t>(index, 0)) * kFragmentSize +
                          std::min<uint32_t>(startOffset, kFragmentSize);
    deliveredPosition_ = static_cast<uint32_t>(std::min<int64_t>(start, UINT32_MAX));
  }
  if (forward && pace && index >= 0 && index < count && !AwaitListed(index)) {
    result = -2;
    SetStopped();
    return 0;
  }
  if (index < 0 || index >= count) {
    VLOG(" UDPDownloader %d udp index out of range: %d, %d\n", id_, index, static_cast<int>(count));
    result = -1;
    SetStopped();
    return 0;
  }
  currentMd5 = metafile.md5List[static_cast<size_t>(index)];
  if (!socketReady && (early || !SetUpSocket())) {
    VLOG(" Connect UDP failed.\n");
    result = -1;
    SetStopped();
    return 0;
  }
  batch_ = std::make_unique<Batch>();
  DownloadTransport& transport = *this;
  core_ = std::make_unique<DownloadCore>(id_, transport,
                                         reinterpret_cast<uint8_t*>(fragmentBuffer.data()));
  core_->roundTripRecovery = platform::IntSettingOr("roundTripRecovery", 1) != 0;
  core_->packedRequests = platform::IntSettingOr("packedRequests", 1) != 0;
  pipeline_ = core_->roundTripRecovery
                  ? static_cast<int32_t>(std::clamp<int64_t>(
                        platform::IntSettingOr("pipelineFragments", kDefaultPipeline), 1,
                        kMaxPipeline))
                  : 1;
  if (forward && startOffset != 0) skipBytes = startOffset % kBlockSize;
  FragmentLoop(count);
  if (forward && GetFragmentIndex() == count) finished = true;
  // No query of ours outlives the downloader's end.
  for (Prefetch& p : prefetch_)
    if (p.thread.joinable()) p.thread.join();
  EndFill();
  JoinFill();
  SyncCounters();
  if (timer_) timer_->Cancel();
  DropLanes();
  ForEachCore([](DownloadCore& core) { core.DestroySessions(); });
  timer_.reset();
  SetStopped();
  return 0;
}

}  // namespace strumio
