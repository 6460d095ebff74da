#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_downloader.h"
#include "p2p/udp_downloader.h"
#include "platform/event.h"

namespace strumio::test {

// The proxy of one request: keeps every body byte in order. The callback finds it by the
// request number; onData runs after each run, with the body so far.
class RecordingProxy {
 public:
  explicit RecordingProxy(int32_t request);
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  static int32_t SendData(const char* bytes, int32_t count, int32_t request);

  std::function<void(const std::string& body)> onData;
  std::string Body();

 private:
  const int32_t request_;
  std::mutex lock_;
  std::string body_;
};

// The request's eight named events, made as the video downloader makes them.
std::vector<platform::Event> RequestEvents(int32_t request);

// Plays the HTTP downloader's thread on a real HttpDownloader object: the response's
// bytes arrive in runs of `run` bytes into the fragment buffer at the position the
// strategy set, go to the proxy, and are handed over at every fragment end and, once
// notifyEachReceive is set, after every run; a stop is seen after every answer, exactly as
// the downloader does it.
class OriginPlayer {
 public:
  OriginPlayer(int32_t request, HttpDownloader& http);
  ~OriginPlayer();

  // response: the body the origin sends; closeAfter: the origin closes after so many
  // bytes (-1: never). beforeRun runs before each run with the bytes sent so far.
  void Start(std::string response, int32_t run, int64_t closeAfter = -1,
             std::function<void(int64_t sent)> beforeRun = nullptr);
  void Join();

  int64_t sent = 0;

 private:
  void Handover();
  HttpDownloader& http_;
  platform::Event ready_, processed_, end_;
  std::string response_;
  std::thread thread_;
};

// Plays the UDP downloader's thread on a real UDPDownloader object: after the go signal
// it goes through the fragments from the index the strategy set, in the strategy's
// direction, takes a fragment from the cache when it is there under the metafile's name,
// and otherwise assembles it from `run`-block runs of `peerVideo` (what the peers hold),
// moving the frontier, streaming newly contiguous bytes in a forward download, and hands
// each fragment over.
class PeerPlayer {
 public:
  struct Script {
    std::string peerVideo;
    int32_t run = 256;
    // Backward: once fragment holdFragment's frontier reaches holdBlock, wait for the stop.
    int16_t holdFragment = -1;
    int32_t holdBlock = 0;
    // Forward: report too slow once this many bytes of the video are delivered.
    int64_t tooSlowAt = -1;
    // Runs before each fragment is begun.
    std::function<void(int16_t fragment)> beforeFragment;
  };

  PeerPlayer(int32_t request, UDPDownloader& udp);
  ~PeerPlayer();
  void Start(Script script);
  void Join();

  int64_t streamed = 0;
  int assembled = 0;
  int cacheHits = 0;

 private:
  void Handover();
  bool Stopped() const { return udp_.stopRequested; }
  UDPDownloader& udp_;
  platform::Event ready_, processed_, end_;
  Script script_;
  std::thread thread_;
};

}  // namespace strumio::test
