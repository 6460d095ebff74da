#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <span>
#include <string>
#include <vector>

#include "common/socket_address.h"

namespace strumio {

// Where the share client's datagrams leave: its UDP socket, or a recorder in tests.
class IDatagramSender {
 public:
  virtual ~IDatagramSender() = default;
  // A failure is the sender's business; nothing is repeated.
  virtual void SendDatagram(std::span<const uint8_t> bytes, const Ipv4SocketAddress& to) = 0;
  struct Outgoing {
    std::span<const uint8_t> bytes;
    Ipv4SocketAddress to;
  };
  // Several datagrams, each to its own address, in order; a socket sends them with few
  // calls.
  virtual void SendDatagrams(std::span<const Outgoing> datagrams) {
    for (const Outgoing& datagram : datagrams) SendDatagram(datagram.bytes, datagram.to);
  }
};

// One coded segment on its way to a requester: 72 symbols, four per pass.
struct Transfer {
  static constexpr size_t kRequestSize = 28;
  static constexpr int32_t kSymbolCount = 72;
  static constexpr size_t kSymbolSize = 1024;

  Ipv4SocketAddress requester{};
  std::array<uint8_t, kRequestSize> request{};  // copy of the PgpDownloadReq
  int32_t nextIndex = 0;
  std::vector<uint8_t> symbols;  // kSymbolCount x kSymbolSize, symbol i at i x kSymbolSize
  bool ready = false;
  std::string directory;
};

// The coded-segment sender: the transfers in progress, in the order they were queued.
// The list is bounded in all and per requesting host, so that a flood of requests can
// take neither all memory nor all of the upload.
class CGlobalDownloader {
 public:
  static constexpr size_t kMaxTransfers = 64;
  static constexpr size_t kMaxTransfersPerHost = 4;
  static constexpr int kSymbolsPerPass = 4;

  enum class QueueResult {
    kQueued,
    kShort,       // fewer than 28 request bytes
    kListFull,    // kMaxTransfers transfers in progress
    kHostFull,    // kMaxTransfersPerHost transfers to the requester's host in progress
    kUnreadable,  // the fragment file cannot be opened or read
    kPastEnd,     // the segment starts past the end of the file
    kEncodeFailed,
  };

  // Reads the segment that request asks for from directory + its fragment's MD5 text,
  // encodes it and appends the transfer.
  QueueResult QueueSegment(std::span<const uint8_t> request, const Ipv4SocketAddress& requester,
                           const std::string& directory);

  // Asked before each symbol with its transfer and datagram size.
  enum class Gate {
    kSend,
    kWait,  // this transfer sends no more in this pass
    kDrop,  // this transfer is given up
    kStop,  // the pass ends; the symbols not sent wait for the next one
  };
  using SendGate = std::function<Gate(const Transfer& transfer, size_t bytes)>;
  struct PassResult {
    size_t symbolsSent = 0;
    size_t bytesSent = 0;
    size_t dropped = 0;  // transfers the gate gave up
  };
  // One pass of the sender timer, front to back: a transfer whose symbols are all sent is
  // removed, every other sends up to kSymbolsPerPass symbols.
  PassResult SendPass(IDatagramSender& sender, const SendGate& gate = {});

  size_t Size() const { return transfers_.size(); }
  const std::list<Transfer>& List() const { return transfers_; }

 private:
  std::list<Transfer> transfers_;
};

}  // namespace strumio
