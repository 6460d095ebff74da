#include "strategy/drag_udp_only_strategy.h"

#include <cerrno>

#include "common/log_channels.h"
#include "http/http_downloader.h"
#include "p2p/metafile.h"
#include "p2p/udp_downloader.h"
#include "platform/wait.h"

namespace strumio {

namespace {
constexpr int64_t kFragmentSize = 2097152;
}

DragUdpOnlyStrategy::DragUdpOnlyStrategy(uint32_t id, HttpDownloader* http, UDPDownloader* udp,
                                         strumio_callback sendData)
    : UdpOnlyStrategy(id, http, udp, sendData, "DragUdpOnlyStrategy") {}

int32_t DragUdpOnlyStrategy::Download() {
  udp->forward = true;
  metafile = &udp->metafile;
  const int64_t count = static_cast<int64_t>(metafile->md5List.size());
  uint32_t position = 0;
  int16_t fragment = 0;
  if (ComputeDragOffset(position, fragment)) {
    dragFragment = fragment;
    dragOffset_ = fragment * kFragmentSize + position;
    http->fragmentFill = static_cast<int32_t>(position);
    if (fragment < count - 1) {
      udpStartFragment = static_cast<int16_t>(fragment + 1);
    } else {
      dragInLastFragment_ = true;
      udp->Stop();
    }
  } else {
    udpStartFragment = 0;
  }
  {
    std::lock_guard guard(http->indexLock);
    http->fragmentIndex = dragFragment;
  }
  udp->SetFragmentIndex(udpStartFragment);
  // Its cache look-ups must find the fragments this request has saved.
  udp->waitForSaves = [this](const std::string& md5) { saver_.WaitSaved(md5); };
  processedEvents[kHttp].Set();
  const int32_t result = ProcessEvents();
  saver_.Finish();
  WaitDownloadersEnd();
  if (result >= 0) return 0;
  // Both sides have ended: what they delivered is final. The request goes on from the
  // origin there, in bytes of this dragged response.
  changeOffset = httpFailed_ || !udpReleased_
                     ? int64_t{http->bodyTotal}
                     : static_cast<int64_t>(udp->DeliveredPosition()) - dragOffset_;
  return -1;
}

int64_t DragUdpOnlyStrategy::DragFragmentLength() const {
  const int64_t count = static_cast<int64_t>(metafile->md5List.size());
  if (dragFragment < count - 1) return kFragmentSize;
  return metafile->contentLength - (count - 1) * kFragmentSize;
}

void DragUdpOnlyStrategy::ReleaseUdp() {
  if (udpReleased_) return;
  udpReleased_ = true;
  processedEvents[kUdp].Set();
}

bool DragUdpOnlyStrategy::ProcessHttpData() {
  VLOG("DragUdpOnlyStrategy %d is processing Http Data \n", id_);
  if (http->status != HttpDownloader::kStarted) {
    AnswerEnded(kHttp);
    if (!dragFragmentDone_) {
      // Ended inside the drag fragment: the peers must not start behind a gap, and
      // their downloader must still get the signal that lets it end.
      httpFailed_ = true;
      udp->Stop();
      ReleaseUdp();
    }
    return false;
  }
  // A close before the fragment's end also hands over: only the true end lets the peers
  // go on with the next fragment.
  const bool whole = http->fragmentEnded && http->GetFragmentIndex() == dragFragment + 1 &&
                     http->fragmentEnd == DragFragmentLength();
  if (!dragFragmentDone_ && !httpFailed_) {
    if (whole) {
      dragFragmentDone_ = true;
    } else {
      VLOG("DragUdpOnlyStrategy %d: HTTP stopped at %d of its fragment\n", id_, http->fragmentEnd);
      httpFailed_ = true;
      udp->Stop();
    }
  }
  ReleaseUdp();
  http->Stop();
  AnswerGoingOn(kHttp);
  return true;
}

int32_t DragUdpOnlyStrategy::ProcessEvents() {
  bool going = true;
  while (going) {
    const int which =
        platform::WaitForAny({&readyEvents[kHttp], &readyEvents[kUdp]}, platform::kInfinite);
    if (which == kHttp) {
      ProcessHttpData();
    } else if (which == kUdp) {
      going = ProcessUdpData();
      if (reportedTooSlow_) {
        VLOG("DragUdpOnlyStrategy %d speed too low: %d kb/s, %d readed\n", id_, reportedSpeed_,
             static_cast<int32_t>(udp->DeliveredPosition()));
        udp->Stop();
        return -1;
      }
    } else {
      VLOG("Download Strategy WaitForMultiObjects Error %d %d\n", which, errno);
      return -1;
    }
  }
  if (httpFailed_) return -1;
  if (!(dragInLastFragment_ && dragFragmentDone_) && !udp->finished) return -1;
  VLOG("DragUdpOnlyStrategy %d download finished\n", id_);
  return 0;
}

}  // namespace strumio
