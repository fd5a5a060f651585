#include "Platform/TextRecognizer.h"

namespace murmory::platform {

const TextRecognizerConfiguration TextRecognizerConfiguration::standard{};

std::vector<PositionedTextLine> TextRecognizer::recognizePositionedLines(const cv::Mat&, std::stop_token) {
  throw TextRecognitionError(TextRecognitionErrorCode::unavailable, "This recognizer cannot read pictures in memory.");
}

std::optional<ImageSize> pngImageSize(std::string_view bytes) {
  // Signature (8 bytes), then the first chunk, which must be IHDR of length 13: width, height.
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 24) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  for (std::size_t i = 0; i < 8; ++i)
    if (byte(i) != kSignature[i]) return std::nullopt;
  const auto be32 = [&](std::size_t i) {
    return (std::uint32_t{byte(i)} << 24) | (std::uint32_t{byte(i + 1)} << 16) | (std::uint32_t{byte(i + 2)} << 8) |
           std::uint32_t{byte(i + 3)};
  };
  if (be32(8) != 13 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
  return ImageSize{be32(16), be32(20)};
}

}  // namespace murmory::platform
