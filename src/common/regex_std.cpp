// The regular expressions of the Windows build: std::regex in its ECMAScript grammar, with
// the pattern rewritten where that grammar reads the same text differently from PCRE2's
// defaults, so that one pattern matches the same subjects on both systems.
#include <regex>
#include <utility>

#include "common/regex.h"

namespace strumio {

const int Regex::kNoMatch = -1;

namespace {

// The library's backtracking matcher is fast but recurses about once per subject byte,
// so a long subject would overflow the stack of whatever thread matches it; its
// automaton matcher keeps the stack flat at many times the cost. Short subjects, the
// usual ones, take the first.
constexpr std::size_t kLongSubject = 512;

struct Compiled {
  explicit Compiled(const std::string& pattern)
      : backtracking(pattern, std::regex::ECMAScript),
        automaton(pattern, std::regex::ECMAScript | std::regex_constants::__polynomial) {}
  std::regex backtracking;
  std::regex automaton;
};

const Compiled* CodeOf(const void* code) {
  return static_cast<const Compiled*>(code);
}

// PCRE2's '.' takes everything but a line feed, where ECMAScript also stops at a carriage
// return; its '$' also matches before a line feed that ends the subject; a ']' first in a
// set is a member. All are given PCRE2's meaning; escapes pass unchanged.
std::string Translate(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  bool inClass = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out.append(pattern.substr(i, 2));
      ++i;
    } else if (inClass) {
      out.push_back(c);
      if (c == ']') inClass = false;
    } else if (c == '[') {
      out.push_back(c);
      inClass = true;
      // A ']' right after the opening (or after '^') is a member, not the end; ECMAScript
      // would read an empty set.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') {
        out += "\\]";
        ++i;
      }
    } else if (c == '.') {
      out += "[^\\n]";
    } else if (c == '$') {
      out += "(?=\\n?$)";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// std::regex names the kind of error but not its place. The place PCRE2 gives for the
// usual mistakes: a ')' without its '(' where it stands, anything left open at the end.
int ErrorOffsetOf(std::string_view pattern) {
  int depth = 0;
  bool inClass = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (inClass) {
      if (c == ']') inClass = false;
    } else if (c == '[') {
      inClass = true;
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth < 0) {
      return static_cast<int>(i);
    }
  }
  return static_cast<int>(pattern.size());
}

const char* ErrorName(std::regex_constants::error_type code) {
  using namespace std::regex_constants;
  switch (code) {
    case error_paren:
      return "parentheses are not balanced";
    case error_brack:
      return "missing terminating ] for character class";
    case error_brace:
      return "braces are not balanced";
    case error_badbrace:
      return "invalid range in braces";
    case error_range:
      return "invalid range in character class";
    case error_escape:
      return "invalid escape sequence";
    case error_badrepeat:
      return "quantifier does not follow a repeatable item";
    case error_backref:
      return "reference to non-existent group";
    case error_collate:
      return "invalid collating element";
    case error_ctype:
      return "unknown character class name";
    case error_complexity:
      return "pattern too complex";
    default:
      return "pattern does not compile";
  }
}

}  // namespace

Regex::Regex(std::string_view pattern) : pattern_(pattern) {
  try {
    code_ = new Compiled(Translate(pattern_));
  } catch (const std::regex_error& error) {
    errorOffset_ = ErrorOffsetOf(pattern_);
    errorText_ = ErrorName(error.code());
  } catch (const std::exception& error) {
    errorOffset_ = 0;
    errorText_ = error.what();
  }
}

void Regex::FreeCode(void* code) {
  delete static_cast<Compiled*>(code);
}

int Regex::Match(std::string_view text, bool whole, std::size_t* begin, std::size_t* end) const {
  if (code_ == nullptr) return kCompileFailed;
  const char* first = text.data() != nullptr ? text.data() : "";
  const char* last = first + text.size();
  std::cmatch match;
  try {
    const std::regex& regex =
        text.size() < kLongSubject ? CodeOf(code_)->backtracking : CodeOf(code_)->automaton;
    const bool found = whole ? std::regex_match(first, last, match, regex)
                             : std::regex_search(first, last, match, regex);
    if (!found) return kNoMatch;
  } catch (const std::regex_error&) {
    return kNoMatch - 1;  // ran out of its own limits: a matching error, not a miss
  }
  *begin = *end = 0;
  if (match.size() > 1 && match[1].matched) {
    *begin = static_cast<std::size_t>(match[1].first - first);
    *end = static_cast<std::size_t>(match[1].second - first);
  }
  // As PCRE2 counts: one more than the highest group that took part.
  int count = 1;
  for (std::size_t group = match.size(); group-- > 1;) {
    if (match[group].matched) {
      count = static_cast<int>(group) + 1;
      break;
    }
  }
  return count;
}

}  // namespace strumio
