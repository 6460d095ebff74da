/*
 * Serves fragment blocks to peers over UDP. ReceiveDatagrams reads a batch and passes each intact
 * datagram to HandleDatagram, which checks it and sorts it by type. Handshakes are answered at
 * once, block requests are built in a shared arena and leave together through FlushAnswers, and
 * coded-segment requests become transfers that SendPass works off on later calls. Two bounds apply
 * to what goes out: the upload budget for all peers together and the source guard for one address.
 * Both work from the caller's tick, so Refill has to run before MaySend is asked.
 */
#include "share/udp_service_handler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log_channels.h"
#include "p2p/peer_datagrams.h"
#include "platform/datagram_batch.h"
#include "platform/file_io.h"
#include "platform/net.h"
#include "platform/settings.h"
#include "platform/system.h"

namespace strumio {

namespace {

// Log lines that format addresses and digests are only built when the channel is open:
// the block path runs once per request.
bool Logging() {
  return LogOpen(shareLog);
}

// The upload budget holds at most this long a stretch of the limit, but always a few
// coded symbols' worth, so that a low limit still lets whole datagrams out.
constexpr int64_t kBurstMs = 50;
constexpr int64_t kMinBurstBytes = 4 * static_cast<int64_t>(PgpSymbol::kSize);

// Answers built before they go out together: a batch of 5-block requests, or more.
constexpr size_t kArenaBytes = 256 * (DownloadAnswer::kHeaderSize + DownloadReq::kBlockSize);

// Reads blocks first .. first + count - 1 of a fragment file, of blockSize bytes each, to
// slots[i]: one call for the run, block by block only where it came short (the end of the
// file). got[i]: the bytes block i got, 0 past the end, -1 on a read error.
void ReadRun(platform::File& file, uint8_t* const* slots, size_t blockSize, uint16_t first,
             size_t count, long* got) {
  // The array is fixed at 64 slices, so a caller must not ask for a longer run; HandleDownloadReq
  // stops its runs at the same constant.
  platform::ReadSlice slices[UDPServiceHandler::kMaxAnswersPerDatagram];
  for (size_t i = 0; i < count; ++i) slices[i] = platform::ReadSlice{slots[i], blockSize};
  const uint64_t at = static_cast<uint64_t>(first) * blockSize;
  const long n = file.ReadSlicesAt(slices, count, at);
  // Only a full count proves that each block is whole. Five blocks of 1024 from the start of a
  // 2500-byte file return 2500 instead of 5120, and the fallback then reports 1024, 1024, 452, 0
  // and 0.
  if (n >= 0 && static_cast<size_t>(n) == count * blockSize) {
    for (size_t i = 0; i < count; ++i) got[i] = static_cast<long>(blockSize);
    return;
  }
  // The whole run is read again, including blocks the first call already filled, because a short
  // total or an error does not tell block by block what arrived.
  for (size_t i = 0; i < count; ++i)
    got[i] = file.ReadAt(slots[i], blockSize, static_cast<uint64_t>(first + i) * blockSize);
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a new reason
// that was given no name here.
const char* RefusalName(Refusal reason) {
  switch (reason) {
    case Refusal::kShort: return "short";
    case Refusal::kParse: return "parse";
    case Refusal::kListFull: return "list-full";
    case Refusal::kHostFull: return "host-full";
    case Refusal::kUnreadable: return "unreadable";
    case Refusal::kPastEnd: return "past-end";
    case Refusal::kEncodeFailed: return "encoder";
    case Refusal::kBudget: return "budget";
    case Refusal::kBlockSize: return "block-size";
    case Refusal::kCount: break;
  }
  return "unknown";
}

UDPServiceHandler::UDPServiceHandler(std::string userId, std::string directory)
    : directory_(std::move(directory)), userId_(std::move(userId)) {
  const int64_t limit = platform::IntSettingOr("uploadLimit", 0);
  SetUploadLimit(limit > 0 ? static_cast<uint32_t>(limit) : 0);
  const int64_t addressLimit = platform::IntSettingOr("addressUploadLimit", kDefaultAddressLimit);
  // An address limit outside 1 to 0xFFFFFFFF becomes 0, which means unlimited, instead of being
  // cut to its low 32 bits.
  SetGuard(platform::IntSettingOr("amplificationGuard", 1) != 0,
           addressLimit > 0 && addressLimit <= 0xFFFFFFFF ? static_cast<uint32_t>(addressLimit) : 0);
}

// Replaces the guard object, so whatever it had recorded about sources is gone after a change of
// settings. The rate is widened to 64 bits before the multiplication: 4194304 KiB/s is 2^32 bytes
// and would wrap to 0 in 32 bits.
void UDPServiceHandler::SetGuard(bool on, uint32_t addressKibPerSecond) {
  guardOn_ = on;
  guard_ = SourceGuard(static_cast<uint64_t>(addressKibPerSecond) * 1024);
}

// Defined here and not in the header, because the unique_ptr to ReceiveBatch needs the complete
// type to destroy it and the header only declares the class.
UDPServiceHandler::~UDPServiceHandler() = default;

// The sender is kept as a plain pointer and not owned: it has to outlive its use here or be
// replaced first.
void UDPServiceHandler::SetSender(IDatagramSender* sender) {
  sender_ = sender ? sender : &socketSender_;
}

// Drops the old balance, debt included, so that the next Refill starts the new limit with a full
// burst. Until that Refill runs, MaySend says no under a limit, as the budget is 0.
void UDPServiceHandler::SetUploadLimit(uint32_t kibPerSecond) {
  uploadLimit_ = kibPerSecond;
  budgetStarted_ = false;
  budget_ = 0;
}

// Milliseconds times bytes per second gives thousandths of a byte directly. At 100 KiB/s, 10 ms
// add 10 * 102400 = 1024000, which is 1024 bytes, and the 50 ms cap is 5120 bytes unless the
// four-symbol minimum is larger.
void UDPServiceHandler::Refill(uint32_t tick) {
  if (uploadLimit_ == 0) return;
  const int64_t bytesPerSecond = static_cast<int64_t>(uploadLimit_) * 1024;
  // In thousandths of a byte, so that short passes add up without rounding loss.
  const int64_t cap = std::max(bytesPerSecond * kBurstMs, kMinBurstBytes * 1000);
  if (!budgetStarted_) {
    budgetStarted_ = true;
    budgetTick_ = tick;
    budget_ = cap;
    return;
  }
  // The subtraction is done in unsigned 32 bits, so it stays right when the tick counter wraps. A
  // long pause counts as one second at most, which also keeps the product small; the cap then cuts
  // the sum anyway.
  const int64_t elapsed = std::min<int64_t>(tick - budgetTick_, 1000);
  budgetTick_ = tick;
  budget_ = std::min(cap, budget_ + elapsed * bytesPerSecond);
}

// Any positive balance lets a whole datagram go, whatever its size. The budget can therefore drop
// below 0, and the following refills must pay that debt before more is sent.
bool UDPServiceHandler::MaySend() const {
  return uploadLimit_ == 0 || budget_ > 0;
}

void UDPServiceHandler::Spent(size_t bytes) {
  if (uploadLimit_ != 0) budget_ -= static_cast<int64_t>(bytes) * 1000;
}

void UDPServiceHandler::ReceiveDatagrams() {
  if (!batch_) batch_ = std::make_unique<platform::ReceiveBatch>(kReceiveBatch, kReceiveBufferSize);
  const int n = batch_->Receive(udpSocket_);
  if (n <= 0) {
    SLOG("UDPServiceHandler Info: Recv from error!\n");
    ++stats_.datagramsReceived;
    ++stats_.datagramsDropped;
    return;
  }
  // One tick stands for the whole batch, so the budget is refilled once for it: later datagrams of
  // the batch see no time passed.
  const uint32_t tick = platform::TickCount();
  // While this is set, HandleDownloadReq leaves its answers in the arena and its files open for
  // the next datagram. Handshake answers do not wait for it.
  holding_ = true;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    // A longer datagram than the buffer is a receive error, not a request for its first
    // bytes.
    if (batch_->Truncated(i)) {
      SLOG("UDPServiceHandler Info: Recv from error!\n");
      ++stats_.datagramsReceived;
      ++stats_.datagramsDropped;
      continue;
    }
    sockaddr_in source{};
    batch_->Source(i, source);
    const std::span<const uint8_t> bytes = batch_->Bytes(i);
    HandleDatagram(bytes.data(), bytes.size(), Ipv4SocketAddress::FromSockaddr(source), tick);
  }
  holding_ = false;
  FlushAnswers();
  // Files are closed after each batch, so the next one opens them anew and notices fragments that
  // were added, replaced or removed.
  openFiles_.clear();
}

void UDPServiceHandler::HandleDatagram(const uint8_t* bytes, size_t length,
                                       const Ipv4SocketAddress& from, uint32_t tick) {
  ++stats_.datagramsReceived;
  tick_ = tick;
  // Checked again here because callers other than ReceiveDatagrams can hand in bytes of any
  // length.
  if (length > kReceiveBufferSize) {
    SLOG("UDPServiceHandler Info: Recv from error!\n");
    ++stats_.datagramsDropped;
    return;
  }
  if (!PacketChecksumValid({bytes, length})) {
    SLOG("UDPServiceHandler Info: Check UDP packet failed\n");
    ++stats_.datagramsDropped;
    return;
  }
  uint32_t version = 0;
  uint8_t type = 0;
  // An empty datagram passes the checksum; without a header it has no type to serve.
  if (!ReadHeader({bytes, length}, version, type)) {
    ++stats_.datagramsDropped;
    return;
  }
  Refill(tick);
  // The guard learns of the received bytes before any answer is weighed, so this datagram already
  // counts when its own request is judged. Datagrams that failed the checks above never reach it.
  if (guardOn_) guard_.Received(from.address, length, tick);
  switch (type) {
    case kHandShake: {
      if (Logging()) {
        SLOG("UDPServiceHandler Info: Recv HandShake from client[%s:%d]!\n",
             from.AddressText().c_str(), from.HostPort());
      }
      HandShake handShake;
      const PeerParse parsed = ParseHandShake(bytes, length, handShake);
      if (parsed == PeerParse::kVersion) {
        SLOG("UDPServiceHandler Info: Handshake version is not P2P_CUR_VERSION\n\n");
      }
      if (parsed != PeerParse::kOk) {
        ++stats_.datagramsDropped;
        return;
      }
      const Datagram answer = BuildHandShakeAnswer(handShake.timestamp);
      Send(answer, from, tick);
      // Recorded after the answer went through Send, so the answer itself is judged by what the
      // guard knew of the address before this handshake.
      if (guardOn_) guard_.HandShake(from.address, tick);
      return;
    }
    case kDownloadReq:
      if (Logging()) {
        SLOG("UDPServiceHandler Info: Recv P3P Download request from client[%s:%d]!\n",
             from.AddressText().c_str(), from.HostPort());
      }
      HandleDownloadReq(bytes, length, from, tick);
      return;
    case kPgpDownloadReq: {
      if (Logging()) {
        SLOG("UDPServiceHandler Info: Recv PGP Download request from client[%s:%d]!\n",
             from.AddressText().c_str(), from.HostPort());
      }
      PgpDownloadReq request;
      const PeerParse parsed = ParsePgpDownloadReq(bytes, length, request);
      if (parsed != PeerParse::kOk) {
        ++stats_.datagramsDropped;
        Refuse(parsed == PeerParse::kShort ? Refusal::kShort : Refusal::kParse, from,
               parsed == PeerParse::kVersion ? "version" : "layout");
        return;
      }
      // A whole segment or nothing: a stranger would only ever get its first symbols.
      if (guardOn_ && !guard_.Covers(from.address, Transfer::kSymbolCount * PgpSymbol::kSize, tick)) {
        Refuse(Refusal::kBudget, from, "no handshake");
        return;
      }
      // Only the fixed-size request is passed on; bytes that follow it in the datagram are
      // ignored.
      QueueSegment({bytes, PgpDownloadReq::kSize}, from);
      return;
    }
    default:
      ++stats_.datagramsDropped;
      return;
  }
}

// A failed open is remembered too, as an entry without a file, so a missing fragment costs one
// attempt per batch however often it is asked for. Adding or erasing entries can move the others
// in the vector, which is why a returned pointer is good only until the next call.
platform::File* UDPServiceHandler::FragmentFile(const Md5Digest& digest) {
  for (OpenFile& open : openFiles_)
    if (open.digest == digest) return open.file ? &open.file : nullptr;
  // A batch names a few fragments; past that the oldest file is closed.
  constexpr size_t kMostOpen = 8;
  // The first entry is the one opened first, not the one used least: a ninth digest closes it even
  // if it was asked for a moment ago.
  if (openFiles_.size() == kMostOpen) openFiles_.erase(openFiles_.begin());
  OpenFile& open = openFiles_.emplace_back();
  open.digest = digest;
  open.file.Open(directory_ + DigestToText(digest), platform::File::Mode::kRead);
  return open.file ? &open.file : nullptr;
}

void UDPServiceHandler::ReserveAnswers(size_t bytes) {
  if (arenaUsed_ + bytes <= answerArena_.size()) return;
  // The waiting answers point into the arena: it grows only once they are gone.
  FlushAnswers();
  // After the flush the arena is used from its start again, so it only has to hold this one
  // request. It grows to at least kArenaBytes and never shrinks, which spares later batches the
  // allocation.
  if (answerArena_.size() < bytes) answerArena_.resize(std::max(bytes, kArenaBytes));
}

void UDPServiceHandler::FlushAnswers() {
  if (!answers_.empty()) sender_->SendDatagrams(answers_);
  answers_.clear();
  arenaUsed_ = 0;
}

void UDPServiceHandler::HandleDownloadReq(const uint8_t* bytes, size_t length,
                                          const Ipv4SocketAddress& from, uint32_t tick) {
  if (GetU32(bytes + kVersionOffset) != P2P_CUR_VERSION) {
    SLOG("UDPServiceHandler Info: DownloadReq version is not P2P_CUR_VERSION\n\n");
    ++stats_.datagramsDropped;
    return;
  }
  // Must come before the timestamp and block size are read. A request with a header and no records
  // asks for nothing and ends here without a count.
  if (length <= DownloadReq::kHeaderSize) return;
  const uint32_t timestamp = GetU32(bytes + kTimestampOffset);
  const size_t blockSize = GetU16(bytes + 10);
  if (guardOn_) {
    if (blockSize > kMaxBlockSize) {
      Refuse(Refusal::kBlockSize, from, "block size");
      return;
    }
    // Nothing is read for a stranger that could not be sent even the shortest answer.
    if (!guard_.Covers(from.address, DownloadAnswer::kHeaderSize + 1, tick)) {
      Refuse(Refusal::kBudget, from, "no handshake");
      return;
    }
  }
  const size_t answerSize = DownloadAnswer::kHeaderSize + blockSize;
  size_t asked = 0;
  {
    // A first walk over the records finds how much room is needed, because the arena may not move
    // once answers point into it. The last record can carry the sum past the cap, so it is cut to
    // 64 below: two records of 40 blocks give 80 and reserve 64.
    DownloadReqReader counter(bytes, length);
    DownloadReqReader::Record record;
    while (asked < kMaxAnswersPerDatagram && counter.Next(record)) asked += record.count;
  }
  ReserveAnswers(std::min(asked, kMaxAnswersPerDatagram) * answerSize);
  // Taken after ReserveAnswers, which may have resized the arena or reset arenaUsed_.
  uint8_t* const arena = answerArena_.data() + arenaUsed_;
  size_t made = 0;  // answers to this request
  // Why blocks went unanswered, each told once for the request.
  bool guarded = false, unreadable = false, pastEnd = false, limited = false;

  DownloadReqReader reader(bytes, length);
  DownloadReqReader::Record record;
  while (reader.Next(record)) {
    // The walk goes on after the cap instead of stopping, so that the remaining blocks are counted
    // as cut and a malformed record further on is still noticed.
    if (made >= kMaxAnswersPerDatagram) {
      stats_.cutAnswers += record.count;
      continue;
    }
    Md5Digest digest;
    std::memcpy(digest.data(), record.digest, digest.size());
    const bool logging = Logging();
    const std::string text = logging ? DigestToText(digest) : std::string();
    SLOG("UDPServiceHandler Info: P3P user request frament %s!\n", text.c_str());
    // One open for all blocks of the batch: a file removed meanwhile stays readable to the
    // end of it, with the bytes it had.
    platform::File* const file = FragmentFile(digest);
    for (size_t i = 0; i < record.count;) {
      if (made >= kMaxAnswersPerDatagram) {
        // With two records of 40 readable blocks and no limits in the way, the second gets 24
        // answers and the remaining 16 are counted here.
        stats_.cutAnswers += record.count - i;
        break;
      }
      if (!file) {
        SLOG("UDPServiceHandler Error: open file failed\n");
        unreadable = true;
        ++i;
        continue;
      }
      if (!MaySend()) {
        ++stats_.limitedBlocks;
        limited = true;
        ++i;
        continue;
      }
      // Consecutive blocks are read in one call; under an upload limit the budget is
      // looked at before every block, so one at a time.
      const uint16_t first = record.Block(i);
      size_t run = 1;
      while (uploadLimit_ == 0 && i + run < record.count && made + run < kMaxAnswersPerDatagram &&
             record.Block(i + run) == static_cast<uint16_t>(first + run))
        ++run;
      // Blocks are read straight to where their answers will stand, with room left before each for
      // the header. Since made + run never exceeds the cap, the slots stay inside the room
      // reserved above.
      uint8_t* slots[kMaxAnswersPerDatagram];
      long got[kMaxAnswersPerDatagram];
      for (size_t k = 0; k < run; ++k)
        slots[k] = arena + (made + k) * answerSize + DownloadAnswer::kHeaderSize;
      ReadRun(*file, slots, blockSize, first, run, got);
      for (size_t k = 0; k < run; ++k) {
        if (got[k] < 1) {
          (got[k] == 0 ? pastEnd : unreadable) = true;
          continue;
        }
        const size_t size = DownloadAnswer::kHeaderSize + static_cast<size_t>(got[k]);
        // Asked after the read because only then is the real size known: the last block of a file
        // may be shorter than blockSize, and only its actual bytes are charged.
        if (guardOn_ && guard_.MaySend(from.address, size, tick) != SourceGuard::Verdict::kSend) {
          ++stats_.guardedBlocks;
          guarded = true;
          continue;
        }
        const uint16_t block = static_cast<uint16_t>(first + k);
        uint8_t* answer = arena + made * answerSize;
        // A block skipped before this one leaves its slot to the next answer.
        if (answer + DownloadAnswer::kHeaderSize != slots[k])
          std::memmove(answer + DownloadAnswer::kHeaderSize, slots[k], static_cast<size_t>(got[k]));
        WriteDownloadAnswer(answer, timestamp, record.digest, block, static_cast<uint16_t>(got[k]));
        answers_.push_back({{answer, size}, from});
        ++made;
        Spent(size);
        stats_.bytesServed += size;
        ++stats_.blocksServed;
        if (logging) {
          SLOG("UDPServiceHandler Info: Make P3P packets for frament %s, offset=%d\n", text.c_str(),
               static_cast<int>(block));
        }
      }
      i += run;
    }
  }
  // Reading ends at a malformed record, but the answers made from the records before it still go
  // out.
  if (reader.Malformed()) {
    ++stats_.malformedRecords;
    Refuse(Refusal::kParse, from, "block request record");
  }
  if (guarded) Refuse(Refusal::kBudget, from, "blocks held back");
  if (limited) Refuse(Refusal::kBudget, from, "upload limit");
  if (unreadable) Refuse(Refusal::kUnreadable, from, "blocks");
  if (pastEnd) Refuse(Refusal::kPastEnd, from, "blocks");
  // Only the slots that were filled are kept; the rest of the reservation is free for the next
  // request of the batch.
  arenaUsed_ += made * answerSize;
  if (!holding_) {
    FlushAnswers();
    openFiles_.clear();
  }
}

// The guard can hold the answer back, but the upload limit cannot: the bytes are charged to the
// budget even if that puts it in debt, and block answers and symbols wait for it to recover.
void UDPServiceHandler::Send(std::span<const uint8_t> bytes, const Ipv4SocketAddress& to,
                             uint32_t tick) {
  if (guardOn_ && guard_.MaySend(to.address, bytes.size(), tick) != SourceGuard::Verdict::kSend) {
    Refuse(Refusal::kBudget, to, "answer held back");
    return;
  }
  stats_.bytesServed += bytes.size();
  Spent(bytes.size());
  sender_->SendDatagram(bytes, to);
}

bool UDPServiceHandler::QueueSegment(std::span<const uint8_t> request,
                                     const Ipv4SocketAddress& requester) {
  using Result = CGlobalDownloader::QueueResult;
  const Result result = transfers_.QueueSegment(request, requester, directory_);
  if (result == Result::kQueued) {
    ++stats_.segmentsQueued;
    return true;
  }
  if (result == Result::kListFull || result == Result::kHostFull) ++stats_.droppedTransfers;
  // Starts as the encoder failure, so that case needs no assignment below; kQueued has already
  // returned and is listed only to complete the switch.
  Refusal reason = Refusal::kEncodeFailed;
  switch (result) {
    case Result::kShort: reason = Refusal::kShort; break;
    case Result::kListFull: reason = Refusal::kListFull; break;
    case Result::kHostFull: reason = Refusal::kHostFull; break;
    case Result::kUnreadable: reason = Refusal::kUnreadable; break;
    case Result::kPastEnd: reason = Refusal::kPastEnd; break;
    case Result::kEncodeFailed:
    case Result::kQueued: break;
  }
  std::string detail;
  // A request refused as too short may lack the block offset at byte 10 or the digest at byte 12,
  // so the detail stays empty unless the full request is there.
  if (Logging() && request.size() >= Transfer::kRequestSize) {
    Md5Digest digest;
    std::memcpy(digest.data(), request.data() + 12, digest.size());
    detail = DigestToText(digest) + " offset " + std::to_string(GetU16(request.data() + 10));
  }
  Refuse(reason, requester, detail.c_str());
  return false;
}

void UDPServiceHandler::Refuse(Refusal reason, const Ipv4SocketAddress& from, const char* detail) {
  ++stats_.refused[static_cast<size_t>(reason)];
  // Packs the requester and reason into one number: the reason in the low 8 bits, the port in the
  // next 16 and the address above them. Port 0x1234 refused for kBudget, which is 7, ends in
  // 0x123407.
  const uint64_t key = static_cast<uint64_t>(from.address) << 24 |
                       static_cast<uint64_t>(from.port) << 8 | static_cast<uint64_t>(reason);
  // The key is entered before the line limit is looked at, so a refusal whose line was suppressed
  // is not logged on a repeat either, until its key is forgotten.
  if (!refusalsSeen_.insert(key).second) return;
  refusalOrder_.push_back(key);
  // The set and the queue hold the same keys, so they must be trimmed together; the 1025th key
  // pushes out the oldest.
  if (refusalOrder_.size() > kRefusalsRemembered) {
    refusalsSeen_.erase(refusalOrder_.front());
    refusalOrder_.pop_front();
  }
  // Forged sources are new requesters without end: the lines are bounded per second too.
  if (static_cast<uint32_t>(tick_ - refusalSecond_) >= 1000) {
    refusalSecond_ = tick_;
    refusalLines_ = 0;
  }
  if (refusalLines_ >= kRefusalLinesPerSecond) {
    ++refusalsUnlogged_;
    return;
  }
  ++refusalLines_;
  ++stats_.refusalsLogged;
  if (Logging()) {
    SLOG("UDPServiceHandler Info: refused a request from client[%s:%d]: %s (%s)%s\n",
         from.AddressText().c_str(), from.HostPort(), RefusalName(reason), detail,
         refusalsUnlogged_ ? (", and " + std::to_string(refusalsUnlogged_) +
                              " more first refusals since the last line").c_str()
                           : "");
  }
  refusalsUnlogged_ = 0;
}

void UDPServiceHandler::SendPass(uint32_t tick) {
  // Refuse takes its time from this member, and the gate below may call it during the pass.
  tick_ = tick;
  Refill(tick);
  using Gate = CGlobalDownloader::Gate;
  const CGlobalDownloader::PassResult result =
      transfers_.SendPass(*sender_, [this, tick](const Transfer& transfer, size_t bytes) {
        if (!MaySend()) return Gate::kStop;
        if (guardOn_) {
          switch (guard_.MaySend(transfer.requester.address, bytes, tick)) {
            case SourceGuard::Verdict::kSend: break;
            case SourceGuard::Verdict::kRate: return Gate::kWait;
            case SourceGuard::Verdict::kUntrusted:
              Refuse(Refusal::kBudget, transfer.requester, "trust ran out");
              return Gate::kDrop;
          }
        }
        // Charged as soon as permission is given, so the next question in the same pass sees the
        // reduced budget. The served bytes are counted from the pass result instead, not here.
        Spent(bytes);
        return Gate::kSend;
      });
  stats_.symbolsSent += result.symbolsSent;
  stats_.bytesServed += result.bytesSent;
}

void UDPServiceHandler::SocketSender::SendDatagram(std::span<const uint8_t> bytes,
                                                   const Ipv4SocketAddress& to) {
  // The socket is read from the owner at each send, so a later SetSocket takes effect without
  // touching the sender.
  const sockaddr_in address = to.ToSockaddr();
  platform::SendDatagram(owner_.udpSocket_, bytes.data(), bytes.size(),
                         reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Sends in groups of 64, so 150 datagrams take three calls of 64, 64 and 22. The message headers
// refer to the arrays here and to the callers' bytes, so both must stay in place until
// SendMessages returns; FlushAnswers therefore clears its list only afterwards.
void UDPServiceHandler::SocketSender::SendDatagrams(std::span<const Outgoing> datagrams) {
  constexpr size_t kBatch = 64;
  mmsghdr messages[kBatch];
  iovec vectors[kBatch];
  sockaddr_in addresses[kBatch];
  for (size_t first = 0; first < datagrams.size(); first += kBatch) {
    const size_t count = std::min(kBatch, datagrams.size() - first);
    for (size_t i = 0; i < count; ++i) {
      const Outgoing& datagram = datagrams[first + i];
      addresses[i] = datagram.to.ToSockaddr();
      platform::PrepareMessage(messages[i], vectors[i], datagram.bytes.data(),
                               datagram.bytes.size(), addresses[i]);
    }
    platform::SendMessages(owner_.udpSocket_, messages, count, 0);
  }
}

}  // namespace strumio
