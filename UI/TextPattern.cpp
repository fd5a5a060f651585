#include "UI/TextPattern.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace murmory::ui {

TextPattern::TextPattern(std::string_view pattern, unsigned flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  pattern_.reset(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), flags,
      parseError, status));
  if (U_FAILURE(status) || !pattern_) throw std::invalid_argument("bad pattern: " + std::string(pattern));
}

TextPattern::~TextPattern() = default;

namespace {
icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}
}  // namespace

bool TextPattern::search(std::string_view text) const {
  UErrorCode status = U_ZERO_ERROR;
  auto input = unicode(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(input, status));
  if (U_FAILURE(status)) return false;
  bool found = matcher->find(status);
  return U_SUCCESS(status) && found;
}

std::string TextPattern::replaceAll(std::string_view text, std::string_view replacement) const {
  UErrorCode status = U_ZERO_ERROR;
  auto input = unicode(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(input, status));
  if (U_FAILURE(status)) return std::string(text);
  auto result = matcher->replaceAll(unicode(replacement), status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace murmory::ui
