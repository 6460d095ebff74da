#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/thread.h"
#include "p2p/metafile.h"
#include "platform/event.h"
#include "strumio/strumio.h"

namespace strumio {

// Fetches one video from other peers on its own thread. At its start it learns what the
// tracker knows of the video and signals "UdpDownloaderStart"; the video downloader picks
// the strategy from that. After the strategy's go signal ("UdpDataProcessed") it downloads
// the fragments it was set up for and hands each to the strategy through the
// "UdpDataReady"/"UdpDataProcessed" pair; its last act is "UdpDownloaderEnd".
//
// Peer download is not built yet: the metafile stays unknown, so every request takes the
// HTTP side, and after the go signal the thread ends at the fragment range check.
class UDPDownloader : public Thread {
 public:
  static constexpr int32_t kFragmentSize = 2097152;
  static constexpr int32_t kBlockSize = 1024;
  static constexpr int32_t kBlocksPerFragment = kFragmentSize / kBlockSize;

  enum Status : int32_t { kCreated = 0, kStarted = 1, kStopped = 4 };

  // Opens the request's four "Udp" events by name: create them before the downloader.
  UDPDownloader(uint32_t id, std::string keyUrl, strumio_callback sendHeader,
                strumio_callback sendData);
  ~UDPDownloader() override;

  // Only sets flags; callable from any thread.
  void Stop();

  int16_t GetFragmentIndex();
  // Set by the strategy before its go signal.
  void SetFragmentIndex(int16_t index);
  // While the lock is held the index cannot move (the thread takes the lock only to move
  // it), so the current fragment's received blocks stay in the buffer.
  std::unique_lock<std::mutex> HoldFragmentIndex(int16_t& index) {
    std::unique_lock guard(downloaderLock_);
    index = fragmentIndex_;
    return guard;
  }

  // Whether a metafile was accepted; read under the metafile lock.
  bool MetafileKnown();

  // The byte position a forward download has delivered contiguously.
  uint32_t DeliveredPosition();

  uint32_t id() const { return id_; }
  const std::string& keyUrl() const { return keyUrl_; }

  // Blocks first received from direct and from relayed peers.
  std::atomic<uint32_t> directBlocks{0};
  std::atomic<uint32_t> relayedBlocks{0};

  // Complete before metafileKnown is set; read by others only after seeing it set.
  Metafile metafile;
  std::vector<std::string> peerList;
  std::string currentMd5;

  // 0; -1 metafile, socket or fragment range failure; -2 peer list failure or too slow;
  // -3 SendData refused bytes.
  int32_t result = 0;
  int32_t speed = 0;
  bool tooSlow = false;
  bool forward = false;
  bool inProgress = false;
  bool fragmentComplete = false;
  bool finished = false;
  uint32_t startOffset = 0;
  uint32_t skipBytes = 0;
  // Forward: the highest block up to which all blocks of the fragment are received, -1
  // for none.
  int32_t frontier = -1;
  uint32_t dataLength = 0;

  std::atomic<bool> stopRequested{false};
  std::atomic<int32_t> status{kCreated};

  // The current fragment, block b at offset b * 1024.
  std::array<char, kFragmentSize> fragmentBuffer;

 protected:
  int32_t run() override;

 private:
  // Start-up queries to the tracker; their failures only decide the strategy.
  void StartUp();
  // Sizes the current fragment from the metafile.
  void BeginFragment();
  void SetStopped();

  const uint32_t id_;
  const std::string keyUrl_;
  const strumio_callback sendHeader_;
  const strumio_callback sendData_;

  std::mutex downloaderLock_;  // guards fragmentIndex_
  int16_t fragmentIndex_ = -1;
  std::mutex metafileLock_;  // guards metafileKnown_
  bool metafileKnown_ = false;

  platform::Event startEvent_;
  platform::Event endEvent_;
  platform::Event readyEvent_;
  platform::Event processedEvent_;
};

}  // namespace strumio
