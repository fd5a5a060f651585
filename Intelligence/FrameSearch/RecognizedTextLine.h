#pragma once
// One line of text read from a video frame, with where it stood on the frame.
#include <opencv2/core/types.hpp>
#include <string>

namespace murmory::ai {

struct RecognizedTextLine {
  std::string text;
  // Normalized to the picture that was read: 0 to 1 on both axes, origin top-left, y down.
  cv::Rect2d boundingBox;
  float confidence = 0;  // 0 to 1
  bool operator==(const RecognizedTextLine&) const = default;
};

}  // namespace murmory::ai
