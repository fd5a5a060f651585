#pragma once
// The tuning of the long-meeting path: when a transcript is read window by window, how large a
// window is, how much of earlier windows is carried on, when a reply counts as cut off, how topics
// are found and how the closing sections are written.
#include <cstdint>

#include "Intelligence/RAG/GenerationTypes.h"

namespace murmory::ai {

struct RollingSummaryConfiguration {
  std::int64_t rollingThresholdTokens = 8000;
  std::int64_t maxWindowTokens = 6000;
  double carryShare = 0.2;
  std::int64_t maxLeadTokens = 200;
  double cutOffShare = 0.9;
  std::int64_t maxCutOffSplits = 1;
  std::int64_t maxWindowToNotesRatio = 4;
  std::int64_t hostedNotesTokens = 1536;
  double repeatSimilarity = 0.6;
  std::int64_t topicScanWordsPerLine = 10;
  std::int64_t maxTopicScanRequests = 8;
  std::int64_t minimumLinesPerTopic = 8;
  double minimumTopicShare = 0.25;
  double closingReplyTokenRatio = 1.5;
  double closingActionItemsShare = 0.3;

  static const RollingSummaryConfiguration standard;
  // The long-meeting path serves summaries and action items only.
  static bool appliesTo(LLMGenerationTask task) {
    return task == LLMGenerationTask::summary || task == LLMGenerationTask::actionItems;
  }
  bool operator==(const RollingSummaryConfiguration&) const = default;
};

inline const RollingSummaryConfiguration RollingSummaryConfiguration::standard{};

}  // namespace murmory::ai
