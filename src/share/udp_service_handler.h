#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/md5.h"
#include "common/socket_address.h"
#include "p2p/wire_protocol.h"
#include "platform/file_io.h"
#include "share/global_downloader.h"
#include "share/source_guard.h"

namespace strumio {

namespace platform {
class ReceiveBatch;
}

class CFragMonitor;

// Why the service refused a request it had read: each is counted and logged once per
// requester, so that no request goes unanswered without a trace.
enum class Refusal : uint8_t {
  kShort,         // a coded-segment request shorter than its 28 bytes
  kParse,         // a coded-segment request of the wrong version or layout
  kListFull,      // as many transfers in progress as the sender takes
  kHostFull,      // as many transfers to the requester's host as one host may have
  kUnreadable,    // the fragment file cannot be opened or read
  kPastEnd,       // the segment starts past the end of the fragment file
  kEncodeFailed,  // the encoder could not be set up
  kBudget,        // more than a source that never shook hands, or one address, may draw
  kBlockSize,     // a block size above what any downloader of ours asks
  kCount
};
inline constexpr size_t kRefusalCount = static_cast<size_t>(Refusal::kCount);
// The reason's name in the status file and the log: "short", "list-full", ...
const char* RefusalName(Refusal reason);

// What the share command shows about the service. Plain counters, only ever increased.
struct ServiceStats {
  uint64_t datagramsReceived = 0;  // datagrams handed to the service, before any check
  uint64_t datagramsDropped = 0;   // checksum, version, type or receive failures
  uint64_t blocksServed = 0;       // DownloadAnswers sent
  uint64_t bytesServed = 0;        // bytes of every datagram sent to peers
  uint64_t cutAnswers = 0;         // blocks asked for beyond the per-datagram cap
  uint64_t malformedRecords = 0;   // DownloadReq records that ended a parse
  uint64_t limitedBlocks = 0;      // blocks not answered because of the upload limit
  uint64_t segmentsQueued = 0;     // coded segments that became transfers
  uint64_t droppedTransfers = 0;   // coded-segment requests refused by the transfer bounds
  uint64_t symbolsSent = 0;        // PgpSymbols sent
  uint64_t fragmentsAnnounced = 0; // fragment names sent in FragAnnounceAdd datagrams
  uint64_t fragmentsListed = 0;    // names of the last full announcement
  uint64_t refused[kRefusalCount] = {};  // requests refused, by reason
  uint64_t refusalsLogged = 0;           // refusals that were logged (the first of each kind)
  uint64_t guardedBlocks = 0;            // blocks not answered because of the source guard
  uint64_t Refused() const {
    uint64_t sum = 0;
    for (uint64_t n : refused) sum += n;
    return sum;
  }
};

// The UDP fragment service: answers HandShake and DownloadReq from the fragment cache and
// hands PgpDownloadReq to the coded-segment sender. Used only by the share client thread.
//
// The share client binds the socket and fills in the endpoint members; the service never
// owns the socket. Every datagram it sends goes through Sender(), which is the socket
// unless a test or a fuzzer put another sender in its place.
class UDPServiceHandler {
 public:
  static constexpr size_t kReceiveBufferSize = 4096;
  // Datagrams read and answered per read event; their block answers leave together.
  static constexpr size_t kReceiveBatch = 64;
  // Blocks answered for one DownloadReq at most; our own downloader asks for up to 5.
  static constexpr size_t kMaxAnswersPerDatagram = 64;
  // The largest block a DownloadReq may ask for while the guard is on; our downloader
  // always asks 1024.
  static constexpr size_t kMaxBlockSize = 1024;
  // The per-address rate while the guard is on, when the setting addressUploadLimit does
  // not say (KiB/s): above what one client can take over loopback, so that it bounds a
  // flood without slowing any real download.
  static constexpr uint32_t kDefaultAddressLimit = 524288;
  // Refusals remembered for logging once; past this the oldest is forgotten.
  static constexpr size_t kRefusalsRemembered = 1024;
  static constexpr uint32_t kRefusalLinesPerSecond = 20;

  UDPServiceHandler(std::string userId, std::string directory);
  ~UDPServiceHandler();
  UDPServiceHandler(const UDPServiceHandler&) = delete;
  UDPServiceHandler& operator=(const UDPServiceHandler&) = delete;

  // Endpoint and identity, set by the share client.
  void SetSocket(int udpSocket) { udpSocket_ = udpSocket; }  // not owned; -1 for none
  int Socket() const { return udpSocket_; }
  void SetFragMonitor(CFragMonitor* monitor) { fragMonitor_ = monitor; }
  CFragMonitor* FragMonitor() const { return fragMonitor_; }
  void SetLocalAddress(std::string dotted) { localAddress_ = std::move(dotted); }
  const std::string& LocalAddress() const { return localAddress_; }
  void SetBoundPort(uint16_t port) { boundPort_ = port; }
  uint16_t BoundPort() const { return boundPort_; }
  uint16_t SecondPort() const { return secondPort_; }  // never assigned: always 0
  void SetTrackerAddress(const Ipv4SocketAddress& tracker) { trackerAddress_ = tracker; }
  const Ipv4SocketAddress& TrackerAddress() const { return trackerAddress_; }
  void SetParentAddress(const Ipv4SocketAddress& parent) { parentAddress_ = parent; }
  const Ipv4SocketAddress& ParentAddress() const { return parentAddress_; }
  const std::string& UserID() const { return userId_; }
  const std::string& Directory() const { return directory_; }

  // Reads the datagrams waiting on the socket, up to a batch, and answers them (one call
  // per read event). A receive that finds none counts as a failed one.
  void ReceiveDatagrams();

  // The socket-free core of ReceiveDatagram: the first length bytes of bytes are the
  // datagram, from its source address, at tick (ms). Reads nothing past length.
  void HandleDatagram(const uint8_t* bytes, size_t length, const Ipv4SocketAddress& from,
                      uint32_t tick);

  // The sender timer's pass over the transfer list: four symbols per transfer, within the
  // upload limit.
  void SendPass(uint32_t tick);

  // Reads and encodes the segment that a PgpDownloadReq (its first 28 bytes) asks for into
  // a new transfer to requester. False when nothing was queued.
  bool QueueSegment(std::span<const uint8_t> request, const Ipv4SocketAddress& requester);

  // Announces one fragment file (or, for an empty name, the whole cache) to the tracker.
  void Announce(const std::string& fileName, bool add);
  // A client that stops tells the tracker that it no longer holds what it announced, so
  // that peer lists stop naming it at once.
  void AnnounceDeparture();

  // Where datagrams leave; nullptr puts the socket back.
  void SetSender(IDatagramSender* sender);
  IDatagramSender& Sender() { return *sender_; }

  // KiB per second that may leave for peers; 0 is unlimited. Creation reads the setting
  // uploadLimit.
  void SetUploadLimit(uint32_t kibPerSecond);
  uint32_t UploadLimit() const { return uploadLimit_; }

  // The bounds on what one address can draw (source_guard.h) and on block sizes. Creation
  // reads the settings amplificationGuard (0 turns it off: every source is answered in
  // full, as before any guard) and addressUploadLimit (KiB/s per address, 0 unlimited).
  void SetGuard(bool on, uint32_t addressKibPerSecond);
  bool GuardOn() const { return guardOn_; }
  const SourceGuard& Guard() const { return guard_; }

  const ServiceStats& Stats() const { return stats_; }
  const CGlobalDownloader& Transfers() const { return transfers_; }

 private:
  // Sends through the socket with sendto; failures are ignored.
  class SocketSender : public IDatagramSender {
   public:
    explicit SocketSender(const UDPServiceHandler& owner) : owner_(owner) {}
    void SendDatagram(std::span<const uint8_t> bytes, const Ipv4SocketAddress& to) override;
    void SendDatagrams(std::span<const Outgoing> datagrams) override;

   private:
    const UDPServiceHandler& owner_;
  };

  // A fragment file opened for the requests of one batch.
  struct OpenFile {
    Md5Digest digest;
    platform::File file;
  };

  // Announcement datagrams of the names, add or delete, to the tracker.
  void Send(const std::vector<std::string>& names, bool add);

  void HandleDownloadReq(const uint8_t* bytes, size_t length, const Ipv4SocketAddress& from,
                         uint32_t tick);
  // The cache file of a digest, opened once per batch (or per datagram outside one);
  // nullptr when it cannot be opened. Good until the next call.
  platform::File* FragmentFile(const Md5Digest& digest);
  // Room for bytes more of answers in the arena, sending what waits when it is short.
  void ReserveAnswers(size_t bytes);
  void FlushAnswers();
  // Upload budget: adds what the time since the last call allows.
  void Refill(uint32_t tick);
  bool MaySend() const;
  void Spent(size_t bytes);
  void Send(std::span<const uint8_t> bytes, const Ipv4SocketAddress& to, uint32_t tick);
  // Counts a refusal and logs it when this requester was not yet refused for it.
  void Refuse(Refusal reason, const Ipv4SocketAddress& from, const char* detail);

  std::string directory_;
  int udpSocket_ = -1;
  CFragMonitor* fragMonitor_ = nullptr;
  std::unique_ptr<platform::ReceiveBatch> batch_;  // made at the first receive
  bool holding_ = false;                           // answering a batch: answers wait to go out
  std::vector<OpenFile> openFiles_;
  Ipv4SocketAddress trackerAddress_{};
  std::string userId_;
  std::string localAddress_;
  uint16_t boundPort_ = 0;
  uint16_t secondPort_ = 0;
  Ipv4SocketAddress parentAddress_{};
  CGlobalDownloader transfers_;

  // The answers to the DownloadReqs of a batch, built in place and sent together.
  std::vector<uint8_t> answerArena_;
  size_t arenaUsed_ = 0;
  std::vector<IDatagramSender::Outgoing> answers_;

  SocketSender socketSender_{*this};
  IDatagramSender* sender_ = &socketSender_;
  // The names the tracker holds for us: the last full list and the single changes since.
  std::set<std::string> announced_;
  uint32_t uploadLimit_ = 0;
  int64_t budget_ = 0;  // bytes that may still leave; may run below 0 by one datagram
  uint32_t budgetTick_ = 0;
  bool budgetStarted_ = false;
  ServiceStats stats_;
  bool guardOn_ = true;
  SourceGuard guard_;
  // (address, port, reason) of the refusals logged, oldest first; bounded, so that a
  // flood from many sources neither grows it nor fills the log.
  std::unordered_set<uint64_t> refusalsSeen_;
  std::deque<uint64_t> refusalOrder_;
  uint32_t tick_ = 0;  // of the datagram or pass being handled
  uint32_t refusalSecond_ = 0;
  uint32_t refusalLines_ = 0;
  uint64_t refusalsUnlogged_ = 0;
};

}  // namespace strumio
