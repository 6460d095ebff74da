#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/file_descriptor.h"

namespace strumio::tracker {

// Asks an address that an announcement names as its tree parent whether a tree service
// answers there: one TCP connection and one request, which a tree node's server answers
// with its bare 404 and nothing else. A forger who names somebody else's server gets no
// such answer, so downloaders are never sent there. What one announcement can make the
// tracker send is bounded: one probe per address within the retry time, a few a second
// and a few at once in all, each a small request and at most a few bytes read.
class ParentProber {
 public:
  struct Limits {
    int maxInFlight = 32;
    int perSecond = 20;
    int64_t retryMs = 60000;       // one probe per address and port within this
    size_t maxRemembered = 4096;   // addresses whose last probe is remembered
    int timeoutMs = 2000;          // connect, send and answer together
    size_t maxQueued = 256;
  };
  // Called on the prober's thread for each address that answered.
  using Verified = std::function<void(uint32_t address, uint16_t port)>;

  static constexpr std::string_view kRequest = "GET /strumio-tracker-probe HTTP/1.0\r\n\r\n";
  static constexpr std::string_view kTreeAnswer = "HTTP/1.0 404 Not Found\r\n\r\n";

  explicit ParentProber(Verified onVerified) : ParentProber(std::move(onVerified), Limits()) {}
  ParentProber(Verified onVerified, Limits limits);
  ~ParentProber();  // Stop()
  ParentProber(const ParentProber&) = delete;
  ParentProber& operator=(const ParentProber&) = delete;

  bool Start(std::string& error);
  void Stop();  // idempotent

  // Queues a probe of address (network order) and port; false when one ran within the
  // retry time or a limit holds it back. Never blocks.
  bool Request(uint32_t address, uint16_t port);

  // Whether the bytes a probed server sent before closing are a tree service's answer.
  static bool IsTreeServiceAnswer(std::string_view bytes) { return bytes == kTreeAnswer; }

 private:
  struct Probe;
  void Run();
  void Wake();

  const Verified onVerified_;
  const Limits limits_;
  std::mutex mutex_;
  std::deque<uint64_t> queued_;                     // address << 16 | port
  std::unordered_map<uint64_t, int64_t> lastTried_;  // by the same key, steady ms
  double tokens_ = 0;
  int64_t tokensAtMs_ = 0;
  platform::FileDescriptor wake_;
  std::thread thread_;
};

}  // namespace strumio::tracker
