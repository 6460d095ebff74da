#pragma once

#include <cstdint>

#include "framework/ikiv.h"

namespace kiv {

class IHttpRequest;

// Result of OnRequest.
inline constexpr int32_t kRequestAnswered = 1;  // answered; the connection reads on
inline constexpr int32_t kRequestTaken = 0;     // the handler owns (or closed) the socket
// Any other value declines the request.

class IHttpHandler : public IKiv {
 public:
  virtual int32_t OnRequest(IHttpRequest* request, int socket) = 0;
};

}  // namespace kiv
