#include "Platform/IcuRegex.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace murmory::platform {

struct IcuRegex::Matcher {
  std::unique_ptr<icu::RegexMatcher> matcher;
  std::u16string text;
  // The UTF-8 offset of each UTF-16 unit (both units of a pair give the code point's), then of the
  // end. Empty for ASCII text, where units and bytes agree.
  std::vector<std::uint32_t> bytes;

  // Points the matcher at `utf8`, read as UTF-16. False when ICU refuses the text.
  bool load(std::string_view utf8) {
    text.clear();
    bytes.clear();
    const bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      text.resize(utf8.size());
      std::transform(utf8.begin(), utf8.end(), text.begin(), [](char c) { return static_cast<char16_t>(c); });
    } else {
      if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) return false;
      const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
      const auto n = static_cast<int32_t>(utf8.size());
      text.reserve(utf8.size());
      bytes.reserve(utf8.size() + 1);
      for (int32_t i = 0; i < n;) {
        const auto at = static_cast<std::uint32_t>(i);
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) c = 0xFFFD;  // as ICU's own UTF-8 reading does
        if (U_IS_BMP(c)) {
          text.push_back(static_cast<char16_t>(c));
          bytes.push_back(at);
        } else {
          text.push_back(static_cast<char16_t>(U16_LEAD(c)));
          text.push_back(static_cast<char16_t>(U16_TRAIL(c)));
          bytes.push_back(at);
          bytes.push_back(at);
        }
      }
      bytes.push_back(static_cast<std::uint32_t>(utf8.size()));
    }
    UErrorCode status = U_ZERO_ERROR;
    UText input = UTEXT_INITIALIZER;
    utext_openUChars(&input, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return false;
    matcher->reset(&input);  // keeps its own shallow copy of `input`, over `text`
    utext_close(&input);
    return true;
  }

  std::size_t byteOffset(int64_t unit) const {
    const auto u = static_cast<std::size_t>(unit);
    return bytes.empty() ? u : bytes[std::min(u, bytes.size() - 1)];
  }

  // The unit where the code point holding byte `offset` starts.
  int64_t unitIndex(std::size_t offset) const {
    if (bytes.empty()) return static_cast<int64_t>(offset);
    // `offset` is at most the text's size, which fits.
    const auto at = static_cast<std::uint32_t>(offset);
    auto unit = static_cast<std::size_t>(std::upper_bound(bytes.begin(), bytes.end(), at) - bytes.begin()) - 1;
    while (unit > 0 && bytes[unit - 1] == bytes[unit]) --unit;
    return static_cast<int64_t>(unit);
  }

  IcuRegex::Match match() const {
    UErrorCode status = U_ZERO_ERROR;
    IcuRegex::Match found;
    found.whole = {byteOffset(matcher->start64(status)), byteOffset(matcher->end64(status))};
    const int32_t groups = matcher->groupCount();
    for (int32_t g = 1; g <= groups; ++g) {
      const int64_t begin = matcher->start64(g, status);
      const int64_t end = matcher->end64(g, status);
      if (U_FAILURE(status) || begin < 0) {
        found.groups.emplace_back(std::nullopt);
        status = U_ZERO_ERROR;
      } else {
        found.groups.emplace_back(IcuRegex::Span{byteOffset(begin), byteOffset(end)});
      }
    }
    return found;
  }
};

// One of the pattern's matchers, for the length of one call: making a matcher costs more than
// most searches on short text, so they are kept and reused, one user at a time.
class IcuRegex::Borrowed {
 public:
  explicit Borrowed(const IcuRegex& owner) : owner_(owner) {
    {
      std::lock_guard lock(owner_.idleLock_);
      if (!owner_.idle_.empty()) {
        matcher_ = std::move(owner_.idle_.back());
        owner_.idle_.pop_back();
      }
    }
    if (matcher_) return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> made(owner_.pattern_->matcher(status));
    if (U_FAILURE(status) || !made) return;
    if (owner_.matchLimit_ > 0) made->setTimeLimit(owner_.matchLimit_, status);
    if (U_FAILURE(status)) return;
    matcher_ = std::make_unique<Matcher>();
    matcher_->matcher = std::move(made);
  }
  ~Borrowed() {
    if (!matcher_) return;
    // A kept matcher keeps its copy of the text too; one of a long document is let go.
    if (matcher_->text.capacity() > keptTextUnits) {
      matcher_->text = std::u16string();
      matcher_->bytes = std::vector<std::uint32_t>();
    }
    try {
      std::lock_guard lock(owner_.idleLock_);
      owner_.idle_.push_back(std::move(matcher_));
    } catch (...) {
      // Out of memory: the matcher is simply not kept.
    }
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  // The matcher over `text`, or null when none could be made or the text was refused.
  Matcher* over(std::string_view text) { return matcher_ && matcher_->load(text) ? matcher_.get() : nullptr; }

 private:
  static constexpr std::size_t keptTextUnits = 4096;  // a long recognised line
  const IcuRegex& owner_;
  std::unique_ptr<Matcher> matcher_;
};

IcuRegex::IcuRegex(std::string_view pattern, Options options)
    : matchLimit_(options.matchLimit), mustHoldOneOf_(std::move(options.mustHoldOneOf)) {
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

bool IcuRegex::cannotMatch(std::string_view text) const {
  return !mustHoldOneOf_.empty() && text.find_first_of(mustHoldOneOf_) == std::string_view::npos;
}

std::optional<IcuRegex::Match> IcuRegex::firstMatch(std::string_view text, std::size_t from) const {
  if (!pattern_ || from > text.size() || cannotMatch(text)) return std::nullopt;
  Borrowed borrowed(*this);
  Matcher* m = borrowed.over(text);
  if (m == nullptr) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const bool found = m->matcher->find(m->unitIndex(from), status);
  if (U_FAILURE(status) || !found) return std::nullopt;
  return m->match();
}

std::vector<IcuRegex::Match> IcuRegex::findAll(std::string_view text) const {
  std::vector<Match> matches;
  if (!pattern_ || cannotMatch(text)) return matches;
  Borrowed borrowed(*this);
  Matcher* m = borrowed.over(text);
  if (m == nullptr) return matches;
  UErrorCode status = U_ZERO_ERROR;
  // find() without an argument goes on after the previous match and steps over empty ones.
  while (m->matcher->find(status)) {
    if (U_FAILURE(status)) break;
    matches.push_back(m->match());
  }
  if (U_FAILURE(status)) matches.clear();
  return matches;
}

std::string IcuRegex::replaceAll(std::string_view text, std::string_view replacement) const {
  if (!pattern_) return std::string(text);
  Borrowed borrowed(*this);
  Matcher* m = borrowed.over(text);
  if (m == nullptr) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString with =
      icu::UnicodeString::fromUTF8(icu::StringPiece(replacement.data(), static_cast<int32_t>(replacement.size())));
  const icu::UnicodeString result = m->matcher->replaceAll(with, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  result.toUTF8String(out);
  return out;
}

}  // namespace murmory::platform
