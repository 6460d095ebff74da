#include "strategy/http_udp_strategy.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/endpoints.h"
#include "common/log_channels.h"
#include "common/md5.h"
#include "common/url_encoding.h"
#include "common/video_context.h"
#include "hostkit/hostkit.h"
#include "http/http_downloader.h"
#include "p2p/metafile.h"
#include "p2p/udp_downloader.h"
#include "platform/file_io.h"
#include "strategy/fragment_cache.h"
#include "strategy/http_only_strategy.h"

namespace strumio {

namespace {

constexpr int32_t kFragmentSize = FragmentCache::kFragmentSize;
constexpr int32_t kBlockSize = 1024;
// Origin bytes compared with the metafile's fragment before the cache may finish a video:
// at least a block, at most this.
constexpr size_t kFrontSample = 65536;

void SetHttpPosition(HttpDownloader& http, int16_t index, int32_t fill) {
  http.fragmentFill = fill;
  std::lock_guard guard(http.indexLock);
  http.fragmentIndex = index;
}

}  // namespace

int32_t HttpUdpStrategy::Download() {
  udp->forward = false;
  // The record is final once the UDP side signalled its start, which this strategy is
  // chosen only after; an unknown metafile lists no fragment.
  metafile = udp->metafile.md5List.empty() ? nullptr : &udp->metafile;
  // Where the video downloader put the HTTP side: the start, or the byte a request
  // continues at. Only a dragged response starts at a place of its own.
  const int64_t expected =
      int64_t{std::max<int16_t>(http->fragmentIndex, 0)} * kFragmentSize + http->fragmentFill;
  uint32_t position = 0;
  int16_t fragment = 0;
  bool usable = metafile != nullptr &&
                metafile->contentLength >= static_cast<int64_t>(static_cast<uint32_t>(
                                               http->contentLength)) &&
                ComputeDragOffset(position, fragment);
  dragOffset_ = int64_t{fragment} * kFragmentSize + position;
  // A metafile that puts an undragged response anywhere but where it starts describes
  // another video: its fragments must not finish this one.
  if (usable && !dragged && dragOffset_ != expected) usable = false;
  if (usable) {
    httpPos = fragment;
    SetHttpPosition(*http, httpPos, static_cast<int32_t>(position));
  } else {
    VLOG("HttpUdpStrategy %d has no metafile of this response, HTTP goes on alone\n", id_);
    otherLength_ = metafile != nullptr && !dragged;
    metafile = nullptr;
    firstFragment = static_cast<int16_t>(expected / kFragmentSize +
                                         (expected % kFragmentSize != 0 ? 1 : 0));
    dragOffset_ = 0;
    httpPos = static_cast<int16_t>(expected / kFragmentSize);
    SetHttpPosition(*http, httpPos, static_cast<int32_t>(expected % kFragmentSize));
    httpAlone_ = true;
    udp->Stop();
  }
  udpPos = static_cast<int16_t>(FragmentCount() - 1);
  udp->SetFragmentIndex(udpPos);
  // Its cache look-ups must find the fragments this request has saved.
  udp->waitForSaves = [this](const std::string& md5) { saver_.WaitSaved(md5); };
  frontFragment_ = httpPos;
  http->StreamPieces(
      [this](FragmentBufferPool::Buffer piece, uint32_t count) {
        // On the HTTP thread, which hands over before the strategy reads it.
        if (front_.size() < kFrontSample)
          front_.append(piece.data(), std::min<size_t>(count, kFrontSample - front_.size()));
        saver_.Append(std::move(piece), count);
      },
      firstFragment);
  UpdateStreaming();
  processedEvents[kHttp].Set();
  processedEvents[kUdp].Set();
  ProcessEvents();
  saver_.Finish();
  // Differences found only now are still reported.
  CheckHttpDigests(true);
  const int32_t ended = WaitDownloadersEnd();
  // The peers' side has ended: nothing it saved can come after the sweep.
  ForgetContradictedFragments();
  PublishOriginMetafile();
  // An origin that closed before its announced length ends HTTP without an error: the
  // request continues from the byte the proxy has, or the proxy would take a short video
  // for the whole one. A proxy that refused bytes is gone: there is nobody to continue for.
  if (HostRefused()) return ended;
  if (changeOffset < 0 && !finishing_ && http->hasContentLength &&
      http->bodyTotal < http->contentLength) {
    changeOffset = std::max<int64_t>(http->rangeStart, 0) + http->bodyTotal;
    VLOG("HttpUdpStrategy %d: the origin sent %d of %lld bytes, the request continues at %lld\n",
         id_, http->bodyTotal.load(), static_cast<long long>(http->contentLength),
         static_cast<long long>(changeOffset));
  }
  return changeOffset >= 0 ? -1 : ended;
}

bool HttpUdpStrategy::ProcessHttpData() {
  VLOG("HttpUdpStrategy %d is processing Http Data\n", id_);
  if (http->status != HttpDownloader::kStarted) {
    httpPos = http->GetFragmentIndex();
    AnswerEnded(kHttp);
    udp->Stop();
    return false;
  }
  httpPos = http->GetFragmentIndex();
  udp->originFront = httpPos;
  const int16_t ended = static_cast<int16_t>(httpPos - 1);
  if (http->fragmentEnded) {
    // The next pieces begin the next fragment.
    front_.clear();
    frontFragment_ = httpPos;
  }
  if (http->fragmentEnded && ended >= firstFragment) {
    if (http->fragmentBuffer) {
      std::string md5;
      SaveFragment(http->fragmentBuffer.data(), static_cast<uint32_t>(http->fragmentEnd), md5);
      OriginDigest(ended, md5);
      if (metafile && ended < FragmentCount() && md5 != metafile->md5List[ended]) {
        ReportErrorMetafile(http->url(), ended, md5, metafile->md5List[ended]);
        // The origin's video is not the one the peers hold: none of their fragments may
        // finish it.
        if (!finishing_) GoOnWithHttpAlone();
      }
    } else {
      // Its pieces are with the saver already; the digest is compared once it is known.
      pendingDigests_.push_back(
          {ended, saver_.EndFragment(static_cast<uint32_t>(http->fragmentEnd))});
    }
  }
  CheckHttpDigests(false);
  if (!httpAlone_ && !finishing_) {
    if (MarkSameFragment()) {
      // At a fragment end HTTP holds nothing of its new fragment yet.
      if (http->notifyEachReceive && !http->fragmentEnded) ProcessSameFragment();
    } else {
      CheckCrossing();
    }
  }
  UpdateStreaming();
  AnswerGoingOn(kHttp);
  return true;
}

bool HttpUdpStrategy::CheckHttpDigests(bool wait) {
  bool same = true;
  for (auto it = pendingDigests_.begin(); it != pendingDigests_.end();) {
    std::string md5;
    if (!saver_.SavedMd5(it->sequence, wait, md5) && !wait) {
      ++it;
      continue;
    }
    const int16_t k = it->fragment;
    if (!md5.empty()) OriginDigest(k, md5);
    if (metafile && !md5.empty() && k < FragmentCount() && md5 != metafile->md5List[k]) {
      ReportErrorMetafile(http->url(), k, md5, metafile->md5List[k]);
      same = false;
      // The origin's video is not the one the peers hold: none of their fragments may
      // finish it.
      if (!finishing_ && !httpAlone_) GoOnWithHttpAlone();
    }
    it = pendingDigests_.erase(it);
  }
  return same;
}

bool HttpUdpStrategy::OriginAgrees(int32_t fill) {
  if (originConfirmed_) return true;
  const int16_t k = httpPos;
  if (k < firstFragment || k >= FragmentCount() || fill <= 0) return false;
  const char* origin = nullptr;
  size_t count = 0;
  if (http->fragmentBuffer) {
    origin = http->fragmentBuffer.data();
    count = std::min<size_t>(static_cast<size_t>(fill), kFrontSample);
  } else if (frontFragment_ == k) {
    origin = front_.data();
    count = std::min<size_t>(front_.size(), static_cast<size_t>(fill));
  }
  if (count < static_cast<size_t>(kBlockSize)) return false;
  std::string listed(count, '\0');
  size_t read = 0;
  if (std::FILE* file = std::fopen(FragmentCache(CacheDirectory()).PathOf(metafile->md5List[k]).c_str(), "rb")) {
    read = std::fread(listed.data(), 1, count, file);
    std::fclose(file);
  }
  if (read != count) return false;
  if (std::memcmp(listed.data(), origin, count) == 0) return originConfirmed_ = true;
  VLOG("HttpUdpStrategy %d: the origin's first %d bytes of fragment %d are not the metafile's\n",
       id_, static_cast<int>(count), static_cast<int>(k));
  contradicted_ = true;
  ForgetContradictedFragments();
  platform::RemoveFile(FragmentCache(CacheDirectory()).PathOf(metafile->md5List[k]));
  return false;
}

void HttpUdpStrategy::OriginDigest(int16_t k, const std::string& md5) {
  if (k < 0) return;
  if (originMd5s_.size() <= static_cast<size_t>(k)) originMd5s_.resize(static_cast<size_t>(k) + 1);
  originMd5s_[static_cast<size_t>(k)] = md5;
  if (metafile && k < FragmentCount() && metafile->md5List[k] == md5) originConfirmed_ = true;
  if (!metafile || k >= FragmentCount() || metafile->md5List[k] == md5) return;
  contradicted_ = true;
  ForgetContradictedFragments();
}

void HttpUdpStrategy::ForgetContradictedFragments() {
  if (!contradicted_ || !metafile) return;
  const FragmentCache cache(CacheDirectory());
  const size_t count = std::min(originMd5s_.size(), static_cast<size_t>(FragmentCount()));
  for (size_t k = 0; k < count; ++k) {
    const std::string& listed = metafile->md5List[k];
    if (originMd5s_[k].empty() || originMd5s_[k] == listed || !cache.Contains(listed)) continue;
    // Saved before the origin said otherwise; the share client withdraws it as it goes.
    platform::RemoveFile(cache.PathOf(listed));
    VLOG("HttpUdpStrategy %d: fragment %d is %s at the origin, not the metafile's %s: "
         "removed from the cache\n",
         id_, static_cast<int>(k), originMd5s_[k].c_str(), listed.c_str());
  }
}

void HttpUdpStrategy::PublishOriginMetafile() {
  if (!contradicted_ && !otherLength_) return;
  // Only the whole video from its first byte, as the origin announced it, is proof.
  const bool whole = !dragged && dragOffset_ == 0 && firstFragment == 0 && http->rangeStart < 0 &&
                     http->GetResponseCode() == "200" && http->hasContentLength &&
                     http->bodyTotal == http->contentLength && http->contentLength > 0;
  const size_t fragments =
      whole ? static_cast<size_t>((int64_t{http->contentLength} - 1) / kFragmentSize + 1) : 0;
  if (!whole || originMd5s_.size() != fragments) return;
  for (const std::string& md5 : originMd5s_)
    if (md5.empty()) return;
  const std::string text = HttpOnlyStrategy::MetafileText(
      udp->keyUrl(), http->contentLength, http->GetContentType(), originMd5s_);
  VLOG("HttpUdpStrategy %d: the origin contradicts the tracker's metafile, publishing its own\n",
       id_);
  HttpOnlyStrategy::PostMetafile(id_, UserId(), udp->keyUrl() + "\r\n", text);
}

void HttpUdpStrategy::UpdateStreaming() {
  http->streamFragments = httpAlone_ || finishing_ || metafile == nullptr || udpPos - httpPos > 1;
}

bool HttpUdpStrategy::ProcessUdpData() {
  VLOG("HttpUdpStrategy %d is processing Udp Data \n", id_);
  if (udp->status != UDPDownloader::kStarted) {
    udpPos = udp->GetFragmentIndex();
    AnswerEnded(kUdp);
    return false;
  }
  udpPos = udp->GetFragmentIndex();
  if (!httpAlone_ && !finishing_) MarkSameFragment();
  // Cache hits are in the cache already; a complete fragment matched its MD5.
  if (udp->fragmentComplete)
    saver_.Save(udp->fragmentBuffer.data(), udp->dataLength, udp->currentMd5);
  UpdateStreaming();
  AnswerGoingOn(kUdp);
  return true;
}

bool HttpUdpStrategy::MarkSameFragment() {
  if (httpPos != udpPos) return false;
  if (!m_sameFragment) VLOG("overlap 1 at %d, set m_sameFragment true\n", httpPos);
  m_sameFragment = true;
  // HTTP's front of its first fragment after a drag or a change is not in its buffer,
  // and a fragment whose peer tail was refused is completed by HTTP alone: reports
  // after every receive would find nothing to do there.
  http->notifyEachReceive = httpPos >= firstFragment && httpPos != refusedTail_;
  return true;
}

void HttpUdpStrategy::ProcessSameFragment() {
  const int16_t k = httpPos;
  const int32_t fill = http->fragmentFill;
  const int32_t end = http->fragmentEnd;
  if (k < 0 || k >= FragmentCount() || end != FragmentLength(k) || fill >= end) return;
  if (!http->fragmentBuffer) return;  // HTTP holds nothing of this fragment
  {
    int16_t index = 0;
    std::unique_lock guard = udp->HoldFragmentIndex(index);
    if (index != k) return;
    const int32_t length = static_cast<int32_t>(udp->dataLength);
    const int32_t blocks = length > 0 ? (length - 1) / kBlockSize + 1 : 0;
    const int32_t frontier = udp->frontier;
    // Nothing contiguous up to the fragment's end yet.
    if (length != end || frontier < 0 || frontier >= blocks) return;
    const int32_t udpFrom = frontier * kBlockSize;
    VLOG("HttpUdpStrategy %d is processing same fragment, udp: %d, http: %d\n", id_, udpFrom, fill);
    if (udpFrom > fill) return;
    // Blocks from the frontier on are not written again while the index holds.
    std::memcpy(http->fragmentBuffer.data() + fill, udp->fragmentBuffer.data() + fill,
                static_cast<size_t>(end - fill));
  }
  const std::string md5 = Md5Text(Md5::Of(http->fragmentBuffer.data(), static_cast<size_t>(end)));
  if (md5 != metafile->md5List[k]) {
    // Peers sent wrong blocks, or the index moved on before the frontier did: HTTP's
    // own bytes overwrite the tail.
    VLOG("HttpUdpStrategy %d: fragment %d with the peers' tail is %s, not the metafile's %s; "
         "HTTP completes it\n",
         id_, k, md5.c_str(), metafile->md5List[k].c_str());
    refusedTail_ = k;
    m_sameFragment = false;
    http->notifyEachReceive = false;
    return;
  }
  saver_.WaitSaved();
  if (!CheckHttpDigests(true)) return;
  // The whole fragment matched the metafile with the origin's front in it.
  originConfirmed_ = true;
  const std::vector<std::string> rest(metafile->md5List.begin() + k + 1, metafile->md5List.end());
  if (!AllFragmentsCached(rest)) {
    GoOnWithHttpAlone();
    return;
  }
  VLOG("Downloader %d copy data from udp buffer: %d bytes\n", id_, end - fill);
  if (sendData(http->fragmentBuffer.data() + fill, end - fill, static_cast<int32_t>(id_)) < 0) {
    VLOG("Callback SendData Error\n");
    NoteHostRefused();
    // The proxy takes nothing more of this request.
    finishing_ = true;
    http->Stop();
    udp->Stop();
    return;
  }
  saver_.Save(http->fragmentBuffer.data(), static_cast<uint32_t>(end));
  httpPos = static_cast<int16_t>(k + 1);
  SetHttpPosition(*http, httpPos, 0);
  finishing_ = true;
  http->notifyEachReceive = false;
  http->Stop();
  udp->Stop();
  localMd5s = rest;
  VLOG("HTTP and UDP Download meet at fragment[%d], stop HTTP\n", httpPos);
  StreamCachedFragments(0);
}

void HttpUdpStrategy::CheckCrossing() {
  if (udpPos >= httpPos) return;
  m_sameFragment = false;
  http->notifyEachReceive = false;
  VLOG("overlap 2 at %d : %d, will stop all downloaders\n", httpPos, udpPos);
  if (!FinishFromCache(http->fragmentFill)) GoOnWithHttpAlone();
}

bool HttpUdpStrategy::FinishFromCache(int32_t fill) {
  VLOG("HttpUdpStrategy %d read from local, offset: %d\n", id_, fill);
  saver_.WaitSaved();
  if (!CheckHttpDigests(true)) return false;
  if (!OriginAgrees(fill)) {
    VLOG("HttpUdpStrategy %d: the origin has not yet vouched for the metafile, HTTP goes on\n",
         id_);
    return false;
  }
  const int16_t count = FragmentCount();
  const int16_t from = std::min(httpPos, count);
  const std::vector<std::string> rest(metafile->md5List.begin() + from, metafile->md5List.end());
  if (!AllFragmentsCached(rest)) {
    VLOG("Downloader %d cannot find fragment in local, this should never happen\n", id_);
    return false;
  }
  finishing_ = true;
  http->Stop();
  udp->Stop();
  localMd5s = rest;
  VLOG("HTTP and UDP Download meet at fragment[%d], stop HTTP\n", httpPos);
  StreamCachedFragments(fill);
  return true;
}

bool HttpUdpStrategy::AllFragmentsCached(const std::vector<std::string>& md5s) {
  const FragmentCache cache(CacheDirectory());
  for (const std::string& md5 : md5s) {
    if (!cache.Contains(md5)) {
      VLOG("fragment %s does not exist, %d.\n", md5.c_str(), errno);
      return false;
    }
  }
  return true;
}

void HttpUdpStrategy::StreamCachedFragments(int32_t offset) {
  const FragmentCache cache(CacheDirectory());
  for (const std::string& md5 : localMd5s) {
    const std::string path = cache.PathOf(md5);
    const int64_t wanted = FragmentLength(httpPos) - offset;
    if (wanted <= 0) {
      // HTTP handed over this whole fragment already; an empty data call would tell the
      // proxy the body ended.
      ++httpPos;
      offset = 0;
      continue;
    }
    size_t read = 0;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
      if (offset != 0 && std::fseek(file, offset, SEEK_SET) != 0) VLOG("fseek failed: %d\n", errno);
      // The HTTP downloader's buffers may be out with the saver: read into one of our own.
      if (streamBuffer_.size() < static_cast<size_t>(kFragmentSize)) streamBuffer_.resize(kFragmentSize);
      read = std::fread(streamBuffer_.data() + offset, 1, static_cast<size_t>(wanted), file);
      std::fclose(file);
    } else {
      VLOG("Cannot read file %s, ERROR NO: %d\n", path.c_str(), errno);
    }
    if (static_cast<int64_t>(read) != wanted) {
      // Gone or cut since it was found: the origin sends the rest from here.
      changeOffset = int64_t{httpPos} * kFragmentSize + offset - dragOffset_;
      VLOG("HttpUdpStrategy %d: %s gave %d of %d bytes, the request continues at %lld\n", id_,
           path.c_str(), static_cast<int>(read), static_cast<int>(wanted),
           static_cast<long long>(changeOffset));
      return;
    }
    if (sendData(streamBuffer_.data() + offset, static_cast<int32_t>(read),
                 static_cast<int32_t>(id_)) < 0) {
      VLOG("Callback SendData Error\n");
      NoteHostRefused();
      return;
    }
    ++httpPos;
    offset = 0;
    VLOG("HttpUdpStrategy read from local: %s, %d bytes\n", path.c_str(), static_cast<int>(read));
  }
}

void HttpUdpStrategy::GoOnWithHttpAlone() {
  VLOG("HttpUdpStrategy %d: the peers cannot finish this video, HTTP goes on alone\n", id_);
  httpAlone_ = true;
  m_sameFragment = false;
  http->notifyEachReceive = false;
  udp->Stop();
}

int64_t HttpUdpStrategy::FragmentLength(int16_t index) const {
  const int16_t count = FragmentCount();
  if (index < count - 1) return kFragmentSize;
  return metafile->contentLength - int64_t{count - 1} * kFragmentSize;
}

int16_t HttpUdpStrategy::FragmentCount() const {
  return metafile ? static_cast<int16_t>(metafile->md5List.size()) : 0;
}

std::string HttpUdpStrategy::ErrorMetafileUrl(const std::string& reportBaseUrl,
                                              const std::string& userId, const std::string& url,
                                              int32_t fragment, const std::string& httpMd5,
                                              const std::string& metafileMd5,
                                              const std::string& version) {
  return reportBaseUrl + "/video_errormetafile.gif?uid=" + UrlComponentEncode(userId) +
         "&url=" + UrlComponentEncode(url) + "&index=" + std::to_string(fragment) +
         "&httpmd5=" + UrlComponentEncode(httpMd5) + "&udpmd5=" + UrlComponentEncode(metafileMd5) +
         "&version=" + UrlComponentEncode(version);
}

void HttpUdpStrategy::ReportErrorMetafile(const std::string& url, int32_t fragment,
                                          const std::string& httpMd5,
                                          const std::string& metafileMd5) {
  const std::string report = ErrorMetafileUrl(ReportBaseUrl(), UserId(), url, fragment, httpMd5,
                                              metafileMd5, LibraryVersion());
  const int result = push_pingback(report.c_str());
  VLOG("HttpUdpStrategy %d PingBack ErrorMetafile : \n%s \n return value = %d \n", id_,
       report.c_str(), result);
}

}  // namespace strumio
