#include "Platform/IcuRegex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace murmory::platform {

namespace {

// A UTF-8 view for the matcher: its native indexes are byte offsets into `text`.
class Utf8Text {
 public:
  explicit Utf8Text(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) text_ = nullptr;
  }
  ~Utf8Text() {
    if (text_ != nullptr) utext_close(text_);
  }
  Utf8Text(const Utf8Text&) = delete;
  Utf8Text& operator=(const Utf8Text&) = delete;
  UText* get() const { return text_; }

 private:
  UText* text_ = nullptr;
};

IcuRegex::Match matchOf(icu::RegexMatcher& matcher) {
  UErrorCode status = U_ZERO_ERROR;
  IcuRegex::Match match;
  match.whole = {static_cast<std::size_t>(matcher.start64(status)), static_cast<std::size_t>(matcher.end64(status))};
  const int32_t groups = matcher.groupCount();
  for (int32_t g = 1; g <= groups; ++g) {
    const int64_t begin = matcher.start64(g, status);
    const int64_t end = matcher.end64(g, status);
    if (U_FAILURE(status) || begin < 0) {
      match.groups.emplace_back(std::nullopt);
      status = U_ZERO_ERROR;
    } else {
      match.groups.emplace_back(IcuRegex::Span{static_cast<std::size_t>(begin), static_cast<std::size_t>(end)});
    }
  }
  return match;
}

}  // namespace

IcuRegex::IcuRegex(std::string_view pattern, Options options) : matchLimit_(options.matchLimit) {
  uint32_t flags = 0;
  if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (options.multiline) flags |= UREGEX_MULTILINE;
  if (options.dotMatchesAll) flags |= UREGEX_DOTALL;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(source, flags, parseError, status));
  if (U_SUCCESS(status)) pattern_ = std::move(compiled);
}

IcuRegex::~IcuRegex() = default;

std::optional<IcuRegex::Match> IcuRegex::firstMatch(std::string_view text, std::size_t from) const {
  if (!pattern_ || from > text.size()) return std::nullopt;
  Utf8Text input(text);
  if (input.get() == nullptr) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(status));
  if (U_FAILURE(status) || !matcher) return std::nullopt;
  matcher->reset(input.get());
  if (matchLimit_ > 0) matcher->setTimeLimit(matchLimit_, status);
  const bool found = matcher->find(static_cast<int64_t>(from), status);
  if (U_FAILURE(status) || !found) return std::nullopt;
  return matchOf(*matcher);
}

std::vector<IcuRegex::Match> IcuRegex::findAll(std::string_view text) const {
  std::vector<Match> matches;
  if (!pattern_) return matches;
  Utf8Text input(text);
  if (input.get() == nullptr) return matches;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(status));
  if (U_FAILURE(status) || !matcher) return matches;
  matcher->reset(input.get());
  if (matchLimit_ > 0) matcher->setTimeLimit(matchLimit_, status);
  // find() without an argument goes on after the previous match and steps over empty ones.
  while (matcher->find(status)) {
    if (U_FAILURE(status)) break;
    matches.push_back(matchOf(*matcher));
  }
  if (U_FAILURE(status)) matches.clear();
  return matches;
}

std::string IcuRegex::replaceAll(std::string_view text, std::string_view replacement) const {
  if (!pattern_) return std::string(text);
  Utf8Text input(text);
  if (input.get() == nullptr) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(status));
  if (U_FAILURE(status) || !matcher) return std::string(text);
  matcher->reset(input.get());
  if (matchLimit_ > 0) matcher->setTimeLimit(matchLimit_, status);
  const icu::UnicodeString with =
      icu::UnicodeString::fromUTF8(icu::StringPiece(replacement.data(), static_cast<int32_t>(replacement.size())));
  const icu::UnicodeString result = matcher->replaceAll(with, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace murmory::platform
