#pragma once
// Reading the text shown on one still picture (a sampled video frame), as one text for search or
// as positioned lines for slides, key screens and roster reading.
#include <opencv2/core/mat.hpp>

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "Intelligence/FrameSearch/RecognizedTextLine.h"
#include "Platform/Error.h"

namespace murmory::platform {
class TextRecognizer;
}

namespace murmory::ai {

// A recognition that failed or ran out of time. The message is "The text on this frame could not be
// read: " followed by the detail.
class FrameTextRecognitionError : public platform::Error {
 public:
  explicit FrameTextRecognitionError(std::string detail);
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string detail_;
};

// Both interfaces block and may be called from several threads at once; each call stands alone and
// makes one attempt. A stop throws the cancellation error of Platform/Concurrency, anything else
// FrameTextRecognitionError. A picture without text gives an empty result, not an error.
class FrameTextRecognizing {
 public:
  virtual ~FrameTextRecognizing() = default;
  // The picture's lines in reading order, joined by line feeds.
  virtual std::string recognize(const cv::Mat& picture, std::stop_token stop) = 0;
};

class FrameTextLineRecognizing {
 public:
  virtual ~FrameTextLineRecognizing() = default;
  // One line per separate piece of text, in reading order, boxes normalized to the picture.
  virtual std::vector<RecognizedTextLine> recognizeLines(const cv::Mat& picture, std::stop_token stop) = 0;
};

struct FrameTextRecognizerSettings {
  // Language tags in priority order ("en-US"); each is read by its three-letter language code.
  std::vector<std::string> languages{"en-US"};
  // Off: the recognizer's word lists are not used, so names and codes are read as drawn.
  bool usesLanguageCorrection = true;
  // Seconds one call may take; infinite or not a number: no limit; 0 or below: times out at once.
  double timeout = 30;
  // Off: every picture is read with one threshold, as the video roster's readers were tuned.
  bool readsAgainstSurroundings = true;
};

// The live recognizer: Tesseract through Platform's TextRecognizer, sparse-text layout, so that
// each label, panel row and button of a screen comes out as a line of its own.
class TesseractFrameTextRecognizer final : public FrameTextRecognizing, public FrameTextLineRecognizing {
 public:
  explicit TesseractFrameTextRecognizer(FrameTextRecognizerSettings settings = {});

  std::string recognize(const cv::Mat& picture, std::stop_token stop) override;
  std::vector<RecognizedTextLine> recognizeLines(const cv::Mat& picture, std::stop_token stop) override;

  const FrameTextRecognizerSettings& settings() const noexcept { return settings_; }

  // Lines joined by single line feeds, with the search snippets' match markers (U+E000, U+E001)
  // and control characters removed from each line; nothing is trimmed or dropped.
  static std::string normalizedText(const std::vector<std::string>& lines);

 private:
  FrameTextRecognizerSettings settings_;
  std::shared_ptr<platform::TextRecognizer> engine_;
};

}  // namespace murmory::ai
