// The video-search status the user interface draws from: each event folded into its values, and a
// change announced only when a value changes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "UI/FrameSearchStatus.h"

namespace murmory::ui {
namespace {

using Event = ai::FrameSearchEvent;

// How many times each value announced itself since the counter was made.
struct Announcements {
  explicit Announcements(FrameSearchStatus& status) {
    tokens.push_back(status.statuses.subscribe([this](const auto&) { ++statuses; }));
    tokens.push_back(status.activeRecordingId.subscribe([this](const auto&) { ++id; }));
    tokens.push_back(status.activeKind.subscribe([this](const auto&) { ++kind; }));
    tokens.push_back(status.activeProgress.subscribe([this](const auto&) { ++progress; }));
    tokens.push_back(status.pauseReason.subscribe([this](const auto&) { ++pause; }));
    tokens.push_back(status.waitingCount.subscribe([this](const auto&) { ++waiting; }));
    tokens.push_back(status.serviceGeneration.subscribe([this](const auto&) { ++generation; }));
    statuses = id = kind = progress = pause = waiting = generation = 0;  // the subscription's first call
  }
  int statuses = 0, id = 0, kind = 0, progress = 0, pause = 0, waiting = 0, generation = 0;
  std::vector<platform::ObserverToken> tokens;
};

TEST(FrameSearchStatus, ProgressCountsOnlyForTheRunningJobAndIsClamped) {
  FrameSearchStatus status;
  Announcements announced(status);
  status.apply(Event::jobProgress(3, 0.5));  // nothing runs
  EXPECT_EQ(status.activeProgress.value(), std::nullopt);
  status.apply(Event::jobStarted(3, ai::FrameIndexJobKind::full));
  status.apply(Event::jobProgress(4, 0.5));  // another recording
  EXPECT_EQ(status.activeProgress.value(), std::nullopt);
  struct Row {
    double fraction;
    std::optional<double> stored;
  };
  for (const auto& row : {Row{1.7, 1.0}, Row{-0.2, 0.0}, Row{std::nan(""), 0.0},
                          Row{std::numeric_limits<double>::infinity(), 0.0}, Row{0.25, 0.25}}) {
    status.apply(Event::jobProgress(3, row.fraction));
    EXPECT_EQ(status.activeProgress.value(), row.stored) << row.fraction;
  }
  const int before = announced.progress;
  status.apply(Event::jobProgress(3, 0.25));  // the same again
  EXPECT_EQ(announced.progress, before);

  // The same job started again: id and kind unannounced, progress cleared.
  const int ids = announced.id, kinds = announced.kind;
  status.apply(Event::jobStarted(3, ai::FrameIndexJobKind::full));
  EXPECT_EQ(announced.id, ids);
  EXPECT_EQ(announced.kind, kinds);
  EXPECT_EQ(status.activeProgress.value(), std::nullopt);

  status.apply(Event::jobEnded(9));  // not the running job
  EXPECT_EQ(status.activeRecordingId.value(), 3);
  status.apply(Event::jobProgress(3, 0.5));
  status.apply(Event::jobEnded(3));
  EXPECT_EQ(status.activeRecordingId.value(), std::nullopt);
  EXPECT_EQ(status.activeKind.value(), std::nullopt);
  EXPECT_EQ(status.activeProgress.value(), std::nullopt);
}

TEST(FrameSearchStatus, EachValueChangesOnlyWhenItsEventChangesIt) {
  FrameSearchStatus status;
  Announcements announced(status);
  EXPECT_EQ(status.status(7), std::nullopt);
  status.apply(Event::statusChanged(7, ai::FrameIndexStatus::cancelled()));
  status.apply(Event::statusChanged(7, ai::FrameIndexStatus::cancelled()));
  EXPECT_EQ(announced.statuses, 1);
  EXPECT_EQ(status.status(7), ai::FrameIndexStatus::cancelled());

  status.apply(Event::pauseChanged(std::nullopt));  // already none
  EXPECT_EQ(announced.pause, 0);
  status.apply(Event::pauseChanged(ai::FrameIndexPauseReason::thermal));
  EXPECT_EQ(status.pauseReason.value(), ai::FrameIndexPauseReason::thermal);

  status.apply(Event::queueChanged(-3));  // already 0
  EXPECT_EQ(announced.waiting, 0);
  status.apply(Event::queueChanged(4));
  status.apply(Event::queueChanged(-3));
  EXPECT_EQ(status.waitingCount.value(), 0);

  EXPECT_EQ(status.modelState.value(), ai::FrameSearchModelState::unavailable());
  status.apply(Event::modelStateChanged(ai::FrameSearchModelState::downloading(5, 10)));
  EXPECT_EQ(status.modelState.value(), ai::FrameSearchModelState::downloading(5, 10));

  // Starts are counted every time, and nothing else is reset by them.
  status.apply(Event::serviceStarted());
  status.apply(Event::serviceStarted());
  EXPECT_EQ(status.serviceGeneration.value(), 2);
  EXPECT_EQ(announced.generation, 2);
  EXPECT_EQ(status.status(7), ai::FrameIndexStatus::cancelled());
  EXPECT_EQ(status.modelState.value(), ai::FrameSearchModelState::downloading(5, 10));
}

}  // namespace
}  // namespace murmory::ui
