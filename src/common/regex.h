#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace strumio {

// One compiled regular expression (PCRE2, 8-bit, no options; on Windows std::regex with
// PCRE2's meaning of the patterns' syntax). Compile once and share: matching is const and
// safe from several threads at the same time.
class Regex {
 public:
  // Returned by Search when the pattern does not occur (the library's no-match code).
  static const int kNoMatch;

  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // False when the pattern did not compile; ErrorOffset and ErrorText then say why.
  bool Valid() const { return code_ != nullptr; }
  int ErrorOffset() const { return errorOffset_; }
  const std::string& ErrorText() const { return errorText_; }
  const std::string& Pattern() const { return pattern_; }

  // Whether the pattern matches the whole text. With capture, the first group's text
  // (empty when the group did not take part). False for an invalid pattern.
  bool FullMatch(std::string_view text, std::string* capture = nullptr) const;

  // Looks for the first match anywhere in text. Returns a positive count on a match (then
  // *capture, when given, views the first group inside text, empty when it did not take
  // part), kNoMatch when there is none, or another negative code of the library on a
  // matching error (kCompileFailed for an invalid pattern).
  int Search(std::string_view text, std::string_view* capture = nullptr) const;
  static constexpr int kCompileFailed = -1000;

 private:
  int Match(std::string_view text, bool whole, std::size_t* begin, std::size_t* end) const;
  static void FreeCode(void* code);

  std::string pattern_;
  void* code_ = nullptr;  // the engine's compiled form, kept out of the header
  int errorOffset_ = 0;
  std::string errorText_;
};

}  // namespace strumio
