#pragma once

#include <cstdint>
#include <span>

#include "p2p/wire_protocol.h"

namespace strumio {

// The address probe: a downloading peer asks the tracker how its address looks from
// outside. Neither datagram has the common header or a checksum.
struct AddressProbe {
  static constexpr size_t kSize = 6;  // u32 PROBE_VERSION, u16 2
  static constexpr uint16_t kCode = 2;
};

struct AddressProbeAnswer {
  static constexpr size_t kSize = 12;  // u32 PROBE_VERSION, u16 1, address, port
  static constexpr uint16_t kCode = 1;

  uint32_t address = 0;  // network order, as the tracker saw the prober
  uint16_t port = 0;     // host order; big-endian on the wire
};

Datagram BuildAddressProbe();
// True for exactly 6 bytes holding PROBE_VERSION and 2.
bool IsAddressProbe(std::span<const uint8_t> datagram);

Datagram BuildAddressProbeAnswer(const AddressProbeAnswer& answer);
// Accepts exactly 12 bytes whose first two fields hold PROBE_VERSION and 1.
bool ParseAddressProbeAnswer(std::span<const uint8_t> datagram, AddressProbeAnswer& answer);

}  // namespace strumio
