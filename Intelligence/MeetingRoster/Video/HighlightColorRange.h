#pragma once
// A colour band in hue, saturation and value, as meeting apps draw their speaking highlights and
// badges, and the one colour model the pixel detectors classify 8-bit pixels by.
#include <cstdint>
#include <vector>

namespace murmory::ai {

// Hue in degrees (0 to 360), saturation and value 0 to 1, from 8-bit red, green and blue, in
// double precision (never an 8-bit library conversion, whose hue is rounded to 0-180).
struct HsvColor {
  double hue = 0;
  double saturation = 0;
  double value = 0;
  static HsvColor of(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
};

struct HighlightColorRange {
  double hueLower = 0;
  double hueUpper = 360;  // below hueLower: the band runs through 0 degrees
  double minSaturation = 0;
  double minValue = 0;
  // minSaturation, then the looser minima in descending order.
  std::vector<double> saturationSteps;

  // `looserSaturations` keeps only values below `minSaturation`, in descending order.
  static HighlightColorRange band(double hueFrom, double hueTo, double minSaturation, double minValue,
                                  const std::vector<double>& looserSaturations = {});

  bool containsHue(double hue) const;
  bool contains(double hue, double value) const;
  bool contains(double hue, double saturation, double value) const;
  bool operator==(const HighlightColorRange&) const = default;
};

}  // namespace murmory::ai
