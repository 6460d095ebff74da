#pragma once

#include <cstdint>
#include <string>

#include "strategy/udp_only_strategy.h"

namespace strumio {

// Serves a dragged request from both sides in turn: HTTP streams from the drag position to
// the end of the fragment that holds it, then the peers stream the following whole
// fragments, which are saved. Handing on only at that fragment's true end keeps the two
// from leaving a gap or sending a byte twice.
class DragUdpOnlyStrategy : public UdpOnlyStrategy {
 public:
  DragUdpOnlyStrategy(uint32_t id, HttpDownloader* http, UDPDownloader* udp,
                      strumio_callback sendData);

  int32_t Download() override;
  std::string GetName() const override { return "Drag UDP Only"; }
  int32_t ProcessEvents() override;
  bool ProcessHttpData() override;

  int16_t udpStartFragment = 0;

 private:
  // The peers' side gets its go signal once.
  void ReleaseUdp();
  // Bytes of the fragment that holds the drag position.
  int64_t DragFragmentLength() const;

  int64_t dragOffset_ = 0;
  bool udpReleased_ = false;
  // HTTP delivered the drag fragment up to its end.
  bool dragFragmentDone_ = false;
  // HTTP ended or stopped inside the drag fragment.
  bool httpFailed_ = false;
  // The drag lies in the last fragment: HTTP alone finishes the request.
  bool dragInLastFragment_ = false;
};

}  // namespace strumio
