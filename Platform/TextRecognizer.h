#pragma once
// Text recognition in pictures: the stand-in for the system's text recognizer. Implementations are
// safe for concurrent use from any thread without outside locking.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "Platform/Error.h"

namespace murmory::platform {

enum class TextRecognitionErrorCode {
  unreadableImage,  // missing, not a regular file, not a supported picture, or corrupt
  imageTooLarge,    // the header announces more pixels (or the file more bytes) than allowed
  unavailable,      // no recognizer or language data on this machine
  timedOut,         // recognition did not finish within its deadline
  failed,           // the recognizer reported an error
};

class TextRecognitionError : public TypedError<TextRecognitionErrorCode> {
 public:
  using TypedError::TypedError;
};

// How the recognizer cuts a picture into lines.
enum class TextLayout {
  automatic,   // columns and paragraphs of a page
  sparseText,  // every separate piece of text on its own, as on a screen full of labels and buttons
};

struct TextRecognizerConfiguration {
  std::uint64_t maxFileBytes = 64ull << 20;
  std::uint32_t maxWidth = 16384;
  std::uint32_t maxHeight = 16384;
  std::uint64_t maxPixels = 64ull << 20;
  // Longest time one picture's recognition may take.
  std::chrono::milliseconds deadline{20000};
  // Tesseract language codes, several joined by '+' ("eng+deu").
  std::string language = "eng";
  // Off: the language's word lists are not loaded, so names and codes are read as drawn.
  bool useDictionaries = true;
  TextLayout layout = TextLayout::automatic;
  // Pictures given as pixels: a page of a few flat levels (a tinted band, a grey page, a dark box)
  // is read against each pixel's own surroundings rather than one threshold for the picture.
  bool readsAgainstSurroundings = true;

  static const TextRecognizerConfiguration standard;
};

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The width and height announced by a PNG's header (signature and IHDR chunk), read from the first
// bytes of the file without decoding anything; nullopt when `bytes` does not begin like a PNG.
std::optional<ImageSize> pngImageSize(std::string_view bytes);

struct PositionedTextLine {
  std::string text;
  // Normalized to the picture: 0 to 1 on both axes, origin top-left, y down.
  cv::Rect2d boundingBox;
  float confidence = 0;  // 0 to 1
  bool operator==(const PositionedTextLine&) const = default;
};

class TextRecognizer {
 public:
  virtual ~TextRecognizer() = default;

  // Recognizes the text of the PNG picture at `imageFile` (accurate level, language correction
  // on) and returns one string per recognized line, in reading order; an empty list when the
  // picture holds no text. The picture's header is checked against the configured limits before
  // anything is decoded. Throws TextRecognitionError.
  virtual std::vector<std::string> recognizeLines(const std::filesystem::path& imageFile) = 0;

  // Recognizes the text of a picture in memory (8-bit grey, BGR or BGRA, within the configured
  // pixel limits) and returns its lines in reading order with where they stand. A stop ends a
  // running recognition and throws the cancellation error of Platform/Concurrency; otherwise throws
  // TextRecognitionError. Recognizers that cannot read pictures in memory throw unavailable.
  virtual std::vector<PositionedTextLine> recognizePositionedLines(const cv::Mat& picture, std::stop_token stop);
};

// The Linux recognizer (Tesseract with the configured language's data). Throws
// TextRecognitionError::unavailable from recognizeLines when the engine cannot start. Each reading
// borrows an engine of its own from a process-wide shelf (loaded once, kept for reuse), so readings
// on different threads run side by side; each engine works on its calling thread alone.
std::shared_ptr<TextRecognizer> makeTesseractTextRecognizer(
    TextRecognizerConfiguration configuration = TextRecognizerConfiguration::standard);

}  // namespace murmory::platform
