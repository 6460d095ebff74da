#pragma once

#include <string>

#include "framework/ikiv.h"

namespace kiv {

// The request being offered to the handlers; valid during OnRequest.
class IHttpRequest : public IKiv {
 public:
  virtual const std::string& GetMethod() = 0;
  // The path without "?" and what follows.
  virtual const std::string& GetUrl() = 0;
  virtual const std::string& GetVersion() = 0;
  // Names are stored in upper case: pass upper-case names. "" when absent.
  virtual std::string GetHeader(const std::string& name) = 0;
  // The decoded query parameter; "" when absent.
  virtual std::string GetParam(const std::string& name) = 0;
};

}  // namespace kiv
