#pragma once

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "fetch_command.h"

namespace strumio::tool {

// Which requests the proxy hands to the library: the URL families the library knows
// (whole videos and the dragged forms of them), paths of the usual video file types, and
// whatever the user adds with --video.
class VideoMatcher {
 public:
  // Throws std::regex_error for a pattern that does not compile.
  explicit VideoMatcher(const std::vector<std::string>& extraPatterns = {});
  bool IsVideo(std::string_view url) const;

 private:
  std::vector<std::regex> extra_;
};

// What a request's Range header asks for, as far as the library is concerned.
enum class RangeKind {
  kNone,       // no Range header: the whole video
  kFromStart,  // "bytes=0-": the whole video too, answered as a range
  kSeek,       // "bytes=N-", N > 0: the video from byte N on
  kOther,      // anything else: a part the library cannot serve exactly
};
RangeKind ClassifyRange(std::string_view value);
// N of "bytes=N-M" when M is the last byte of a video of length bytes and N > 0: a seek
// that names the end (as Chromium sends one once it knows the length).
std::optional<uint64_t> SeekToTheEnd(std::string_view value, uint64_t length);

// The request header handed to FetchData: the request line in origin form, the browser's
// header lines without hop-by-hop fields (and without Range / If-Range for a "bytes=0-"
// request, so the origin answers 200 and the library can cache the whole video), and
// "Connection: close", since the library makes one request per connection.
std::string LibraryRequestHeader(const boost::beast::http::request_header<>& request,
                                 std::string_view originTarget, bool dropRange);

// The response header the browser gets for the library's one: the status line and the
// end-to-end fields of the origin's header, and for a "bytes=0-" request answered 200
// with a length, 206 with the Content-Range of the whole body. The connection stays open
// for the browser's next request (keepAlive asked for and the body's length known), or
// the header says "Connection: close".
struct BrowserHeader {
  std::string text;
  int status = 0;
  std::optional<uint64_t> bodyLength;  // bytes the browser expects, when known
  std::optional<uint64_t> videoLength;  // the whole video's, from a 200 or a Content-Range
  bool keepAlive = false;
};
// Nothing when the library's header is not a response header.
std::optional<BrowserHeader> BrowserResponseHeader(std::string_view libraryHeader,
                                                   bool fromStartRange, bool keepAlive = false);

// Status codes after which the library makes an extra empty body call right after the
// header.
bool LibraryAnswersWithoutBody(int status);

// Where a library request's bytes came from, as its last header call tells.
struct SourceCounts {
  uint64_t origin = 0;   // body bytes from the origin
  uint64_t direct = 0;   // block bytes from peers reached directly
  uint64_t relayed = 0;  // block bytes from peers reached through a relay
  uint64_t cache = 0;    // body bytes from the local cache
  uint64_t Sum() const { return origin + direct + relayed + cache; }
};
// The counts of an "X-Strumio-Sources: origin=N direct=M relayed=K[ cache=C]" line;
// nothing for any other text.
std::optional<SourceCounts> ParseSourceCounts(std::string_view line);

// One request running in the library: the callbacks queue its header and body here, the
// proxy's network thread takes them out and writes them to the browser. A callback blocks
// while more than kHighWater bytes wait, so a slow browser slows the download instead of
// filling memory; a browser that went away, or that took nothing for kStallLimit, makes
// the callbacks refuse the rest, which ends the library's request.
class LibraryRelay : public std::enable_shared_from_this<LibraryRelay> {
 public:
  static constexpr size_t kHighWater = 256 * 1024;
  static constexpr size_t kSlice = 64 * 1024;
  static constexpr std::chrono::seconds kStallLimit{60};

  // Registers the request with the library. Nothing when the library refused it (all its
  // request slots are taken): the caller then goes to the origin itself.
  // onSources runs on a library thread when the library tells where the bytes came from,
  // whether or not the browser is still there.
  // mayDecline: a seek only the origin could serve comes back declined (Batch::declined),
  // for the caller to relay itself.
  static std::shared_ptr<LibraryRelay> Start(
      const Library& library, boost::asio::io_context& io, const std::string& requestHeader,
      const std::string& url, std::function<void(const SourceCounts&)> onSources = {},
      bool mayDecline = false);

  // Before the io_context goes away: later callbacks refuse their bytes and touch nothing
  // of the proxy's network side.
  static void ShutDown();

  struct Batch {
    std::string header;       // header bytes that came since the last take
    bool headerEnded = false;  // the end-of-header call came (now or before)
    std::deque<std::string> body;
    bool ended = false;  // the library's last call came; nothing follows
    std::optional<SourceCounts> sources;  // once, when the library told them
    bool declined = false;  // the library left the request to the caller: no header comes
  };
  // On the network thread: what came since the last call, freeing the room it used.
  Batch Take();
  // On the network thread: waits until the callbacks bring something (or Wake).
  boost::asio::steady_timer& Signal() { return signal_; }
  // Marks the network thread as about to wait on Signal(); false when something came in
  // the meantime, so there is nothing to wait for.
  bool PrepareWait();
  // The browser is gone (or the proxy gave up on it): refuse the remaining bytes.
  void Abandon();
  // Wakes a waiting network thread (from the network thread itself).
  void Wake() { signal_.cancel(); }

  explicit LibraryRelay(boost::asio::io_context& io) : signal_(io) {}

  // The callbacks handed to FetchData.
  static int32_t OnHeader(const char* bytes, int32_t count, int32_t request);
  static int32_t OnData(const char* bytes, int32_t count, int32_t request);

 private:
  static std::shared_ptr<LibraryRelay> Find(int32_t request);
  static void Forget(int32_t request);
  // Under lock_: tells a waiting network thread that something came.
  void NotifyLocked();

  boost::asio::steady_timer signal_;  // used on the network thread only
  std::mutex lock_;
  std::condition_variable drained_;
  std::string header_;
  bool headerEnded_ = false;
  bool declined_ = false;
  int status_ = 0;
  int emptyDataCalls_ = 0;
  std::deque<std::string> body_;
  std::optional<SourceCounts> sources_;
  std::function<void(const SourceCounts&)> onSources_;
  size_t queued_ = 0;
  bool ended_ = false;
  bool abandoned_ = false;
  bool waiting_ = false;
  std::chrono::steady_clock::time_point lastTake_ = std::chrono::steady_clock::now();
};

}  // namespace strumio::tool
