#include "strategy/udp_only_strategy.h"

#include <cerrno>

#include "common/log_channels.h"
#include "http/http_downloader.h"
#include "p2p/udp_downloader.h"
#include "platform/wait.h"

namespace strumio {

UdpOnlyStrategy::UdpOnlyStrategy(uint32_t id, HttpDownloader* http, UDPDownloader* udp,
                                 strumio_callback sendData)
    : UdpOnlyStrategy(id, http, udp, sendData, "UdpOnlyStrategy") {}

UdpOnlyStrategy::UdpOnlyStrategy(uint32_t id, HttpDownloader* http, UDPDownloader* udp,
                                 strumio_callback sendData, const char* logName)
    : DownloadStrategy(id, http, udp, sendData), logName_(logName) {}

int32_t UdpOnlyStrategy::Download() {
  udp->forward = true;
  metafile = &udp->metafile;
  uint32_t position = 0;
  int16_t fragment = 0;
  dragFragment = ComputeDragOffset(position, fragment) ? fragment : 0;
  udp->SetFragmentIndex(dragFragment);
  // Its cache look-ups must find the fragments this request has saved.
  udp->waitForSaves = [this](const std::string& md5) { saver_.WaitSaved(md5); };
  http->Stop();
  int32_t result = -1;
  if (dragFragment != 0 || position != 0) {
    // The request is not dragged, so the proxy expects the video from its first byte: a
    // metafile of another length describes another video.
    VLOG("UdpOnlyStrategy %d: the metafile does not describe this response\n", id_);
    udp->Stop();
    changeOffset = 0;
    processedEvents[kHttp].Set();
    processedEvents[kUdp].Set();
  } else {
    processedEvents[kHttp].Set();
    processedEvents[kUdp].Set();
    result = ProcessEvents();
  }
  saver_.Finish();
  WaitDownloadersEnd();
  return result;
}

int32_t UdpOnlyStrategy::ProcessEvents() {
  bool going = true;
  while (going) {
    const int waited = platform::WaitForOne(readyEvents[kUdp], platform::kInfinite);
    if (waited != 0) {
      VLOG("Download Strategy WaitForMultiObjects Error %d %d\n", waited, errno);
      return -1;
    }
    going = ProcessUdpData();
    if (reportedTooSlow_) {
      VLOG("UdpOnlyStrategy %d too slow: %d kb/s, %d readed\n", id_, reportedSpeed_,
           static_cast<int32_t>(udp->DeliveredPosition()));
      udp->Stop();
      return -1;
    }
  }
  if (!udp->finished) return -1;
  VLOG("UdpOnlyStrategy %d download finished\n", id_);
  return 0;
}

bool UdpOnlyStrategy::ProcessUdpData() {
  VLOG("%s %d is processing Udp Data \n", logName_, id_);
  reportedTooSlow_ = false;
  if (udp->status != UDPDownloader::kStarted) {
    AnswerEnded(kUdp);
    return false;
  }
  // Cache hits are in the cache already; a too-slow report carries no fragment. A complete
  // one matched its MD5.
  if (udp->GetFragmentIndex() >= firstFragment && udp->fragmentComplete)
    saver_.Save(udp->TakeFragmentBuffer(), udp->dataLength, udp->currentMd5);
  reportedTooSlow_ = udp->inProgress && udp->tooSlow;
  reportedSpeed_ = udp->speed;
  AnswerGoingOn(kUdp);
  return true;
}

}  // namespace strumio
