#include "Intelligence/FrameSearch/Slides/SlideClassifier.h"

#include <algorithm>
#include <array>

#include "Intelligence/FrameSearch/Screens/KeyText.h"

namespace murmory::ai {

double SlideClassifier::median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  return (values[middle - 1] + values[middle]) / 2;
}

bool SlideClassifier::looksLikeCode(std::string_view text) {
  static constexpr std::array<std::string_view, 13> markers = {
      "{", "}", ";", "=>", "->", "==", "!=", "()", "//", "</", "/>", "\":", "\","};
  static constexpr std::array<std::string_view, 10> keywords = {
      "func ", "def ", "let ", "var ", "const ", "import ", "return ", "class ", "public ", "private "};
  for (auto marker : markers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  const std::string valid = keytext::valid(text);
  const std::string_view trimmed = keytext::trimSpaces(valid);
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](std::string_view keyword) { return keytext::startsWith(trimmed, keyword); });
}

}  // namespace murmory::ai
