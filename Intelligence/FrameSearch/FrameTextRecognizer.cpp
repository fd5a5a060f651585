#include "Intelligence/FrameSearch/FrameTextRecognizer.h"

#include <unicode/locid.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "Platform/TextRecognizer.h"
#include "Platform/Unicode.h"

namespace murmory::ai {
namespace {

// Tesseract names its language data by three-letter language codes ("en-US" reads as "eng");
// Chinese comes in two scripts of its own.
std::string engineLanguages(const std::vector<std::string>& tags) {
  std::vector<std::string> codes;
  for (const auto& tag : tags) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
    if (U_FAILURE(status)) continue;
    std::string code = locale.getISO3Language();
    if (code == "zho") {
      const std::string script = locale.getScript();
      const std::string country = locale.getCountry();
      code = script == "Hant" || (script.empty() && (country == "TW" || country == "HK" || country == "MO")) ? "chi_tra"
                                                                                                           : "chi_sim";
    }
    if (code.empty() || std::find(codes.begin(), codes.end(), code) != codes.end()) continue;
    codes.push_back(std::move(code));
  }
  std::string joined;
  for (const auto& code : codes) joined += (joined.empty() ? "" : "+") + code;
  return joined.empty() ? "eng" : joined;
}

std::string secondsText(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// The search snippets' match markers and control characters never come from a picture.
std::string cleaned(std::string_view line) {
  std::u32string points = platform::unicode::toCodePoints(platform::unicode::sanitizeUtf8(line));
  std::erase_if(points, [](char32_t c) { return c == 0xE000 || c == 0xE001 || platform::unicode::isControl(c); });
  return platform::unicode::fromCodePoints(points);
}

}  // namespace

FrameTextRecognitionError::FrameTextRecognitionError(std::string detail)
    : platform::Error(0, "The text on this frame could not be read: " + detail), detail_(std::move(detail)) {}

TesseractFrameTextRecognizer::TesseractFrameTextRecognizer(FrameTextRecognizerSettings settings)
    : settings_(std::move(settings)) {
  platform::TextRecognizerConfiguration config;
  config.language = engineLanguages(settings_.languages);
  config.useDictionaries = settings_.usesLanguageCorrection;
  config.layout = platform::TextLayout::sparseText;
  config.readsAgainstSurroundings = settings_.readsAgainstSurroundings;
  if (std::isfinite(settings_.timeout) && settings_.timeout > 0) {
    config.deadline = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(std::min(settings_.timeout, 1e9) * 1000)));
  } else {
    config.deadline = std::chrono::milliseconds::max();  // no limit (a limit of 0 or less never reaches the engine)
  }
  engine_ = platform::makeTesseractTextRecognizer(config);
}

std::vector<RecognizedTextLine> TesseractFrameTextRecognizer::recognizeLines(const cv::Mat& picture, std::stop_token stop) {
  const double timeout = settings_.timeout;
  if (!std::isnan(timeout) && timeout <= 0)
    throw FrameTextRecognitionError("Text recognition did not finish within " + secondsText(timeout) + " s and was cancelled");
  std::vector<platform::PositionedTextLine> read;
  try {
    read = engine_->recognizePositionedLines(picture, stop);
  } catch (const platform::TextRecognitionError& e) {
    if (e.code() == platform::TextRecognitionErrorCode::timedOut)
      throw FrameTextRecognitionError("Text recognition did not finish within " + secondsText(timeout) + " s and was cancelled");
    throw FrameTextRecognitionError(fmt::format("Text recognition failed (TextRecognitionError {})", e.rawCode()));
  }
  std::vector<RecognizedTextLine> lines;
  lines.reserve(read.size());
  for (auto& line : read) {
    const cv::Rect2d& box = line.boundingBox;
    // Nothing downstream can place a line without a box.
    if (!std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.width) || !std::isfinite(box.height)) continue;
    lines.push_back(RecognizedTextLine{cleaned(line.text), box, line.confidence});
  }
  return lines;
}

std::string TesseractFrameTextRecognizer::recognize(const cv::Mat& picture, std::stop_token stop) {
  std::vector<std::string> texts;
  for (auto& line : recognizeLines(picture, stop)) texts.push_back(std::move(line.text));
  return normalizedText(texts);
}

std::string TesseractFrameTextRecognizer::normalizedText(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += cleaned(lines[i]);
  }
  return joined;
}

}  // namespace murmory::ai
