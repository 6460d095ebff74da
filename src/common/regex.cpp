/*
 * The part of Regex that does not depend on the engine: ownership of the compiled code, and the
 * two public matches, which both call Match and cut the first group out of text by the offsets it
 * returns.
 */
#include "common/regex.h"

#include <utility>

namespace strumio {

Regex::~Regex() {
  FreeCode(code_);
}

// The source's code pointer becomes null, so the code is freed once.
Regex::Regex(Regex&& other) noexcept
    : pattern_(std::move(other.pattern_)),
      code_(std::exchange(other.code_, nullptr)),
      errorOffset_(other.errorOffset_),
      errorText_(std::move(other.errorText_)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    FreeCode(code_);
    pattern_ = std::move(other.pattern_);
    code_ = std::exchange(other.code_, nullptr);
    errorOffset_ = other.errorOffset_;
    errorText_ = std::move(other.errorText_);
  }
  return *this;
}

bool Regex::FullMatch(std::string_view text, std::string* capture) const {
  std::size_t begin = 0;
  std::size_t end = 0;
  if (Match(text, true, &begin, &end) <= 0) return false;
  if (capture != nullptr) capture->assign(text.substr(begin, end - begin));
  return true;
}

int Regex::Search(std::string_view text, std::string_view* capture) const {
  std::size_t begin = 0;
  std::size_t end = 0;
  const int rc = Match(text, false, &begin, &end);
  // On a miss or an error *capture keeps its old value.
  if (rc > 0 && capture != nullptr) *capture = text.substr(begin, end - begin);
  return rc;
}

}  // namespace strumio
