// Runs every peer datagram parser over the same bytes: none may read past them (the
// sanitizers watch), and what one accepts must survive a rebuild with its fields.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "p2p/peer_datagrams.h"

namespace {

using namespace strumio;

// Unlike assert, this still fires in builds with NDEBUG, and the abort ends the run as a crash.
void Check(bool condition) {
  if (!condition) std::abort();
}

// True when the whole span lies in the input. The end bound is inclusive, so an empty span sitting
// right behind the last byte passes.
bool Inside(std::span<const uint8_t> part, const uint8_t* data, size_t size) {
  return part.data() >= data && part.data() + part.size() <= data + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that a read past the input is a read past a heap block.
  const std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* p = bytes.data();

  HandShake handShake;
  if (ParseHandShake(p, size, handShake) == PeerParse::kOk) {
    const Datagram again =
        BuildHandShake(handShake.timestamp, DigestToText(handShake.metafileDigest));
    HandShake reparsed;
    Check(ParseHandShake(again.data(), again.size(), reparsed) == PeerParse::kOk);
    Check(reparsed.timestamp == handShake.timestamp &&
          reparsed.metafileDigest == handShake.metafileDigest);
  }
  HandShakeAnswer answer;
  if (ParseHandShakeAnswer(p, size, answer) == PeerParse::kOk)
    Check(size >= HandShakeAnswer::kSize);

  DownloadReq request;
  const PeerParse requestResult = ParseDownloadReq(p, size, request);
  if (requestResult == PeerParse::kOk || requestResult == PeerParse::kRecord) {
    // Adds up the bytes the parsed records account for: the header, then per record its head and
    // two bytes per block, so three blocks add kHeadSize + 6. A total above size would mean blocks
    // that never arrived.
    size_t used = DownloadReq::kHeaderSize;
    for (const BlockRequestRecord& record : request.records) {
      Check(!record.blocks.empty());
      used += BlockRequestRecord::kHeadSize + 2 * record.blocks.size();
      // Longer records skip the rebuild but still count in used.
      if (record.blocks.size() <= 2000) {
        const Datagram again =
            BuildDownloadReq(request.timestamp, DigestToText(record.fragment), record.blocks);
        DownloadReq reparsed;
        Check(ParseDownloadReq(again.data(), again.size(), reparsed) == PeerParse::kOk);
        // Each rebuild holds a single record, so exactly one must come back even when the input
        // had several.
        Check(reparsed.records.size() == 1 && reparsed.records[0].blocks == record.blocks &&
              reparsed.records[0].fragment == record.fragment);
      }
    }
    Check(used <= size);
  }

  DownloadAnswer blockAnswer;
  if (ParseDownloadAnswer(p, size, blockAnswer) == PeerParse::kOk) {
    Check(Inside(blockAnswer.data, p, size));
    const Datagram again = BuildDownloadAnswer(blockAnswer.timestamp, blockAnswer.fragment,
                                               blockAnswer.blockIndex, blockAnswer.data);
    DownloadAnswer reparsed;
    Check(ParseDownloadAnswer(again.data(), again.size(), reparsed) == PeerParse::kOk);
    Check(reparsed.blockIndex == blockAnswer.blockIndex &&
          reparsed.data.size() == blockAnswer.data.size());
  }

  PgpDownloadReq pgp;
  if (ParsePgpDownloadReq(p, size, pgp) == PeerParse::kOk) {
    const Datagram again = BuildPgpDownloadReq(pgp);
    // The first six bytes are left out; from the seventh on, the rebuilt datagram must equal the
    // input byte for byte.
    Check(std::equal(again.begin() + 6, again.end(), p + 6));
  }
  PgpSymbol symbol;
  if (ParsePgpSymbol(p, size, symbol) == PeerParse::kOk) Check(Inside(symbol.symbol, p, size));
  // The result is ignored: the call is here only for the reads it makes.
  IsKeepPort(p, size);
  return 0;
}
