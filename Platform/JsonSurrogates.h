#pragma once
// JSON text whose strings escape a lone UTF-16 surrogate ("\ud800" without its pair, or a low half
// alone): JSON's grammar allows the escape but gives it no meaning, and the JSON reader refuses the
// whole text. JavaScript writes one for a string cut inside an emoji, so an MCP client's request
// can hold one; read with the half replaced by U+FFFD, it is answered like any other.
//
// Header-only and free of the platform library: the relay, which links none of ours, reads its
// lines by the same rule as the application.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace murmory::platform {

namespace json_surrogates_detail {

// The value of the four hex digits at `at`, or -1.
inline long hexQuad(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace json_surrogates_detail

// `text` with every lone surrogate escape inside a string written as \ufffd; none when it holds
// none (the common case, which copies nothing). Everything else, valid JSON or not, is kept as it
// is: a text the reader refuses for another reason is still refused.
inline std::optional<std::string> replacingLoneSurrogates(std::string_view text) {
  using json_surrogates_detail::hexQuad;
  std::optional<std::string> out;
  std::size_t copied = 0;  // text before this is in `out` already
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // a two-character escape; an escaped quote does not end the string
      continue;
    }
    const long unit = hexQuad(text, i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 1;  // "\u" and its digits are plain text from here on
      continue;
    }
    if (unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
      const long low = hexQuad(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (!out) out.emplace().reserve(text.size());
    out->append(text.substr(copied, i - copied)).append("\\ufffd");
    copied = i + 6;
    i += 5;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace murmory::platform
