#pragma once
// Tests on recognised text that tell slides from other shared content.
#include <string_view>
#include <vector>

namespace murmory::ai {

struct SlideClassifier {
  // The middle value (the mean of the two middle values of an even count); 0 for no values.
  static double median(std::vector<double> values);
  // A line of program text: a code marker anywhere, or a declaration keyword at its start.
  static bool looksLikeCode(std::string_view text);
};

}  // namespace murmory::ai
