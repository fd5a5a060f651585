// The session's name alerts: a remote mention of the user's name, its cue in the snapshots and
// its catch-up summary.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12's false report on asio's coroutine frames
#endif
#include "Intelligence/LiveRecap/LiveRecapSession.h"

#include <algorithm>

#include "Platform/Concurrency.h"
#include "Platform/TimeUtil.h"

namespace murmory::ai {

using platform::pub;

namespace {


}  // namespace

void LiveRecapSession::rebuildNameMatcher() {
  nameMatcher_ = settings_.nameAlert ? LiveRecapNameMatcher(deps_.nameProvider(), configuration_.nameMinimumLength)
                                     : LiveRecapNameMatcher({}, 3);
}

void LiveRecapSession::scanForName(const LiveRecapLine& line) {
  if (line.track != LiveRecapTrack::remote || nameMatcher_.phrases().empty() || !isRunning_) return;
  const auto match = nameMatcher_.firstMatch(line.text);
  if (!match) return;
  // The recognizer's guesses of one sentence grow and shrink: the same sentence counts once.
  if (lastNameSentenceKey_ &&
      (lastNameSentenceKey_->starts_with(match->sentenceKey) || match->sentenceKey.starts_with(*lastNameSentenceKey_)))
    return;
  const auto steady = deps_.steadyNow();
  if (lastNameMentionAt_ &&
      std::chrono::duration<double>(steady - *lastNameMentionAt_).count() < configuration_.nameMentionCooldownSeconds)
    return;
  lastNameMentionAt_ = steady;
  lastNameSentenceKey_ = match->sentenceKey;
  const LiveRecapNameMention mention{++nameMentionCount_, deps_.now()};
  showNameCue(mention.at);
  log_.info("Live recap name mention {}", mention.id);
  if (onNameAlert) onNameAlert(LiveRecapNameAlertEvent::mentioned(mention));
  startNameCatchUp(mention);
}

void LiveRecapSession::showNameCue(platform::Date at) {
  nameMentionedAt_ = at;
  if (nameCueTask_) nameCueTask_->cancel();
  nameCueTask_ = spawn([weak = weak_from_this(), id = runID_, wait = platform::waitFromSeconds(configuration_.nameCueSeconds)]() -> asio::awaitable<void> {
    co_await platform::sleepFor(wait);
    const bool cancelled = co_await platform::currentTaskCancelled();
    if (cancelled) co_return;
    auto self = weak.lock();
    if (self && self->runID_ == id) self->clearNameCue();
  });
  publish();
}

void LiveRecapSession::clearNameCue() {
  if (nameCueTask_) nameCueTask_->cancel();
  nameCueTask_.reset();
  if (!nameMentionedAt_) return;
  nameMentionedAt_.reset();
  publish();
}

void LiveRecapSession::startNameCatchUp(const LiveRecapNameMention& mention) {
  if (nameCatchUpTask_) nameCatchUpTask_->cancel();
  const auto retries =
      static_cast<std::int64_t>(configuration_.nameCatchUpGiveUpSeconds / std::max(configuration_.nameCatchUpRetrySeconds, 0.001));
  nameCatchUpTask_ = spawn([weak = weak_from_this(), id = runID_, mention, generator = deps_.generator, retries,
                            delay = platform::waitFromSeconds(configuration_.nameCatchUpDelaySeconds),
                            retryDelay = platform::waitFromSeconds(configuration_.nameCatchUpRetrySeconds)]() -> asio::awaitable<void> {
    using K = LiveRecapGenerationOutcome::Kind;
    using Skip = LiveRecapGenerationOutcome::Skip;
    co_await platform::sleepFor(delay);
    for (std::int64_t attempt = 0;; ++attempt) {
      std::vector<LiveRecapLine> lines;
      std::int64_t epoch = 0;
      std::int64_t window = 0;
      {
        auto self = weak.lock();
        const bool cancelled = co_await platform::currentTaskCancelled();
        if (!self || cancelled || self->runID_ != id || !self->isRunning_) co_return;
        if (!self->state().isListeningOrReady()) {
          self->finishNameCatchUp(mention, std::nullopt);
          co_return;
        }
        const double t = self->timelineNow();
        self->buffer_.trim(t);
        epoch = self->refreshEpoch_;
        window = self->windowMinutes_;
        lines = self->buffer_.lines(self->configuration_.windowDuration(window), t);
        if (lines.empty()) {
          self->finishNameCatchUp(mention, std::nullopt);
          co_return;
        }
      }
      const auto outcome = co_await generator->refresh(std::move(lines), window);
      {
        const bool cancelled = co_await platform::currentTaskCancelled();
        auto self = weak.lock();
        if (!self || cancelled || self->runID_ != id || !self->isRunning_) co_return;
        if (outcome.kind == K::summary) {
          // Shown only while the window is the one it was made for; the cue and the timing of
          // automatic refreshes stay as they are.
          if (epoch == self->refreshEpoch_) {
            self->summary_ = outcome.summary;
            self->summaryUpdatedAt_ = self->deps_.now();
            self->summaryUpdatedSteady_ = self->deps_.steadyNow();
            self->publish();
          }
          {
          self->finishNameCatchUp(mention, outcome.summary);
          co_return;
        }
        }
        const bool busy = outcome.kind == K::skipped && (outcome.skip == Skip::alreadyRunning || outcome.skip == Skip::otherWorkRunning);
        if (!busy || attempt >= retries) {
          self->finishNameCatchUp(mention, std::nullopt);
          co_return;
        }
      }
      co_await platform::sleepFor(retryDelay);
    }
  });
}

void LiveRecapSession::finishNameCatchUp(const LiveRecapNameMention& mention, std::optional<LiveRecapSummary> summary) {
  nameCatchUpTask_.reset();
  log_.info("Live recap name catch-up {}: {}", mention.id, pub(std::string(summary ? "summary" : "no summary")));
  if (onNameAlert) onNameAlert(LiveRecapNameAlertEvent::catchUp(mention.id, std::move(summary)));
}

}  // namespace murmory::ai
