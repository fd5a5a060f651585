#pragma once
// Slide-extraction tuning. Only what readers of stored pictures need lives here so far.

namespace murmory::ai {

struct SlidesConfiguration {
  double imageQuality = 0.8;  // compression quality of stored slide and screen pictures, 0 to 1

  static const SlidesConfiguration standard;
};

inline const SlidesConfiguration SlidesConfiguration::standard{};

}  // namespace murmory::ai
