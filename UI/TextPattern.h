#pragma once
// A compiled ICU regular expression over UTF-8 text: the one way post-recording work and the text
// cleaners match outside text (never std::regex). Immutable after construction; thread-safe.
#include <memory>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace murmory::ui {

class TextPattern {
 public:
  // `flags` are ICU's URegexpFlag values. A pattern that does not compile is a programming error
  // and throws std::invalid_argument.
  explicit TextPattern(std::string_view pattern, unsigned flags = 0);
  ~TextPattern();
  TextPattern(const TextPattern&) = delete;
  TextPattern& operator=(const TextPattern&) = delete;

  bool search(std::string_view text) const;
  std::string replaceAll(std::string_view text, std::string_view replacement = {}) const;

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace murmory::ui
