/*
 * Fetches chosen byte ranges of one HTTP resource into the caller's memory. Fetch sends one GET
 * per outstanding range in a single write, and ReadAnswer then takes the 206 answers off the
 * connection in the same order. RequestFor derives each GET from the stored request header, and
 * ParseAnswer reads each answer's header. The connection stays open between calls while the origin
 * allows it, and carry_ holds bytes received beyond the answer being read, so it belongs to the
 * current connection alone.
 */
#include "http/origin_ranges.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "common/log_channels.h"

namespace strumio {

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decimal digits, the whole text; at most 19 of them, so nothing overflows.
bool Number(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  // Digits go straight into value, so a failed parse can leave part of a number: "12x" returns
  // false with value at 12. Go by the return value.
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

OriginRanges::Answer OriginRanges::ParseAnswer(const char* bytes, size_t count) {
  Answer answer;
  const std::string_view text(bytes, std::min(count, kMaxHeaderBytes));
  const size_t end = text.find(kHeaderEnd);
  if (end == std::string_view::npos) return answer;
  answer.complete = true;
  // headerLength counts the empty line, but head stops before it, so the last field has no line
  // end and the loop below finishes on npos.
  answer.headerLength = end + kHeaderEnd.size();
  const std::string_view head = text.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  const std::string_view status = head.substr(0, lineEnd);
  // "HTTP/1.x CODE REASON"
  if (status.starts_with("HTTP/1.") && status.size() >= 12 && status[8] == ' ') {
    // "HTTP/1.1" fills positions 0 to 7, the space is at 8 and the code at 9 to 11, hence the
    // minimum of 12 characters.
    uint64_t code = 0;
    // Three digits, the first of them not zero: "020" is no status code.
    if (Number(status.substr(9, 3), code) && code >= 100) answer.code = static_cast<int>(code);
  }
  if (status.starts_with("HTTP/1.0")) answer.close = true;
  while (lineEnd != std::string_view::npos) {
    const size_t from = lineEnd + 2;
    lineEnd = head.find("\r\n", from);
    const std::string_view line = head.substr(from, lineEnd == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : lineEnd - from);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(Trimmed(line.substr(0, colon)));
    const std::string_view value = Trimmed(line.substr(colon + 1));
    if (name == "content-length") {
      answer.hasLength = Number(value, answer.length);
    } else if (name == "content-range") {
      // "bytes FIRST-LAST/TOTAL"
      const std::string lower = Lower(value);
      const size_t dash = lower.find('-');
      const size_t slash = lower.find('/');
      answer.hasRange = lower.starts_with("bytes ") && dash != std::string::npos &&
                        slash != std::string::npos && dash < slash &&
                        Number(std::string_view(lower).substr(6, dash - 6), answer.first) &&
                        Number(std::string_view(lower).substr(dash + 1, slash - dash - 1),
                               answer.last) &&
                        answer.first <= answer.last;
    } else if (name == "connection") {
      // Assigns rather than adds, so "Connection: keep-alive" undoes the close presumed for
      // HTTP/1.0.
      answer.close = Lower(value).find("close") != std::string::npos;
    }
  }
  return answer;
}

std::string OriginRanges::RequestFor(const std::string& header, Range range) {
  const size_t end = header.find(kHeaderEnd);
  const std::string_view head(header.data(), end == std::string::npos ? header.size() : end);
  std::string request;
  size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  // A HEAD asked for the header alone; the bytes need a GET.
  const size_t space = first.find(' ');
  request += "GET";
  // Keeps target and version: "HEAD /v.mp4 HTTP/1.1" becomes "GET /v.mp4 HTTP/1.1".
  request += space == std::string_view::npos ? std::string_view(" /") : first.substr(space);
  request += "\r\n";
  while (lineEnd != std::string_view::npos) {
    const size_t from = lineEnd + 2;
    lineEnd = head.find("\r\n", from);
    const std::string_view line =
        head.substr(from, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - from);
    const size_t colon = line.find(':');
    const std::string name = Lower(Trimmed(line.substr(0, colon)));
    // Range and the connection fields are replaced below. A kept If-Range could make the origin
    // answer 200 with the whole body, which ReadAnswer refuses.
    if (line.empty() || name == "range" || name == "if-range" || name == "connection" ||
        name == "keep-alive" || name == "proxy-connection")
      continue;
    request += line;
    request += "\r\n";
  }
  request += "Range: bytes=" + std::to_string(range.first) + "-" + std::to_string(range.second) +
             "\r\nConnection: keep-alive\r\n\r\n";
  return request;
}

OriginRanges::OriginRanges(std::string host, std::string port, bool tls,
                           platform::TlsOptions tlsOptions, std::string header)
    : host_(std::move(host)),
      port_(std::move(port)),
      tls_(tls),
      tlsOptions_(std::move(tlsOptions)),
      header_(std::move(header)) {}

OriginRanges::~OriginRanges() = default;

bool OriginRanges::Open() {
  std::string error;
  platform::Socket socket = OriginTransport::ConnectTcp(host_, port_, error);
  if (!socket || !platform::SetSendTimeout(socket.Get(), kTimeoutMs) ||
      !platform::SetReceiveTimeout(socket.Get(), kTimeoutMs)) {
    VLOG("Origin ranges of %s:%s: %s\n", host_.c_str(), port_.c_str(),
         error.empty() ? "no time-outs" : error.c_str());
    return false;
  }
  transport_ = tls_ ? OriginTransport::Tls(std::move(socket), host_, port_, tlsOptions_, error)
                    : OriginTransport::Plain(std::move(socket));
  if (!transport_) VLOG("Origin ranges of %s:%s: TLS failed: %s\n", host_.c_str(), port_.c_str(), error.c_str());
  // Leftovers of the previous connection would otherwise be parsed as the start of this one's
  // first answer.
  carry_.clear();
  return transport_ != nullptr;
}

// Byte base of the resource lands at into[0]: with base 1000, range 1500-1599 fills into[500] to
// into[599]. The caller provides room up to the highest range end. On false, some ranges may
// already be written.
bool OriginRanges::Fetch(uint32_t base, const std::vector<Range>& ranges, uint8_t* into) {
  for (const Range& range : ranges)
    if (range.first < base || range.first > range.second) return false;
  size_t done = 0;
  // An origin that closes after each answer costs a connection per range, no more.
  for (size_t connections = 0; done < ranges.size();) {
    const bool fresh = !transport_;
    // Only fresh connections count, and at most one more than there are ranges: three for two
    // ranges.
    if (fresh && (connections++ > ranges.size() || !Open())) return false;
    std::string requests;
    // After a reconnect only the ranges from done on are asked for again.
    for (size_t i = done; i < ranges.size(); ++i) requests += RequestFor(header_, ranges[i]);
    const size_t before = done;
    if (transport_->Send(requests.data(), requests.size()) == static_cast<long>(requests.size()))
      while (done < ranges.size() && transport_ && ReadAnswer(base, ranges[done], into)) ++done;
    if (done == ranges.size()) return true;
    // Closed by the origin after an answer it said was its last: on with a fresh one.
    if (!transport_) continue;
    // Unread answers may still be on their way here, and a later call would take them for its own.
    transport_.reset();
    // Nothing answered on a kept connection (the origin may have closed it meanwhile):
    // one fresh try. Any other failure fails the call.
    if (fresh || done > before) return false;
  }
  return true;
}

bool OriginRanges::ReadAnswer(uint32_t base, Range range, uint8_t* into) {
  std::vector<char>& buffer = carry_;
  Answer answer;
  for (;;) {
    // Parses before receiving, because the previous answer's receive may already have brought this
    // whole header.
    answer = ParseAnswer(buffer.data(), buffer.size());
    if (answer.complete) break;
    if (buffer.size() >= kMaxHeaderBytes) return false;
    char chunk[4096];
    const long n = transport_->Receive(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.insert(buffer.end(), chunk, chunk + n);
  }
  // Both ends are inclusive. Widened first, since 0-4294967295 is 4294967296 bytes, which wraps to
  // 0 in 32 bits.
  const uint64_t want = static_cast<uint64_t>(range.second) - range.first + 1;
  // The body is written without further bounds checks, so the answer must match the requested
  // range and length exactly.
  if (answer.code != 206 || !answer.hasRange || answer.first != range.first ||
      answer.last != range.second || !answer.hasLength || answer.length != want) {
    VLOG("Origin ranges: bytes %u-%u answered %d with %llu-%llu\n", range.first, range.second,
         answer.code, static_cast<unsigned long long>(answer.first),
         static_cast<unsigned long long>(answer.last));
    return false;
  }
  uint8_t* target = into + (range.first - base);
  // What came with the header, then the rest straight into place.
  const size_t early = std::min<size_t>(buffer.size() - answer.headerLength, want);
  std::memcpy(target, buffer.data() + answer.headerLength, early);
  // What remains starts the next answer: of 4096 bytes with a 300-byte header and a 1000-byte
  // range, 2796 stay.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(answer.headerLength + early));
  for (uint64_t got = early; got < want;) {
    // Asks for no more than this range still lacks, so the next answer's bytes never land in the
    // caller's memory.
    const long n = transport_->Receive(target + got, static_cast<size_t>(want - got));
    if (n <= 0) return false;
    got += static_cast<uint64_t>(n);
  }
  bytes_ += want;
  // Dropped only once the body is complete; Fetch sees the empty transport_ and reconnects if
  // ranges remain.
  if (answer.close) transport_.reset();
  return true;
}

}  // namespace strumio
