#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace strumio {

// Tells the tracker, while a request still downloads, which of the video's first fragments
// are in the cache: a partial metafile (the digests of fragments 0, 1, ... as far as they
// are all known, and the whole video's length), so that viewers who arrive meanwhile take
// them from this machine's share client. At most one publication a second, on a thread of
// its own so that a slow tracker never holds up the download; only a publication that
// lists more than the last one goes out.
class PartialPublisher {
 public:
  static constexpr uint32_t kIntervalMs = 1000;
  // Posts one publication body; tests capture it.
  using Poster = std::function<void(const std::string& body)>;

  // keyUrl: the video's tracker key; contentLength and contentType: the whole video's.
  PartialPublisher(uint32_t id, std::string keyUrl, int64_t contentLength,
                   std::string contentType);
  ~PartialPublisher();  // Stop()
  PartialPublisher(const PartialPublisher&) = delete;
  PartialPublisher& operator=(const PartialPublisher&) = delete;

  // Fragment index, count bytes, is in the cache under md5; any thread. Only a fragment
  // of the size the video's length gives it counts (the origin may have cut one short),
  // and never the last: the whole list is published once the whole body has arrived.
  void Saved(int64_t index, const std::string& md5, uint32_t count);

  // The publication body due at tick now (ms), or empty when none is: nothing new since
  // the last one, or the last one less than kIntervalMs ago. Records it as sent.
  std::string Next(uint32_t now);

  // Runs the thread that sends what Next gives; without a poster through the host
  // library's POST to the tracker. False when the thread cannot be started.
  bool Start(Poster poster = {});
  // Ends the thread; what was not yet due is not sent.
  void Stop();

  const std::string& keyUrl() const { return keyUrl_; }
  int64_t contentLength() const { return contentLength_; }

 private:
  // Under lock_: how many fragments from 0 on are known.
  size_t KnownPrefix() const;
  void Run();

  const uint32_t id_;
  const std::string keyUrl_;
  const int64_t contentLength_;
  const std::string contentType_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> md5s_;  // by fragment; empty for one not known
  size_t published_ = 0;           // the prefix of the last publication
  uint32_t publishedAt_ = 0;
  bool stopping_ = false;
  Poster poster_;
  std::thread thread_;
};

}  // namespace strumio
