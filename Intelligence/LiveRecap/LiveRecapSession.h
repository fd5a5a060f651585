#pragma once
// The live recap of a recording under way. For each run it decides whether the recap is active,
// paused or unavailable, listens to both tracks (a tap, a transcriber stream per track), keeps the
// last minutes of transcript without the microphone's echo, asks the generator for a headline and
// bullets every so often or on request, alerts when a remote participant says the user's name,
// and publishes whole snapshots. One session serves every run of the application's life.
//
// Confined to its executor (the main loop): every public operation is called there and returns at
// once; its tasks run there, hold the session weakly, and do nothing once the run has changed.
// Timeline seconds come from the steady clock, its origin converted once from the recording's
// start date, so a step of the wall clock moves no timing; the dates shown stay wall-clock.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/LiveRecap/LiveRecapAudioSource.h"
#include "Intelligence/LiveRecap/LiveRecapBuffer.h"
#include "Intelligence/LiveRecap/LiveRecapConfiguration.h"
#include "Intelligence/LiveRecap/LiveRecapGenerator.h"
#include "Intelligence/LiveRecap/LiveRecapNameMatcher.h"
#include "Intelligence/LiveRecap/LiveRecapPolicy.h"
#include "Intelligence/LiveRecap/LiveRecapPowerMonitor.h"
#include "Intelligence/LiveRecap/LiveRecapRecords.h"
#include "Intelligence/LiveRecap/LiveSpeechTranscriber.h"
#include "Intelligence/LiveRecap/LiveTranscriptionTap.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"

namespace murmory::ai {

class LiveRecapSession : public std::enable_shared_from_this<LiveRecapSession> {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Dependencies {
    std::shared_ptr<LiveRecapAudioSource> audioSource;
    std::shared_ptr<LiveSpeechTranscribing> transcriber;
    std::shared_ptr<LiveRecapGenerating> generator;
    // The functions are callable from any thread. Empty ones take the defaults: a monitor of the
    // machine's power state, the system clock, the steady clock, the stored user's names.
    std::function<std::shared_ptr<LiveRecapPowerMonitor>()> makePowerMonitor;
    std::function<platform::Date()> now;
    std::function<SteadyTime()> steadyNow;
    LiveRecapConfiguration configuration = LiveRecapConfiguration::standard;
    std::function<std::vector<std::string>()> nameProvider;

    // The production components: the live transcriber in the environment's locale, and the
    // generator on the on-device model (on Linux the installed local model, which answers
    // needsAppleIntelligence while none is installed or AI is off).
    static Dependencies live(std::shared_ptr<LiveRecapAudioSource> audioSource, LiveRecapGenerator::OtherWorkCheck isOtherWorkRunning);
  };

  // `executor` none: the main loop.
  static std::shared_ptr<LiveRecapSession> create(Dependencies dependencies, asio::any_io_executor executor = {});
  ~LiveRecapSession();  // ends the snapshot stream and the run's work
  LiveRecapSession(const LiveRecapSession&) = delete;
  LiveRecapSession& operator=(const LiveRecapSession&) = delete;

  void start(const LiveRecapSettings& settings);
  void stop();
  void pause();
  void resume();
  void resumeAnyway();
  void setWindow(std::int64_t minutes);
  void refreshIfStale();  // the panel became visible
  void refreshNow();      // the user asked
  LiveRecapRefreshDecision requestRefresh(LiveRecapRefreshTrigger trigger);
  // What the scheduler does every refreshCheckSeconds.
  void checkRefresh();

  // Readers may hold the stream past the session: it ends when the session goes.
  const std::shared_ptr<LiveRecapSnapshotStream>& snapshots() const { return snapshots_; }
  const LiveRecapSnapshot& currentSnapshot() const { return current_; }
  // Called on the session's executor.
  std::function<void(const LiveRecapNameAlertEvent&)> onNameAlert;

  // Why a run would be unavailable, asked of the transcriber and the generator now, without a run:
  // for a status shown before any recording.
  asio::awaitable<std::optional<LiveRecapState::UnavailableReason>> systemAvailability();
  // The reason a run reports for these answers: an old system first, then the model's reason,
  // then the speech answer.
  static std::optional<LiveRecapState::UnavailableReason> unavailableReason(std::optional<LiveRecapState::UnavailableReason> speech,
                                                                            std::optional<LiveRecapState::UnavailableReason> model);

  // Read by tests and the status line.
  const LiveRecapBuffer& buffer() const { return buffer_; }
  const LiveRecapNameMatcher& nameMatcher() const { return nameMatcher_; }
  const LiveRecapSettings& settings() const { return settings_; }
  bool isListening() const { return listening_.has_value(); }
  std::int64_t runID() const { return runID_; }
  // Seconds since the run's origin on the steady clock, never negative.
  double timelineNow() const;

 private:
  struct Listening {
    std::shared_ptr<LiveTranscriptionTap> tap;
    std::vector<std::unique_ptr<LiveTranscriptStream>> streams;  // you, remote
    std::vector<platform::Task> tasks;
  };

  LiveRecapSession(Dependencies dependencies, asio::any_io_executor executor);
  platform::Task spawn(std::function<asio::awaitable<void>()> work);

  void resetForNewRun();
  void finishSetup(std::int64_t id, std::optional<LiveRecapState::UnavailableReason> speech,
                   std::optional<LiveRecapState::UnavailableReason> model, std::optional<platform::Date> recordingStart);
  void syncListening();
  LiveRecapState state() const;
  LiveRecapSnapshot makeSnapshot() const;
  void publish();
  void startPowerMonitor(std::int64_t id);
  void startScheduler(std::int64_t id);
  void startRefresh(double now, bool isManual);
  void finishRefresh(std::int64_t epoch, bool isManual, double startedAt, const LiveRecapGenerationOutcome& outcome);
  void showNotice(LiveRecapNotice notice);

  // Listening.
  void startListening();
  void stopListening();
  void handle(const LiveTranscriptEvent& event, LiveRecapTrack track);
  void enqueueSink(LiveRecapAudioSource::Sink sink);

  // Name alerts.
  void rebuildNameMatcher();
  void scanForName(const LiveRecapLine& line);
  void showNameCue(platform::Date at);
  void clearNameCue();
  void startNameCatchUp(const LiveRecapNameMention& mention);
  void finishNameCatchUp(const LiveRecapNameMention& mention, std::optional<LiveRecapSummary> summary);

  const platform::Logger log_{"LiveRecap"};
  Dependencies deps_;
  const LiveRecapConfiguration configuration_;
  asio::any_io_executor executor_;
  std::shared_ptr<LiveRecapSnapshotStream> snapshots_ = std::make_shared<LiveRecapSnapshotStream>();
  LiveRecapSnapshot current_;

  LiveRecapSettings settings_ = LiveRecapSettings::initial();
  bool isRunning_ = false;
  std::int64_t runID_ = 0;
  SteadyTime origin_;
  bool availabilityChecked_ = false;
  std::optional<LiveRecapState::UnavailableReason> unavailable_;
  LiveRecapBuffer buffer_;
  std::map<LiveRecapTrack, LiveRecapLine> volatileLines_;
  std::optional<LiveRecapSummary> summary_;
  std::optional<platform::Date> summaryUpdatedAt_;
  std::optional<SteadyTime> summaryUpdatedSteady_;  // its age, measured without wall-clock steps
  std::int64_t windowMinutes_;
  std::optional<double> lastRefresh_;
  std::int64_t refreshEpoch_ = 0;
  bool regenerateAfterRun_ = false;
  std::optional<LiveRecapNotice> notice_;
  std::optional<platform::Task> noticeTask_;

  LiveRecapNameMatcher nameMatcher_{{}, 3};
  std::optional<SteadyTime> lastNameMentionAt_;
  std::optional<std::string> lastNameSentenceKey_;
  std::int64_t nameMentionCount_ = 0;
  std::optional<platform::Date> nameMentionedAt_;
  std::optional<platform::Task> nameCueTask_;
  std::optional<platform::Task> nameCatchUpTask_;

  bool userPaused_ = false;
  bool resumeAnywayChosen_ = false;
  bool lowPower_ = false;
  bool hot_ = false;
  std::optional<platform::Task> setupTask_, schedulerTask_, refreshTask_, powerTask_;
  std::shared_ptr<LiveRecapPowerMonitor> powerMonitor_;

  std::optional<Listening> listening_;
  std::deque<LiveRecapAudioSource::Sink> sinkChanges_;  // waiting to reach the audio source, in order
  bool sinkChangeRunning_ = false;
};

}  // namespace murmory::ai
