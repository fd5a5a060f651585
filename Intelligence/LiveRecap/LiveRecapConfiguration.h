#pragma once
// Every tuning value of the live recap, and the user's choices for it. Components read the numbers
// they need from the configuration they were given; the system uses `standard`.
#include <cstdint>
#include <vector>

namespace murmory::ai {

struct LiveRecapConfiguration {
  std::vector<std::int64_t> windowMinutes;         // summary windows on offer
  std::int64_t defaultWindowMinutes = 0;           // a new session's window
  std::vector<double> refreshIntervalSeconds;      // refresh intervals on offer (shown by the UI)
  double defaultRefreshIntervalSeconds = 0;        // shown by the UI
  std::int64_t transcriptLinesShown = 0;           // newest lines a snapshot carries
  double bufferRetention = 0;                      // s the transcript buffer keeps
  std::int64_t maxBullets = 0;                     // bullets asked for and kept
  std::int64_t minNewCharactersBeforeRefresh = 0;  // new text before an automatic refresh
  double firstSummaryDelay = 0;                    // earliest first automatic refresh, s on the timeline
  double idleSkipSeconds = 0;                      // no automatic refresh once speech is older
  std::int64_t summaryMaxTokens = 0;
  float temperature = 0;
  std::int64_t maxLineCharacters = 0;              // longest stored line, in characters
  std::int64_t tapBufferCapacity = 0;              // unread chunks per track
  double echoWindowSeconds = 0;
  double echoSimilarityThreshold = 0;
  std::int64_t echoMinCharacters = 0;
  std::int64_t transcriberMaxRestarts = 0;
  double transcriberRestartDelay = 0;
  double refreshCheckSeconds = 0;
  double contextRetryLineFraction = 0;
  double refreshOnShowStaleSeconds = 20;
  std::int64_t minNewCharactersOnShow = 20;
  double noticeSeconds = 3;
  double updatedLabelTickSeconds = 5;              // shown by the UI
  double updatedJustNowSeconds = 10;               // shown by the UI
  std::int64_t nameMinimumLength = 3;
  double nameMentionCooldownSeconds = 45;
  double nameCatchUpDelaySeconds = 6;
  double nameCatchUpRetrySeconds = 3;
  double nameCatchUpGiveUpSeconds = 30;
  double nameCueSeconds = 120;

  static const LiveRecapConfiguration standard;

  // minutes × 60.
  double windowDuration(std::int64_t minutes) const { return static_cast<double>(minutes) * 60.0; }

  bool operator==(const LiveRecapConfiguration&) const = default;
};

struct LiveRecapSettings {
  bool enabled = false;
  std::int64_t windowMinutes = 2;  // meant to be one of the configuration's windowMinutes
  double refreshSeconds = 60;      // used as given between automatic refreshes
  bool pauseInLowPower = true;
  bool nameAlert = false;

  LiveRecapSettings(bool enabled, std::int64_t windowMinutes, double refreshSeconds, bool pauseInLowPower, bool nameAlert)
      : enabled(enabled),
        windowMinutes(windowMinutes),
        refreshSeconds(refreshSeconds),
        pauseInLowPower(pauseInLowPower),
        nameAlert(nameAlert) {}
  // What a session holds before its first start.
  static LiveRecapSettings initial() { return {false, 2, 60, true, false}; }

  bool operator==(const LiveRecapSettings&) const = default;
};

}  // namespace murmory::ai
