/*
 * Download sets the UDP side's starting point, then ProcessEvents waits for one hand-over at a
 * time and lets ProcessUdpData save and answer it. A failed wait, a slow download or an unfinished
 * end gives -1.
 */
#include "strategy/peers_only_strategy.h"

#include <cerrno>

#include "common/log_channels.h"
#include "p2p/udp_downloader.h"
#include "platform/wait.h"

namespace strumio {

PeersOnlyStrategy::PeersOnlyStrategy(uint32_t id, HttpDownloader* http, UDPDownloader* udp,
                                     strumio_callback sendData, uint32_t start)
    : DownloadStrategy(id, http, udp, sendData), start_(start), saver_(id) {}

int32_t PeersOnlyStrategy::Download() {
  udp->forward = true;
  // Fragments are 2 MiB (1 << 21): start 5000000 gives index 2 and offset 805696.
  udp->SetFragmentIndex(static_cast<int16_t>(start_ >> 21));
  udp->startOffset = start_ & 0x1FFFFF;
  udp->waitForSaves = [this](const std::string& md5) { saver_.WaitSaved(md5); };
  processedEvents[kUdp].Set();
  const int32_t result = ProcessEvents();
  // The loop's result is kept; what this wait returns does not change it.
  WaitDownloadersEnd();
  saver_.Finish();
  return result;
}

int32_t PeersOnlyStrategy::ProcessEvents() {
  for (bool going = true; going;) {
    const int which = platform::WaitForOne(readyEvents[kUdp], platform::kInfinite);
    if (which != 0) {
      VLOG("Download Strategy WaitForMultiObjects Error %d %d\n", which, errno);
      return -1;
    }
    going = ProcessUdpData();
    if (udp->inProgress && udp->tooSlow) {
      VLOG("PeersOnlyStrategy %d too slow: %d kb/s, %u readed\n", id_, udp->speed,
           udp->DeliveredPosition());
      udp->Stop();
      return -1;
    }
  }
  // The loop also ends when the downloader stopped early, so finished decides.
  if (!udp->finished) return -1;
  VLOG("PeersOnlyStrategy %d download finished\n", id_);
  return 0;
}

bool PeersOnlyStrategy::ProcessUdpData() {
  VLOG("PeersOnlyStrategy %d is processing Udp Data \n", id_);
  if (udp->status != UDPDownloader::kStarted) {
    AnswerEnded(kUdp);
    return false;
  }
  // Only fragments that matched their MD5 are handed over as complete.
  if (udp->fragmentComplete)
    saver_.Save(udp->TakeFragmentBuffer(), udp->dataLength, udp->currentMd5);
  // Buffer, length and digest are taken before this answer, as the downloader goes on right after
  // it.
  AnswerGoingOn(kUdp);
  return true;
}

}  // namespace strumio
