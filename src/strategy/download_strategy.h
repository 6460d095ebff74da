#pragma once

#include <cstdint>
#include <string>

#include "platform/event.h"
#include "strumio/strumio.h"

namespace strumio {

class HttpDownloader;
class UDPDownloader;
struct Metafile;

// Joins a request's two downloaders to the proxy and to the fragment cache. Runs on the
// video downloader's thread. Each downloader hands over through its Ready/Processed event
// pair: it sets Ready and waits for Processed; while it waits, its fragment buffer and
// members belong to the strategy, which answers by resetting Ready and setting Processed.
class DownloadStrategy {
 public:
  enum Side { kHttp = 0, kUdp = 1 };

  // Opens the request's Ready and Processed events by name; an event that cannot be
  // opened stays an empty handle and the waits on it fail.
  DownloadStrategy(uint32_t id, HttpDownloader* http, UDPDownloader* udp,
                   strumio_callback sendData);
  virtual ~DownloadStrategy();
  DownloadStrategy(const DownloadStrategy&) = delete;
  DownloadStrategy& operator=(const DownloadStrategy&) = delete;

  // Runs the whole request: 0 when it is complete, negative when it must continue under
  // another strategy.
  virtual int32_t Download() = 0;
  virtual std::string GetName() const = 0;

  // The common loop: answers hand-overs until both sides have reported their end. 0, or
  // -1 when the wait itself fails.
  virtual int32_t ProcessEvents();
  // Answer one hand-over; true while that side goes on.
  virtual bool ProcessHttpData();
  virtual bool ProcessUdpData();

  // Releases both downloaders and waits until both have ended. 0, or -1 when the wait
  // failed.
  int32_t WaitDownloadersEnd();

  // Writes one fragment into the cache directory; md5 receives its MD5 text in every case.
  // 0, or -1 when the fragment could not be written.
  int32_t SaveFragment(const void* bytes, uint32_t count, std::string& md5);

  // From the metafile's length and the HTTP body length: where a dragged response starts
  // in the whole video. Sets firstFragment. False without a metafile.
  bool ComputeDragOffset(uint32_t& position, int16_t& fragment);

  uint32_t id() const { return id_; }

  // The first fragment the request receives whole after a drag or a strategy change;
  // only fragments from it on are saved.
  int16_t firstFragment = 0;

  // Where the request continues after a failed Download, as a byte of the response the
  // proxy gets; -1 leaves it to the position the UDP side delivered.
  int64_t changeOffset = -1;

  // Whether the proxy refused bytes of this request, through either downloader or the
  // strategy itself: the viewer is gone, and nothing may continue the request.
  bool HostRefused() const;

  const std::string& ReadyEventName(Side side) const { return readyEventNames_[side]; }
  const std::string& ProcessedEventName(Side side) const { return processedEventNames_[side]; }

 protected:
  // The answer to a hand-over of a side that goes on, and of a side that has ended.
  void AnswerGoingOn(Side side);
  void AnswerEnded(Side side);
  // The strategy's own SendData call was refused.
  void NoteHostRefused() { hostRefused_ = true; }

  const uint32_t id_;
  HttpDownloader* const http;
  UDPDownloader* const udp;
  platform::Event readyEvents[2];
  platform::Event processedEvents[2];
  const Metafile* metafile = nullptr;
  const strumio_callback sendData;

 private:
  bool hostRefused_ = false;
  std::string readyEventNames_[2];
  std::string processedEventNames_[2];
};

}  // namespace strumio
