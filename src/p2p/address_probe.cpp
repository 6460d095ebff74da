/*
 * Writes and recognizes the two address probe datagrams by fixed offsets. Both begin with the
 * version and a code, and size and code together tell the question from the answer.
 */
#include "p2p/address_probe.h"

namespace strumio {

namespace {

constexpr size_t kCodeOffset = 4;
constexpr size_t kAddressOffset = 6;
constexpr size_t kPortOffset = 10;

}  // namespace

Datagram BuildAddressProbe() {
  Datagram out(AddressProbe::kSize);
  PutU32(out.data(), PROBE_VERSION);
  PutU16(out.data() + kCodeOffset, AddressProbe::kCode);
  return out;
}

bool IsAddressProbe(std::span<const uint8_t> datagram) {
  return datagram.size() == AddressProbe::kSize && GetU32(datagram.data()) == PROBE_VERSION &&
         GetU16(datagram.data() + kCodeOffset) == AddressProbe::kCode;
}

// The address keeps its network order through the Raw32 calls here and in the parser, while the
// port is split by hand, high byte first: 8080 (0x1F90) goes out as 0x1F, 0x90.
Datagram BuildAddressProbeAnswer(const AddressProbeAnswer& answer) {
  Datagram out(AddressProbeAnswer::kSize);
  PutU32(out.data(), PROBE_VERSION);
  PutU16(out.data() + kCodeOffset, AddressProbeAnswer::kCode);
  PutRaw32(out.data() + kAddressOffset, answer.address);
  out[kPortOffset] = static_cast<uint8_t>(answer.port >> 8);
  out[kPortOffset + 1] = static_cast<uint8_t>(answer.port);
  return out;
}

bool ParseAddressProbeAnswer(std::span<const uint8_t> datagram, AddressProbeAnswer& answer) {
  // The size is tested first, which keeps the reads at fixed offsets inside the datagram. A
  // refused datagram leaves answer unchanged.
  if (datagram.size() != AddressProbeAnswer::kSize || GetU32(datagram.data()) != PROBE_VERSION ||
      GetU16(datagram.data() + kCodeOffset) != AddressProbeAnswer::kCode) {
    return false;
  }
  answer.address = GetRaw32(datagram.data() + kAddressOffset);
  answer.port = static_cast<uint16_t>(datagram[kPortOffset] << 8 | datagram[kPortOffset + 1]);
  return true;
}

}  // namespace strumio
