/*
 * Turns the messages two peers exchange into checksummed datagrams and back, reading and writing
 * fields at fixed byte offsets instead of overlaying structs on the buffer. On the way out a
 * builder or writer fills the header, then the body, and sets the checksum last, because it covers
 * what was written before it. On the way in, a shared acceptance step vets checksum, type, version
 * and minimum size, and the parser then reads fields and bounds whatever has a variable length.
 * Parsed payload spans point into the received buffer, so that buffer must outlive them.
 */
#include "p2p/peer_datagrams.h"

#include <cstring>
#include <limits>

namespace strumio {

namespace {

constexpr size_t kDigestSize = 16;

// HandShake
constexpr size_t kHandShakeDigestOffset = 10;
// HandShakeAnswer
constexpr size_t kAnswerValueOffset = 10;
// DownloadReq
constexpr size_t kBlockSizeOffset = 10;
// Counted from the start of a record, not of the datagram: 16 digest bytes, then count at 16 and
// length at 18, which gives the 20-byte head.
constexpr size_t kRecordCountOffset = 16;
constexpr size_t kRecordLengthOffset = 18;
// DownloadAnswer
constexpr size_t kAnswerDigestOffset = 10;
constexpr size_t kAnswerIndexOffset = 26;
constexpr size_t kAnswerLengthOffset = 28;
// PgpDownloadReq
constexpr size_t kPgpOffsetOffset = 10;
constexpr size_t kPgpDigestOffset = 12;
// PgpSymbol
constexpr size_t kSymbolDigestOffset = 10;
constexpr size_t kSymbolOffsetOffset = 26;
constexpr size_t kSymbolCountOffset = 28;
constexpr size_t kSymbolIndexOffset = 30;
// The last two-byte header field: 32 + 2 = 34, where the symbol's bytes begin.
constexpr size_t kSymbolSizeOffset = 32;

// Leaves the checksum to the caller, who must set it after the body is in place; a byte changed
// later would spoil it.
void WriteHeader(uint8_t* out, uint32_t version, uint8_t type, uint32_t timestamp) {
  PutU32(out + kVersionOffset, version);
  out[kTypeOffset] = type;
  PutU32(out + kTimestampOffset, timestamp);
}

// The common acceptance steps: checksum over everything received, a header, the type,
// the version, then the type's fixed size.
PeerParse Accept(const uint8_t* bytes, size_t length, uint8_t type, uint32_t version,
                 size_t fixedSize) {
  // Trailing bytes that the layouts ignore still count here, so a datagram must be passed with
  // exactly the length received.
  if (!PacketChecksumValid({bytes, length})) return PeerParse::kChecksum;
  // Must precede the two reads below, which would otherwise run past a very short datagram.
  if (length < kHeaderSize) return PeerParse::kShort;
  if (bytes[kTypeOffset] != type) return PeerParse::kType;
  if (GetU32(bytes + kVersionOffset) != version) return PeerParse::kVersion;
  // Once this passes, a parser may read its type's fixed fields without further length checks;
  // variable parts still need their own.
  if (length < fixedSize) return PeerParse::kShort;
  return PeerParse::kOk;
}

// The caller guarantees 16 readable bytes at this address; copying them bytewise means the address
// needs no alignment.
Md5Digest DigestAt(const uint8_t* at) {
  Md5Digest digest;
  std::memcpy(digest.data(), at, kDigestSize);
  return digest;
}

}  // namespace

Datagram BuildHandShake(uint32_t timestamp, std::string_view metafileKey) {
  Datagram out(HandShake::kSize, 0);
  WriteHeader(out.data(), P2P_CUR_VERSION, kHandShake, timestamp);
  const Md5Digest digest = TextToDigest(metafileKey);
  std::memcpy(out.data() + kHandShakeDigestOffset, digest.data(), kDigestSize);
  SetPacketChecksum(out);
  return out;
}

PeerParse ParseHandShake(const uint8_t* bytes, size_t length, HandShake& out) {
  const PeerParse result = Accept(bytes, length, kHandShake, P2P_CUR_VERSION, HandShake::kSize);
  if (result != PeerParse::kOk) return result;
  out.timestamp = GetU32(bytes + kTimestampOffset);
  out.metafileDigest = DigestAt(bytes + kHandShakeDigestOffset);
  return result;
}

Datagram BuildHandShakeAnswer(uint32_t echoedTimestamp) {
  Datagram out(HandShakeAnswer::kSize, 0);
  WriteHeader(out.data(), P2P_CUR_VERSION, kHandShakeAnswer, echoedTimestamp);
  SetPacketChecksum(out);
  return out;
}

PeerParse ParseHandShakeAnswer(const uint8_t* bytes, size_t length, HandShakeAnswer& out) {
  const PeerParse result =
      Accept(bytes, length, kHandShakeAnswer, P2P_CUR_VERSION, HandShakeAnswer::kSize);
  if (result != PeerParse::kOk) return result;
  out.timestamp = GetU32(bytes + kTimestampOffset);
  out.value = GetU16(bytes + kAnswerValueOffset);
  return result;
}

Datagram BuildDownloadReq(uint32_t timestamp, std::string_view fragmentMd5,
                          std::span<const uint16_t> blocks) {
  const size_t recordLength = BlockRequestRecord::kHeadSize + 2 * blocks.size();
  // The 16-bit record length sets the limit: 20 + 2 x 32757 = 65534 still fits, one block more
  // does not. Testing it here avoids allocating for a request that the writer would refuse.
  if (blocks.empty() || recordLength > std::numeric_limits<uint16_t>::max()) return {};
  Datagram out(DownloadReq::kHeaderSize + recordLength, 0);
  WriteDownloadReq(out.data(), out.size(), timestamp, TextToDigest(fragmentMd5), blocks);
  return out;
}

// Refuses before touching the buffer, so a return of 0 leaves out unchanged. Three blocks make a
// record of 20 + 6 = 26 bytes and a datagram of 38.
size_t WriteDownloadReq(uint8_t* out, size_t capacity, uint32_t timestamp,
                        const Md5Digest& fragment, std::span<const uint16_t> blocks) {
  const size_t recordLength = BlockRequestRecord::kHeadSize + 2 * blocks.size();
  const size_t size = DownloadReq::kHeaderSize + recordLength;
  if (blocks.empty() || recordLength > std::numeric_limits<uint16_t>::max() || size > capacity)
    return 0;
  // The caller's buffer may still hold an earlier datagram; clearing it keeps old bytes from being
  // sent or summed.
  std::memset(out, 0, size);
  WriteHeader(out, P2P_CUR_VERSION, kDownloadReq, timestamp);
  PutU16(out + kBlockSizeOffset, DownloadReq::kBlockSize);
  uint8_t* record = out + DownloadReq::kHeaderSize;
  std::memcpy(record, fragment.data(), kDigestSize);
  PutU16(record + kRecordCountOffset, static_cast<uint16_t>(blocks.size()));
  PutU16(record + kRecordLengthOffset, static_cast<uint16_t>(recordLength));
  for (size_t i = 0; i < blocks.size(); ++i) {
    PutU16(record + BlockRequestRecord::kHeadSize + 2 * i, blocks[i]);
  }
  SetPacketChecksum({out, size});
  return size;
}

// Each record is checked in full before its pointers are handed out, and they stay valid only as
// long as the datagram's bytes. A malformed record sets a lasting flag, so later calls return
// false too.
bool DownloadReqReader::Next(Record& record) {
  if (malformed_ || at_ >= length_) return false;
  // All in size_t: no sum below can wrap, as every term is at most 65535 + 4096.
  const size_t left = length_ - at_;
  const uint8_t* head = bytes_ + at_;
  if (left < BlockRequestRecord::kHeadSize) {
    malformed_ = true;
    return false;
  }
  const size_t count = GetU16(head + kRecordCountOffset);
  const size_t recordLength = GetU16(head + kRecordLengthOffset);
  const size_t needed = BlockRequestRecord::kHeadSize + 2 * count;
  // Since needed <= recordLength <= left, the indices lie inside the datagram. The count is at
  // least 1, so a step is at least 22 bytes and the walk must end.
  if (count == 0 || recordLength < needed || recordLength > left) {
    malformed_ = true;
    return false;
  }
  record.digest = head;
  record.count = static_cast<uint16_t>(count);
  record.indices = head + BlockRequestRecord::kHeadSize;
  // Steps by the stated length, which skips any extra bytes after the indices. With one record of
  // 26 bytes, the position goes from 12 to 38, the datagram's end.
  at_ += recordLength;
  return true;
}

PeerParse ParseDownloadReq(const uint8_t* bytes, size_t length, DownloadReq& out) {
  const PeerParse result =
      Accept(bytes, length, kDownloadReq, P2P_CUR_VERSION, DownloadReq::kHeaderSize);
  if (result != PeerParse::kOk) return result;
  out.timestamp = GetU32(bytes + kTimestampOffset);
  out.blockSize = GetU16(bytes + kBlockSizeOffset);
  // Lets a caller reuse out without mixing in records of an earlier request.
  out.records.clear();
  DownloadReqReader reader(bytes, length);
  DownloadReqReader::Record record;
  while (reader.Next(record)) {
    BlockRequestRecord& parsed = out.records.emplace_back();
    parsed.fragment = DigestAt(record.digest);
    for (size_t i = 0; i < record.count; ++i) parsed.blocks.push_back(record.Block(i));
  }
  // A bare 12-byte header is accepted with no records; on kRecord the timestamp and block size are
  // filled as well.
  return reader.Malformed() ? PeerParse::kRecord : PeerParse::kOk;
}

void WriteDownloadAnswer(uint8_t* out, uint32_t echoedTimestamp, const uint8_t* fragment,
                         uint16_t blockIndex, uint16_t dataLength) {
  WriteHeader(out, P2P_CUR_VERSION, kDownloadAnswer, echoedTimestamp);
  std::memcpy(out + kAnswerDigestOffset, fragment, kDigestSize);
  PutU16(out + kAnswerIndexOffset, blockIndex);
  PutU16(out + kAnswerLengthOffset, dataLength);
  // Sums the data along with the header, so the block must already be in place behind it.
  SetPacketChecksum({out, DownloadAnswer::kHeaderSize + dataLength});
}

Datagram BuildDownloadAnswer(uint32_t echoedTimestamp, const Md5Digest& fragment,
                             uint16_t blockIndex, std::span<const uint8_t> data) {
  if (data.size() > std::numeric_limits<uint16_t>::max()) return {};
  Datagram out(DownloadAnswer::kHeaderSize + data.size(), 0);
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty())
    std::memcpy(out.data() + DownloadAnswer::kHeaderSize, data.data(), data.size());
  WriteDownloadAnswer(out.data(), echoedTimestamp, fragment.data(), blockIndex,
                      static_cast<uint16_t>(data.size()));
  return out;
}

PeerParse ParseDownloadAnswer(const uint8_t* bytes, size_t length, DownloadAnswer& out) {
  const PeerParse result =
      Accept(bytes, length, kDownloadAnswer, P2P_CUR_VERSION, DownloadAnswer::kHeaderSize);
  if (result != PeerParse::kOk) return result;
  return ReadDownloadAnswer(bytes, length, out);
}

PeerParse ReadDownloadAnswer(const uint8_t* bytes, size_t length, DownloadAnswer& out) {
  if (length < DownloadAnswer::kHeaderSize) return PeerParse::kShort;
  const size_t dataLength = GetU16(bytes + kAnswerLengthOffset);
  // The subtraction cannot wrap after the check above. A full 1024-byte block needs 1054 bytes
  // received; a failure here leaves out untouched.
  if (dataLength > length - DownloadAnswer::kHeaderSize) return PeerParse::kLength;
  out.timestamp = GetU32(bytes + kTimestampOffset);
  out.fragment = DigestAt(bytes + kAnswerDigestOffset);
  out.blockIndex = GetU16(bytes + kAnswerIndexOffset);
  out.data = {bytes + DownloadAnswer::kHeaderSize, dataLength};
  return PeerParse::kOk;
}

// The digest is unverified at this point, so it can serve to choose a receiver, which must still
// validate the whole datagram.
bool PeekAnswerFragment(const uint8_t* bytes, size_t length, Md5Digest& out) {
  if (length < DownloadAnswer::kHeaderSize || bytes[kTypeOffset] != kDownloadAnswer) return false;
  out = DigestAt(bytes + kAnswerDigestOffset);
  return true;
}

Datagram BuildPgpDownloadReq(const PgpDownloadReq& request) {
  Datagram out(PgpDownloadReq::kSize, 0);
  WriteHeader(out.data(), PGP_VERSION, kPgpDownloadReq, request.timestamp);
  PutU16(out.data() + kPgpOffsetOffset, request.segmentOffset);
  std::memcpy(out.data() + kPgpDigestOffset, request.fragment.data(), kDigestSize);
  SetPacketChecksum(out);
  return out;
}

PeerParse ParsePgpDownloadReq(const uint8_t* bytes, size_t length, PgpDownloadReq& out) {
  const PeerParse result =
      Accept(bytes, length, kPgpDownloadReq, PGP_VERSION, PgpDownloadReq::kSize);
  if (result != PeerParse::kOk) return result;
  out.timestamp = GetU32(bytes + kTimestampOffset);
  out.segmentOffset = GetU16(bytes + kPgpOffsetOffset);
  out.fragment = DigestAt(bytes + kPgpDigestOffset);
  return result;
}

// Takes the request's layout for granted: its timestamp, digest and segment offset are echoed from
// fixed positions, the offset as raw bytes so its byte order carries over. Unlike the
// DownloadAnswer writer, it copies the payload itself, so symbol must not overlap its place in
// out.
void WritePgpSymbol(uint8_t* out, const uint8_t* request, uint16_t symbolIndex,
                    const uint8_t* symbol) {
  WriteHeader(out, PGP_VERSION, kPgpSymbol, GetU32(request + kTimestampOffset));
  std::memcpy(out + kSymbolDigestOffset, request + kPgpDigestOffset, kDigestSize);
  std::memcpy(out + kSymbolOffsetOffset, request + kPgpOffsetOffset, 2);
  PutU16(out + kSymbolCountOffset, PgpSymbol::kSymbolCount);
  PutU16(out + kSymbolIndexOffset, symbolIndex);
  PutU16(out + kSymbolSizeOffset, PgpSymbol::kSymbolSize);
  std::memcpy(out + PgpSymbol::kHeaderSize, symbol, PgpSymbol::kSymbolSize);
  SetPacketChecksum({out, PgpSymbol::kSize});
}

Datagram BuildPgpSymbol(std::span<const uint8_t, PgpDownloadReq::kSize> request,
                        uint16_t symbolIndex,
                        std::span<const uint8_t, PgpSymbol::kSymbolSize> symbol) {
  Datagram out(PgpSymbol::kSize, 0);
  WritePgpSymbol(out.data(), request.data(), symbolIndex, symbol.data());
  return out;
}

PeerParse ParsePgpSymbol(const uint8_t* bytes, size_t length, PgpSymbol& out) {
  const PeerParse result = Accept(bytes, length, kPgpSymbol, PGP_VERSION, PgpSymbol::kHeaderSize);
  if (result != PeerParse::kOk) return result;
  const size_t symbolSize = GetU16(bytes + kSymbolSizeOffset);
  // Any size that fits is accepted, not just 1024, so a caller needing full symbols has to check
  // the span's length.
  if (symbolSize > length - PgpSymbol::kHeaderSize) return PeerParse::kLength;
  out.timestamp = GetU32(bytes + kTimestampOffset);
  out.fragment = DigestAt(bytes + kSymbolDigestOffset);
  out.segmentOffset = GetU16(bytes + kSymbolOffsetOffset);
  out.symbolCount = GetU16(bytes + kSymbolCountOffset);
  out.symbolIndex = GetU16(bytes + kSymbolIndexOffset);
  out.symbol = {bytes + PgpSymbol::kHeaderSize, symbolSize};
  return result;
}

Datagram BuildKeepPort() {
  return Datagram{'O', 'K'};
}

bool IsKeepPort(const uint8_t* bytes, size_t length) {
  // The length test comes first so that neither byte is read from a shorter datagram.
  return length == 2 && bytes[0] == 'O' && bytes[1] == 'K';
}

}  // namespace strumio
