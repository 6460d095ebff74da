#pragma once

#include "strategy/download_strategy.h"

namespace strumio {

// Serves a dragged request (one that starts inside the video) from its origin alone: the
// UDP downloader is stopped, the HTTP downloader streams, nothing is saved and nothing is
// published, since the response is not the whole video.
class DragHttpOnlyStrategy : public DownloadStrategy {
 public:
  using DownloadStrategy::DownloadStrategy;

  int32_t Download() override;
  std::string GetName() const override { return "Drag HTTP Only"; }
  bool ProcessHttpData() override;
};

}  // namespace strumio
