#pragma once

#include "support/video_bytes.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_downloader.h"
#include "platform/event.h"
#include "support/temp_dir.h"

namespace strumio::test {

// The proxy side of one request: records what the two callbacks receive and refuses on
// demand. The callbacks find the proxy by the request number.
class TestProxy {
 public:
  explicit TestProxy(int32_t request);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  static int32_t SendHeader(const char* bytes, int32_t count, int32_t request);
  static int32_t SendData(const char* bytes, int32_t count, int32_t request);

  // Set before the downloader starts.
  bool refuseHeader = false;
  // Refuse the run of body bytes that would take the body past this many bytes.
  int64_t refuseBodyAfter = -1;

  // Read once the downloader has ended.
  std::string header;
  int headerCalls = 0;
  int headerEndCalls = 0;
  std::string body;
  std::vector<int32_t> runSizes;
  int emptyDataCalls = 0;
  bool headerAfterData = false;
  bool bytesAfterEnd = false;  // body bytes after an empty data call

 private:
  const int32_t request_;
};

// One answer of the strategy to a Ready of the downloader.
struct Handover {
  int16_t fragment = -1;  // the handed-over fragment
  int32_t fragmentEnd = 0;
  bool fragmentEnded = false;
  bool bytesMatch = false;  // the fragment buffer holds the video's bytes of that fragment
};

struct DriveOutcome {
  bool started = false;  // the Start event was set
  bool ended = false;    // the End event came, after a Ready
  std::vector<Handover> handovers;
};

// A stand-in for the request's strategy: creates the request's eight named events as the
// video downloader does, gives the go signal and answers every Ready, checking the
// fragment buffer against the video whose bytes from bodyStart on the response carries.
class StrategyStandIn {
 public:
  explicit StrategyStandIn(int32_t request);

  // Starts the downloader and drives it to its end, then joins it. With awaitStart the go
  // signal waits for the Start event (bounded); otherwise it is given at once, as a
  // failing start never sets Start. onHandover, when set, runs at each fragment end
  // while the downloader waits.
  DriveOutcome Drive(HttpDownloader& downloader, std::string_view video, int64_t bodyStart,
                     bool awaitStart, void (*onHandover)(HttpDownloader&) = nullptr);

 private:
  std::vector<platform::Event> events_;
  platform::Event& start_;
  platform::Event& end_;
  platform::Event& ready_;
  platform::Event& processed_;
};

// Sends the video log channel to a file of its own for the life of the object.
class VideoLogCapture {
 public:
  VideoLogCapture();
  ~VideoLogCapture();
  // The text logged since the previous call.
  std::string Take();

 private:
  TempDir dir_{"strumio-log"};
  std::string path_;
  std::size_t taken_ = 0;
};

// Fresh request numbers for the downloaders of one test process.
int32_t NextRequestNumber();

}  // namespace strumio::test
