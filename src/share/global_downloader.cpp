/*
 * Turns a requester's 28-byte request into a coded segment and sends it out in small portions.
 * QueueSegment reads the segment from disk, has the repair symbols computed and appends a transfer
 * to transfers_. Repeated SendPass calls walk that list from the front, asking the gate before
 * each symbol and advancing the transfer's nextIndex. Both calls change the list without a lock of
 * their own, so callers must not run them at the same time.
 */
#include "share/global_downloader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/log_channels.h"
#include "p2p/peer_datagrams.h"
#include "p2p/wire_protocol.h"
#include "platform/file_io.h"
#include "share/fec_encoder.h"

namespace strumio {

namespace {

constexpr size_t kSegmentSize = FecEncoder::kDataLength;
// The request's 16-bit offset counts these units, so offset 3 means byte 3072 of the fragment
// file.
constexpr size_t kSegmentUnit = 1024;
constexpr size_t kOffsetAt = 10;
// The 16 digest bytes fill positions 12 to 27 and so end exactly at kRequestSize; the length check
// in QueueSegment covers this field and the offset before it.
constexpr size_t kDigestAt = 12;

std::string FragmentText(const uint8_t* request) {
  Md5Digest digest;
  std::memcpy(digest.data(), request + kDigestAt, digest.size());
  return DigestToText(digest);
}

}  // namespace

CGlobalDownloader::QueueResult CGlobalDownloader::QueueSegment(std::span<const uint8_t> request,
                                                               const Ipv4SocketAddress& requester,
                                                               const std::string& directory) {
  if (request.size() < Transfer::kRequestSize) return QueueResult::kShort;
  if (transfers_.size() >= kMaxTransfers) return QueueResult::kListFull;
  // Ports are ignored, so requests from several ports of one host share its four places. A fully
  // sent transfer still counts until the next pass erases it.
  const size_t sameHost = std::count_if(
      transfers_.begin(), transfers_.end(),
      [&](const Transfer& transfer) { return transfer.requester.address == requester.address; });
  if (sameHost >= kMaxTransfersPerHost) return QueueResult::kHostFull;

  Transfer transfer;
  transfer.requester = requester;
  std::copy_n(request.begin(), Transfer::kRequestSize, transfer.request.begin());
  transfer.directory = directory;
  const std::string text = FragmentText(transfer.request.data());
  const uint16_t offset = GetU16(transfer.request.data() + kOffsetAt);
  const uint64_t start = static_cast<uint64_t>(offset) * kSegmentUnit;

  platform::File file(directory + text, platform::File::Mode::kRead);
  if (!file) return QueueResult::kUnreadable;
  const std::optional<uint64_t> size = file.Size();
  if (!size) return QueueResult::kUnreadable;
  // A start equal to the file size passes: in a file of 2048 bytes offset 2 is accepted and offset
  // 3 is refused.
  if (*size < start) return QueueResult::kPastEnd;
  // Sized for all 72 symbols before reading, and zeroed so that a segment cut short by the end of
  // the file is padded with zeros.
  transfer.symbols.assign(Transfer::kSymbolCount * Transfer::kSymbolSize, 0);
  if (file.ReadAt(transfer.symbols.data(), kSegmentSize, start) < 0) {
    return QueueResult::kUnreadable;
  }
  file.Close();

  // Coded where it was read: the segment's pieces already are the source symbols, and the
  // repair symbols follow them, the bytes an encoder's output would hold.
  static_assert(Transfer::kSymbolSize == 1024 &&
                Transfer::kSymbolCount == FecEncoder::kSourceCount + FecEncoder::kRepairCount);
  std::string error;
  const std::unique_ptr<FecCodingState> coding =
      FecCodingState::Create(FecEncoder::kRepairCount, static_cast<int32_t>(Transfer::kSymbolSize),
                             transfer.symbols.data(), FecEncoder::kSourceCount, error);
  if (!coding) return QueueResult::kEncodeFailed;
  coding->Feed(transfer.symbols.data(), FecEncoder::kSourceCount);
  transfer.ready = true;
  if (shareLog.load(std::memory_order_acquire)) {
    SLOG("CGlobalDownloader Info: PGP user [%s:%d] request fragment %s, offset=%d\n",
         requester.AddressText().c_str(), requester.HostPort(), text.c_str(), offset);
  }
  // Only complete transfers get here, since each failure above returns while the transfer is still
  // local. Moving it hands over the symbol buffer without copying its 73,728 bytes.
  transfers_.push_back(std::move(transfer));
  return QueueResult::kQueued;
}

CGlobalDownloader::PassResult CGlobalDownloader::SendPass(IDatagramSender& sender,
                                                          const SendGate& gate) {
  PassResult result;
  uint8_t datagram[PgpSymbol::kSize];
  const bool logging = shareLog.load(std::memory_order_acquire) != nullptr;
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    Transfer& transfer = *it;
    // The last symbols go out in one pass and the removal comes in the next: at four symbols a
    // pass, 72 take 18 passes and the 19th erases the transfer.
    if (!transfer.ready || transfer.nextIndex >= Transfer::kSymbolCount) {
      transfer.ready = false;
      it = transfers_.erase(it);
      continue;
    }
    bool dropped = false;
    for (int i = 0; i < kSymbolsPerPass && transfer.nextIndex < Transfer::kSymbolCount; ++i) {
      const Gate verdict = gate ? gate(transfer, sizeof datagram) : Gate::kSend;
      if (verdict == Gate::kStop) return result;
      // Leaves only the inner loop, so the transfer keeps its place and its nextIndex while the
      // ones behind it still get their turn.
      if (verdict == Gate::kWait) break;
      if (verdict == Gate::kDrop) {
        dropped = true;
        break;
      }
      const uint16_t index = static_cast<uint16_t>(transfer.nextIndex);
      WritePgpSymbol(datagram, transfer.request.data(), index,
                     transfer.symbols.data() + static_cast<size_t>(index) * Transfer::kSymbolSize);
      // Advanced whatever becomes of the datagram, so a symbol that fails to leave is not sent
      // again.
      ++transfer.nextIndex;
      if (logging) {
        SLOG("CGlobalDownloader Info: Send [%s:%d] packets for frament %s, offset=%d, index=%d\n",
             transfer.requester.AddressText().c_str(), transfer.requester.HostPort(),
             FragmentText(transfer.request.data()).c_str(),
             GetU16(transfer.request.data() + kOffsetAt), index);
      }
      sender.SendDatagram({datagram, sizeof datagram}, transfer.requester);
      ++result.symbolsSent;
      result.bytesSent += sizeof datagram;
    }
    // Erased only here, after the inner loop has finished using the reference into the list node.
    if (dropped) {
      ++result.dropped;
      it = transfers_.erase(it);
      continue;
    }
    ++it;
  }
  return result;
}

}  // namespace strumio
