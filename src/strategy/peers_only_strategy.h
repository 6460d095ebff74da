#pragma once

#include <string>

#include "strategy/download_strategy.h"
#include "strategy/fragment_saver.h"

namespace strumio {

// Serves a request from peers alone, for a host that asked for it: the UDP downloader
// downloads forward from the fragment of the first byte wanted and streams every checked
// fragment itself; the HTTP downloader never runs. Every fragment assembled from blocks
// is saved. Too slow, or an end before the last fragment, fails the request: there is
// no origin to continue from.
class PeersOnlyStrategy : public DownloadStrategy {
 public:
  // start: the first byte of the video the proxy wants.
  PeersOnlyStrategy(uint32_t id, HttpDownloader* http, UDPDownloader* udp,
                    strumio_callback sendData, uint32_t start);

  int32_t Download() override;
  std::string GetName() const override { return "Peers Only"; }
  int32_t ProcessEvents() override;
  bool ProcessUdpData() override;

 private:
  const uint32_t start_;
  FragmentSaver saver_;
};

}  // namespace strumio
