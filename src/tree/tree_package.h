#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/socket_address.h"

namespace kiv {
class ITCPConn;
}

namespace strumio {

// A tree address is the 16-byte IPv4 socket address record.
using TreeAddress = Ipv4SocketAddress;

// Package types of a tree link.
inline constexpr int32_t kKeepAlive = 1;
inline constexpr int32_t kMessage = 2;
inline constexpr int32_t kJoinRequest = 3;
inline constexpr int32_t kJoinResponse = 4;

inline constexpr int32_t kPackageHeaderSize = 8;
inline constexpr int32_t kKeepAliveSize = 20;
inline constexpr int32_t kMessageFixedSize = 16;
inline constexpr int32_t kJoinRequestFixedSize = 32;
inline constexpr int32_t kJoinResponseFixedSize = 16;
inline constexpr int32_t kTreeAddressSize = 16;
// One package at most; a header announcing more cannot be received.
inline constexpr int32_t kLinkBufferSize = 102400;

// Integer fields are little-endian; the port and address of a tree address stay in
// network order as the socket interface gives them.
int32_t ReadLe32(const uint8_t* bytes);
void WriteLe32(uint8_t* bytes, int32_t value);
TreeAddress ReadTreeAddress(const uint8_t* bytes);
void WriteTreeAddress(uint8_t* bytes, const TreeAddress& address);

// "CONNECT /kivTree/20070110/<treeId> HTTP/1.1\r\n\r\n", sent before the first package.
std::string TunnelLine(int32_t treeId);
inline constexpr char kTunnelPathPrefix[] = "/kivTree/20070110/";

std::vector<uint8_t> KeepAlivePackage(int32_t nonnat, int32_t nat, int32_t level);
std::vector<uint8_t> JoinRequestFixed(int32_t treeId, const TreeAddress& declared,
                                      int32_t uidLength);
std::vector<uint8_t> JoinResponseFixed(int32_t result, int32_t count);
std::vector<uint8_t> MessageFixed(int32_t treeId, int32_t desIdLength, int32_t payloadLength);
// The whole Message package in one block.
std::vector<uint8_t> MessagePackage(int32_t treeId, const std::string& desId,
                                    const std::string& payload);

// Whether a header announcing len bytes of this type can be received: at least the type's
// fixed part, at most the receive buffer. Unknown types need only the header itself.
bool HeaderLengthFits(int32_t type, int32_t len);

// The text between the first and the second "@" of a payload (the send time its
// originator wrote); after a single "@" the rest, without any the whole payload.
std::string PayloadSendTime(const std::string& payload);
// Whether the payload is a relay connect request ("CONNECT " in any letter case).
bool IsConnectPayload(const char* bytes, size_t length);

// Cuts a link's byte stream into packages: asks the connection only for the bytes missing
// from the current package, so nothing of the next one is taken.
class PackageReceiver {
 public:
  enum class Result { kComplete, kWaiting, kEnded, kRefused };

  PackageReceiver() : buffer_(kLinkBufferSize) {}

  // Reads until `target` bytes of the current package are held (target is 8 for the
  // header, then the header's len, which the caller has judged to fit the buffer).
  Result ReadUpTo(kiv::ITCPConn* conn, int32_t target);

  // Reads the current package in its two steps: the header, which `judge(type, len)`
  // sees once when it is in and may refuse (kRefused), then the len bytes it announced.
  // Called again on every read event until it gives kComplete.
  template <typename Judge>
  Result ReadPackage(kiv::ITCPConn* conn, Judge&& judge) {
    if (received_ < kPackageHeaderSize) {
      const Result header = ReadUpTo(conn, kPackageHeaderSize);
      if (header != Result::kComplete) return header;
      if (!judge(Type(), Length())) return Result::kRefused;
    }
    return ReadUpTo(conn, Length());
  }

  const uint8_t* Data() const { return buffer_.data(); }
  int32_t Received() const { return received_; }
  int32_t Type() const { return ReadLe32(buffer_.data() + 4); }
  int32_t Length() const { return ReadLe32(buffer_.data()); }
  int32_t FieldAt(int32_t offset) const { return ReadLe32(buffer_.data() + offset); }
  void Reset() { received_ = 0; }

 private:
  std::vector<uint8_t> buffer_;
  int32_t received_ = 0;
};

}  // namespace strumio
