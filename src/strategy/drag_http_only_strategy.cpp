/*
 * Streams a dragged response with UDP stopped, releasing both downloaders and then answering
 * hand-overs until each side ends.
 */
#include "strategy/drag_http_only_strategy.h"

#include "common/log_channels.h"
#include "http/http_downloader.h"
#include "p2p/udp_downloader.h"

namespace strumio {

int32_t DragHttpOnlyStrategy::Download() {
  udp->Stop();
  processedEvents[kHttp].Set();
  processedEvents[kUdp].Set();
  // Its result is dropped: the wait that follows alone decides what Download returns.
  ProcessEvents();
  return WaitDownloadersEnd();
}

bool DragHttpOnlyStrategy::ProcessHttpData() {
  VLOG("DragHttpOnlyStrategy %d is processing Http Data \n", id_);
  if (http->status == HttpDownloader::kStarted) {
    AnswerGoingOn(kHttp);
    return true;
  }
  AnswerEnded(kHttp);
  return false;
}

}  // namespace strumio
