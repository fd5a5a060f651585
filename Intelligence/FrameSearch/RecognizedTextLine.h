#pragma once
// One line of text recognised in a picture, with where it stands.
#include <string>

namespace murmory::ai {

// A rectangle in unit coordinates of a picture: x from the left edge, y from the top edge.
struct UnitRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double minX() const { return x; }
  double maxX() const { return x + width; }
  double minY() const { return y; }
  double maxY() const { return y + height; }
  bool operator==(const UnitRect&) const = default;
};

struct RecognizedTextLine {
  std::string text;
  UnitRect boundingBox;
  float confidence = 0;
  bool operator==(const RecognizedTextLine&) const = default;
};

}  // namespace murmory::ai
