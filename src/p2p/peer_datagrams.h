#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/md5.h"
#include "p2p/wire_protocol.h"

namespace strumio {

// The datagrams between a downloading and a serving peer: the block conversation
// (HandShake, HandShakeAnswer, DownloadReq, DownloadAnswer), the coded-segment
// conversation (PgpDownloadReq, PgpSymbol) and the keep-port datagram. One builder and
// one parser each. Parsers take the received bytes and their length and never read past
// it; they check, in order, the checksum, the header's length, the type, the version and
// then the type's own layout. Bytes after a datagram's fixed layout are ignored.

enum class PeerParse {
  kOk,
  kChecksum,  // byte sum not 0
  kShort,     // shorter than the type's fixed layout (or than its header)
  kType,      // another datagram type
  kVersion,   // the type's version does not match
  kLength,    // a length field names more bytes than were received
  kRecord,    // a DownloadReq record is malformed; the records before it are kept
};

inline constexpr size_t kTimestampOffset = 6;

struct HandShake {
  static constexpr size_t kSize = 26;
  uint32_t timestamp = 0;
  Md5Digest metafileDigest{};
};
// metafileKey: the key text the session was given; its digest is TextToDigest of it.
Datagram BuildHandShake(uint32_t timestamp, std::string_view metafileKey);
PeerParse ParseHandShake(const uint8_t* bytes, size_t length, HandShake& out);

struct HandShakeAnswer {
  static constexpr size_t kSize = 12;
  uint32_t timestamp = 0;
  uint16_t value = 0;  // always 0 from our service
};
Datagram BuildHandShakeAnswer(uint32_t echoedTimestamp);
PeerParse ParseHandShakeAnswer(const uint8_t* bytes, size_t length, HandShakeAnswer& out);

// DownloadReq: a 12-byte header, then block request records back to back.
struct BlockRequestRecord {
  static constexpr size_t kHeadSize = 20;  // digest, count, record length
  Md5Digest fragment{};
  std::vector<uint16_t> blocks;
};
struct DownloadReq {
  static constexpr size_t kHeaderSize = 12;
  static constexpr uint16_t kBlockSize = 1024;
  uint32_t timestamp = 0;
  uint16_t blockSize = 0;
  std::vector<BlockRequestRecord> records;
};
// One record for the blocks of one fragment, block size 1024. Empty for no blocks or for
// more than fit a record's count.
Datagram BuildDownloadReq(uint32_t timestamp, std::string_view fragmentMd5,
                          std::span<const uint16_t> blocks);
// The same datagram written at out, for a sender that keeps its own buffer: its size, or 0
// when it is empty or would not fit capacity bytes.
size_t WriteDownloadReq(uint8_t* out, size_t capacity, uint32_t timestamp,
                        const Md5Digest& fragment, std::span<const uint16_t> blocks);

// Walks the records of a DownloadReq whose header was checked, without copying them. A
// record ends the walk, and counts as malformed, when its head or its block indices run
// past the datagram, its count is 0, its record length is below 20 + 2 x count, or the
// record length runs past the datagram.
class DownloadReqReader {
 public:
  struct Record {
    const uint8_t* digest = nullptr;  // 16 bytes
    uint16_t count = 0;
    const uint8_t* indices = nullptr;  // count little-endian u16
    uint16_t Block(size_t i) const { return GetU16(indices + 2 * i); }
  };
  DownloadReqReader(const uint8_t* bytes, size_t length)
      : bytes_(bytes), length_(length), at_(DownloadReq::kHeaderSize) {}
  // The next record; false at the end or at a malformed record.
  bool Next(Record& record);
  bool Malformed() const { return malformed_; }

 private:
  const uint8_t* bytes_;
  size_t length_;
  size_t at_;
  bool malformed_ = false;
};
// kRecord when a malformed record ended the walk; out then holds the records before it.
PeerParse ParseDownloadReq(const uint8_t* bytes, size_t length, DownloadReq& out);

struct DownloadAnswer {
  static constexpr size_t kHeaderSize = 30;
  uint32_t timestamp = 0;
  Md5Digest fragment{};
  uint16_t blockIndex = 0;
  std::span<const uint8_t> data;  // into the parsed bytes
};
Datagram BuildDownloadAnswer(uint32_t echoedTimestamp, const Md5Digest& fragment,
                             uint16_t blockIndex, std::span<const uint8_t> data);
// Fills the 30-byte header in front of the dataLength bytes already at out + 30 and sets
// the checksum: the service reads a block straight into its answer.
void WriteDownloadAnswer(uint8_t* out, uint32_t echoedTimestamp, const uint8_t* fragment,
                         uint16_t blockIndex, uint16_t dataLength);
PeerParse ParseDownloadAnswer(const uint8_t* bytes, size_t length, DownloadAnswer& out);
// The layout steps of ParseDownloadAnswer alone, for a receiver that has checked the
// checksum, the type and the version already: kShort or kLength, or kOk with out filled.
PeerParse ReadDownloadAnswer(const uint8_t* bytes, size_t length, DownloadAnswer& out);

// The fragment a DownloadAnswer names, read before anything else of it is checked (to
// pick whom it is for); false when the datagram is no answer or too short to name one.
bool PeekAnswerFragment(const uint8_t* bytes, size_t length, Md5Digest& out);

struct PgpDownloadReq {
  static constexpr size_t kSize = 28;
  uint32_t timestamp = 0;
  uint16_t segmentOffset = 0;  // in units of 1024 bytes
  Md5Digest fragment{};
};
Datagram BuildPgpDownloadReq(const PgpDownloadReq& request);
PeerParse ParsePgpDownloadReq(const uint8_t* bytes, size_t length, PgpDownloadReq& out);

struct PgpSymbol {
  static constexpr size_t kHeaderSize = 34;
  static constexpr uint16_t kSymbolCount = 72;
  static constexpr uint16_t kSymbolSize = 1024;
  static constexpr size_t kSize = kHeaderSize + kSymbolSize;  // 1058
  uint32_t timestamp = 0;
  Md5Digest fragment{};
  uint16_t segmentOffset = 0;
  uint16_t symbolCount = 0;
  uint16_t symbolIndex = 0;
  std::span<const uint8_t> symbol;  // symbol size bytes, into the parsed bytes
};
// request: the 28 bytes of the PgpDownloadReq answered; symbol: kSymbolSize bytes.
// Writes kSize bytes at out.
void WritePgpSymbol(uint8_t* out, const uint8_t* request, uint16_t symbolIndex,
                    const uint8_t* symbol);
Datagram BuildPgpSymbol(std::span<const uint8_t, PgpDownloadReq::kSize> request,
                        uint16_t symbolIndex,
                        std::span<const uint8_t, PgpSymbol::kSymbolSize> symbol);
PeerParse ParsePgpSymbol(const uint8_t* bytes, size_t length, PgpSymbol& out);

// The two bytes "OK" sent to open a NAT mapping; peers drop it by its checksum.
Datagram BuildKeepPort();
bool IsKeepPort(const uint8_t* bytes, size_t length);

}  // namespace strumio
