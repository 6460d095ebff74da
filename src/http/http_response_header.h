#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace strumio {

// What the first bytes of an origin's response say: where its header ends and what its
// status line and its length and type fields hold. Reads the given bytes only, never
// past their count, and needs no terminating NUL: the downloader runs it on what it has
// received so far after every receive.
struct HttpResponseHeader {
  enum class State {
    kIncomplete,    // no header end yet, and the bytes may still begin a status line
    kNoStatusLine,  // the bytes do not begin with an HTTP status line; no end is awaited
    kComplete,      // the header ends within the bytes and begins with a status line
  };

  // The bytes of a response (or the first count of them) as far as they go.
  static HttpResponseHeader Parse(const char* bytes, std::size_t count);

  // Whether the code's response has no body (the proxy is told so right after the
  // header).
  static bool IsBodyless(const std::string& code);
  // Whether the code's body is the video: only these bodies become fragments.
  static bool IsVideo(const std::string& code);

  State state = State::kIncomplete;
  // Bytes of the header including its final "\r\n\r\n", where the body starts; set when
  // complete.
  int32_t headerLength = 0;

  // Words of the status line, split at spaces and tabs; the reason is the rest of the
  // line. Set when complete.
  std::string version;
  std::string responseCode;
  std::string reason;

  // The fields below are read only for a complete header whose code has a body, exactly
  // in the form "\nContent-Length: " and "\nContent-Type: " (a line other than the first,
  // this case, one space). A length of 32 digits or more, or beyond 32 bits, is no length;
  // a type of 32 characters or more is no type.
  bool hasContentLength = false;
  int32_t contentLength = 0;
  bool hasContentType = false;
  std::string contentType;
};

// The first capture of pattern within the first size bytes of text, when it fits in a
// buffer of valueSize bytes with its terminating NUL. The pattern is compiled per call,
// without options: header names match only in exactly the form and case given. Logs why
// a value is not found.
bool ExtractHeaderValue(const char* text, int32_t size, const char* pattern, std::size_t valueSize,
                        std::string* value);

}  // namespace strumio
