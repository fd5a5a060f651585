#pragma once
// Every limit, weight and word list of the key-detail work, with one standard instance.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Intelligence/FrameSearch/Screens/KeyDetail.h"

namespace murmory::ai {

struct KeyDetailConfiguration {
  std::int64_t maximumCandidates = 60;
  std::int64_t contextLines = 1;
  std::int64_t contextLineCharacters = 120;
  double transcriptWindow = 45.0;
  std::int64_t transcriptCharacters = 400;
  std::int64_t maximumCommandLength = 400;
  std::int64_t minimumCommandLength = 8;
  std::int64_t maximumContinuationWords = 4;
  std::int64_t maximumContinuationLines = 2;
  std::set<std::string> commandVerbs;
  std::vector<std::string> commandPrefixes;
  double commandMismatchShare = 0.125;
  std::int64_t minimumAddressLength = 6;
  std::vector<std::string> ignoredDomains;
  std::int64_t listMinimumAddresses = 5;
  double credentialWeight = 1.0;
  double identifierWeight = 0.9;
  double secretWeight = 0.85;
  double commandWeight = 0.8;
  double urlWeight = 0.6;
  double emailWeight = 0.55;
  double guidWeight = 0.5;
  double domainWeight = 0.3;
  double templateFactor = 0.6;
  double repeatBonus = 0.1;
  std::int64_t repeatSaturation = 5;
  double fallbackMinimumScore = 0.5;
  std::int64_t alwaysKeepCommandSources = 3;
  std::int64_t fallbackMaximumDetails = 20;
  std::int64_t fallbackCommandMinimumSources = 2;
  double meetingContextShare = 0.25;
  double candidateLineShare = 0.2;
  std::int64_t answerTokensPerCandidate = 32;
  std::int64_t minimumCandidatesPerRequest = 3;
  std::int64_t maximumCandidatesPerRequest = 10;
  std::int64_t maximumRequests = 8;
  std::int64_t maximumNameWords = 8;
  std::int64_t maximumNameCharacters = 60;
  std::int64_t maximumWhyCharacters = 120;
  std::map<KeyDetailCategory, std::int64_t> maximumPerCategory;
  std::int64_t minimumAddedLength = 6;
  std::int64_t maximumAddedDetails = 10;

  // Built once on first use (thread-safe); every read is a copy.
  static KeyDetailConfiguration standard();
  bool operator==(const KeyDetailConfiguration&) const = default;
};

}  // namespace murmory::ai
