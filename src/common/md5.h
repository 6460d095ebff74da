#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace strumio {

using Md5Digest = std::array<uint8_t, 16>;

// Incremental MD5 of a byte stream.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(const void* bytes, size_t count);
  // The digest of everything since construction or the last Final; starts over.
  Md5Digest Final();

  static Md5Digest Of(const void* bytes, size_t count);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest as 32 upper-case hexadecimal digits.
std::string Md5Text(const Md5Digest& digest);

}  // namespace strumio
