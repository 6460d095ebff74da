#include "share/udp_service_handler.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log_channels.h"
#include "p2p/peer_datagrams.h"
#include "platform/file_descriptor.h"
#include "platform/settings.h"
#include "platform/system.h"
#include "share/fragment_read.h"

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

}  // namespace

UDPServiceHandler::UDPServiceHandler(std::string userId, std::string directory)
    : directory_(std::move(directory)), userId_(std::move(userId)) {
  const int64_t limit = platform::IntSettingOr("uploadLimit", 0);
  SetUploadLimit(limit > 0 ? static_cast<uint32_t>(limit) : 0);
}

UDPServiceHandler::~UDPServiceHandler() = default;

void UDPServiceHandler::SetSender(IDatagramSender* sender) {
  sender_ = sender ? sender : &socketSender_;
}

void UDPServiceHandler::SetUploadLimit(uint32_t kibPerSecond) {
  uploadLimit_ = kibPerSecond;
  budgetStarted_ = false;
  budget_ = 0;
}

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
  const int64_t elapsed = std::min<int64_t>(tick - budgetTick_, 1000);
  budgetTick_ = tick;
  budget_ = std::min(cap, budget_ + elapsed * bytesPerSecond);
}

bool UDPServiceHandler::MaySend() const {
  return uploadLimit_ == 0 || budget_ > 0;
}

void UDPServiceHandler::Spent(size_t bytes) {
  if (uploadLimit_ != 0) budget_ -= static_cast<int64_t>(bytes) * 1000;
}

void UDPServiceHandler::ReceiveDatagram() {
  receiveBuffer_.fill(0);
  sockaddr_in source{};
  socklen_t sourceLength = sizeof source;
  // MSG_TRUNC reports a longer datagram's real length, which makes it a receive error.
  const ssize_t n =
      ::recvfrom(udpSocket_, receiveBuffer_.data(), receiveBuffer_.size(), MSG_TRUNC | MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&source), &sourceLength);
  if (n < 0 || static_cast<size_t>(n) > receiveBuffer_.size()) {
    SLOG("UDPServiceHandler Info: Recv from error!\n");
    ++stats_.datagramsReceived;
    ++stats_.datagramsDropped;
    return;
  }
  HandleDatagram(receiveBuffer_.data(), static_cast<size_t>(n),
                 Ipv4SocketAddress::FromSockaddr(source), platform::TickCount());
}

void UDPServiceHandler::HandleDatagram(const uint8_t* bytes, size_t length,
                                       const Ipv4SocketAddress& from, uint32_t tick) {
  ++stats_.datagramsReceived;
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
      Send(answer, from);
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
      if (ParsePgpDownloadReq(bytes, length, request) != PeerParse::kOk) {
        ++stats_.datagramsDropped;
        return;
      }
      QueueSegment({bytes, PgpDownloadReq::kSize}, from);
      return;
    }
    default:
      ++stats_.datagramsDropped;
      return;
  }
}

void UDPServiceHandler::HandleDownloadReq(const uint8_t* bytes, size_t length,
                                          const Ipv4SocketAddress& from, uint32_t) {
  if (GetU32(bytes + kVersionOffset) != P2P_CUR_VERSION) {
    SLOG("UDPServiceHandler Info: DownloadReq version is not P2P_CUR_VERSION\n\n");
    ++stats_.datagramsDropped;
    return;
  }
  if (length <= DownloadReq::kHeaderSize) return;
  const uint32_t timestamp = GetU32(bytes + kTimestampOffset);
  const size_t blockSize = GetU16(bytes + 10);
  const size_t answerSize = DownloadAnswer::kHeaderSize + blockSize;
  if (answerArena_.size() < kMaxAnswersPerDatagram * answerSize) {
    answerArena_.resize(kMaxAnswersPerDatagram * answerSize);
  }
  answers_.clear();

  DownloadReqReader reader(bytes, length);
  DownloadReqReader::Record record;
  while (reader.Next(record)) {
    if (answers_.size() >= kMaxAnswersPerDatagram) {
      stats_.cutAnswers += record.count;
      continue;
    }
    Md5Digest digest;
    std::memcpy(digest.data(), record.digest, digest.size());
    const std::string text = DigestToText(digest);
    SLOG("UDPServiceHandler Info: P3P user request frament %s!\n", text.c_str());
    // One open for all blocks of the record: a file removed meanwhile stays readable to
    // the end of the record, with the bytes it had.
    platform::FileDescriptor file(::open((directory_ + text).c_str(), O_RDONLY | O_CLOEXEC));
    for (size_t i = 0; i < record.count; ++i) {
      if (answers_.size() >= kMaxAnswersPerDatagram) {
        stats_.cutAnswers += record.count - i;
        break;
      }
      if (!file) {
        SLOG("UDPServiceHandler Error: open file failed\n");
        continue;
      }
      if (!MaySend()) {
        ++stats_.limitedBlocks;
        continue;
      }
      const uint16_t block = record.Block(i);
      uint8_t* answer = answerArena_.data() + answers_.size() * answerSize;
      const ssize_t n =
          ReadFragmentBytes(file.Get(), answer + DownloadAnswer::kHeaderSize, blockSize,
                            static_cast<off_t>(block) * static_cast<off_t>(blockSize));
      if (n < 1) continue;
      WriteDownloadAnswer(answer, timestamp, digest.data(), block, static_cast<uint16_t>(n));
      const size_t size = DownloadAnswer::kHeaderSize + static_cast<size_t>(n);
      answers_.emplace_back(answer, size);
      Spent(size);
      ++stats_.blocksServed;
      SLOG("UDPServiceHandler Info: Make P3P packets for frament %s, offset=%d\n", text.c_str(),
           static_cast<int>(block));
    }
  }
  if (reader.Malformed()) ++stats_.malformedRecords;
  if (answers_.empty()) return;
  for (const std::span<const uint8_t>& answer : answers_) stats_.bytesServed += answer.size();
  sender_->SendDatagrams(answers_, from);
}

void UDPServiceHandler::Send(std::span<const uint8_t> bytes, const Ipv4SocketAddress& to) {
  stats_.bytesServed += bytes.size();
  Spent(bytes.size());
  sender_->SendDatagram(bytes, to);
}

bool UDPServiceHandler::QueueSegment(std::span<const uint8_t> request,
                                     const Ipv4SocketAddress& requester) {
  const CGlobalDownloader::QueueResult result =
      transfers_.QueueSegment(request, requester, directory_);
  if (result == CGlobalDownloader::QueueResult::kListFull ||
      result == CGlobalDownloader::QueueResult::kHostFull) {
    ++stats_.droppedTransfers;
  }
  if (result != CGlobalDownloader::QueueResult::kQueued) return false;
  ++stats_.segmentsQueued;
  return true;
}

void UDPServiceHandler::SendPass(uint32_t tick) {
  Refill(tick);
  const CGlobalDownloader::PassResult result = transfers_.SendPass(*sender_, [this](size_t bytes) {
    if (!MaySend()) return false;
    Spent(bytes);
    return true;
  });
  stats_.symbolsSent += result.symbolsSent;
  stats_.bytesServed += result.bytesSent;
}

void UDPServiceHandler::SocketSender::SendDatagram(std::span<const uint8_t> bytes,
                                                   const Ipv4SocketAddress& to) {
  const sockaddr_in address = to.ToSockaddr();
  ::sendto(owner_.udpSocket_, bytes.data(), bytes.size(), 0,
           reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void UDPServiceHandler::SocketSender::SendDatagrams(
    std::span<const std::span<const uint8_t>> datagrams, const Ipv4SocketAddress& to) {
  sockaddr_in address = to.ToSockaddr();
  constexpr size_t kBatch = kMaxAnswersPerDatagram;
  mmsghdr messages[kBatch];
  iovec vectors[kBatch];
  for (size_t first = 0; first < datagrams.size(); first += kBatch) {
    const size_t count = std::min(kBatch, datagrams.size() - first);
    for (size_t i = 0; i < count; ++i) {
      vectors[i].iov_base = const_cast<uint8_t*>(datagrams[first + i].data());
      vectors[i].iov_len = datagrams[first + i].size();
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &address;
      messages[i].msg_hdr.msg_namelen = sizeof address;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // A datagram the system refuses is skipped, as a failed send is for one datagram.
    size_t sent = 0;
    while (sent < count) {
      const int n =
          ::sendmmsg(owner_.udpSocket_, messages + sent, static_cast<unsigned>(count - sent), 0);
      if (n < 0 && errno == EINTR) continue;
      sent += n > 0 ? static_cast<size_t>(n) : 1;
    }
  }
}

}  // namespace strumio
