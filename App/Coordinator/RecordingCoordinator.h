#pragma once
// The one owner of starting, stopping and finalizing recordings: two-track audio, and for a meeting
// the meeting window's video and its participant roster, named after the meeting window or the
// calendar event. Starts are kept apart by the request gate and meetingStartInFlight, stops by one
// stop gate (a second stop joins the running one), and the saving phase keeps starts out while a
// stop saves. A meeting start refused while saving is answered with exactly one re-check of the
// microphone once that save is over.
//
// Lives on the main loop: every method is called there and its tasks run there. Capture calls
// block and run on the recording's pool; the window recorder's stop runs on a thread of its own and is
// waited for at most videoStopLimit (the recording is then saved without its video, the video
// marked for launch recovery, and a fresh recorder takes the stuck one's place).
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Coordinator/CapturePorts.h"
#include "App/Coordinator/RecordingFinalizer.h"
#include "App/Coordinator/SingleFlight.h"
#include "App/MeetingDetectionWiring.h"
#include "Intelligence/MeetingRoster/MeetingPlatform.h"
#include "Platform/AppIdentity.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Sonvelt/MediaTimelineAlignment.h"
#include "UI/CalendarLinkCandidate.h"
#include "UI/LiveRecordingNotes.h"
#include "UI/RecordingPhase.h"
#include "UI/RecordingState.h"
#include "UI/RecordingPorts.h"
#include "UI/RecordingRequestGate.h"

namespace murmory::app {

class RecordingCoordinator : public MeetingRecordingStarter, public std::enable_shared_from_this<RecordingCoordinator> {
 public:
  struct StopOutcome {
    enum class Kind { saved, failed, notSaved, nothingToStop };
    Kind kind = Kind::nothingToStop;
    std::int64_t recordingId = 0;  // saved
    std::exception_ptr error;      // failed
    double seconds = 0;            // saved, notSaved: what the movie holds
    static StopOutcome saved(std::int64_t id) { return {Kind::saved, id, nullptr}; }
    static StopOutcome failed(std::exception_ptr e) { return {Kind::failed, 0, std::move(e)}; }
    static StopOutcome notSaved() { return {Kind::notSaved, 0, nullptr}; }
    static StopOutcome nothingToStop() { return {Kind::nothingToStop, 0, nullptr}; }
  };

  struct StoppedVideo {
    std::filesystem::path url;
    double audioLeadTime = 0;  // never negative
  };

  struct Dependencies {
    std::shared_ptr<AudioCapturing> audio;
    // A new window recorder: the first one, and the one that replaces a recorder whose stop hung.
    std::function<std::shared_ptr<ScreenRecording>()> makeScreenRecorder;
    std::shared_ptr<RecordingFinalizer> finalizer;
    std::filesystem::path outputDirectory;
    platform::UserDefaults* defaults = nullptr;
    std::shared_ptr<ui::AutoRecordNotifier> autoRecordNotifier;
    // A fresh picker for every question.
    std::function<std::shared_ptr<ui::WindowPicker>()> makeWindowPicker;
    // The frontmost application's display name, none without one.
    std::function<std::optional<std::string>()> frontmostAppName;
    std::function<bool()> isAccessibilityTrusted;
    std::function<std::shared_ptr<RosterMonitoring>(ai::MeetingPlatform, std::int32_t pid)> makeRosterMonitor;
    // The running applications, in the system's order (may block).
    std::function<std::vector<platform::RunningApplication>()> runningApplications;
    // Stores the alignment record on a video (the muxer's); launch recovery muxes what carries it.
    std::function<void(double audioLeadTime, const std::filesystem::path& videoURL)> storeAlignmentRecord;
    std::chrono::steady_clock::duration videoStopLimit = std::chrono::seconds(15);
    asio::any_io_executor executor;  // the main loop unless given
    // Told whether a recording runs (what pauses video indexing and the live recap follow); none:
    // RecordingState::shared().
    ui::RecordingState* recordingState = nullptr;
    // Where a recording that ended early (its movie could not be written on) is announced, as
    // recordingDidStopEarly; none: the default center.
    platform::NotificationCenter* center = nullptr;
  };

  static std::shared_ptr<RecordingCoordinator> create(Dependencies dependencies);
  ~RecordingCoordinator() override;

  // Callbacks the application sets once; one that is not set is skipped.
  std::function<void(const ui::RecordingPhase&)> onPhaseChanged;
  std::function<void(const std::string&)> onNotice;
  std::function<asio::awaitable<void>()> onRecheckMeetingAfterSave;
  std::function<void(const std::string&)> onError;
  std::function<void()> onPermissionError;
  std::function<asio::awaitable<void>()> onRecordingStopped;
  std::function<asio::awaitable<std::optional<ui::CalendarLinkCandidate>>(const MicrophoneSource&)>
      calendarContextProvider;
  std::function<void(const ui::CalendarLinkCandidate&)> onCalendarContextUsed;

  void startManualRecording();
  void stopManualRecording();
  void insertMarker();
  // The audio file's path; throws MeetingRecordingError(recordingInProgress) when it refuses.
  asio::awaitable<std::filesystem::path> startMeetingRecording(const MicrophoneSource& source) override;
  // Throws the stop's error, or CaptureError(noActiveRecording) when there was nothing to stop.
  asio::awaitable<void> stopMeetingRecording() override;
  asio::awaitable<StopOutcome> stop(FinalizeTrigger trigger, MuxPolicy policy);
  // At quit: stops a running recording with a policy that fits the time left and waits for the
  // muxes in flight, all by `deadline`.
  asio::awaitable<void> finalizeActiveRecordings(std::chrono::system_clock::time_point deadline);

  bool needsFinalizationAtQuit() const;
  // A capture is held, a start is in flight, the last recording is being saved, or a stop runs.
  bool isRecordingUnderWay() const;
  // The files the live recording writes and the videos the finalizer is muxing.
  std::vector<std::filesystem::path> filesInUse() const;
  const ui::RecordingPhase& phase() const { return phase_; }
  bool isSavingStartRetryPending() const { return savingStartRetryPending_; }
  ui::RecordingRequestGate& requestGate() { return requestGate_; }
  std::shared_ptr<RecordingFinalizer> finalizer() const { return dependencies_.finalizer; }
  std::optional<std::string> detectActiveApp() const;

  static constexpr double minimumQuitMuxSeconds = 5.0;

 private:
  explicit RecordingCoordinator(Dependencies dependencies);

  void apply(const ui::RecordingPhaseEvent& event);
  bool hasCapture() const;
  asio::awaitable<void> applyEngineState();
  asio::awaitable<void> manualStart();
  void reportStartFailure(std::exception_ptr error);
  asio::awaitable<std::filesystem::path> meetingStart(MicrophoneSource source);
  asio::awaitable<StopOutcome> performStop(FinalizeTrigger trigger, MuxPolicy policy);
  void discardLiveNotes(const std::string& reason);
  void resetAfterStop();

  // Window video.
  asio::awaitable<void> startVideo(std::string mode, std::string bundleId, std::string appName, std::string baseFilename);
  asio::awaitable<bool> startOnClearMeetingWindow(const std::string& bundleId, const std::string& baseFilename);
  asio::awaitable<void> startRecordingSmart(const std::string& bundleId, const std::string& appName,
                                            const std::string& baseFilename);
  asio::awaitable<void> startRecordingWithPicker(const std::string& bundleId, const std::string& appName,
                                                 const std::string& baseFilename);
  asio::awaitable<void> startRecordingAutomatic(const std::string& bundleId, const std::string& baseFilename);
  asio::awaitable<void> chooseAmong(std::vector<ScreenRecording::CandidateWindow> candidates, const std::string& bundleId,
                                    const std::string& appName, const std::string& baseFilename, const char* askLine);
  asio::awaitable<std::optional<ScreenRecording::CandidateWindow>> ask(
      std::vector<ScreenRecording::CandidateWindow> candidates, std::string appName);
  asio::awaitable<void> startWindow(const ScreenRecording::CandidateWindow& window, const std::string& bundleId,
                                    const std::string& baseFilename);
  void registerStartedVideo(const std::filesystem::path& url, const std::string& bundleId);
  void checkCancelled() const;
  asio::awaitable<void> cancelPendingVideoStartTask();
  asio::awaitable<std::optional<StoppedVideo>> stopVideoCapture(std::optional<AudioCapturing::AudioMetadata> audio);
  void followRecorderEvents(std::shared_ptr<ScreenRecording> recorder);
  // A write of the movie failed: the recording ends there, saved as far as it was written.
  void followAudioEvents();
  asio::awaitable<void> endAfterWriteFailure(AudioCapturing::Event event);
  // Tells the application (recordingHadTrouble) that the microphone went and did not come back.
  void tellMicrophoneLost(const AudioCapturing::Event& event);
  void tellTrackNotFollowed(const AudioCapturing::Event& event);
  // Tells the application (recordingDidStopEarly) that the stopped recording's movie ends early.
  void announceEndedEarly(const sonvelt::MediaWriteFailure& failure, const StopOutcome& outcome);

  // Roster.
  asio::awaitable<void> startRosterMonitor(std::optional<ai::MeetingPlatform> platform, MicrophoneSource source,
                                           std::optional<std::string> bundleID);
  asio::awaitable<std::optional<ai::MeetingRosterTimeline>> stopRosterMonitor(
      std::optional<AudioCapturing::AudioMetadata> metadata);

  std::string setting(const std::string& key, const std::string& fallback) const;
  bool booleanSetting(const std::string& key, bool fallback) const;

  const platform::Logger log_{"Recording"};
  const platform::Logger rosterLog_{"MeetingRoster"};
  Dependencies dependencies_;
  std::shared_ptr<ScreenRecording> screenRecorder_;
  ui::RecordingRequestGate requestGate_;
  ui::LiveRecordingNotes liveNotes_;
  SingleFlight<StopOutcome> stopFlight_;

  std::optional<std::filesystem::path> currentRecordingURL_;
  std::optional<std::filesystem::path> currentVideoRecordingURL_;
  std::optional<std::string> currentRecordingApp_;
  std::optional<platform::Date> audioRecordingStartTime_;
  std::optional<platform::Date> videoRecordingStartTime_;
  std::optional<ai::MeetingPlatform> currentMeetingPlatform_;
  std::shared_ptr<RosterMonitoring> rosterMonitor_;
  bool meetingStartInFlight_ = false;
  std::optional<ui::CalendarLinkCandidate> currentCalendarContext_;
  ui::RecordingPhase phase_ = ui::RecordingPhase::idle();
  bool savingStartRetryPending_ = false;

  // The pending window-video start: its task, whether it was cancelled, and its end.
  struct PendingVideoStart {
    platform::Task task;
    std::shared_ptr<bool> cancelled;
    std::shared_ptr<Latch> done;
    std::shared_ptr<ui::WindowPicker> picker;  // while a question is open
  };
  std::optional<PendingVideoStart> pendingVideoStart_;
  std::shared_ptr<bool> currentVideoStartCancelled_;  // of the task running the video procedures
  std::shared_ptr<Latch> pendingVideoStartShown_;     // its picker is up, or it ended
  std::function<void()> dismissPicker_;               // while a question is open
  // The last video timeline start the recorder reported (the movie, its host-clock zero).
  std::optional<std::pair<std::filesystem::path, platform::MediaTime>> lastVideoTimelineStart_;
  std::shared_ptr<sonvelt::AlignmentRecordKeeper> alignmentKeeper_;
  platform::Task recorderEventsTask_;
  platform::Task audioEventsTask_;
  // The last recording ended early on a write failure: the meeting's own stop then finds nothing
  // to stop, which is no error.
  bool endedEarly_ = false;
};

}  // namespace murmory::app
