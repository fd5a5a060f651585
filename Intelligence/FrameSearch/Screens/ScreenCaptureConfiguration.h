#pragma once
// Every tuning value of key screens: how shared-screen states become captures, how their text is
// split into words, how captures are scored and featured, and how revealed key values are found.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace murmory::ai {

struct ScreenCaptureConfiguration {
  struct EdgeBand {
    double top = 0.2;
    double bottom = 0.08;
    double side = 0.2;
    bool operator==(const EdgeBand&) const = default;
  };

  std::int64_t minimumWordLength = 2;
  double lineKnownWordShare = 0.8;
  std::int64_t minimumCaptureWords = 8;
  double chromeLineShare = 0.3;
  std::int64_t chromeMinimumStates = 4;
  double chromeCallShare = 0.2;
  EdgeBand chromeEdgeBand;
  std::set<std::string> meetingControlWords;
  double placeIoU = 0.8;
  std::vector<std::string> meetingScreenPhrases;
  std::int64_t mergeMaximumHashDistance = 6;
  double mergeMinimumWordJaccard = 0.8;
  std::int64_t trivialChangeMaximumLines = 2;
  std::int64_t trivialLineMaximumWords = 3;
  std::int64_t minimumNewWords = 3;
  double sameDocumentKeptWordShare = 0.6;
  double revisitMinimumWordJaccard = 0.5;
  std::int64_t appearanceGapMs = 4000;
  std::int64_t scrollStopMinimumNewWords = 8;
  double titleTopShare = 0.4;
  std::int64_t titleMaximumWords = 8;
  double titleHeightRatio = 1.2;
  double titleBarShare = 0.08;
  std::int64_t minimumTitleWords = 2;
  double titleCommonWordShare = 0.2;
  std::int64_t minimumTitleLetters = 3;
  std::int64_t maximumTitleLength = 80;
  double codeLineShare = 0.3;
  double webAddressTopShare = 0.15;
  std::int64_t documentMinimumLines = 60;
  double noveltyWeight = 0.35;
  double dwellWeight = 0.2;
  double talkedAboutWeight = 0.25;
  double highValueWeight = 0.2;
  std::int64_t noveltySaturationWords = 15;
  double dwellSaturation = 90.0;
  double talkedAboutWindow = 45.0;
  double talkedAboutSaturation = 6.0;
  double talkedAboutConcentration = 0.25;
  std::int64_t distinctiveMinimumLength = 4;
  double highValueSaturation = 3.0;
  double addressTokenWeight = 0.5;
  double domainTokenWeight = 0.25;
  double addressTokenCap = 1.0;
  std::vector<std::string> errorPhrases;
  double minutesPerFeatured = 2.0;
  std::int64_t minimumFeatured = 4;
  std::int64_t maximumFeatured = 15;
  double extraFeaturedShare = 0.25;
  double extraFeaturedMinimumScore = 0.6;
  double featuredCommonWordShare = 0.25;
  std::int64_t featuredCommonWordMinimumCaptures = 3;
  double featuredSamePageSimilarity = 0.5;
  double featuredMinimumGap = 45.0;
  double featuredNearbyMaximumSimilarity = 0.15;
  double featuredSpreadNoveltyOverride = 0.5;
  double featuredSameWindowContainment = 0.5;
  double featuredSameWindowGap = 180.0;
  double minimumFeaturedScore = 0.2;
  std::vector<std::string> keyRevealLabels;
  std::int64_t keyRevealMaximumLabelWords = 5;
  std::int64_t keyHexMinimumLength = 32;
  std::int64_t keyLabelledMinimumLength = 10;
  std::int64_t keyLabelledMinimumClasses = 3;
  std::int64_t keySecretMinimumLength = 20;
  double keySecretMinimumSwitchShare = 0.35;
  std::int64_t keySecretMaximumHexRun = 12;
  double keyValueMinimumOverlap = 0.6;
  double keyValueMismatchShare = 0.15;
  std::int64_t keyRevealMaximumExtra = 3;
  double keyRevealMinimumScore = 0.1;
  std::int64_t maximumCaptures = 300;

  // Built once on first use (thread-safe); every read is a copy.
  static ScreenCaptureConfiguration standard();
  // How many captures the ranker features for a recording of this length, and the most it may.
  std::int64_t featuredCount(std::int64_t durationMs) const;
  std::int64_t featuredLimit(std::int64_t durationMs) const;

  bool operator==(const ScreenCaptureConfiguration&) const = default;
};

}  // namespace murmory::ai
