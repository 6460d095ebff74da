#pragma once

#include <cstdint>
#include <string>

#include "strategy/download_strategy.h"
#include "strategy/fragment_saver.h"

namespace strumio {

// Serves a whole request from the peers: the HTTP downloader is stopped before its body,
// the UDP downloader goes forward from the first fragment and streams every byte itself,
// and each fragment it assembles is saved. Too slow, or ending before the last fragment,
// fails the strategy: the request continues from the origin at the byte reached.
class UdpOnlyStrategy : public DownloadStrategy {
 public:
  UdpOnlyStrategy(uint32_t id, HttpDownloader* http, UDPDownloader* udp,
                  strumio_callback sendData);

  int32_t Download() override;
  std::string GetName() const override { return "UDP Only"; }
  int32_t ProcessEvents() override;
  bool ProcessUdpData() override;

  int16_t dragFragment = 0;

 protected:
  UdpOnlyStrategy(uint32_t id, HttpDownloader* http, UDPDownloader* udp, strumio_callback sendData,
                  const char* logName);

  // The UDP side's last hand-over was its too-slow report; read before it was answered,
  // as the downloader goes on right after.
  bool reportedTooSlow_ = false;
  int32_t reportedSpeed_ = 0;
  const char* const logName_;
  FragmentSaver saver_{id_};
};

}  // namespace strumio
