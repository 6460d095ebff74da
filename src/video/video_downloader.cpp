#include "video/video_downloader.h"

#include "common/log_channels.h"
#include "platform/system.h"

namespace strumio {

VideoDownloader::VideoDownloader(int32_t requestNumber, std::string url,
                                 strumio_callback sendHeader, strumio_callback sendData)
    : requestNumber_(requestNumber),
      url_(std::move(url)),
      sendHeader_(sendHeader),
      sendData_(sendData) {}

VideoDownloader::~VideoDownloader() = default;

void VideoDownloader::SetState(int32_t state) {
  std::lock_guard guard(lock_);
  state_ = state;
}

int32_t VideoDownloader::run() {
  SetState(kRunning);
  platform::SetCurrentThreadName("Video " + std::to_string(requestNumber_));
  // No downloader is attached yet: the request ends at once, with its end-of-body call.
  VLOG("Request %d has no downloader; ending it\n", requestNumber_);
  sendData_(nullptr, 0, requestNumber_);
  // The last act: from here on the manager may delete this object.
  SetState(kFinished);
  return 0;
}

}  // namespace strumio
