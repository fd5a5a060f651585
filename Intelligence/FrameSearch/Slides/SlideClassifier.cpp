#include "Intelligence/FrameSearch/Slides/SlideClassifier.h"

#include <algorithm>
#include <array>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

#include <unicode/uchar.h>

#include <cmath>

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

namespace {

std::int64_t letterCount(std::string_view text) {
  std::int64_t n = 0;
  for (const char32_t c : platform::unicode::toCodePoints(text))
    n += (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
  return n;
}

// A title and a line or two of large type: a slide's layout whatever they cover.
bool isFewLargeLines(const SlidesConfiguration& configuration, const std::vector<RecognizedTextLine>& lines) {
  return lines.size() >= 2 && SlideClassifier::medianLineHeight(lines) >= configuration.fewLinesMinimumLineHeight;
}

bool isOverFull(const SlidesConfiguration& configuration, const SlideClassifier& classifier,
                const std::vector<RecognizedTextLine>& lines) {
  const auto n = static_cast<std::int64_t>(lines.size());
  return n > configuration.maximumSlideLines &&
         (n > configuration.maximumTitledSlideLines || classifier.titleRatio(lines) < configuration.displayTitleRatio);
}

double codeLineShare(const std::vector<RecognizedTextLine>& lines) {
  if (lines.empty()) return 0;
  std::size_t code = 0;
  for (const auto& line : lines) code += SlideClassifier::looksLikeCode(line.text);
  return static_cast<double>(code) / static_cast<double>(lines.size());
}

// Mean |to(c, r) - from(c, r + shift)| over the rows where both exist; a negative shift compares
// the other way.
double meanDifference(const GreyMap& from, const GreyMap& to, std::int64_t shift) {
  double sum = 0;
  std::int64_t count = 0;
  for (std::int64_t r = 0; r < to.height; ++r) {
    const std::int64_t source = r + shift;
    if (source < 0 || source >= from.height) continue;
    for (std::int64_t c = 0; c < to.width; ++c) {
      sum += std::abs(int(to(c, r)) - int(from(c, source)));
      ++count;
    }
  }
  return count == 0 ? 0 : sum / static_cast<double>(count);
}

}  // namespace

std::string_view rawValue(SharedContentKind kind) {
  switch (kind) {
    case SharedContentKind::slides: return "slides";
    case SharedContentKind::document: return "document";
    case SharedContentKind::code: return "code";
    case SharedContentKind::video: return "video";
    case SharedContentKind::none: return "none";
  }
  return "none";
}

std::optional<SharedContentKind> sharedContentKind(std::string_view raw) {
  for (const auto kind : {SharedContentKind::slides, SharedContentKind::document, SharedContentKind::code,
                          SharedContentKind::video, SharedContentKind::none})
    if (rawValue(kind) == raw) return kind;
  return std::nullopt;
}

bool SlideClassifier::isTitleText(std::string_view text) const {
  return letterCount(text) >= configuration.minimumTitleLetters;
}

double SlideClassifier::medianLineHeight(const std::vector<RecognizedTextLine>& lines) {
  std::vector<double> heights;
  heights.reserve(lines.size());
  for (const auto& line : lines) heights.push_back(line.boundingBox.height);
  return median(std::move(heights));
}

double SlideClassifier::textCoverage(const std::vector<RecognizedTextLine>& lines) {
  double sum = 0;
  for (const auto& line : lines) sum += line.boundingBox.width * line.boundingBox.height;
  return std::min(sum, 1.0);
}

std::optional<std::string> SlideClassifier::title(const std::vector<RecognizedTextLine>& lines) const {
  if (lines.size() < 2) return std::nullopt;
  const double m = medianLineHeight(lines);
  const RecognizedTextLine* best = nullptr;
  for (const auto& line : lines) {
    if (line.boundingBox.y > configuration.titleTopShare) continue;
    if (line.boundingBox.height < configuration.titleHeightRatio * m || !isTitleText(line.text)) continue;
    if (!best || line.boundingBox.height > best->boundingBox.height) best = &line;
  }
  if (!best) return std::nullopt;
  return best->text;
}

double SlideClassifier::titleRatio(const std::vector<RecognizedTextLine>& lines) const {
  if (lines.size() < 2) return 0;
  const double m = medianLineHeight(lines);
  if (!(m > 0)) return 0;
  std::optional<double> tallest;
  for (const auto& line : lines)
    if (line.boundingBox.y <= configuration.titleTopShare && isTitleText(line.text))
      tallest = std::max(tallest.value_or(line.boundingBox.height), line.boundingBox.height);
  if (!tallest || *tallest < configuration.titleHeightRatio * m) return 0;
  return *tallest / m;
}

double SlideClassifier::displayLineRatio(const std::vector<RecognizedTextLine>& lines) const {
  if (lines.size() < 2) return 0;
  const double m = medianLineHeight(lines);
  if (!(m > 0)) return 0;
  std::optional<double> tallest;
  for (const auto& line : lines)
    if (isTitleText(line.text)) tallest = std::max(tallest.value_or(line.boundingBox.height), line.boundingBox.height);
  return tallest ? *tallest / m : 0;
}

bool SlideClassifier::isSlideCounter(std::string_view text) {
  static const platform::IcuRegex named(R"(\bslide\s+\d+(\s*(of|/)\s*\d+)?\b)");
  static const platform::IcuRegex fraction(R"(^\d{1,3}\s*/\s*\d{1,3}$)");
  const std::string lowered = keytext::lower(keytext::valid(text));
  const std::string trimmed(keytext::trimSpaces(lowered));
  return named.firstMatch(trimmed).has_value() || fraction.firstMatch(trimmed).has_value();
}

bool SlideClassifier::isPageCounter(std::string_view text) {
  std::vector<std::int64_t> numbers;
  std::string piece;
  auto finish = [&] {
    if (piece.empty()) return;
    // Only ASCII digit runs of sensible length read as numbers.
    const bool ascii = piece.size() <= 18 && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ascii) numbers.push_back(std::stoll(piece));
    piece.clear();
  };
  const std::string valid = keytext::valid(text);
  for (const auto character : keytext::characters(valid)) {
    if (keytext::isNumeric(keytext::firstCodePoint(character)))
      piece += character;
    else
      finish();
  }
  finish();
  if (numbers.size() == 1) return true;
  return numbers.size() == 2 && numbers[0] >= 1 && numbers[0] <= numbers[1] && numbers[1] > 1;
}

bool SlideClassifier::hasPageCounter(const std::vector<RecognizedTextLine>& lines) const {
  for (const auto& line : lines)
    if (line.boundingBox.y >= 1 - configuration.slideCounterBottomShare && isSlideCounter(line.text))
      return isPageCounter(line.text);
  return false;
}

SlideClassifier::Body SlideClassifier::body(const std::vector<RecognizedTextLine>& lines) const {
  double tallest = 0;
  for (const auto& line : lines) tallest = std::max(tallest, line.boundingBox.height);
  const double band = configuration.runningLineBandShare;
  auto inBand = [band](const cv::Rect2d& box) { return box.y + box.height <= band || box.y >= 1 - band; };
  std::vector<double> between;
  for (const auto& line : lines)
    if (!inBand(line.boundingBox)) between.push_back(line.boundingBox.height);
  const double bodyLine = median(std::move(between));
  Body out;
  double top = 0, bottom = 1;
  for (const auto& line : lines) {
    const auto& box = line.boundingBox;
    const bool small = box.height <= configuration.runningLineHeightRatio * tallest ||
                       box.height <= configuration.runningLineBodyRatio * bodyLine;
    if (small && box.y + box.height <= band) {
      top = std::max(top, box.y + box.height);
    } else if (small && box.y >= 1 - band) {
      bottom = std::min(bottom, box.y);
    } else {
      out.lines.push_back(line);
    }
  }
  if (static_cast<std::int64_t>(out.lines.size()) < configuration.minimumSlideLines || !(bottom > top))
    return {lines, 1.0};
  out.height = bottom - top;
  return out;
}

bool SlideClassifier::looksLikeSlide(const std::vector<RecognizedTextLine>& all) const {
  if (static_cast<std::int64_t>(all.size()) < configuration.minimumSlideLines) return false;
  if (isOverFull(configuration, *this, all)) return false;
  // A header and a footer of small print along the page's edges, which every slide of a deck may
  // carry, say nothing of how much of its page a slide's own text covers: the measures are of the
  // lines between them, over the page between them.
  const auto [lines, height] = body(all);
  const double coverage = std::min(1.0, textCoverage(lines) / height);
  const double h = medianLineHeight(lines);
  // A title and a line or two of large type cover little of a slide and are still a slide; so
  // does a title over a few short lines of body type.
  const bool titledFewLines = static_cast<std::int64_t>(lines.size()) <= configuration.titledFewLinesMaximum &&
                              h >= configuration.sparseTextLineHeight && title(lines).has_value();
  if (coverage < configuration.minimumTextCoverage && !isFewLargeLines(configuration, lines) && !titledFewLines)
    return false;
  if (codeLineShare(all) > configuration.codeLineShare) return false;
  if (hasPageCounter(all) && displayLineRatio(all) >= configuration.displayTitleRatio)
    return medianLineHeight(all) >= configuration.counterSlideMinimumMedianLineHeight;
  return h >= configuration.minimumMedianLineHeight &&
         (h >= configuration.sparseTextLineHeight || coverage >= configuration.sparseTextCoverage);
}

bool SlideClassifier::isVerticalScroll(const GreyMap& from, const GreyMap& to, std::int64_t maximumShift,
                                       double explainedShare) {
  const std::int64_t S = std::max<std::int64_t>(1, maximumShift);
  if (from.width != to.width || from.height != to.height || to.height <= 2 * S) return false;
  const double baseline = meanDifference(from, to, 0);
  if (!(baseline > 0)) return false;
  for (std::int64_t s = 1; s <= S; ++s) {
    if (meanDifference(from, to, s) <= explainedShare * baseline) return true;
    if (meanDifference(from, to, -s) <= explainedShare * baseline) return true;
  }
  return false;
}

bool SlideClassifier::isVideo(const SlideStateSegmentation& segmentation) const {
  const auto& changed = segmentation.pairChanged;
  if (!changed.empty()) {
    const auto count = std::count(changed.begin(), changed.end(), true);
    if (static_cast<double>(count) / static_cast<double>(changed.size()) > configuration.videoChangeShare) return true;
  }
  return segmentation.blockCount >= 1 &&
         static_cast<double>(segmentation.dynamicBlocks.size()) / static_cast<double>(segmentation.blockCount) >=
             configuration.videoDynamicBlockShare;
}

double SlideClassifier::scrollShare(const std::vector<SlideSample>& samples,
                                    const SlideStateSegmentation& segmentation) const {
  std::int64_t changed = 0, scrolled = 0;
  for (std::size_t k = 0; k < segmentation.pairChangedAnyBlock.size(); ++k) {
    if (!segmentation.pairChangedAnyBlock[k] || k + 1 >= samples.size()) continue;
    ++changed;
    scrolled += isVerticalScroll(samples[k].map, samples[k + 1].map, configuration.scrollMaximumShiftRows,
                                 configuration.scrollExplainedShare);
  }
  return changed == 0 ? 0 : static_cast<double>(scrolled) / static_cast<double>(changed);
}

std::optional<SlideClassification> SlideClassifier::visualVerdict(const std::vector<SlideSample>& samples,
                                                                  const SlideStateSegmentation& segmentation) const {
  if (scrollShare(samples, segmentation) > configuration.scrollChangeShare)
    return SlideClassification{SharedContentKind::document, 0, false};
  if (isVideo(segmentation)) return SlideClassification{SharedContentKind::video, 0, false};
  if (static_cast<std::int64_t>(segmentation.states.size()) > configuration.maximumStates)
    return SlideClassification{SharedContentKind::video, 0, false};
  return std::nullopt;
}

SlideClassification SlideClassifier::classify(const std::vector<SlideSample>& samples,
                                              const SlideStateSegmentation& segmentation,
                                              const std::vector<std::vector<RecognizedTextLine>>& lines) const {
  if (segmentation.states.empty()) return {SharedContentKind::none, 0, false};
  const bool video = isVideo(segmentation);
  const double scroll = scrollShare(samples, segmentation);
  std::vector<double> dwells, lineCounts, coverages;
  for (const auto& state : segmentation.states) dwells.push_back(static_cast<double>(state.durationMs()) / 1000.0);
  const auto n = static_cast<std::int64_t>(lines.size());
  std::int64_t overFull = 0, titled = 0, fewLarge = 0;
  std::size_t allLines = 0, codeLines = 0;
  bool counter = false;
  for (const auto& list : lines) {
    lineCounts.push_back(static_cast<double>(list.size()));
    coverages.push_back(textCoverage(list));
    overFull += isOverFull(configuration, *this, list);
    fewLarge += isFewLargeLines(configuration, list);
    if (list.size() >= 2 && title(list)) ++titled;
    for (const auto& line : list) {
      ++allLines;
      codeLines += looksLikeCode(line.text);
      counter = counter || isSlideCounter(line.text);
    }
  }
  const bool code =
      allLines > 0 && static_cast<double>(codeLines) / static_cast<double>(allLines) > configuration.codeLineShare;
  double confidence = 0;
  if (median(dwells) >= configuration.minimumMedianDwell) confidence += configuration.dwellWeight;
  if (!video) confidence += configuration.stillWeight;
  if (scroll <= configuration.scrollChangeShare) confidence += configuration.noScrollWeight;
  if (median(lineCounts) >= static_cast<double>(configuration.minimumSlideLines) && 2 * overFull <= n &&
      (median(coverages) >= configuration.minimumTextCoverage || 2 * fewLarge > n))
    confidence += configuration.layoutWeight;
  if (n > 0 && 2 * titled >= n) confidence += configuration.titleWeight;
  if (counter) confidence += configuration.keywordWeight;
  confidence = std::min(confidence, 1.0);

  auto kind = SharedContentKind::slides;
  if (n < 2 * overFull) kind = SharedContentKind::document;
  if (code) kind = SharedContentKind::code;
  if (video) kind = SharedContentKind::video;
  if (scroll > configuration.scrollChangeShare) kind = SharedContentKind::document;
  return {kind, confidence, kind == SharedContentKind::slides && confidence >= configuration.minimumConfidence};
}

}  // namespace murmory::ai
