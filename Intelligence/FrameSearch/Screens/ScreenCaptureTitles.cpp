// Titles of key screens, from their own text.
#include <algorithm>
#include <array>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/FrameSearch/Screens/ScreenCaptureBuilder.h"
#include "Intelligence/FrameSearch/Screens/ScreenTextTokens.h"
#include "Intelligence/FrameSearch/Slides/SlideClassifier.h"
#include "Intelligence/FrameSearch/Slides/SlideWords.h"

namespace murmory::ai {

namespace {

bool hasLetter(std::string_view word) {
  for (auto c : keytext::characters(word)) {
    if (keytext::isLetter(keytext::firstCodePoint(c))) return true;
  }
  return false;
}

bool isBreadcrumb(std::string_view text) {
  static constexpr std::array<std::string_view, 3> separators = {"\u203A", "\u00BB", " > "};
  return std::any_of(separators.begin(), separators.end(),
                     [&](std::string_view s) { return text.find(s) != std::string_view::npos; });
}

// The first of the lines in reading order: a later line replaces the choice only when it reads
// before it, so a tie keeps the earlier line.
const RecognizedTextLine* firstInReadingOrder(const std::vector<const RecognizedTextLine*>& lines) {
  const RecognizedTextLine* first = nullptr;
  for (const auto* line : lines) {
    if (!first || ScreenCaptureBuilder::readsBefore(*line, *first)) first = line;
  }
  return first;
}

}  // namespace

bool ScreenCaptureBuilder::isTitleText(const RecognizedTextLine& line) const {
  const auto& c = configuration_;
  const auto words = SlideWords::words(line.text, c.minimumTitleLetters);
  const auto lettered = std::count_if(words.begin(), words.end(), [](const std::string& w) { return hasLetter(w); });
  if (lettered < c.minimumTitleWords) return false;
  return !ScreenTextTokens::guid().search(line.text) && !ScreenTextTokens::url().search(line.text) &&
         !ScreenTextTokens::email().search(line.text);
}

std::optional<std::string> ScreenCaptureBuilder::title(const std::vector<RecognizedTextLine>& lines) const {
  const auto& c = configuration_;
  std::vector<const RecognizedTextLine*> titled;
  for (const auto& line : lines) {
    if (isTitleText(line)) titled.push_back(&line);
  }
  if (titled.empty()) return std::nullopt;
  std::vector<double> heights;
  for (const auto& line : lines) heights.push_back(line.boundingBox.height);
  const double median = SlideClassifier::median(std::move(heights));
  auto fewWords = [&](const RecognizedTextLine& line) {
    return static_cast<std::int64_t>(SlideWords::words(line.text, 1).size()) <= c.titleMaximumWords;
  };

  const RecognizedTextLine* heading = nullptr;
  std::vector<const RecognizedTextLine*> bar, crumbs;
  for (const auto* line : titled) {
    const auto& box = line->boundingBox;
    if (box.y <= c.titleTopShare && box.height >= median * c.titleHeightRatio && fewWords(*line) &&
        (!heading || box.height > heading->boundingBox.height))
      heading = line;
    if (box.y <= c.titleBarShare) bar.push_back(line);
    if (box.y <= c.titleTopShare && isBreadcrumb(line->text) && fewWords(*line)) crumbs.push_back(line);
  }
  const RecognizedTextLine* chosen = firstInReadingOrder(crumbs);
  if (!chosen) chosen = heading;
  if (!chosen) chosen = firstInReadingOrder(bar);
  if (!chosen) chosen = firstInReadingOrder(titled);

  const std::string valid = keytext::valid(chosen->text);
  std::string text(keytext::trimWhitespaceAndNewlines(valid));
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(c.maximumTitleLength, 1));
  if (keytext::length(text) > limit) {
    const std::string cut = keytext::prefix(text, limit - 1);
    text = std::string(keytext::trimSpaces(cut)) + "\u2026";
  }
  return text;
}

}  // namespace murmory::ai
