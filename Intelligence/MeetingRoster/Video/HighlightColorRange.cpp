#include "Intelligence/MeetingRoster/Video/HighlightColorRange.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace murmory::ai {

HsvColor HsvColor::of(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  const double r = red / 255.0, g = green / 255.0, b = blue / 255.0;
  const double v = std::max({r, g, b});
  const double c = v - std::min({r, g, b});
  HsvColor out;
  out.value = v;
  out.saturation = v == 0 ? 0 : c / v;
  double h = 0;
  if (c > 0) {
    if (v == r) {
      h = 60 * std::fmod((g - b) / c, 6.0);
    } else if (v == g) {
      h = 60 * ((b - r) / c + 2);
    } else {
      h = 60 * ((r - g) / c + 4);
    }
  }
  if (h < 0) h += 360;
  out.hue = h;
  return out;
}

HighlightColorRange HighlightColorRange::band(double hueFrom, double hueTo, double minSaturation, double minValue,
                                              const std::vector<double>& looserSaturations) {
  HighlightColorRange out{hueFrom, hueTo, minSaturation, minValue, {minSaturation}};
  std::vector<double> looser;
  for (double s : looserSaturations)
    if (s < minSaturation) looser.push_back(s);
  std::sort(looser.begin(), looser.end(), std::greater<>());
  out.saturationSteps.insert(out.saturationSteps.end(), looser.begin(), looser.end());
  return out;
}

bool HighlightColorRange::containsHue(double hue) const {
  if (hueLower <= hueUpper) return hue >= hueLower && hue <= hueUpper;
  return hue >= hueLower || hue <= hueUpper;
}

bool HighlightColorRange::contains(double hue, double value) const {
  if (!(value >= minValue)) return false;
  return containsHue(hue);
}

bool HighlightColorRange::contains(double hue, double saturation, double value) const {
  if (!(saturation >= minSaturation)) return false;
  return contains(hue, value);
}

}  // namespace murmory::ai
