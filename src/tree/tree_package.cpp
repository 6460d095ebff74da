/*
 * Defines the byte layout of tree packages and the helpers that build, check and receive them.
 * Each package starts with its total length and its type, both little-endian, followed by fields
 * at fixed offsets that the link handlers read back by number. Builders ending in Fixed write just
 * the leading part but announce the full length, so the caller must send the remaining bytes right
 * after it. ReadUpTo gathers incoming bytes across several calls.
 */
#include "tree/tree_package.h"

#include <strings.h>

#include <cstring>

#include "framework/itcp_conn.h"

namespace strumio {

int32_t ReadLe32(const uint8_t* bytes) {
  // Widened to unsigned before shifting, as a top byte of 128 or more would overflow a signed int.
  // Bytes 2C 01 00 00 give 300 on any host.
  const uint32_t value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                         static_cast<uint32_t>(bytes[2]) << 16 |
                         static_cast<uint32_t>(bytes[3]) << 24;
  return static_cast<int32_t>(value);
}

void WriteLe32(uint8_t* bytes, int32_t value) {
  const auto raw = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(raw >> (8 * i));
}

TreeAddress ReadTreeAddress(const uint8_t* bytes) {
  TreeAddress address;
  address.family = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  // Port and address are copied as they stand, without swapping, so they keep the byte order they
  // were sent in. The last 8 of the 16 bytes are ignored.
  std::memcpy(&address.port, bytes + 2, 2);
  std::memcpy(&address.address, bytes + 4, 4);
  return address;
}

void WriteTreeAddress(uint8_t* bytes, const TreeAddress& address) {
  bytes[0] = static_cast<uint8_t>(address.family);
  bytes[1] = static_cast<uint8_t>(address.family >> 8);
  std::memcpy(bytes + 2, &address.port, 2);
  std::memcpy(bytes + 4, &address.address, 4);
  std::memset(bytes + 8, 0, 8);
}

std::string TunnelLine(int32_t treeId) {
  // The empty line ends the HTTP request, so the bytes after it belong to the tree link.
  return "CONNECT " + std::string(kTunnelPathPrefix) + std::to_string(treeId) + " HTTP/1.1\r\n\r\n";
}

namespace {

// size is what gets allocated here, len is what the package announces; they differ when a variable
// part follows.
std::vector<uint8_t> Header(int32_t size, int32_t len, int32_t type) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  WriteLe32(bytes.data(), len);
  WriteLe32(bytes.data() + 4, type);
  return bytes;
}

}  // namespace

std::vector<uint8_t> KeepAlivePackage(int32_t nonnat, int32_t nat, int32_t level) {
  std::vector<uint8_t> bytes = Header(kKeepAliveSize, kKeepAliveSize, kKeepAlive);
  WriteLe32(bytes.data() + 8, nonnat);
  WriteLe32(bytes.data() + 12, nat);
  WriteLe32(bytes.data() + 16, level);
  return bytes;
}

// The address fills bytes 12 to 27 and the uid length follows at 28. A uid of 8 bytes makes the
// announced length 40.
std::vector<uint8_t> JoinRequestFixed(int32_t treeId, const TreeAddress& declared,
                                      int32_t uidLength) {
  std::vector<uint8_t> bytes =
      Header(kJoinRequestFixedSize, kJoinRequestFixedSize + uidLength, kJoinRequest);
  WriteLe32(bytes.data() + 8, treeId);
  WriteTreeAddress(bytes.data() + 12, declared);
  WriteLe32(bytes.data() + 28, uidLength);
  return bytes;
}

std::vector<uint8_t> JoinResponseFixed(int32_t result, int32_t count) {
  std::vector<uint8_t> bytes = Header(
      kJoinResponseFixedSize, kJoinResponseFixedSize + kTreeAddressSize * count, kJoinResponse);
  WriteLe32(bytes.data() + 8, result);
  WriteLe32(bytes.data() + 12, count);
  return bytes;
}

// The payload length is not stored: a receiver gets it by taking the fixed part and the id from
// the total. An id length of 0 marks a broadcast.
std::vector<uint8_t> MessageFixed(int32_t treeId, int32_t desIdLength, int32_t payloadLength) {
  std::vector<uint8_t> bytes =
      Header(kMessageFixedSize, kMessageFixedSize + desIdLength + payloadLength, kMessage);
  WriteLe32(bytes.data() + 8, treeId);
  WriteLe32(bytes.data() + 12, desIdLength);
  return bytes;
}

std::vector<uint8_t> MessagePackage(int32_t treeId, const std::string& desId,
                                    const std::string& payload) {
  std::vector<uint8_t> bytes = MessageFixed(treeId, static_cast<int32_t>(desId.size()),
                                            static_cast<int32_t>(payload.size()));
  bytes.insert(bytes.end(), desId.begin(), desId.end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// Lets the handlers read the fixed fields of a known type without further checks. Unknown types
// pass if they are within the general limits.
bool HeaderLengthFits(int32_t type, int32_t len) {
  if (len < kPackageHeaderSize || len > kLinkBufferSize) return false;
  switch (type) {
    case kKeepAlive:
      return len >= kKeepAliveSize;
    case kMessage:
      return len >= kMessageFixedSize;
    case kJoinRequest:
      return len >= kJoinRequestFixedSize;
    case kJoinResponse:
      return len >= kJoinResponseFixedSize;
    default:
      return true;
  }
}

// Returns the text between the first two '@' signs: "a@b@c" and "a@b" both give "b", while "ab"
// comes back whole.
std::string PayloadSendTime(const std::string& payload) {
  const size_t first = payload.find('@');
  if (first == std::string::npos) return payload;
  const size_t second = payload.find('@', first + 1);
  if (second == std::string::npos) return payload.substr(first + 1);
  return payload.substr(first + 1, second - first - 1);
}

bool IsConnectPayload(const char* bytes, size_t length) {
  // The length test comes first because the bytes need not be terminated. Case is ignored, but the
  // space is required, so "CONNECTED" does not match.
  return length >= 8 && ::strncasecmp(bytes, "CONNECT ", 8) == 0;
}

// target is the total wanted in the buffer, not an extra amount. With 3 bytes held and a target of
// 8 it asks for 5; if 2 arrive and then none, it returns kWaiting and the next call asks for 3.
PackageReceiver::Result PackageReceiver::ReadUpTo(kiv::ITCPConn* conn, int32_t target) {
  while (received_ < target) {
    const int32_t got = conn->Recv(buffer_.data() + received_, target - received_);
    if (got == 0) return Result::kEnded;
    if (got < 0) return Result::kWaiting;
    // A connection never hands back more than asked; a count beyond it is not trusted.
    if (got > target - received_) return Result::kEnded;
    received_ += got;
  }
  return Result::kComplete;
}

}  // namespace strumio
