/*
 * Runs the event loop shared by the download strategies: it waits for either downloader's Ready
 * event, passes the hand-over to that side's virtual handler, and answers through Processed. The
 * handlers read the downloader's status to tell a hand-over from an end, and the UDP one also
 * saves the fragment before answering. Helpers release both downloaders at the end and work out
 * where a dragged response begins.
 */
#include "strategy/download_strategy.h"

#include <cerrno>

#include "common/log_channels.h"
#include "common/video_context.h"
#include "http/http_downloader.h"
#include "p2p/metafile.h"
#include "p2p/udp_downloader.h"
#include "platform/wait.h"
#include "strategy/fragment_cache.h"

namespace strumio {

DownloadStrategy::DownloadStrategy(uint32_t id, HttpDownloader* http, UDPDownloader* udp,
                                   strumio_callback sendData)
    : id_(id), http(http), udp(udp), sendData(sendData) {
  const std::string number = std::to_string(id);
  readyEventNames_[kHttp] = "HttpDataReady" + number;
  readyEventNames_[kUdp] = "UdpDataReady" + number;
  processedEventNames_[kHttp] = "HttpDataProcessed" + number;
  processedEventNames_[kUdp] = "UdpDataProcessed" + number;
  for (int side : {kHttp, kUdp}) {
    readyEvents[side] = platform::Event::Open(readyEventNames_[side]);
    processedEvents[side] = platform::Event::Open(processedEventNames_[side]);
  }
}

DownloadStrategy::~DownloadStrategy() = default;

void DownloadStrategy::AnswerGoingOn(Side side) {
  // Ready first: the downloader may set it again for its next hand-over as soon as it
  // sees Processed.
  readyEvents[side].Reset();
  processedEvents[side].Set();
}

// Resetting Ready matters after an end too: ProcessEvents keeps both sides in its wait, so a Ready
// left set would select the finished side again.
void DownloadStrategy::AnswerEnded(Side side) {
  processedEvents[side].Set();
  readyEvents[side].Reset();
}

bool DownloadStrategy::HostRefused() const {
  // The UDP side's -3 is its refused SendData; read once its thread has ended.
  return hostRefused_ || (http && http->hostRefused) || (udp && udp->result == -3);
}

// A result of 0 means only that both sides reported an end, not that either delivered everything.
int32_t DownloadStrategy::ProcessEvents() {
  bool httpActive = true;
  bool udpActive = true;
  while (httpActive || udpActive) {
    // The list order matches the Side values, so the index returned is the side itself.
    const int which =
        platform::WaitForAny({&readyEvents[kHttp], &readyEvents[kUdp]}, platform::kInfinite);
    if (which == kHttp) {
      httpActive = ProcessHttpData();
    } else if (which == kUdp) {
      udpActive = ProcessUdpData();
    } else {
      // Waiting again would spin on a wait that keeps failing.
      VLOG("Download Strategy WaitForMultiObjects Error %d %d\n", which, errno);
      return -1;
    }
  }
  VLOG("Video Downloader %d download finished\n", id_);
  return 0;
}

bool DownloadStrategy::ProcessHttpData() {
  VLOG("DownloadStrategy %d is processing Http Data \n", id_);
  if (http->status == HttpDownloader::kStarted) {
    AnswerGoingOn(kHttp);
    return true;
  }
  AnswerEnded(kHttp);
  return false;
}

bool DownloadStrategy::ProcessUdpData() {
  VLOG("DownloadStrategy %d is processing Udp Data \n", id_);
  if (udp->status != UDPDownloader::kStarted) {
    AnswerEnded(kUdp);
    return false;
  }
  // Saving comes before the answer, because the buffer is the strategy's only until Processed is
  // set. A failed save does not stop the download.
  if (udp->GetFragmentIndex() >= firstFragment) {
    std::string md5;
    SaveFragment(udp->fragmentBuffer.data(), udp->dataLength, md5);
  }
  AnswerGoingOn(kUdp);
  return true;
}

int32_t DownloadStrategy::WaitDownloadersEnd() {
  const std::string number = std::to_string(id_);
  platform::Event httpEnd = platform::Event::Open("HttpDownloaderEnd" + number);
  platform::Event udpEnd = platform::Event::Open("UdpDownloaderEnd" + number);
  // A downloader may still be blocked in a hand-over; without these signals the infinite wait
  // below might never return.
  processedEvents[kHttp].Set();
  processedEvents[kUdp].Set();
  if (platform::WaitForAll({&httpEnd, &udpEnd}, platform::kInfinite) != 0) {
    VLOG("Video Downloader %d WaitSingleObjects error: %d\n", id_, errno);
    return -1;
  }
  return 0;
}

int32_t DownloadStrategy::SaveFragment(const void* bytes, uint32_t count, std::string& md5) {
  return FragmentCache(CacheDirectory()).Save(id_, bytes, count, md5);
}

bool DownloadStrategy::ComputeDragOffset(uint32_t& position, int16_t& fragment) {
  if (!metafile) return false;
  // A dragged response runs to the video's end, so the lengths differ by its start. With 10000000
  // and 5000000 bytes the offset is 5000000: fragment 2, position 805696, firstFragment 3. At
  // position 0 the fragment arrives whole and is itself the first.
  const uint32_t offset =
      static_cast<uint32_t>(metafile->contentLength) - static_cast<uint32_t>(http->contentLength);
  fragment = static_cast<int16_t>(offset >> 21);
  position = offset & 0x1FFFFF;
  firstFragment = static_cast<int16_t>(fragment + (position != 0 ? 1 : 0));
  VLOG("Downloader %d dragged offset: %d, first fragment: %d\n", id_, offset, firstFragment);
  return true;
}

}  // namespace strumio
