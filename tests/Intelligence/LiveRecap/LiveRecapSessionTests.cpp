// The live recap session on the main loop with fakes and a clock the test moves: life cycle,
// states, refreshing, listening and name alerts.
#include <gtest/gtest.h>

#include "Intelligence/LiveRecap/LiveRecapSession.h"
#include "Intelligence/RAG/InstalledLocalModel.h"
#include "support/LiveRecapFakes.h"
#include "support/MainLoop.h"

using namespace murmory::ai;
using murmory::testing::runMainUntil;
using Outcome = LiveRecapGenerationOutcome;
using Decision = LiveRecapRefreshDecision;
using U = LiveRecapState::UnavailableReason;

namespace {

const LiveRecapSettings on(true, 2, 60, true, true);

// Runs the main loop until the queued work has run.
void settle() {
  for (int i = 0; i < 20; ++i) {
    murmory::platform::mainContext().restart();
    murmory::platform::mainContext().poll();
  }
}

LiveTranscriptEvent finalLine(LiveRecapTrack track, double start, std::string text) {
  return LiveTranscriptEvent::finalLine({track, start, std::move(text)});
}

// A 100-character remote sentence.
std::string sentence(const std::string& topic) { return (topic + " " + std::string(100, 'x')).substr(0, 100); }

struct Session : murmory::testing::LiveRecapSessionFixture {
  std::shared_ptr<LiveRecapSession> session;
  std::vector<LiveRecapNameAlertEvent> alerts;

  explicit Session(LiveRecapConfiguration configuration = quietConfiguration()) {
    session = LiveRecapSession::create(dependencies(configuration));
    session->onNameAlert = [this](const LiveRecapNameAlertEvent& e) { alerts.push_back(e); };
  }
  // Starts a run and lets its setup answers arrive, and the audio sink reach the source (it is
  // installed by work of its own on the main loop).
  void startReady(LiveRecapSettings settings = on) {
    session->start(settings);
    EXPECT_TRUE(runMainUntil([&] {
      return (session->isListening() && source->hasSink()) ||
             session->currentSnapshot().state.kind == LiveRecapState::Kind::unavailable;
    }));
  }
  void say(LiveRecapTrack track, double start, std::string text) {
    transcriber->send(finalLine(track, start, std::move(text)), track);
    settle();
  }
  // Moves the clock to `t` on the timeline.
  void at(double t) { clock->advance(t - session->timelineNow()); }
  LiveRecapState state() const { return session->currentSnapshot().state; }
};

}  // namespace

TEST(LiveRecapSessionTest, StartsAndStopsRuns) {
  Session s;
  s.session->stop();
  EXPECT_FALSE(s.session->snapshots()->tryNext());  // a session that never ran publishes nothing
  EXPECT_EQ(s.session->currentSnapshot().windowMinutes, 2);

  s.startReady(LiveRecapSettings(true, 3, 60, true, true));
  EXPECT_EQ(s.state(), LiveRecapState::listening());
  EXPECT_EQ(s.session->currentSnapshot().windowMinutes, 2);  // 3 is not offered
  EXPECT_EQ(s.source->sinkChanges, std::vector<bool>{true});
  const auto run = s.session->runID();

  s.say(LiveRecapTrack::remote, 1, "hello there");
  s.session->start(LiveRecapSettings(true, 5, 30, true, false));
  EXPECT_EQ(s.session->runID(), run);  // a settings change keeps the run and its transcript
  EXPECT_EQ(s.session->buffer().lines().size(), 1u);
  EXPECT_EQ(s.session->currentSnapshot().windowMinutes, 5);
  EXPECT_TRUE(s.session->nameMatcher().phrases().empty());

  s.session->start(LiveRecapSettings(false, 5, 30, true, false));  // ends the run like stop()
  EXPECT_EQ(s.state(), LiveRecapState::off());
  EXPECT_FALSE(s.session->isListening());
  settle();
  EXPECT_EQ(s.source->sinkChanges, (std::vector<bool>{true, false}));
  EXPECT_EQ(s.generator->resets, 1);
  const auto& after = s.session->currentSnapshot();
  EXPECT_TRUE(after.recentLines.empty());
  EXPECT_FALSE(after.summary);
  EXPECT_EQ(after.windowMinutes, 5);  // the settings' window again
  EXPECT_EQ(s.session->settings(), LiveRecapSettings(true, 5, 30, true, false));  // a start without enabled stores nothing
}

TEST(LiveRecapSessionTest, AvailabilityAnswersChooseTheReason) {
  struct Case {
    std::optional<U> speech;
    std::optional<U> model;
    LiveRecapState expected;
  };
  const Case cases[] = {
      {U::needsNewerOS, U::needsAppleIntelligence, LiveRecapState::unavailable(U::needsNewerOS)},
      {U::speechModelMissing, U::needsAppleIntelligence, LiveRecapState::unavailable(U::needsAppleIntelligence)},
      {U::speechModelMissing, std::nullopt, LiveRecapState::unavailable(U::speechModelMissing)},
      {std::nullopt, std::nullopt, LiveRecapState::listening()},
  };
  for (const auto& c : cases) {
    Session s;
    s.transcriber->answer = c.speech;
    s.generator->answer = c.model;
    s.startReady();
    EXPECT_EQ(s.state(), c.expected);
    EXPECT_EQ(s.session->isListening(), c.expected.isListeningOrReady());
    if (!c.expected.isListeningOrReady()) {
      EXPECT_EQ(s.session->requestRefresh(LiveRecapRefreshTrigger::manual), Decision::notActive);
    }
  }
}

TEST(LiveRecapSessionTest, NothingListensOrRefreshesBeforeTheAnswers) {
  Session s;
  s.session->start(on);  // the setup answers have not run yet
  EXPECT_EQ(s.state(), LiveRecapState::listening());
  EXPECT_FALSE(s.session->isListening());
  EXPECT_EQ(s.session->requestRefresh(LiveRecapRefreshTrigger::manual), Decision::notActive);
  EXPECT_FALSE(s.session->currentSnapshot().notice);
}

TEST(LiveRecapSessionTest, PausesForTheUserLowPowerAndHeat) {
  Session s;
  s.startReady(LiveRecapSettings(true, 2, 60, false, false));
  s.power->lowPower = true;
  s.monitor->check();
  settle();
  EXPECT_EQ(s.state(), LiveRecapState::listening());  // the settings do not pause for low power

  s.power->thermal = murmory::platform::ThermalState::serious;
  s.monitor->check();
  settle();
  EXPECT_EQ(s.state(), LiveRecapState::paused(LiveRecapState::PauseReason::thermal));
  EXPECT_FALSE(s.session->isListening());

  s.session->resumeAnyway();
  EXPECT_EQ(s.state(), LiveRecapState::listening());
  EXPECT_TRUE(s.session->isListening());
  EXPECT_EQ(s.transcriber->opened[LiveRecapTrack::you].size(), 2u);  // a new listening period, new streams

  s.session->resume();  // no user pause: nothing
  s.session->pause();
  EXPECT_EQ(s.state(), LiveRecapState::paused(LiveRecapState::PauseReason::user));
  EXPECT_TRUE(s.session->currentSnapshot().isPausedByUser);
  s.session->resume();
  EXPECT_EQ(s.state(), LiveRecapState::listening());  // the choice to continue lasts the run
  settle();
  EXPECT_EQ(s.source->sinkChanges, (std::vector<bool>{true, false, true, false, true}));
}

TEST(LiveRecapSessionTest, AutomaticRefreshesFollowTheRule) {
  Session s;
  s.startReady();
  s.generator->script = {Outcome::of({"First", {}}), Outcome::failed(), Outcome::skipped(Outcome::Skip::otherWorkRunning),
                         Outcome::of({"Second", {}})};
  s.say(LiveRecapTrack::remote, 50, sentence("budget"));
  s.at(59.9);
  s.session->checkRefresh();
  EXPECT_TRUE(s.generator->calls.empty());  // before 60 s
  s.at(60);
  s.session->checkRefresh();
  settle();
  ASSERT_EQ(s.generator->calls.size(), 1u);
  EXPECT_EQ(s.state(), LiveRecapState::ready());
  EXPECT_EQ(s.session->currentSnapshot().summary->headline, "First");

  s.say(LiveRecapTrack::remote, 70, sentence("hiring"));
  s.at(119);
  s.session->checkRefresh();
  EXPECT_EQ(s.generator->calls.size(), 1u);  // a full interval after the last refresh began
  s.at(120);
  s.session->checkRefresh();
  settle();
  EXPECT_EQ(s.generator->calls.size(), 1u);  // the newest line began 50 s ago: nobody speaks
  s.say(LiveRecapTrack::remote, 115, sentence("roadmap"));
  s.session->checkRefresh();
  settle();
  ASSERT_EQ(s.generator->calls.size(), 2u);  // failed: counts as a refresh
  s.say(LiveRecapTrack::remote, 170, sentence("launch"));
  s.at(179);
  s.session->checkRefresh();
  EXPECT_EQ(s.generator->calls.size(), 2u);
  s.at(180);
  s.session->checkRefresh();
  settle();
  ASSERT_EQ(s.generator->calls.size(), 3u);  // skipped: tried again at the next check
  s.session->checkRefresh();
  settle();
  ASSERT_EQ(s.generator->calls.size(), 4u);
  EXPECT_EQ(s.session->currentSnapshot().summary->headline, "Second");
  // The window's lines, oldest first, measured from the refresh's own time.
  EXPECT_EQ(s.generator->calls.back().lines.size(), 3u);
}

TEST(LiveRecapSessionTest, AWallClockStepMovesNoTiming) {
  Session s;
  s.source->start = s.clock->wall() - std::chrono::seconds(30);  // the recording began 30 s ago
  s.startReady();
  EXPECT_NEAR(s.session->timelineNow(), 30, 1e-6);
  s.say(LiveRecapTrack::remote, 45, sentence("budget"));
  s.clock->stepWall(3600);  // time sync jumps an hour ahead
  EXPECT_NEAR(s.session->timelineNow(), 30, 1e-6);
  s.at(60);
  s.session->checkRefresh();
  EXPECT_EQ(s.session->buffer().lines().size(), 1u);  // the buffer kept its line
  settle();
  EXPECT_EQ(s.generator->calls.size(), 1u);  // and the refresh came at 60 s on the timeline
}

TEST(LiveRecapSessionTest, RequestsWindowChangesAndStaleResults) {
  Session s;
  s.startReady();
  EXPECT_EQ(s.session->requestRefresh(LiveRecapRefreshTrigger::manual), Decision::notEnoughText);
  EXPECT_EQ(s.session->currentSnapshot().notice, LiveRecapNotice::nothingToSummarize);

  s.say(LiveRecapTrack::remote, 10, sentence("budget"));
  s.at(12);
  EXPECT_EQ(s.session->requestRefresh(LiveRecapRefreshTrigger::manual), Decision::started);
  settle();
  ASSERT_EQ(s.generator->waiting, 1);
  EXPECT_FALSE(s.session->currentSnapshot().notice);
  EXPECT_TRUE(s.session->currentSnapshot().isRefreshing);
  EXPECT_EQ(s.session->requestRefresh(LiveRecapRefreshTrigger::manual), Decision::alreadyRefreshing);
  s.session->setWindow(3);  // not offered
  s.session->setWindow(2);  // the current one
  EXPECT_EQ(s.session->currentSnapshot().windowMinutes, 2);
  s.session->setWindow(5);  // queued behind the running generation
  s.generator->script = {Outcome::of({"Five minutes", {}})};
  s.generator->release(Outcome::of({"Two minutes", {}}));
  settle();
  ASSERT_EQ(s.generator->calls.size(), 2u);
  EXPECT_EQ(s.generator->calls[1].windowMinutes, 5);
  EXPECT_EQ(s.session->currentSnapshot().summary->headline, "Five minutes");  // the old window's result was dropped

  // Fresh, then too little new text, for the panel.
  EXPECT_EQ(s.session->requestRefresh(LiveRecapRefreshTrigger::panelShown), Decision::fresh);
  s.at(40);
  EXPECT_EQ(s.session->requestRefresh(LiveRecapRefreshTrigger::panelShown), Decision::notEnoughText);

  // A result that arrives after the run ended, or in a later run, never shows.
  EXPECT_EQ(s.session->requestRefresh(LiveRecapRefreshTrigger::manual), Decision::started);
  settle();
  s.session->stop();
  s.startReady();
  s.generator->release(Outcome::of({"Stale", {}}));
  settle();
  EXPECT_FALSE(s.session->currentSnapshot().summary);
}

TEST(LiveRecapSessionTest, ManualRefreshNoticesComeAndGo) {
  auto configuration = murmory::testing::LiveRecapSessionFixture::quietConfiguration();
  configuration.noticeSeconds = 0.01;
  Session s(configuration);
  s.startReady();
  s.say(LiveRecapTrack::remote, 10, sentence("budget"));
  s.generator->script = {Outcome::skipped(Outcome::Skip::otherWorkRunning)};
  s.session->refreshNow();
  settle();
  EXPECT_EQ(s.session->currentSnapshot().notice, LiveRecapNotice::busy);
  EXPECT_TRUE(runMainUntil([&] { return !s.session->currentSnapshot().notice; }));
}

TEST(LiveRecapSessionTest, EchoesStayOutOfTheTranscript) {
  Session s;
  s.startReady();
  using T = LiveRecapTrack;
  s.transcriber->send(LiveTranscriptEvent::volatileLine(LiveRecapLine{T::you, 9, "can you see my"}), T::you);
  s.say(T::you, 10, "Can you see my screen now?");  // heard before the remote line it echoes
  EXPECT_TRUE(s.session->currentSnapshot().recentLines.size() == 1);
  s.say(T::remote, 9.5, "Yeah can you see my screen now");
  EXPECT_EQ(s.session->buffer().lines(), (std::vector<LiveRecapLine>{{T::remote, 9.5, "Yeah can you see my screen now"}}));

  s.transcriber->send(LiveTranscriptEvent::volatileLine(LiveRecapLine{T::you, 11, "can you see my screen"}), T::you);
  settle();
  EXPECT_EQ(s.session->currentSnapshot().recentLines.size(), 1u);  // an echoing guess is not shown
  s.transcriber->send(LiveTranscriptEvent::volatileLine(LiveRecapLine{T::you, 12, "my own words here"}), T::you);
  settle();
  ASSERT_FALSE(s.session->currentSnapshot().recentLines.empty());
  EXPECT_EQ(s.session->currentSnapshot().recentLines.back().text, "my own words here");
  s.say(T::you, 11, "can you see my screen now");  // an echo: dropped, and the guess goes too
  EXPECT_EQ(s.session->buffer().lines().size(), 1u);
  EXPECT_EQ(s.session->currentSnapshot().recentLines.size(), 1u);
  s.say(T::remote, 20, "   ");
  EXPECT_EQ(s.session->buffer().lines().size(), 1u);

  s.transcriber->send(LiveTranscriptEvent::failure(), T::remote);
  s.say(T::you, 30, "still heard on my side");
  EXPECT_EQ(s.session->buffer().lines().size(), 2u);
}

TEST(LiveRecapSessionTest, SnapshotsKeepOnlyTheNewestAndEndWithTheSession) {
  Session s;
  s.startReady();
  while (s.session->snapshots()->tryNext()) {
  }
  s.say(LiveRecapTrack::remote, 1, "one");
  s.say(LiveRecapTrack::remote, 2, "two");
  s.session->pause();
  s.session->pause();  // no change: nothing sent
  const auto newest = s.session->snapshots()->tryNext();
  ASSERT_TRUE(newest);
  EXPECT_TRUE(newest->isPausedByUser);
  EXPECT_EQ(newest->recentLines.size(), 2u);
  EXPECT_FALSE(s.session->snapshots()->tryNext());

  std::optional<std::optional<LiveRecapSnapshot>> last;
  auto stream = s.session->snapshots();
  asio::co_spawn(murmory::platform::mainContext(), [&]() -> asio::awaitable<void> { last = co_await stream->next(); }, asio::detached);
  settle();
  EXPECT_FALSE(last);
  s.session.reset();
  EXPECT_TRUE(runMainUntil([&] { return last.has_value(); }));
  EXPECT_FALSE(*last);
}

TEST(LiveRecapSessionTest, NameAlertsCountRemoteMentionsOnce) {
  auto configuration = murmory::testing::LiveRecapSessionFixture::quietConfiguration();
  configuration.nameCatchUpDelaySeconds = 0;
  Session s(configuration);
  s.startReady();
  using T = LiveRecapTrack;
  using Kind = LiveRecapNameAlertEvent::Kind;
  s.generator->script = {Outcome::of({"Catch-up", {}})};
  s.say(T::you, 1, "my name is alex kim");  // the microphone never alerts
  s.transcriber->send(LiveTranscriptEvent::volatileLine(LiveRecapLine{T::remote, 2, "hey alex kim"}), T::remote);
  s.transcriber->send(LiveTranscriptEvent::volatileLine(LiveRecapLine{T::remote, 2, "hey alex kim could you"}), T::remote);
  settle();
  ASSERT_TRUE(runMainUntil([&] { return s.alerts.size() >= 2; }));
  EXPECT_EQ(s.alerts[0], LiveRecapNameAlertEvent::mentioned({1, s.clock->wall()}));
  EXPECT_EQ(s.alerts[1], LiveRecapNameAlertEvent::catchUp(1, LiveRecapSummary{"Catch-up", {}}));
  EXPECT_EQ(s.session->currentSnapshot().nameMentionedAt, s.clock->wall());
  EXPECT_EQ(s.session->currentSnapshot().summary->headline, "Catch-up");

  s.generator->script = {Outcome::of({"Refreshed", {}})};
  s.session->refreshNow();  // a refresh that stores a summary ends the cue
  settle();
  EXPECT_FALSE(s.session->currentSnapshot().nameMentionedAt);
  s.say(T::remote, 3, "hey alex kim could you share");  // the sentence ends
  s.at(33);
  s.say(T::remote, 33, "alex kim what do you think");  // 30 s later: within the cooldown
  EXPECT_EQ(s.alerts.size(), 2u);
  s.at(53);
  s.generator->script = {Outcome::failed()};
  s.say(T::remote, 53, "and alex kim one more thing");  // 50 s after the first
  ASSERT_TRUE(runMainUntil([&] { return s.alerts.size() >= 4; }));
  EXPECT_EQ(s.alerts[2].kind, Kind::mentioned);
  EXPECT_EQ(s.alerts[2].mention.id, 2);
  EXPECT_EQ(s.alerts[3], LiveRecapNameAlertEvent::catchUp(2, std::nullopt));

  // Ids go on in the next run; the cue and mention times do not.
  s.session->stop();
  EXPECT_FALSE(s.session->currentSnapshot().nameMentionedAt);
  s.startReady();
  s.at(200);
  s.generator->script = {Outcome::of({"Again", {}})};
  s.say(T::remote, 200, "thanks alex kim");
  ASSERT_TRUE(runMainUntil([&] { return s.alerts.size() >= 6; }));
  EXPECT_EQ(s.alerts[4].mention.id, 3);
}

TEST(LiveRecapSessionTest, ACatchUpRetriesABusyGeneratorThenGivesUp) {
  auto configuration = murmory::testing::LiveRecapSessionFixture::quietConfiguration();
  configuration.nameCatchUpDelaySeconds = 0;
  configuration.nameCatchUpRetrySeconds = 0.001;
  configuration.nameCatchUpGiveUpSeconds = 0.010;  // ten retries
  Session s(configuration);
  s.startReady();
  for (int i = 0; i < 20; ++i) s.generator->script.push_back(Outcome::skipped(Outcome::Skip::alreadyRunning));
  s.say(LiveRecapTrack::remote, 2, "alex kim are you there");
  ASSERT_TRUE(runMainUntil([&] { return s.alerts.size() >= 2; }));
  EXPECT_EQ(s.alerts[1], LiveRecapNameAlertEvent::catchUp(1, std::nullopt));
  EXPECT_EQ(s.generator->calls.size(), 11u);

  // With alerts off nothing alerts, even a line with the name.
  s.session->start(LiveRecapSettings(true, 2, 60, true, false));
  s.at(100);
  s.say(LiveRecapTrack::remote, 100, "alex kim again");
  settle();
  EXPECT_EQ(s.alerts.size(), 2u);
}

TEST(LiveRecapSessionTest, ANewerMentionCancelsTheEarlierCatchUp) {
  auto configuration = murmory::testing::LiveRecapSessionFixture::quietConfiguration();
  configuration.nameCatchUpDelaySeconds = 0;
  configuration.nameMentionCooldownSeconds = 0;
  Session s(configuration);
  s.startReady();
  s.say(LiveRecapTrack::remote, 2, "alex kim first");  // its catch-up waits on the generator
  ASSERT_TRUE(runMainUntil([&] { return s.generator->waiting == 1; }));
  s.generator->script = {Outcome::of({"Second", {}})};
  s.say(LiveRecapTrack::remote, 3, "now alex kim second");
  ASSERT_TRUE(runMainUntil([&] { return s.alerts.size() >= 3; }));
  s.generator->release(Outcome::of({"First", {}}));
  settle();
  ASSERT_EQ(s.alerts.size(), 3u);
  EXPECT_EQ(s.alerts[2], LiveRecapNameAlertEvent::catchUp(2, LiveRecapSummary{"Second", {}}));
}

TEST(LiveRecapSessionTest, TheProductionDependenciesAreUnavailableWithoutALocalModel) {
  if (!InstalledLocalModel::shared()->availability().unavailableReason) GTEST_SKIP() << "a local model is installed on this machine";
  auto source = std::make_shared<murmory::testing::FakeLiveRecapAudioSource>();
  auto session = LiveRecapSession::create(LiveRecapSession::Dependencies::live(source, []() -> asio::awaitable<bool> { co_return false; }));
  EXPECT_TRUE(source->sinkChanges.empty());  // nothing is asked of the audio before a run
  session->start(LiveRecapSettings(true, 2, 60, true, false));
  ASSERT_TRUE(runMainUntil([&] { return session->currentSnapshot().state.kind == LiveRecapState::Kind::unavailable; }));
  EXPECT_EQ(session->currentSnapshot().state, LiveRecapState::unavailable(U::needsAppleIntelligence));
  EXPECT_EQ(session->requestRefresh(LiveRecapRefreshTrigger::manual), Decision::notActive);
  EXPECT_EQ(session->requestRefresh(LiveRecapRefreshTrigger::panelShown), Decision::notActive);
  settle();
  EXPECT_TRUE(source->sinkChanges.empty());
  session->stop();
}
