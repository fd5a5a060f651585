#include "Intelligence/LiveRecap/LiveRecapConfiguration.h"

namespace murmory::ai {

namespace {
LiveRecapConfiguration makeStandard() {
  LiveRecapConfiguration c;
  c.windowMinutes = {2, 5};
  c.defaultWindowMinutes = 2;
  c.refreshIntervalSeconds = {30, 60};
  c.defaultRefreshIntervalSeconds = 60;
  c.transcriptLinesShown = 3;
  c.bufferRetention = 300;
  c.maxBullets = 4;
  c.minNewCharactersBeforeRefresh = 80;
  c.firstSummaryDelay = 60;
  c.idleSkipSeconds = 20;
  c.summaryMaxTokens = 160;
  c.temperature = 0.2f;
  c.maxLineCharacters = 400;
  c.tapBufferCapacity = 1000;
  c.echoWindowSeconds = 3;
  c.echoSimilarityThreshold = 0.8;
  c.echoMinCharacters = 12;
  c.transcriberMaxRestarts = 3;
  c.transcriberRestartDelay = 1;
  c.refreshCheckSeconds = 5;
  c.contextRetryLineFraction = 0.5;
  c.refreshOnShowStaleSeconds = 20;
  c.minNewCharactersOnShow = 20;
  c.noticeSeconds = 3;
  c.updatedLabelTickSeconds = 5;
  c.updatedJustNowSeconds = 10;
  c.nameMinimumLength = 3;
  c.nameMentionCooldownSeconds = 45;
  c.nameCatchUpDelaySeconds = 6;
  c.nameCatchUpRetrySeconds = 3;
  c.nameCatchUpGiveUpSeconds = 30;
  c.nameCueSeconds = 120;
  return c;
}
}  // namespace

const LiveRecapConfiguration LiveRecapConfiguration::standard = makeStandard();

}  // namespace murmory::ai
