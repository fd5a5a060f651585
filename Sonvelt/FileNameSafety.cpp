#include "Sonvelt/FileNameSafety.h"

#include "Platform/Unicode.h"

namespace murmory::sonvelt {

std::string safeFileNameComponent(std::string_view text, std::size_t maxBytes) {
  std::string clean;
  for (char32_t c : platform::unicode::toCodePoints(platform::unicode::sanitizeUtf8(text))) {
    if (platform::unicode::isControl(c) && c != 0x200B && c != 0x200C && c != 0x200D) continue;
    if (c == U'/' || c == U'\\') c = U'_';
    clean += platform::unicode::fromCodePoints(std::u32string_view(&c, 1));
  }
  for (auto pos = clean.find(".."); pos != std::string::npos; pos = clean.find("..")) clean.erase(pos, 1);
  std::size_t dots = 0;
  while (dots < clean.size() && clean[dots] == '.') ++dots;
  clean.erase(0, dots);
  return platform::unicode::prefixBytes(clean, maxBytes);
}

}  // namespace murmory::sonvelt
