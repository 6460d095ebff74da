#include "common/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <utility>

namespace strumio {

const int Regex::kNoMatch = PCRE2_ERROR_NOMATCH;

namespace {

pcre2_code* CodeOf(void* code) {
  return static_cast<pcre2_code*>(code);
}

// Match data for one call: a compiled pattern is shared between threads, its match data
// is not.
struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

}  // namespace

Regex::Regex(std::string_view pattern) : pattern_(pattern) {
  int errorCode = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), 0,
                        &errorCode, &offset, nullptr);
  if (code_ == nullptr) {
    errorOffset_ = static_cast<int>(offset);
    PCRE2_UCHAR message[256];
    if (pcre2_get_error_message(errorCode, message, sizeof message) >= 0)
      errorText_ = reinterpret_cast<const char*>(message);
    else
      errorText_ = "error " + std::to_string(errorCode);
  }
}

void Regex::FreeCode(void* code) {
  pcre2_code_free(CodeOf(code));
}

int Regex::Match(std::string_view text, bool whole, std::size_t* begin, std::size_t* end) const {
  if (code_ == nullptr) return kCompileFailed;
  MatchData match(CodeOf(code_));
  if (match.data == nullptr) return PCRE2_ERROR_NOMEMORY;
  // An empty view may carry a null pointer, which the library refuses even for length 0.
  const char* subject = text.data() != nullptr ? text.data() : "";
  const int rc = pcre2_match(CodeOf(code_), reinterpret_cast<PCRE2_SPTR>(subject), text.size(), 0,
                             whole ? PCRE2_ANCHORED | PCRE2_ENDANCHORED : 0, match.data, nullptr);
  if (rc < 0) return rc;
  *begin = *end = 0;
  if (pcre2_get_ovector_count(match.data) > 1) {
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(match.data);
    // A group that did not take part reports PCRE2_UNSET at both ends.
    if (rc > 1 && vector[2] != PCRE2_UNSET && vector[3] != PCRE2_UNSET && vector[2] <= vector[3] &&
        vector[3] <= text.size()) {
      *begin = vector[2];
      *end = vector[3];
    }
  }
  return rc == 0 ? 1 : rc;
}

}  // namespace strumio
