#include "App/Coordinator/RecordingCoordinator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "App/MeetingDetector.h"
#include "Database/RecordingSidecar.h"
#include "Sonvelt/CaptureError.h"
#include "Sonvelt/MeetingWindowTitle.h"
#include "Platform/AudioCapture.h"
#include "Platform/Error.h"
#include "UI/ProcessingNotifications.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

using platform::pub;
using Kind = RecordingCoordinator::StopOutcome::Kind;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

using platform::describe;

template <class E, class Code>
bool isError(std::exception_ptr error, Code code) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return e.code() == code;
  } catch (...) {
    return false;
  }
}

// Ends a video procedure whose task was cancelled by a stop.
struct VideoStartCancelled : std::exception {
  const char* what() const noexcept override { return "cancelled"; }
};

// The sidecar a meeting's recording starts with, its meeting app and platform, so that a recording
// a crash ends keeps them when the next launch imports it; saving the recording writes the whole
// record over it. One that cannot be written costs only that.
void writeStartingSidecar(const std::filesystem::path& audioFile, const std::string& appName,
                          const std::optional<std::string>& meetingPlatform) {
  try {
    db::RecordingSidecar sidecar(db::RecordingSidecar::currentVersion, std::chrono::system_clock::now(),
                                 audioFile.filename().string(), appName, meetingPlatform, std::nullopt, std::nullopt,
                                 std::nullopt);
    sidecar.writtenAtStart = true;
    db::RecordingSidecar::write(sidecar, audioFile);
  } catch (const std::exception& e) {
    static const platform::Logger log("Recording");
    log.error("The recording's meeting could not be written beside it: {}", platform::failure(e));
  }
}

}  // namespace

std::shared_ptr<RecordingCoordinator> RecordingCoordinator::create(Dependencies dependencies) {
  auto coordinator = std::shared_ptr<RecordingCoordinator>(new RecordingCoordinator(std::move(dependencies)));
  coordinator->followRecorderEvents(coordinator->screenRecorder_);
  coordinator->followAudioEvents();
  return coordinator;
}

RecordingCoordinator::RecordingCoordinator(Dependencies dependencies)
    : dependencies_([&] {
        if (!dependencies.executor) dependencies.executor = platform::mainContext().get_executor();
        return std::move(dependencies);
      }()),
      screenRecorder_(dependencies_.makeScreenRecorder ? dependencies_.makeScreenRecorder() : nullptr),
      requestGate_(dependencies_.executor),
      stopFlight_(dependencies_.executor) {
  if (!dependencies_.isAccessibilityTrusted) dependencies_.isAccessibilityTrusted = [] { return false; };
  if (!dependencies_.makeRosterMonitor)
    dependencies_.makeRosterMonitor = [](ai::MeetingPlatform, std::int32_t) { return std::make_shared<NullRosterMonitor>(); };
  if (!dependencies_.autoRecordNotifier) dependencies_.autoRecordNotifier = std::make_shared<ui::HeadlessAutoRecordNotifier>();
  if (!dependencies_.makeWindowPicker) {
    auto executor = dependencies_.executor;
    dependencies_.makeWindowPicker = [executor] { return std::make_shared<ui::HeadlessWindowPicker>(executor); };
  }
}

RecordingCoordinator::~RecordingCoordinator() {
  recorderEventsTask_.cancel();
  audioEventsTask_.cancel();
}

// MARK: State

void RecordingCoordinator::apply(const ui::RecordingPhaseEvent& event) {
  auto next = ui::RecordingPhaseMachine::reduce(phase_, event);
  if (next == phase_) return;
  phase_ = next;
  auto* state = dependencies_.recordingState ? dependencies_.recordingState : &ui::RecordingState::shared();
  state->isRecording.set(phase_.isRecording());
  if (onPhaseChanged) onPhaseChanged(phase_);
}

bool RecordingCoordinator::hasCapture() const {
  return currentRecordingURL_ || currentVideoRecordingURL_ || pendingVideoStart_;
}

bool RecordingCoordinator::needsFinalizationAtQuit() const {
  return hasCapture() || meetingStartInFlight_ || phase_.isSaving() || stopFlight_.isRunning() ||
         (dependencies_.finalizer && dependencies_.finalizer->hasInFlightMuxes());
}

bool RecordingCoordinator::isRecordingUnderWay() const {
  return hasCapture() || meetingStartInFlight_ || phase_.isSaving() || stopFlight_.isRunning() || requestGate_.isBusy();
}

std::vector<std::filesystem::path> RecordingCoordinator::filesInUse() const {
  std::vector<std::filesystem::path> files;
  if (currentRecordingURL_) files.push_back(*currentRecordingURL_);
  if (currentVideoRecordingURL_) files.push_back(*currentVideoRecordingURL_);
  if (dependencies_.finalizer) {
    for (const auto& video : dependencies_.finalizer->inFlightVideoURLs()) files.push_back(video);
  }
  return files;
}

std::string RecordingCoordinator::setting(const std::string& key, const std::string& fallback) const {
  return dependencies_.defaults ? dependencies_.defaults->text(key, fallback) : fallback;
}

bool RecordingCoordinator::booleanSetting(const std::string& key, bool fallback) const {
  return dependencies_.defaults ? dependencies_.defaults->boolean(key, fallback) : fallback;
}

std::optional<std::string> RecordingCoordinator::detectActiveApp() const {
  if (!dependencies_.frontmostAppName) return std::nullopt;
  auto name = dependencies_.frontmostAppName();
  if (!name) return std::nullopt;
  for (const char* known : {"Zoom", "Microsoft Teams", "Google Chrome", "Safari", "Slack"})
    if (*name == known) return name;
  return std::nullopt;
}

// MARK: Starting

void RecordingCoordinator::startManualRecording() {
  std::weak_ptr<RecordingCoordinator> weak = weak_from_this();
  auto operation = [weak]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->manualStart();
  };
  if (!requestGate_.requestStart(std::move(operation))) {
    log_.info("A start is already in progress; ignoring this one");
    return;
  }
  apply(ui::RecordingPhaseEvent::startRequested());
}

asio::awaitable<void> RecordingCoordinator::manualStart() {
  auto audio = dependencies_.audio;
  auto active = [audio] { return audio->isRecordingActive(); };
  const bool engineActive = co_await platform::offload(platform::recordingPool(), std::move(active));
  if (hasCapture() || meetingStartInFlight_ || phase_.isSaving() || stopFlight_.isRunning() || engineActive) {
    log_.info("Recording already in progress, ignoring manual start request");
    apply(ui::RecordingPhaseEvent::startAbandoned());
    co_return;
  }
  std::exception_ptr failure;
  try {
    auto permissions = [audio] { audio->requestPermissions(true, true); };
    co_await platform::offload(platform::recordingPool(), std::move(permissions));
    auto directory = dependencies_.outputDirectory;
    auto start = [audio, directory] { return audio->startRecording(std::nullopt, std::nullopt, directory); };
    auto url = co_await platform::offload(platform::recordingPool(), std::move(start));
    currentRecordingURL_ = url;
    endedEarly_ = false;
    liveNotes_.begin();
    currentMeetingPlatform_.reset();
    currentCalendarContext_.reset();
    log_.info("Recording started: {}", url.filename().string());
    apply(ui::RecordingPhaseEvent::recordingStarted(std::chrono::system_clock::now()));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (isError<sonvelt::CaptureError>(failure, sonvelt::CaptureErrorCode::permissionDenied)) {
    log_.error("Permission denied for recording");
    co_await applyEngineState();
    if (onPermissionError) onPermissionError();
  } else if (isError<sonvelt::CaptureError>(failure, sonvelt::CaptureErrorCode::recordingAlreadyActive)) {
    log_.info("Recording already active in audio engine");
    co_await applyEngineState();
  } else {
    const std::string description = describe(failure);
    log_.error("Failed to start recording: {}", platform::failure(failure));
    co_await applyEngineState();
    bool declined = false;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      declined = dependencies_.audio->isSystemPermissionDecline(e);
    } catch (...) {
      // Not one of the kinds above: the held failure is decided on below.
    }
    if (declined) {
      if (onPermissionError) onPermissionError();
    } else if (onError) {
      onError("Failed to start recording: " + description);
    }
  }
}

asio::awaitable<void> RecordingCoordinator::applyEngineState() {
  auto audio = dependencies_.audio;
  auto active = [audio] { return audio->isRecordingActive(); };
  const bool recording = co_await platform::offload(platform::recordingPool(), std::move(active));
  if (recording)
    apply(ui::RecordingPhaseEvent::recordingStarted(std::chrono::system_clock::now()));
  else
    apply(ui::RecordingPhaseEvent::startAbandoned());
}

void RecordingCoordinator::insertMarker() {
  auto audio = dependencies_.audio;
  std::weak_ptr<RecordingCoordinator> weak = weak_from_this();
  auto work = [audio, weak]() -> asio::awaitable<void> {
    auto elapsed = [audio] { return audio->currentElapsedTime(); };
    auto time = co_await platform::offload(platform::recordingPool(), std::move(elapsed));
    if (time)
      if (auto self = weak.lock()) self->liveNotes_.addMarker(*time, std::chrono::system_clock::now());
    auto mark = [audio] { audio->insertMarker("User Marker"); };
    co_await platform::offload(platform::recordingPool(), std::move(mark));
    if (auto self = weak.lock()) self->log_.info("Marker inserted");
  };
  platform::Task::spawn(dependencies_.executor, std::move(work));
}

asio::awaitable<std::filesystem::path> RecordingCoordinator::startMeetingRecording(const MicrophoneSource& source) {
  MicrophoneSource copy = source;
  co_return co_await meetingStart(std::move(copy));
}

asio::awaitable<std::filesystem::path> RecordingCoordinator::meetingStart(MicrophoneSource source) {
  auto self = shared_from_this();
  if (hasCapture() || meetingStartInFlight_ || phase_.isSaving() || stopFlight_.isRunning() || requestGate_.isBusy()) {
    log_.info("Recording already in progress, ignoring meeting start for: {}", source.name);
    if (phase_.isSaving() || stopFlight_.isRunning()) savingStartRetryPending_ = true;
    throw MeetingRecordingError(MeetingRecordingErrorCode::recordingInProgress, "A recording is already in progress");
  }
  meetingStartInFlight_ = true;
  struct InFlightReset {
    bool& flag;
    ~InFlightReset() { flag = false; }
  } reset{meetingStartInFlight_};

  auto audio = dependencies_.audio;
  auto active = [audio] { return audio->isRecordingActive(); };
  const bool recording = co_await platform::offload(platform::recordingPool(), std::move(active));
  if (recording) {
    log_.info("Audio engine already recording, ignoring meeting start for: {}", source.name);
    throw MeetingRecordingError(MeetingRecordingErrorCode::recordingInProgress, "A recording is already in progress");
  }
  log_.info("Starting meeting recording for: {}", source.name);
  auto permissions = [audio] { audio->requestPermissions(false, false); };
  co_await platform::offload(platform::recordingPool(), std::move(permissions));

  std::optional<std::string> bundleId;
  if (!source.bundleID.empty()) {
    bundleId = source.bundleID;
    log_.info("Using detected bundle ID for screen recording: {}", pub(*bundleId));
  } else if (lower(source.name).find("zoom") != std::string::npos) {
    bundleId = "us.zoom.xos";
  } else {
    for (const auto& app : MeetingDetector::supportedApps())
      if (!app.bundleId.empty() && lower(source.name).find(lower(app.displayName)) != std::string::npos) {
        bundleId = app.bundleId;
        break;
      }
  }

  std::string recordingName = source.name;
  std::string appName = source.name;
  std::optional<std::string> serviceName;
  auto recorder = screenRecorder_;
  if (!bundleId) {
    log_.error("No bundle ID available for screen recording: {}", source.name);
  } else if (recorder) {
    const std::string id = *bundleId;
    bool named = false;
    if (source.isBrowser) {
      auto titles = [recorder, id] { return recorder->windowTitles(id); };
      auto all = co_await platform::offload(platform::recordingPool(), std::move(titles));
      if (auto match = sonvelt::MeetingWindowTitle::meeting(all)) {
        recordingName = sonvelt::MeetingWindowTitle::cleaned(match->title, source.name);
        log_.info("Browser call on {}, window: {}", pub(match->service), match->title);
        appName = match->service;
        serviceName = match->service;
        named = true;
      }
    }
    if (!named) {
      auto lookup = [recorder, id] { return recorder->getMeetingWindowTitle(id); };
      auto title = co_await platform::offload(platform::recordingPool(), std::move(lookup));
      if (title) {
        recordingName = source.isBrowser ? sonvelt::MeetingWindowTitle::cleaned(*title, source.name) : *title;
        log_.info("Using window title for recording name: {}", *title);
      } else {
        log_.info("No window title found, using app name: {}", source.name);
      }
    }
  }
  std::optional<std::string> targetApp;
  if (!source.isBrowser) targetApp = source.name;

  std::optional<ui::CalendarLinkCandidate> candidate;
  if (calendarContextProvider) candidate = co_await calendarContextProvider(source);
  if (candidate) {
    std::string title = candidate->meeting.title;
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    title.erase(title.begin(), std::find_if(title.begin(), title.end(), notSpace));
    title.erase(std::find_if(title.rbegin(), title.rend(), notSpace).base(), title.end());
    if (!title.empty()) recordingName = title;
    log_.info("Recording linked to a calendar event by {}",
              pub(std::string(db::DatabaseManager::rawValue(candidate->linkKind))));
  }

  const auto meetingPlatform = ai::detectMeetingPlatform(source.isBrowser ? std::nullopt : bundleId, serviceName);
  std::optional<std::string> platformName;
  if (meetingPlatform) platformName = std::string(ai::rawValue(*meetingPlatform));
  // The engine's sanitiser turns the name into the file's base name. The sidecar follows in the same
  // job, so that no stop can save the recording (and its whole sidecar) before it.
  auto directory = dependencies_.outputDirectory;
  auto start = [audio, targetApp, recordingName, directory, appName, platformName] {
    auto url = audio->startRecording(targetApp, recordingName, directory);
    writeStartingSidecar(url, appName, platformName);
    return url;
  };
  const std::filesystem::path url = co_await platform::offload(platform::recordingPool(), std::move(start));

  liveNotes_.begin();
  audioRecordingStartTime_ = std::chrono::system_clock::now();
  currentRecordingURL_ = url;
  endedEarly_ = false;
  currentRecordingApp_ = appName;
  apply(ui::RecordingPhaseEvent::recordingStarted(*audioRecordingStartTime_));
  currentCalendarContext_ = candidate;
  if (candidate && onCalendarContextUsed) onCalendarContextUsed(*candidate);
  currentMeetingPlatform_ = meetingPlatform;

  co_await startRosterMonitor(currentMeetingPlatform_, source, bundleId);
  dependencies_.autoRecordNotifier->announceRecordingStarted(appName);

  if (booleanSetting("recordVideoEnabled", false) && bundleId && screenRecorder_) {
    const std::string baseFilename = url.stem().string();
    const std::string mode = setting("windowSelectionMode", "smart");
    PendingVideoStart pending;
    pending.cancelled = std::make_shared<bool>(false);
    pending.done = std::make_shared<Latch>(dependencies_.executor);
    auto shown = std::make_shared<Latch>(dependencies_.executor);  // the picker is up, or the task ended
    currentVideoStartCancelled_ = pending.cancelled;
    std::weak_ptr<RecordingCoordinator> weak = weak_from_this();
    const std::string id = *bundleId;
    const std::string sourceName = source.name;
    auto body = [weak, mode, id, sourceName, baseFilename]() -> asio::awaitable<void> {
      if (auto me = weak.lock()) co_await me->startVideo(mode, id, sourceName, baseFilename);
    };
    auto done = pending.done;
    auto onDone = [weak, done, shown](std::exception_ptr) {
      if (auto me = weak.lock()) me->pendingVideoStart_.reset();
      done->open();
      shown->open();
    };
    pendingVideoStartShown_ = shown;
    pending.task = platform::Task::spawn(dependencies_.executor, std::move(body), std::move(onDone));
    if (!done->isOpen()) pendingVideoStart_ = std::move(pending);
    // "alwaysAsk" waits for no one; "smart" until its picker is up; "auto" until the video started.
    if (mode == "auto") {
      co_await done->wait();
    } else if (mode != "alwaysAsk") {
      co_await shown->wait();
    }
  }
  co_return url;
}

// MARK: Window video

void RecordingCoordinator::checkCancelled() const {
  if (currentVideoStartCancelled_ && *currentVideoStartCancelled_) throw VideoStartCancelled();
}

asio::awaitable<void> RecordingCoordinator::startVideo(std::string mode, std::string bundleId, std::string appName,
                                                       std::string baseFilename) {
  auto self = shared_from_this();
  try {
    checkCancelled();
    if (mode == "alwaysAsk")
      co_await startRecordingWithPicker(bundleId, appName, baseFilename);
    else if (mode == "auto")
      co_await startRecordingAutomatic(bundleId, baseFilename);
    else
      co_await startRecordingSmart(bundleId, appName, baseFilename);
  } catch (const VideoStartCancelled&) {
    log_.info("Pending video start cancelled");
  } catch (const std::exception& e) {
    log_.error("Video recording failed to start: {}", platform::failure(e));
  }
}

// Starts on the window the recorder finds to be clearly the meeting's; false when it finds none.
asio::awaitable<bool> RecordingCoordinator::startOnClearMeetingWindow(const std::string& bundleId,
                                                                     const std::string& baseFilename) {
  auto recorder = screenRecorder_;
  auto directory = dependencies_.outputDirectory;
  auto start = [recorder, bundleId, directory, baseFilename] {
    return recorder->startRecording(bundleId, directory, baseFilename);
  };
  std::optional<std::filesystem::path> url;
  try {
    url = co_await platform::offload(platform::recordingPool(), std::move(start));
  } catch (const sonvelt::RecorderError& e) {
    if (e.code() != sonvelt::RecorderErrorCode::windowNotFound) throw;
  }
  if (!url) co_return false;
  registerStartedVideo(*url, bundleId);
  checkCancelled();
  co_return true;
}

asio::awaitable<void> RecordingCoordinator::startRecordingSmart(const std::string& bundleId, const std::string& appName,
                                                                const std::string& baseFilename) {
  checkCancelled();
  // Named before testing it: g++ 12 miscompiles a co_await inside the condition here.
  const bool started = co_await startOnClearMeetingWindow(bundleId, baseFilename);
  if (started) co_return;
  auto recorder = screenRecorder_;
  log_.info("No clear meeting window found, checking for candidates...");
  auto list = [recorder, bundleId] { return recorder->getCandidateWindows(bundleId); };
  auto candidates = co_await platform::offload(platform::recordingPool(), std::move(list));
  co_await chooseAmong(std::move(candidates), bundleId, appName, baseFilename, "Multiple windows found ({}), showing selector");
}

asio::awaitable<void> RecordingCoordinator::startRecordingWithPicker(const std::string& bundleId,
                                                                     const std::string& appName,
                                                                     const std::string& baseFilename) {
  checkCancelled();
  auto recorder = screenRecorder_;
  auto list = [recorder, bundleId] { return recorder->getCandidateWindows(bundleId); };
  auto candidates = co_await platform::offload(platform::recordingPool(), std::move(list));
  co_await chooseAmong(std::move(candidates), bundleId, appName, baseFilename,
                       "Multiple windows found ({}), showing selector (Always Ask mode)");
}

asio::awaitable<void> RecordingCoordinator::chooseAmong(std::vector<ScreenRecording::CandidateWindow> candidates,
                                                        const std::string& bundleId, const std::string& appName,
                                                        const std::string& baseFilename, const char* askLine) {
  if (candidates.empty()) {
    log_.error("No windows found for {}, skipping video recording", pub(bundleId));
    co_return;
  }
  if (candidates.size() == 1) {
    log_.info("Single candidate window, auto-selecting: {}", candidates.front().title);
    co_await startWindow(candidates.front(), bundleId, baseFilename);
    co_return;
  }
  log_.info(askLine, candidates.size());
  auto choice = co_await ask(std::move(candidates), appName);
  checkCancelled();  // a choice made after a stop is dropped
  if (!choice) {
    log_.info("User cancelled window selection, skipping video recording");
    co_return;
  }
  log_.info("User selected window: {}", choice->title);
  co_await startWindow(*choice, bundleId, baseFilename);
}

asio::awaitable<std::optional<ScreenRecording::CandidateWindow>> RecordingCoordinator::ask(
    std::vector<ScreenRecording::CandidateWindow> candidates, std::string appName) {
  struct Question {
    std::optional<ScreenRecording::CandidateWindow> answer;
    std::shared_ptr<Latch> answered;
  };
  auto question = std::make_shared<Question>();
  question->answered = std::make_shared<Latch>(dependencies_.executor);
  auto picker = dependencies_.makeWindowPicker();
  if (pendingVideoStart_) pendingVideoStart_->picker = picker;
  auto onAnswer = [question](std::optional<ScreenRecording::CandidateWindow> window) {
    if (question->answered->isOpen()) return;
    question->answer = std::move(window);
    question->answered->open();
  };
  dismissPicker_ = [question, picker] {
    picker->dismiss();
    question->answered->open();  // no answer
  };
  picker->show(candidates, appName, std::move(onAnswer));
  if (pendingVideoStartShown_) pendingVideoStartShown_->open();
  co_await question->answered->wait();
  dismissPicker_ = nullptr;
  if (pendingVideoStart_) pendingVideoStart_->picker.reset();
  co_return question->answer;
}

asio::awaitable<void> RecordingCoordinator::startRecordingAutomatic(const std::string& bundleId,
                                                                    const std::string& baseFilename) {
  checkCancelled();
  // Named before testing it: g++ 12 miscompiles a co_await inside the condition here.
  const bool started = co_await startOnClearMeetingWindow(bundleId, baseFilename);
  if (started) co_return;
  auto recorder = screenRecorder_;
  log_.info("No clear meeting window found, picking largest window (Auto mode)");
  auto list = [recorder, bundleId] { return recorder->getCandidateWindows(bundleId); };
  auto candidates = co_await platform::offload(platform::recordingPool(), std::move(list));
  if (candidates.empty()) {
    log_.error("No windows found for {}, skipping video recording", pub(bundleId));
    co_return;
  }
  const ScreenRecording::CandidateWindow* chosen = &candidates.front();
  for (const auto& candidate : candidates)
    if (candidate.width * candidate.height > chosen->width * chosen->height) chosen = &candidate;
  log_.info("Auto-selecting largest window: {} ({}x{})", chosen->title, chosen->width, chosen->height);
  auto window = *chosen;
  co_await startWindow(window, bundleId, baseFilename);
}

asio::awaitable<void> RecordingCoordinator::startWindow(const ScreenRecording::CandidateWindow& window,
                                                        const std::string& bundleId, const std::string& baseFilename) {
  auto recorder = screenRecorder_;
  auto directory = dependencies_.outputDirectory;
  const std::uint32_t windowId = window.id;
  auto start = [recorder, windowId, bundleId, directory, baseFilename] {
    return recorder->startRecordingWindow(windowId, bundleId, directory, baseFilename);
  };
  auto url = co_await platform::offload(platform::recordingPool(), std::move(start));
  registerStartedVideo(url, bundleId);
  checkCancelled();
}

void RecordingCoordinator::registerStartedVideo(const std::filesystem::path& url, const std::string& bundleId) {
  currentVideoRecordingURL_ = url;
  videoRecordingStartTime_ = std::chrono::system_clock::now();
  log_.info("Video recording started for {}: {}", pub(bundleId), url.filename().string());
  // Known both origins, the record is on the video at once: a process killed mid-recording still
  // leaves a video launch recovery can mux.
  alignmentKeeper_ = std::make_shared<sonvelt::AlignmentRecordKeeper>(url, dependencies_.storeAlignmentRecord);
  if (auto origin = dependencies_.audio->mediaTimelineOrigin()) alignmentKeeper_->audioOriginKnown(*origin);
  if (lastVideoTimelineStart_ && lastVideoTimelineStart_->first == url)
    alignmentKeeper_->videoOriginKnown(lastVideoTimelineStart_->second);
}

void RecordingCoordinator::followRecorderEvents(std::shared_ptr<ScreenRecording> recorder) {
  recorderEventsTask_.cancel();
  if (!recorder) return;
  auto channel = recorder->events();
  if (!channel) return;
  std::weak_ptr<RecordingCoordinator> weak = weak_from_this();
  auto loop = [weak, channel]() -> asio::awaitable<void> {
    while (auto event = co_await channel->receive()) {
      auto self = weak.lock();
      if (!self) co_return;
      switch (event->kind) {
        case ScreenRecording::Event::Kind::videoTimelineStarted:
          if (event->videoOrigin) {
            self->lastVideoTimelineStart_ = std::make_pair(event->outputURL, *event->videoOrigin);
            if (self->alignmentKeeper_ && self->currentVideoRecordingURL_ == event->outputURL)
              self->alignmentKeeper_->videoOriginKnown(*event->videoOrigin);
          }
          break;
        case ScreenRecording::Event::Kind::windowStreamStopped:
          self->log_.info("Window capture paused: {}", pub(event->reason));
          break;
        case ScreenRecording::Event::Kind::writeFailed:
          self->log_.error("Video recording couldn't be written: {}", pub(event->reason));
          break;
      }
    }
  };
  recorderEventsTask_ = platform::Task::spawn(dependencies_.executor, std::move(loop));
}

void RecordingCoordinator::followAudioEvents() {
  auto channel = dependencies_.audio ? dependencies_.audio->events() : nullptr;
  if (!channel) return;
  std::weak_ptr<RecordingCoordinator> weak = weak_from_this();
  auto loop = [weak, channel]() -> asio::awaitable<void> {
    while (auto event = co_await channel->receive()) {
      auto self = weak.lock();
      if (!self) co_return;
      if (event->kind == AudioCapturing::Event::Kind::microphoneLost) {
        self->tellMicrophoneLost(*event);
        continue;
      }
      if (event->kind == AudioCapturing::Event::Kind::microphoneSwitched) {
        self->log_.notice("The microphone records again, from {}", event->deviceName);
        continue;
      }
      if (event->kind == AudioCapturing::Event::Kind::deviceNotFollowed ||
          event->kind == AudioCapturing::Event::Kind::systemAudioRestartsExhausted) {
        self->tellTrackNotFollowed(*event);
        continue;
      }
      if (event->kind != AudioCapturing::Event::Kind::writeFailed) continue;
      co_await self->endAfterWriteFailure(*event);
    }
  };
  audioEventsTask_ = platform::Task::spawn(dependencies_.executor, std::move(loop));
}

asio::awaitable<void> RecordingCoordinator::endAfterWriteFailure(AudioCapturing::Event event) {
  auto self = shared_from_this();
  log_.error("The recording's movie couldn't be written on ({}); the recording ends here", pub(event.failure));
  // A stop under way (or done) has the failure in its result and says so itself.
  if (!currentRecordingURL_ || phase_.isSaving() || stopFlight_.isRunning()) co_return;
  co_await stop(FinalizeTrigger::writeFailed, MuxPolicy::full());
  endedEarly_ = true;
}

void RecordingCoordinator::tellMicrophoneLost(const AudioCapturing::Event& event) {
  if (!currentRecordingURL_) return;
  const std::string name = event.deviceName.empty() ? std::string("the microphone") : "the microphone " + event.deviceName;
  log_.error("The microphone stopped recording and could not be reconnected; the recording goes on without it");
  // Without a sound server the call's sound is gone as well.
  const bool serverGone = platform::soundServerContact() != platform::SoundServerContact::answering;
  const std::string body =
      serverGone ? "Murmory lost " + name +
                       " because the sound server stopped answering: until it comes back, the recording holds neither "
                       "your voice nor the sound of the call."
                 : "Murmory lost " + name +
                       " and could not reconnect to it: until it comes back, the recording holds only the sound of the "
                       "call, not your voice.";
  auto* center = dependencies_.center ? dependencies_.center : &platform::NotificationCenter::defaultCenter();
  center->post(std::string(ui::notifications::recordingHadTrouble),
               {{"summary", std::string("The microphone stopped recording")},
                {"body", body},
                {"private", event.deviceName},
                {"status", std::string("the microphone stopped recording and has not come back")}});
}

void RecordingCoordinator::tellTrackNotFollowed(const AudioCapturing::Event& event) {
  if (!currentRecordingURL_) return;
  auto* center = dependencies_.center ? dependencies_.center : &platform::NotificationCenter::defaultCenter();
  if (event.kind == AudioCapturing::Event::Kind::systemAudioRestartsExhausted) {
    log_.error("The call's sound stopped recording and the sound server refuses it again and again");
    center->post(std::string(ui::notifications::recordingHadTrouble),
                 {{"summary", std::string("The call's sound stopped recording")},
                  {"body", std::string("The sound server keeps refusing to give Murmory the sound of the call: until it "
                                       "does, the recording holds only your voice.")},
                  {"status", std::string("the call's sound stopped recording; retrying")}});
    return;
  }
  const std::string track = event.systemTrack ? "the call's sound" : "your voice";
  log_.error("The recording could not follow the call to another device ({}); {} is recorded from the previous one",
             pub(std::string(event.systemTrack ? "output" : "microphone")), pub(track));
  center->post(std::string(ui::notifications::recordingHadTrouble),
               {{"summary", std::string("The recording could not follow the call to ") + event.deviceName},
                {"body", "The call moved to " + event.deviceName + ", which Murmory could not record from: " + track +
                             " is recorded from the previous device, which the call no longer uses."},
                {"private", event.deviceName},
                {"status", std::string(event.systemTrack ? "the call's sound" : "the microphone") +
                               " could not follow the call to another device"}});
}

void RecordingCoordinator::announceEndedEarly(const sonvelt::MediaWriteFailure& failure, const StopOutcome& outcome) {
  auto* center = dependencies_.center ? dependencies_.center : &platform::NotificationCenter::defaultCenter();
  center->post(std::string(ui::notifications::recordingDidStopEarly),
               {{"reason", failure.description},
                {"errorNumber", std::int64_t{failure.errorNumber}},
                {"seconds", static_cast<std::int64_t>(std::lround(outcome.seconds))},
                {"folder", dependencies_.outputDirectory},
                {"saved", outcome.kind == Kind::saved}});
}

asio::awaitable<void> RecordingCoordinator::cancelPendingVideoStartTask() {
  if (!pendingVideoStart_) co_return;
  auto done = pendingVideoStart_->done;
  *pendingVideoStart_->cancelled = true;
  if (dismissPicker_) dismissPicker_();  // an open question ends with no answer
  co_await done->wait();
  pendingVideoStart_.reset();
}

asio::awaitable<std::optional<RecordingCoordinator::StoppedVideo>> RecordingCoordinator::stopVideoCapture(
    std::optional<AudioCapturing::AudioMetadata> audio) {
  co_await cancelPendingVideoStartTask();
  auto audioStart = audioRecordingStartTime_;
  auto videoStart = videoRecordingStartTime_;
  auto videoURL = currentVideoRecordingURL_;
  auto keeper = std::move(alignmentKeeper_);
  struct Clear {
    RecordingCoordinator& self;
    ~Clear() {
      self.currentVideoRecordingURL_.reset();
      self.audioRecordingStartTime_.reset();
      self.videoRecordingStartTime_.reset();
      self.lastVideoTimelineStart_.reset();
    }
  } clear{*this};
  if (!videoURL) co_return std::nullopt;

  std::optional<platform::MediaTime> knownVideoOrigin;
  if (lastVideoTimelineStart_ && lastVideoTimelineStart_->first == *videoURL) knownVideoOrigin = lastVideoTimelineStart_->second;
  auto recorder = screenRecorder_;
  std::function<ScreenRecording::VideoMetadata()> work = [recorder] { return recorder->stopRecording(); };
  auto outcome = co_await waitAtMostOnOwnThread<ScreenRecording::VideoMetadata>(dependencies_.videoStopLimit,
                                                                                std::move(work));
  if (!outcome) {
    log_.error("Video recording didn't stop within {}s; saving the recording without waiting for it",
               std::chrono::duration_cast<std::chrono::seconds>(dependencies_.videoStopLimit).count());
    screenRecorder_ = dependencies_.makeScreenRecorder ? dependencies_.makeScreenRecorder() : nullptr;
    followRecorderEvents(screenRecorder_);
    if (audio && currentRecordingURL_ && dependencies_.storeAlignmentRecord) {
      // The origins the recording already reported are exact; the start times stand in otherwise.
      auto lead = sonvelt::MediaTimelineAlignment::resolvedAudioLeadTime(audio->mediaTimelineOrigin, knownVideoOrigin,
                                                                         audioStart, videoStart);
      try {
        dependencies_.storeAlignmentRecord(lead.lead, *videoURL);
      } catch (const std::exception& e) {
        log_.error("Couldn't mark the video for recovery: {}", platform::failure(e));
      }
    }
    co_return std::nullopt;
  }
  if (outcome->error) {
    log_.error("Failed to stop video recording: {}", platform::failure(outcome->error));
    co_return std::nullopt;
  }
  const auto& video = *outcome->value;
  log_.info("Video recording stopped: {}s, {} frames", video.duration, video.frameCount);
  if (!audio || !currentRecordingURL_) {
    log_.error("Skipping video mux because no audio recording URL was available");
    co_return std::nullopt;
  }
  auto resolved = sonvelt::MediaTimelineAlignment::resolvedAudioLeadTime(audio->mediaTimelineOrigin,
                                                                         video.mediaTimelineOrigin, audioStart, videoStart);
  switch (resolved.source) {
    case sonvelt::MediaTimelineAlignment::LeadTimeSource::hostClock:
      log_.info("Audio-video offset from exact host-clock anchors: {}s", pub(fmt::format("{:.6f}", resolved.lead)));
      break;
    case sonvelt::MediaTimelineAlignment::LeadTimeSource::wallClock:
      log_.error("Exact host-clock media anchors unavailable; using wall-clock Date fallback: {}s",
                 pub(fmt::format("{:.3f}", resolved.lead)));
      break;
    case sonvelt::MediaTimelineAlignment::LeadTimeSource::none:
      log_.error("Exact host-clock media anchors and wall-clock fallback unavailable; defaulting audio lead to 0s");
      break;
  }
  co_return StoppedVideo{*videoURL, resolved.lead};
}

// MARK: Roster

asio::awaitable<void> RecordingCoordinator::startRosterMonitor(std::optional<ai::MeetingPlatform> platform,
                                                               MicrophoneSource source,
                                                               std::optional<std::string> bundleID) {
  if (auto leftover = std::exchange(rosterMonitor_, nullptr)) {
    // A monitor left from an earlier recording would go on reading: stop it, its timeline unused.
    auto stop = [leftover] { leftover->stop(std::nullopt, 0); };
    co_await platform::offload(platform::recordingPool(), std::move(stop));
  }
  if (!platform) co_return;
  const std::string raw(ai::rawValue(*platform));
  if (!dependencies_.isAccessibilityTrusted()) {
    rosterLog_.info("Roster monitor not started: Accessibility isn't allowed (platform {})", pub(raw));
    co_return;
  }
  std::optional<std::int32_t> pid = source.pid;
  if (!pid && bundleID && dependencies_.runningApplications) {
    auto list = dependencies_.runningApplications;
    auto running = co_await platform::offload(platform::recordingPool(), std::move(list));
    for (const auto& app : running)
      if (app.bundleID == *bundleID) {
        pid = app.pid;
        break;
      }
  }
  if (!pid) {
    rosterLog_.info("Roster monitor not started: no process for the meeting app (platform {})", pub(raw));
    co_return;
  }
  auto monitor = dependencies_.makeRosterMonitor(*platform, *pid);
  rosterMonitor_ = monitor;
  auto start = [monitor] { monitor->start(); };
  co_await platform::offload(platform::recordingPool(), std::move(start));
  rosterLog_.info("Roster monitor started (platform {})", pub(raw));
}

asio::awaitable<std::optional<ai::MeetingRosterTimeline>> RecordingCoordinator::stopRosterMonitor(
    std::optional<AudioCapturing::AudioMetadata> metadata) {
  auto monitor = std::exchange(rosterMonitor_, nullptr);
  if (!monitor) co_return std::nullopt;
  double duration = metadata ? metadata->duration : 0;
  std::optional<double> origin;
  if (metadata && metadata->mediaTimelineOrigin) origin = metadata->mediaTimelineOrigin->seconds();
  auto stop = [monitor, origin, duration] { return monitor->stop(origin, duration); };
  auto timeline = co_await platform::offload(platform::recordingPool(), std::move(stop));
  if (timeline)
    rosterLog_.info("Roster monitor stopped: {} participants, {} events, {} speaking intervals, coverage {}",
                    timeline->participants.size(), timeline->events.size(), timeline->speakingIntervals.size(),
                    pub(fmt::format("{:.2f}", timeline->coverage)));
  else
    rosterLog_.info("Roster monitor stopped with no timeline");
  co_return timeline;
}

// MARK: Stopping

void RecordingCoordinator::stopManualRecording() {
  if (phase_.isSaving()) {
    log_.info("Stop requested while the last recording is still being saved; ignoring");
    if (onNotice) onNotice("Still saving the last recording");
    return;
  }
  std::weak_ptr<RecordingCoordinator> weak = weak_from_this();
  auto operation = [weak]() -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    auto outcome = co_await self->stop(FinalizeTrigger::manual, MuxPolicy::full());
    switch (outcome.kind) {
      case Kind::saved:
        if (self->onRecordingStopped) co_await self->onRecordingStopped();
        break;
      case Kind::notSaved:
        // The movie is kept, and `murmory status` says why the library refused it.
        if (self->onError) self->onError("the recording stopped, but the library did not save it: its movie stays in the "
                                         "recordings folder (`murmory status` says why)");
        if (self->onRecordingStopped) co_await self->onRecordingStopped();
        break;
      case Kind::failed: {
        const std::string description = describe(outcome.error);
        self->log_.error("Failed to stop recording: {}", platform::failure(outcome.error));
        if (self->onError) self->onError("Failed to stop recording: " + description);
        break;
      }
      case Kind::nothingToStop:
        self->log_.info("No active recording to stop in audio engine");
        break;
    }
  };
  if (!requestGate_.requestStop(std::move(operation))) log_.info("A stop is already in progress; ignoring this one");
}

asio::awaitable<void> RecordingCoordinator::stopMeetingRecording() {
  log_.info("Stopping meeting recording");
  auto outcome = co_await stop(FinalizeTrigger::meetingEnded, MuxPolicy::full());
  const bool endedEarly = std::exchange(endedEarly_, false);
  switch (outcome.kind) {
    case Kind::saved:
    case Kind::notSaved:
      co_return;
    case Kind::failed:
      std::rethrow_exception(outcome.error);
    case Kind::nothingToStop:
      if (endedEarly) {
        log_.info("The meeting's recording had already ended: its movie couldn't be written on");
        co_return;
      }
      throw sonvelt::CaptureError(sonvelt::CaptureErrorCode::noActiveRecording);
  }
}

asio::awaitable<RecordingCoordinator::StopOutcome> RecordingCoordinator::stop(FinalizeTrigger trigger, MuxPolicy policy) {
  std::weak_ptr<RecordingCoordinator> weak = weak_from_this();
  std::function<asio::awaitable<StopOutcome>()> operation = [weak, trigger, policy]() -> asio::awaitable<StopOutcome> {
    auto self = weak.lock();
    if (!self) co_return StopOutcome::nothingToStop();
    co_return co_await self->performStop(trigger, policy);
  };
  auto result = co_await stopFlight_.run(std::move(operation));
  if (result.joined) {
    log_.info("Stop ({}) joined the stop already under way", pub(name(trigger)));
  } else if (savingStartRetryPending_ && phase_ == ui::RecordingPhase::idle() && trigger != FinalizeTrigger::quit) {
    savingStartRetryPending_ = false;
    log_.info("A meeting start was refused while saving; checking the microphone again");
    auto recheck = [weak]() -> asio::awaitable<void> {
      if (auto self = weak.lock()) co_await self->requestGate_.waitUntilIdle();
      auto self = weak.lock();
      if (self && self->onRecheckMeetingAfterSave) co_await self->onRecheckMeetingAfterSave();
    };
    platform::Task::spawn(dependencies_.executor, std::move(recheck));
  }
  co_return result.value;
}

asio::awaitable<RecordingCoordinator::StopOutcome> RecordingCoordinator::performStop(FinalizeTrigger trigger,
                                                                                     MuxPolicy policy) {
  auto self = shared_from_this();
  apply(ui::RecordingPhaseEvent::savingStarted(std::chrono::system_clock::now()));
  log_.info("Stop: {}", pub(name(trigger)));
  co_await cancelPendingVideoStartTask();

  auto audio = dependencies_.audio;
  std::optional<AudioCapturing::AudioMetadata> metadata;
  std::exception_ptr audioFailure;
  {
    auto stopAudio = [audio] { return audio->stopRecording(); };
    try {
      metadata = co_await platform::offload(platform::recordingPool(), std::move(stopAudio));
    } catch (...) {
      audioFailure = std::current_exception();
    }
  }
  if (audioFailure) {
    const std::optional<AudioCapturing::AudioMetadata> none;  // named: see Platform/Concurrency.h
    co_await stopRosterMonitor(none);
    currentMeetingPlatform_.reset();
    currentCalendarContext_.reset();
    const bool hadURL = currentRecordingURL_.has_value();
    auto video = co_await stopVideoCapture(none);
    if (hadURL || video) discardLiveNotes("the audio couldn't be finalized");
    currentRecordingURL_.reset();
    currentRecordingApp_.reset();
    apply(ui::RecordingPhaseEvent::savingFinished());
    if (!hadURL && isError<sonvelt::CaptureError>(audioFailure, sonvelt::CaptureErrorCode::noActiveRecording))
      co_return StopOutcome::nothingToStop();
    co_return StopOutcome::failed(audioFailure);
  }

  log_.info("Recording stopped: {}s", metadata->duration);
  if (metadata->writeFailure) log_.error("The recording's audio ends early: it couldn't all be written");
  auto roster = co_await stopRosterMonitor(metadata);
  auto video = co_await stopVideoCapture(metadata);
  auto notes = liveNotes_.drain();
  if (!currentRecordingURL_) {
    if (!notes.empty()) {
      log_.error("{} notes dropped: the recording has no file to save", notes.size());
      ui::LiveRecordingNotes::discardImages(notes);
    }
    resetAfterStop();
    co_return StopOutcome::notSaved();
  }
  const auto now = std::chrono::system_clock::now();
  CapturedRecording capture;
  // Where the movie is kept, which is elsewhere when its folder was renamed while it was recorded.
  capture.audioURL = metadata->fileURL.value_or(*currentRecordingURL_);
  capture.date = now;
  capture.duration = metadata->duration;
  capture.fileSize = metadata->fileSize;
  capture.appName = currentRecordingApp_ ? currentRecordingApp_ : detectActiveApp();
  if (currentMeetingPlatform_) capture.meetingPlatform = std::string(ai::rawValue(*currentMeetingPlatform_));
  if (currentCalendarContext_)
    capture.calendarEvent = ui::recordingEvent(currentCalendarContext_->meeting, currentCalendarContext_->linkKind, now);
  capture.roster = std::move(roster);
  capture.notes = std::move(notes);
  if (video) {
    capture.videoURL = video->url;
    capture.audioLeadTime = video->audioLeadTime;
  }
  auto finalizer = dependencies_.finalizer;
  auto id = co_await finalizer->finalize(std::move(capture), trigger, policy);
  resetAfterStop();
  auto outcome = id ? StopOutcome::saved(*id) : StopOutcome::notSaved();
  outcome.seconds = metadata->duration;
  if (metadata->writeFailure) announceEndedEarly(*metadata->writeFailure, outcome);
  co_return outcome;
}

void RecordingCoordinator::resetAfterStop() {
  currentRecordingURL_.reset();
  currentRecordingApp_.reset();
  currentMeetingPlatform_.reset();
  currentCalendarContext_.reset();
  apply(ui::RecordingPhaseEvent::savingFinished());
}

void RecordingCoordinator::discardLiveNotes(const std::string& reason) {
  auto notes = liveNotes_.drain();
  if (notes.empty()) return;
  log_.error("{} notes dropped: {}", notes.size(), pub(reason));
  ui::LiveRecordingNotes::discardImages(notes);
}

// MARK: Quit

asio::awaitable<void> RecordingCoordinator::finalizeActiveRecordings(std::chrono::system_clock::time_point deadline) {
  auto self = shared_from_this();
  if (!needsFinalizationAtQuit()) {
    log_.debug("finalizeActiveRecordings: no active recordings to finalize");
    co_return;
  }
  log_.info("Finalizing active recordings...");
  if (hasCapture() || stopFlight_.isRunning()) {
    const auto left = std::chrono::duration<double>(deadline - std::chrono::system_clock::now()).count();
    auto policy = left > minimumQuitMuxSeconds ? MuxPolicy::withinBudget(deadline) : MuxPolicy::deferToRecovery();
    co_await stop(FinalizeTrigger::quit, policy);
  }
  co_await dependencies_.finalizer->drain(deadline);
  log_.info("Emergency recording finalization complete");
}

}  // namespace murmory::app
