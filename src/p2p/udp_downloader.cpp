#include "p2p/udp_downloader.h"

#include <cerrno>

#include "common/log_channels.h"
#include "platform/system.h"
#include "platform/wait.h"

namespace strumio {

UDPDownloader::UDPDownloader(uint32_t id, std::string keyUrl, strumio_callback sendHeader,
                             strumio_callback sendData)
    : id_(id),
      keyUrl_(std::move(keyUrl)),
      sendHeader_(sendHeader),
      sendData_(sendData),
      startEvent_(platform::Event::Open("UdpDownloaderStart" + std::to_string(id))),
      endEvent_(platform::Event::Open("UdpDownloaderEnd" + std::to_string(id))),
      readyEvent_(platform::Event::Open("UdpDataReady" + std::to_string(id))),
      processedEvent_(platform::Event::Open("UdpDataProcessed" + std::to_string(id))) {}

UDPDownloader::~UDPDownloader() {
  // The base joins only after these members are gone; the thread may still be on its way
  // out of run().
  join();
}

void UDPDownloader::Stop() {
  VLOG(" Udp Downloader %d will stop, url: %s\n", id_, keyUrl_.c_str());
  stopRequested = true;
  status = kStopped;
}

int16_t UDPDownloader::GetFragmentIndex() {
  std::lock_guard guard(downloaderLock_);
  return fragmentIndex_;
}

void UDPDownloader::SetFragmentIndex(int16_t index) {
  std::lock_guard guard(downloaderLock_);
  fragmentIndex_ = index;
}

bool UDPDownloader::MetafileKnown() {
  std::lock_guard guard(metafileLock_);
  return metafileKnown_;
}

uint32_t UDPDownloader::DeliveredPosition() {
  const int32_t index = GetFragmentIndex();
  return static_cast<uint32_t>((index * kBlocksPerFragment + frontier + 1) * kBlockSize);
}

void UDPDownloader::StartUp() {
  // The tracker's metafile and peer-list queries belong to peer download; until then
  // nothing is known of the video and the request is served by its origin.
  VLOG(" UDP %d no peer download for %s\n", id_, keyUrl_.c_str());
}

void UDPDownloader::BeginFragment() {
  const int64_t count = static_cast<int64_t>(metafile.md5List.size());
  const int16_t index = GetFragmentIndex();
  if (count == 0 || index < count - 1) {
    dataLength = kFragmentSize;
  } else {
    dataLength = static_cast<uint32_t>(metafile.contentLength - (count - 1) * kFragmentSize);
  }
  frontier = forward ? -1 : kBlocksPerFragment;
}

void UDPDownloader::SetStopped() {
  VLOG(" UDP Downloader %d set stopped\n", id_);
  status = kStopped;
  readyEvent_.Set();
  endEvent_.Set();
}

int32_t UDPDownloader::run() {
  platform::SetCurrentThreadName("Udp " + std::to_string(id_));
  VLOG(" UDP Downloader %d started, url:%s\n", id_, keyUrl_.c_str());
  // A stop that came before the thread ran stays in force.
  int32_t expected = kCreated;
  status.compare_exchange_strong(expected, kStarted);
  StartUp();
  startEvent_.Set();

  if (platform::WaitForOne(processedEvent_, platform::kInfinite) != 0) {
    VLOG(" UDP Downloader %d wait for videoevent failed: %d\n", id_, errno);
    SetStopped();
    return 0;
  }
  processedEvent_.Reset();

  BeginFragment();
  if (stopRequested) {
    SetStopped();
    return 0;
  }
  const int64_t count = static_cast<int64_t>(metafile.md5List.size());
  const int16_t index = GetFragmentIndex();
  if (index < 0 || index >= count) {
    VLOG(" UDPDownloader %d udp index out of range: %d, %d\n", id_, index, static_cast<int>(count));
    result = -1;
    SetStopped();
    return 0;
  }
  // Unreachable until a metafile can be known: peer download starts here.
  SetStopped();
  return 0;
}

}  // namespace strumio
