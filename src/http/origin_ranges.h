#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/origin_transport.h"
#include "platform/tls_stream.h"

namespace strumio {

// Byte ranges of one video from its origin over one connection kept open between calls:
// a download that takes most of a fragment from peers asks the origin for the rest, and a
// connection set up per fragment would cost more round trips than the bytes themselves.
// The ranges of one call go out together and their answers come back in order; only a
// 206 whose Content-Range is exactly the range asked, with as many body bytes, is taken.
class OriginRanges {
 public:
  // Bounds one call's sends and receives; an origin slower than that fails the call.
  static constexpr int kTimeoutMs = 10000;
  // Room for one answer's header.
  static constexpr size_t kMaxHeaderBytes = 10240;

  // [first, last] of the video's bytes, as Range counts them.
  using Range = std::pair<uint32_t, uint32_t>;

  // What a range answer's header says.
  struct Answer {
    bool complete = false;  // the header ended within the bytes
    size_t headerLength = 0;
    int code = 0;
    bool hasRange = false;  // a Content-Range "bytes FIRST-LAST/TOTAL"
    uint64_t first = 0;
    uint64_t last = 0;
    bool hasLength = false;
    uint64_t length = 0;
    bool close = false;  // the origin ends the connection after this answer
  };
  // The header at the start of count bytes, never read past them.
  static Answer ParseAnswer(const char* bytes, size_t count);
  // The request for one range: the given request header (its request line and fields,
  // the method made GET) without its own Range, If-Range and connection fields, with the
  // range and keep-alive added.
  static std::string RequestFor(const std::string& header, Range range);

  // header: the request as the origin got it from the proxy; its Host names the origin.
  OriginRanges(std::string host, std::string port, bool tls, platform::TlsOptions tlsOptions,
               std::string header);
  ~OriginRanges();

  // Each range's bytes into into + (first - base). False when any answer was not the
  // range exactly: the connection is closed then, the next call opens another.
  bool Fetch(uint32_t base, const std::vector<Range>& ranges, uint8_t* into);
  // Body bytes taken so far.
  uint64_t bytes() const { return bytes_; }

 private:
  bool Open();
  // Reads one answer to range into into + (first - base); false on any mismatch.
  bool ReadAnswer(uint32_t base, Range range, uint8_t* into);

  const std::string host_;
  const std::string port_;
  const bool tls_;
  const platform::TlsOptions tlsOptions_;
  const std::string header_;
  std::unique_ptr<OriginTransport> transport_;
  // Received bytes past the answer read last: the start of the next one.
  std::vector<char> carry_;
  uint64_t bytes_ = 0;
};

}  // namespace strumio
