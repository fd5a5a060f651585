#include "Intelligence/FrameSearch/FrameTextRecognizer.h"

#include <stdexcept>

#include "Platform/TextRecognizer.h"

namespace murmory::ai {

FrameTextRecognitionError::FrameTextRecognitionError(std::string detail)
    : platform::Error(0, "The text on this frame could not be read: " + detail), detail_(std::move(detail)) {}

TesseractFrameTextRecognizer::TesseractFrameTextRecognizer(FrameTextRecognizerSettings settings)
    : settings_(std::move(settings)) {}

std::string TesseractFrameTextRecognizer::recognize(const cv::Mat&, std::stop_token) {
  throw std::logic_error("not built yet");
}

std::vector<RecognizedTextLine> TesseractFrameTextRecognizer::recognizeLines(const cv::Mat&, std::stop_token) {
  throw std::logic_error("not built yet");
}

std::string TesseractFrameTextRecognizer::normalizedText(const std::vector<std::string>&) {
  throw std::logic_error("not built yet");
}

}  // namespace murmory::ai
