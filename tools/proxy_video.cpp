// Handing video requests to the library and relaying what its callbacks deliver.

#include "proxy_video.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <map>

#include "strumio/strumio.h"

namespace strumio::tool {

namespace http = boost::beast::http;

namespace {

// The library's own patterns for whole and dragged video URLs (it matches them against
// the whole URL).
const char* const kLibraryPatterns[] = {
    R"((http:\/\/.*\/tv\/[0-9]{8}\/.*\.mp4)\?start=[0-9]*&key=.*)",
    R"((.*\.flv)\?start=[0-9]*$)",
    R"((.*\.mp4)\?start=[0-9]*$)",
    R"((http:\/\/[^\/]*\/flv\/.*\.flv)\?\d{5}&&id=tudoukey=[^&]*&id=tudou&tflvbegin=[0-9]*&tflvend=[0-9]*$)",
    R"((http:\/\/[^\/]*\/mp4\/.*\.f4v)\?\d{5}&key=[^&]*&id=tudou&tflvbegin=[0-9]*&tflvend=[0-9]*$)",
    R"(http:\/\/.*\/tv\/[0-9]{8}\/.*\.mp4.*)",
    R"(http:\/\/.*\/youku\/.*\.mp4.*)",
    R"(http:\/\/.*\/youku\/.*\.flv.*)",
};

// Compared against a lowercased path, so an entry written with capitals would never match.
const char* const kVideoExtensions[] = {".flv", ".mp4", ".f4v", ".m4v", ".webm"};

// Compiles the patterns once, on the first call, since building a std::regex is costly.
// Initialization of a function-local static is thread-safe, and the vector is never freed, so the
// returned reference stays valid until the process ends.
const std::vector<std::regex>& LibraryPatterns() {
  static const std::vector<std::regex>* patterns = [] {
    auto* compiled = new std::vector<std::regex>;
    for (const char* pattern : kLibraryPatterns) compiled->emplace_back(pattern);
    return compiled;
  }();
  return *patterns;
}

std::string Lower(std::string_view text) {
  // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The size check must come first: with a longer end, the subtraction in substr would wrap around
// and substr would throw.
bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Fields that belong to one connection, not to the message.
bool IsHopByHop(std::string_view name) {
  // Lowercase, as IsHopByHop lowercases the name before comparing. Transfer-Encoding is not
  // listed, so it is passed on unless a Connection field names it.
  static const char* const kNames[] = {"connection", "proxy-connection", "keep-alive",
                                       "proxy-authorization", "proxy-authenticate", "te",
                                       "trailer", "upgrade"};
  const std::string lower = Lower(name);
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](const char* hop) { return lower == hop; });
}

// Hop-by-hop fields plus the ones the Connection field names.
template <class Fields>
std::vector<std::string> ConnectionTokens(const Fields& fields) {
  // Collects lowercased tokens from every Connection and Proxy-Connection field: "Connection:
  // close, X-Foo" yields "close" and "x-foo", so an X-Foo field is then dropped as well.
  std::vector<std::string> tokens;
  for (const auto& field : fields) {
    const std::string name = Lower(field.name_string());
    if (name != "connection" && name != "proxy-connection") continue;
    for (const auto& token : http::token_list{field.value()}) tokens.push_back(Lower(token));
  }
  return tokens;
}

// Needs the whole field set, not just the name, because any message can declare further fields as
// hop-by-hop. The tokens are collected again for each field asked about.
template <class Fields>
bool Dropped(const Fields& fields, std::string_view name) {
  if (IsHopByHop(name)) return true;
  const std::vector<std::string> tokens = ConnectionTokens(fields);
  return std::find(tokens.begin(), tokens.end(), Lower(name)) != tokens.end();
}

// Maps the request ids returned by fetchData to their relays and keeps each relay alive until
// Forget. NotifyLocked takes this lock while holding a relay's lock_, so code holding this one
// must not take a lock_, or two threads could deadlock.
struct Registry {
  std::mutex lock;
  std::map<int32_t, std::shared_ptr<LibraryRelay>> relays;
  bool shutDown = false;
};

Registry& TheRegistry() {
  // Never freed: the library's threads may call in while the process exits.
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

VideoMatcher::VideoMatcher(const std::vector<std::string>& extraPatterns) {
  for (const std::string& pattern : extraPatterns) extra_.emplace_back(pattern);
}

// Tries the cheap-to-state rules in order: library patterns must match the whole URL, extra
// patterns may match anywhere in it, and both respect case. Only the final extension test ignores
// case.
bool VideoMatcher::IsVideo(std::string_view url) const {
  const std::string text(url);
  for (const std::regex& pattern : LibraryPatterns())
    if (std::regex_match(text, pattern)) return true;
  for (const std::regex& pattern : extra_)
    if (std::regex_search(text, pattern)) return true;
  const std::string path = Lower(url.substr(0, url.find_first_of("?#")));
  return std::any_of(std::begin(kVideoExtensions), std::end(kVideoExtensions),
                     [&](const char* extension) { return EndsWith(path, extension); });
}

// Spaces and tabs are removed and letters lowercased first, so "Bytes = 5-" counts as "bytes=5-".
// The length limits allow one to ten digits between "bytes=" and the dash, and being checked
// before std::stoull they keep it from throwing.
RangeKind ClassifyRange(std::string_view value) {
  if (value.empty()) return RangeKind::kNone;
  std::string compact;
  for (char c : value)
    if (c != ' ' && c != '\t') compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (compact == "bytes=0-") return RangeKind::kFromStart;
  // Digits, no more than fit 32 bits (the library's offsets), then the open end.
  const bool open = compact.starts_with("bytes=") && compact.size() > 7 &&
                    compact.size() <= 17 && compact.back() == '-' &&
                    compact.find_first_not_of("0123456789", 6) == compact.size() - 1 &&
                    std::stoull(compact.substr(6)) <= 0xFFFFFFFFull;
  // "bytes=4294967295-" is a seek, while "bytes=4294967296-" is kOther because it exceeds 32 bits.
  // A leading zero, as in "bytes=007-", also gives kOther. compact[6] is read only when open
  // holds, so the index exists.
  return open && compact[6] != '0' ? RangeKind::kSeek : RangeKind::kOther;
}

std::optional<uint64_t> SeekToTheEnd(std::string_view value, uint64_t length) {
  std::string compact;
  for (char c : value)
    if (c != ' ' && c != '\t') compact += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A zero length is turned away here because length - 1 below would wrap to the largest value.
  if (!compact.starts_with("bytes=") || length == 0) return std::nullopt;
  uint64_t first = 0, last = 0;
  int used = 0;
  // With length 1000, "bytes=200-999" gives 200, while "bytes=200-998" gives nothing as it stops
  // short of the end. %n is not counted in sscanf's result; comparing it with the remaining size
  // rejects trailing text such as a second range. The dash check rejects negative numbers, which
  // %u conversions would accept.
  if (std::sscanf(compact.c_str() + 6, "%20" SCNu64 "-%20" SCNu64 "%n", &first, &last, &used) != 2 ||
      static_cast<size_t>(used) != compact.size() - 6 || compact[6] == '0' ||
      compact.find('-', 6) != compact.rfind('-') || last != length - 1 || first > last)
    return std::nullopt;
  return first;
}

std::string LibraryRequestHeader(const http::request_header<>& request,
                                 std::string_view originTarget, bool dropRange) {
  std::string header = std::string(request.method_string()) + " " + std::string(originTarget) +
                       " HTTP/1.1\r\n";
  for (const auto& field : request) {
    const std::string_view name = field.name_string();
    // The browser's own Connection field goes here too, leaving the "close" appended at the end as
    // the only one.
    if (Dropped(request, name)) continue;
    const std::string lower = Lower(name);
    // If-Range only qualifies a Range, so the two are removed together.
    if (dropRange && (lower == "range" || lower == "if-range")) continue;
    header += std::string(name) + ": " + std::string(field.value()) + "\r\n";
  }
  return header + "Connection: close\r\n\r\n";
}

std::optional<BrowserHeader> BrowserResponseHeader(std::string_view libraryHeader,
                                                   bool fromStartRange, bool keepAlive) {
  http::response_parser<http::empty_body> parser;
  // Non-eager parsing stops after the header. The error from put is not consulted: whether the
  // header was completed is what decides.
  parser.eager(false);
  boost::beast::error_code error;
  parser.put(boost::asio::buffer(libraryHeader.data(), libraryHeader.size()), error);
  // Once the header is parsed the parser only asks for the body, which is not here.
  if (!parser.is_header_done()) return std::nullopt;
  const auto& message = parser.get();

  BrowserHeader result;
  result.status = static_cast<int>(message.result_int());
  // These statuses carry no body even when a Content-Length is present, as a 304 may have, so the
  // length is forced to 0 instead of being read from the field.
  const bool withoutBody = result.status / 100 == 1 || result.status == 204 || result.status == 304;
  if (withoutBody)
    result.bodyLength = 0;
  else if (parser.content_length())
    result.bodyLength = *parser.content_length();
  // A 206 needs the exact last byte, so a chunked or unknown length keeps the 200. An empty body
  // does too, because *bodyLength - 1 would wrap.
  const bool asRange = fromStartRange && result.status == 200 && !parser.chunked() &&
                       result.bodyLength && *result.bodyLength > 0;

  std::string text = asRange ? "HTTP/1.1 206 Partial Content\r\n"
                             : "HTTP/1.1 " + std::to_string(result.status) + " " +
                                   std::string(message.reason()) + "\r\n";
  for (const auto& field : message) {
    const std::string_view name = field.name_string();
    if (Dropped(message, name)) continue;
    // The Content-Range written below replaces any from the origin, so the browser never sees two.
    if (asRange && Lower(name) == "content-range") continue;
    text += std::string(name) + ": " + std::string(field.value()) + "\r\n";
  }
  // A 1000-byte body is announced as "bytes 0-999/1000".
  if (asRange) {
    result.status = 206;
    text += "Content-Range: bytes 0-" + std::to_string(*result.bodyLength - 1) + "/" +
            std::to_string(*result.bodyLength) + "\r\n";
  }
  // Reads the origin's status again, since result.status may have just become 206. A rewritten 200
  // must still take its video length from the body length.
  const int origin = static_cast<int>(message.result_int());
  if (origin == 200 && result.bodyLength) result.videoLength = result.bodyLength;
  if (origin == 206) {
    const std::string range(message[http::field::content_range]);
    if (const size_t slash = range.rfind('/'); slash != std::string::npos && slash + 1 < range.size())
      if (char* end = nullptr; const uint64_t total = std::strtoull(range.c_str() + slash + 1, &end, 10))
        if (*end == '\0') result.videoLength = total;
  }
  // Without a length only the close ends the body.
  result.keepAlive = keepAlive && result.bodyLength && !parser.chunked();
  result.text = text + (result.keepAlive ? "\r\n" : "Connection: close\r\n\r\n");
  return result;
}

// Describes how the library calls back, not what HTTP allows: 301 is listed here although
// BrowserResponseHeader does not treat it as bodiless. OnData relies on this to recognize the last
// call.
bool LibraryAnswersWithoutBody(int status) {
  return status == 204 || status == 304 || status == 100 || status == 101 || status == 301;
}

std::optional<SourceCounts> ParseSourceCounts(std::string_view line) {
  constexpr std::string_view kName = "X-Strumio-Sources:";
  if (line.substr(0, kName.size()) != kName) return std::nullopt;
  // The copy supplies the terminating zero sscanf needs; the view may point straight into a
  // callback's buffer.
  const std::string rest(line.substr(kName.size()));
  unsigned long long origin = 0, direct = 0, relayed = 0, cache = 0;
  int used = 0;
  if (std::sscanf(rest.c_str(), " origin=%llu direct=%llu relayed=%llu%n", &origin, &direct,
                  &relayed, &used) != 3)
    return std::nullopt;
  // For " origin=5 direct=0 relayed=2 cache=9\r\n", used ends right after the 2, which leaves "
  // cache=9\r\n" to examine. Without a cache part, the count stays 0.
  std::string_view tail = std::string_view(rest).substr(static_cast<size_t>(used));
  // A library that counts its cache says so last.
  if (tail.starts_with(" cache=")) {
    int more = 0;
    if (std::sscanf(std::string(tail).c_str(), " cache=%llu%n", &cache, &more) != 1)
      return std::nullopt;
    tail.remove_prefix(static_cast<size_t>(more));
  }
  // Only a line end or nothing may remain; any other text rejects the whole line, not just its
  // tail.
  if (tail != "\r\n" && !tail.empty()) return std::nullopt;
  return SourceCounts{origin, direct, relayed, cache};
}

std::shared_ptr<LibraryRelay> LibraryRelay::Start(const Library& library,
                                                  boost::asio::io_context& io,
                                                  const std::string& requestHeader,
                                                  const std::string& url,
                                                  std::function<void(const SourceCounts&)> onSources,
                                                  bool mayDecline) {
  auto relay = std::make_shared<LibraryRelay>(io);
  // Set before fetchData, because callbacks may already be running on a library thread when it
  // returns.
  relay->onSources_ = std::move(onSources);
  Registry& registry = TheRegistry();
  // Held across FetchData: the library may call back before it returns.
  std::lock_guard guard(registry.lock);
  if (registry.shutDown) return nullptr;
  const int32_t request =
      library.fetchData(requestHeader.c_str(),
                        STRUMIO_FETCH_SOURCE_COUNTS | (mayDecline ? STRUMIO_FETCH_SEEK_DECLINE : 0),
                        url.c_str(), 0, OnHeader, OnData);
  // A refused request was never registered, so returning here simply releases the relay.
  if (request < 0) return nullptr;
  // A callback on another thread waits in Find for the registry lock, so it sees this entry
  // instead of finding nothing and returning -1.
  registry.relays[request] = relay;
  return relay;
}

void LibraryRelay::ShutDown() {
  // The relays are copied out so that Abandon, which takes each lock_, runs after the registry
  // lock is released. The entries stay in the map, so later callbacks still find their relay and
  // see it abandoned.
  std::vector<std::shared_ptr<LibraryRelay>> relays;
  {
    Registry& registry = TheRegistry();
    std::lock_guard guard(registry.lock);
    registry.shutDown = true;
    for (auto& [request, relay] : registry.relays) relays.push_back(relay);
  }
  for (auto& relay : relays) relay->Abandon();
}

// Returns a shared pointer, so the relay outlives a Forget that happens during the callback using
// it. The registry lock is released before the caller takes lock_.
std::shared_ptr<LibraryRelay> LibraryRelay::Find(int32_t request) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  const auto found = registry.relays.find(request);
  return found == registry.relays.end() ? nullptr : found->second;
}

// Called from OnData on the request's last empty call; after that, callbacks with this id get -1
// from Find failing.
void LibraryRelay::Forget(int32_t request) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  registry.relays.erase(request);
}

// Clearing waiting_ gives at most one posted wake-up per PrepareWait, however many callbacks
// arrive. The timer is cancelled through a post because only the network thread may touch it.
// Holding the registry lock across the post keeps ShutDown from returning between the check and
// the post.
void LibraryRelay::NotifyLocked() {
  if (!waiting_) return;
  waiting_ = false;
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  if (registry.shutDown) return;  // the io_context may be gone
  // The relay lives at least until the posted wake-up ran.
  boost::asio::post(signal_.get_executor(), [self = shared_from_this()] { self->signal_.cancel(); });
}

LibraryRelay::Batch LibraryRelay::Take() {
  Batch batch;
  {
    std::lock_guard guard(lock_);
    batch.header = std::move(header_);
    // A moved-from string has an unspecified value, so it is cleared explicitly; PrepareWait and
    // OnHeader both depend on header_ being empty.
    header_.clear();
    batch.headerEnded = headerEnded_;
    batch.body = std::move(body_);
    body_.clear();
    batch.ended = ended_;
    batch.declined = declined_;
    batch.sources = sources_;
    sources_.reset();
    // Only a take that removed body bytes restarts the stall clock; polling an empty queue does
    // not count as progress.
    if (queued_ > 0) lastTake_ = std::chrono::steady_clock::now();
    queued_ = 0;
  }
  // Notified after the lock is released, so a callback blocked in OnData can take it at once.
  drained_.notify_all();
  return batch;
}

bool LibraryRelay::PrepareWait() {
  std::lock_guard guard(lock_);
  // Checked under the same lock the callbacks hold while queueing: bytes either arrived before and
  // are seen here, or arrive later and find waiting_ set. Neither case loses a wake-up.
  if (!header_.empty() || !body_.empty() || ended_) return false;
  waiting_ = true;
  return true;
}

// Wakes a callback blocked in OnData right away instead of leaving it to its one-second timeout.
// Calling it again does no harm.
void LibraryRelay::Abandon() {
  {
    std::lock_guard guard(lock_);
    abandoned_ = true;
  }
  drained_.notify_all();
}

int32_t LibraryRelay::OnHeader(const char* bytes, int32_t count, int32_t request) {
  const std::shared_ptr<LibraryRelay> relay = Find(request);
  if (!relay) return -1;
  std::lock_guard guard(relay->lock_);
  // The counts line comes after the end of the header and is for the proxy alone.
  if (bytes && count > 0 && relay->headerEnded_) {
    if (auto counts = ParseSourceCounts(std::string_view(bytes, static_cast<size_t>(count)))) {
      relay->sources_ = counts;
      // Runs with lock_ held, so the handler must not call Take, PrepareWait or Abandon on this
      // relay; the mutex is not recursive.
      if (relay->onSources_) relay->onSources_(*counts);
    }
    relay->NotifyLocked();
    return relay->abandoned_ ? -1 : 0;
  }
  constexpr std::string_view kDeclined = "X-Strumio-Declined:";
  if (bytes && count > 0 && relay->header_.empty() &&
      std::string_view(bytes, static_cast<size_t>(count)).starts_with(kDeclined)) {
    // Only the flag is kept. The line itself is not queued, so it cannot reach the browser as a
    // header.
    relay->declined_ = true;
    relay->NotifyLocked();
    return 0;
  }
  if (bytes && count > 0) {
    relay->header_.append(bytes, static_cast<size_t>(count));
    // The status decides how many empty body calls come.
    const size_t space = relay->header_.find(' ');
    // For "HTTP/1.1 304 Not Modified", atoi starts after the first space and stops at the next,
    // giving 304.
    if (space != std::string::npos) relay->status_ = std::atoi(relay->header_.c_str() + space + 1);
  } else {
    // A call without bytes marks the end of the header.
    relay->headerEnded_ = true;
  }
  relay->NotifyLocked();
  return relay->abandoned_ ? -1 : 0;
}

int32_t LibraryRelay::OnData(const char* bytes, int32_t count, int32_t request) {
  const std::shared_ptr<LibraryRelay> relay = Find(request);
  if (!relay) return -1;
  std::unique_lock guard(relay->lock_);
  if (!bytes || count <= 0) {
    // The last empty call ends the request; bodiless answers get one more before it.
    ++relay->emptyDataCalls_;
    // After a 304 the first empty call returns 0 and the second ends the request; after a 200 the
    // first one ends it. Empty calls are handled before the abandoned_ check, so an abandoned
    // request still gets forgotten.
    const bool bodiless = relay->headerEnded_ && LibraryAnswersWithoutBody(relay->status_);
    if (relay->emptyDataCalls_ < (bodiless ? 2 : 1)) return 0;
    relay->ended_ = true;
    relay->NotifyLocked();
    // The local shared pointer keeps the relay alive after Forget drops the registry's reference.
    guard.unlock();
    Forget(request);
    return 0;
  }
  if (relay->abandoned_) return -1;
  // A whole cached fragment may come in one call: it is queued a slice at a time, each
  // once the browser took the one before, so a request holds at most kHighWater plus one
  // slice here.
  size_t left = static_cast<size_t>(count);
  while (left > 0) {
    const size_t slice = std::min(left, kSlice);
    // Copies the slice, so the library's buffer is not needed once the callback returns.
    relay->body_.emplace_back(bytes, slice);
    bytes += slice;
    left -= slice;
    relay->queued_ += slice;
    // Must precede the wait below: a network thread sleeping on Signal() would otherwise never
    // take the bytes this callback waits to see gone.
    relay->NotifyLocked();
    // While more slices follow, the limit is 192 KiB, so the next one fits within 256 KiB. For 1
    // MiB arriving on an empty queue, three slices pass and the fourth waits for a Take.
    while (relay->queued_ > (left > 0 ? kHighWater - kSlice : kHighWater) && !relay->abandoned_) {
      // Waiting releases lock_, which lets Take run. The timeout makes the stall check happen
      // about every second even when nobody notifies.
      relay->drained_.wait_for(guard, std::chrono::seconds(1));
      if (relay->queued_ > 0 && std::chrono::steady_clock::now() - relay->lastTake_ > kStallLimit)
        relay->abandoned_ = true;
    }
    if (relay->abandoned_ && left > 0) return -1;
  }
  // Bytes taken before the browser went away were delivered: only bytes still held back
  // are refused (a browser that had the whole body may close before the caller wakes).
  return relay->abandoned_ && relay->queued_ > kHighWater ? -1 : 0;
}

}  // namespace strumio::tool
