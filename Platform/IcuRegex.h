#pragma once
// The one regular-expression wrapper of the system, on ICU (never std::regex on outside text).
// A pattern is compiled once, when the object is made; keep the object (a function-local static
// is the usual home) and use it from any number of threads at once: a call borrows a matcher of
// the object's own (made when none is free) and gives it back. Text is UTF-8; ill-formed sequences
// are matched as U+FFFD. Offsets are UTF-8 bytes.
//
// Every search is bounded by a match limit (ICU's time limit, in steps of the match engine): a
// search that runs past it counts as no match, so a hostile text costs a bounded amount of work
// and a replacement leaves the text unchanged.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace murmory::platform {

class IcuRegex {
 public:
  struct Options {
    bool caseInsensitive = false;
    bool multiline = false;  // "^" and "$" at every line
    bool dotMatchesAll = false;
    // Steps of the match engine per search (roughly a millisecond each); 0 means none.
    std::int32_t matchLimit = 2000;
    // ASCII characters of which every match holds at least one (a literal of the pattern): a text
    // with none of them is not searched. Empty: search every text.
    std::string mustHoldOneOf{};
  };

  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  struct Match {
    Span whole;
    std::vector<std::optional<Span>> groups;  // capture groups 1..n; absent when a group took no part
  };

  // A pattern that does not compile gives an object for which valid() is false; it matches nothing.
  explicit IcuRegex(std::string_view pattern, Options options);
  explicit IcuRegex(std::string_view pattern) : IcuRegex(pattern, Options{}) {}
  ~IcuRegex();
  IcuRegex(const IcuRegex&) = delete;
  IcuRegex& operator=(const IcuRegex&) = delete;

  bool valid() const { return pattern_ != nullptr; }

  // The first match at or after byte `from` (inside a character: from that character on).
  std::optional<Match> firstMatch(std::string_view text, std::size_t from = 0) const;
  // Every non-overlapping match, in order. When the limit is overrun part way, none.
  std::vector<Match> findAll(std::string_view text) const;
  bool search(std::string_view text) const { return firstMatch(text).has_value(); }
  // Replaces every match; `replacement` may name groups as $1..$9 ("\$" is a dollar sign).
  // The text comes back unchanged when the limit is overrun. Ill-formed sequences come back as
  // U+FFFD whether anything matched or not, so every text is searched, `mustHoldOneOf` or not.
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

 private:
  // A matcher with the search text as UTF-16 (ICU matches that directly, without decoding UTF-8
  // at every step) and the way back to UTF-8 offsets.
  struct Matcher;
  class Borrowed;

  bool cannotMatch(std::string_view text) const;

  std::unique_ptr<icu::RegexPattern> pattern_;
  std::int32_t matchLimit_;
  std::string mustHoldOneOf_;
  mutable std::mutex idleLock_;
  mutable std::vector<std::unique_ptr<Matcher>> idle_;  // REQUIRES: idleLock_ held
};

}  // namespace murmory::platform
