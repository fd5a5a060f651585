#include "Sonvelt/ScreenRecorder.h"

#include <chrono>
#include <condition_variable>
#include <map>

#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/RecordingFiles.h"
#include "Sonvelt/FileDebugLog.h"
#include "Sonvelt/FileNameSafety.h"
#include "Sonvelt/RecordingFileName.h"

namespace murmory::sonvelt {
namespace {

using platform::pub;
using Confidence = MeetingWindowChooser::Confidence;

const platform::Logger& logger() {
  static const platform::Logger log("ScreenRecorder");
  return log;
}

std::string titleOrUntitled(const platform::WindowInfo& w) { return w.title ? *w.title : "untitled"; }

bool contains(const std::vector<platform::WindowInfo>& windows, std::uint32_t id) {
  for (const auto& w : windows) {
    if (w.id == id) return true;
  }
  return false;
}

}  // namespace

std::string RecorderError::message(RecorderErrorCode code) {
  switch (code) {
    case RecorderErrorCode::windowNotFound: return "Zoom meeting window not found";
    case RecorderErrorCode::permissionDenied: return "Screen recording permission denied";
    case RecorderErrorCode::recordingAlreadyActive: return "Recording is already active";
    case RecorderErrorCode::noActiveRecording: return "No active recording to stop";
    case RecorderErrorCode::encodingFailed: return "Video encoding failed";
    case RecorderErrorCode::streamConfigurationFailed: return "Failed to configure screen capture stream";
  }
  return "Screen recording failed";
}

// ---------------------------------------------------------------------------------------------
// Stream output

VideoStreamDelegate::VideoStreamDelegate(std::shared_ptr<VideoWriter> videoWriter,
                                         std::function<void(platform::MediaTime)> onFirstFrame)
    : videoWriter_(std::move(videoWriter)), onFirstFrame_(std::move(onFirstFrame)) {}

bool VideoStreamDelegate::admits(const platform::WindowFrame& frame) {
  const bool hasImage = frame.nv12 != nullptr;
  if (frame.status) {
    return (*frame.status == platform::WindowFrameStatus::complete ||
            *frame.status == platform::WindowFrameStatus::started) &&
           hasImage;
  }
  return hasImage;
}

bool VideoStreamDelegate::didOutput(const platform::WindowFrame& frame) {
  if (frame.status == platform::WindowFrameStatus::idle) {
    // No picture and not counted: the capture's word that the window holds still, so the writer's
    // repeats meanwhile are not taken for a failed capture.
    bool accepting;
    {
      std::lock_guard lock(lock_);
      accepting = acceptsFrames_;
    }
    if (accepting) videoWriter_->noteWindowUnchanged({frame.hostTimeNanoseconds, 1'000'000'000});
    return true;
  }
  if (!admits(frame)) return true;
  std::int64_t n;
  {
    std::lock_guard lock(lock_);
    if (!acceptsFrames_) return true;  // the recording has ended: nothing of it is missed
    n = ++videoFrameCount_;
  }
  if (n == 1) {
    static const platform::Logger log("VideoStreamDelegate");
    log.info("[VideoStreamDelegate] First video frame received");
    fileDebugLog("First video frame received!");
  } else if (n % progressLogInterval == 0) {
    fileDebugLog("{} video frames received", n);
  }
  VideoFrame out;
  out.width = frame.width;
  out.height = frame.height;
  out.presentationTime = {frame.hostTimeNanoseconds, 1'000'000'000};
  out.pixels = frame.nv12;
  const bool kept = videoWriter_->writeVideoFrame(out);
  if (n == 1 && onFirstFrame_) onFirstFrame_(videoWriter_->videoStartTime().value_or(out.presentationTime));
  return kept;
}

void VideoStreamDelegate::closeGate() {
  std::lock_guard lock(lock_);
  acceptsFrames_ = false;
}

std::int64_t VideoStreamDelegate::videoFrameCount() const {
  std::lock_guard lock(lock_);
  return videoFrameCount_;
}

// ---------------------------------------------------------------------------------------------
// Creation and queries

std::shared_ptr<ScreenRecorder> ScreenRecorder::create(Configuration configuration,
                                                       std::shared_ptr<platform::WindowCaptureService> display) {
  return std::shared_ptr<ScreenRecorder>(new ScreenRecorder(configuration, std::move(display)));
}

ScreenRecorder::ScreenRecorder(Configuration configuration, std::shared_ptr<platform::WindowCaptureService> display)
    : display_(std::move(display)), configuration_(configuration) {}

ScreenRecorder::~ScreenRecorder() {
  followTask_.cancel();  // a pass under way holds the recorder weakly and finds it gone
  events_->closeAll();
  if (windowStream_) windowStream_->stopCapture();
}

bool ScreenRecorder::isCurrentlyRecording() const {
  std::lock_guard lock(mutex_);
  return isRecording_;
}

std::optional<std::uint32_t> ScreenRecorder::capturedWindowID() const {
  std::lock_guard lock(mutex_);
  return capturedWindowID_;
}

MeetingWindowChooser::Confidence ScreenRecorder::capturedConfidence() const {
  std::lock_guard lock(mutex_);
  return capturedConfidence_;
}

std::vector<ScreenRecorder::RankedWindow> ScreenRecorder::rankedWindows(const std::vector<platform::WindowInfo>& windows,
                                                                        const std::string& bundleId) {
  std::map<std::uint32_t, const platform::WindowInfo*> byId;
  std::vector<MeetingWindowChooser::Window> described;
  for (const auto& w : windows) {
    if (!w.owner || w.owner->bundleId != bundleId || w.layer != 0) continue;
    if (!byId.emplace(w.id, &w).second) continue;
    described.push_back({w.id, w.title, w.frame.width, w.frame.height, w.owner->name});
  }
  std::vector<RankedWindow> result;
  for (const auto& choice : MeetingWindowChooser::ranked(described, bundleId)) {
    auto it = byId.find(choice.window.id);
    if (it != byId.end()) result.push_back({*it->second, choice.confidence});
  }
  return result;
}

std::vector<ScreenRecorder::CandidateWindow> ScreenRecorder::getCandidateWindows(const std::string& bundleId) {
  std::vector<platform::WindowInfo> windows;
  try {
    windows = display_->windows(true);
  } catch (const platform::WindowCaptureError& e) {
    if (e.code() == platform::WindowCaptureErrorCode::permissionDenied) throw RecorderError(RecorderErrorCode::permissionDenied);
    throw;
  }
  std::vector<CandidateWindow> result;
  for (const auto& ranked : rankedWindows(windows, bundleId)) {
    const auto& w = ranked.window;
    CandidateWindow candidate;
    candidate.id = w.id;
    candidate.title = w.title ? *w.title : "Untitled";
    candidate.width = static_cast<std::int64_t>(w.frame.width);
    candidate.height = static_cast<std::int64_t>(w.frame.height);
    candidate.appName = w.owner ? w.owner->name : std::nullopt;
    candidate.thumbnail = display_->thumbnail(w.id, 320, 180);
    result.push_back(std::move(candidate));
  }
  return result;
}

std::optional<std::string> ScreenRecorder::getMeetingWindowTitle(const std::string& bundleId) {
  std::vector<platform::WindowInfo> windows;
  try {
    windows = display_->windows(true);
  } catch (const std::exception& e) {
    logger().error("Failed to get meeting window title: {}", platform::failure(e));
    return std::nullopt;
  }
  for (const auto& ranked : rankedWindows(windows, bundleId)) {
    if (ranked.window.title && !ranked.window.title->empty()) return ranked.window.title;
  }
  return std::nullopt;
}

std::vector<std::string> ScreenRecorder::windowTitles(const std::string& bundleId) {
  std::vector<platform::WindowInfo> windows;
  try {
    windows = display_->windows(false);
  } catch (const std::exception& e) {
    logger().error("Failed to list window titles: {}", platform::failure(e));
    return {};
  }
  std::vector<std::string> titles;
  for (const auto& w : windows) {
    if (!w.owner || !w.owner->bundleId) continue;
    const auto& id = *w.owner->bundleId;
    if (id != bundleId && id.rfind(bundleId + ".", 0) != 0) continue;
    if (!w.title || w.title->empty()) continue;
    titles.push_back(*w.title);
  }
  return titles;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

platform::WindowStreamConfiguration ScreenRecorder::streamConfiguration() const {
  platform::WindowStreamConfiguration c;
  c.width = static_cast<int>(configuration_.width);
  c.height = static_cast<int>(configuration_.height);
  c.frameRate = static_cast<double>(static_cast<std::int32_t>(configuration_.frameRate));
  return c;
}

platform::WindowCaptureService::StopHandler ScreenRecorder::makeStopObserver(std::uint64_t& observer) {
  {
    std::lock_guard lock(mutex_);
    observer = ++nextObserverId_;
  }
  std::weak_ptr<ScreenRecorder> weak = weak_from_this();
  return [weak, id = observer, queue = tasks_.poster()](const std::string& error) {
    queue.post([weak, error, id] {
      if (auto s = weak.lock()) s->streamDidStop(error, id);
    });
  };
}

std::filesystem::path ScreenRecorder::startRecordingWindow(std::uint32_t windowId, const std::string& bundleId,
                                                           const std::filesystem::path& outputDirectory,
                                                           const std::optional<std::string>& baseFilename) {
  if (isCurrentlyRecording()) throw RecorderError(RecorderErrorCode::recordingAlreadyActive);
  auto windows = display_->windows(true);
  const platform::WindowInfo* found = nullptr;
  for (const auto& w : windows) {
    if (w.id == windowId) {
      found = &w;
      break;
    }
  }
  if (!found) throw RecorderError(RecorderErrorCode::windowNotFound);
  logger().info("Starting screen recording for window: {} (ID: {})", titleOrUntitled(*found), windowId);
  fileDebugLog("Starting screen recording for window ID {}: '{}'", windowId, titleOrUntitled(*found));
  auto url = startRecordingWithWindow(*found, outputDirectory, baseFilename);
  std::lock_guard lock(mutex_);
  // Following starts in the same step as the recording is found running, so a stop that came in
  // between leaves no follow loop behind.
  if (!isRecording_ || outputURL_ != url) return url;
  capturedConfidence_ = Confidence::meeting;
  followBundleId_ = bundleId;
  followMeetingWindow(bundleId, true);
  return url;
}

std::filesystem::path ScreenRecorder::startRecording(const std::string& bundleId,
                                                     const std::filesystem::path& outputDirectory,
                                                     const std::optional<std::string>& baseFilename) {
  if (isCurrentlyRecording()) throw RecorderError(RecorderErrorCode::recordingAlreadyActive);
  logger().info("Starting screen recording for bundle: {} (video-only)", bundleId);
  fileDebugLog("Starting screen recording for bundle: {} (video-only)", bundleId);
  RankedWindow chosen;
  try {
    chosen = findMeetingWindow(bundleId);
  } catch (const std::exception& e) {
    fileDebugLog("ERROR: Failed to find meeting window: {}", platform::failure(e));
    throw;
  }
  auto url = startRecordingWithWindow(chosen.window, outputDirectory, baseFilename);
  std::lock_guard lock(mutex_);
  if (!isRecording_ || outputURL_ != url) return url;
  capturedConfidence_ = chosen.confidence;
  followBundleId_ = bundleId;
  followMeetingWindow(bundleId, false);
  return url;
}

std::filesystem::path ScreenRecorder::startRecordingWithWindow(const platform::WindowInfo& window,
                                                               const std::filesystem::path& outputDirectory,
                                                               const std::optional<std::string>& baseFilename) {
  std::string name = platform::recordingVideoFileName(
      baseFilename ? safeFileNameComponent(*baseFilename)
                   : RecordingFileName::make("Recording", std::chrono::system_clock::now()));
  auto url = outputDirectory / name;
  if (!platform::isInside(url, outputDirectory)) throw RecorderError(RecorderErrorCode::streamConfigurationFailed);

  auto writer = std::make_shared<VideoWriter>();
  auto created = writer->configure(url, static_cast<int>(configuration_.width), static_cast<int>(configuration_.height),
                                   configuration_.frameRate, static_cast<int>(configuration_.bitrate),
                                   configuration_.useHEVC);
  auto delegate = std::make_shared<VideoStreamDelegate>(writer, [events = events_, created](platform::MediaTime origin) {
    events->send({Event::Kind::videoTimelineStarted, created, origin, {}});
  });
  writer->setWriteFailureHandler([events = events_, created](const MediaWriteFailure& failure) {
    events->send({Event::Kind::writeFailed, created, std::nullopt, failure.description});
  });
  std::shared_ptr<platform::WindowStream> stream;
  std::uint64_t observer = 0;
  try {
    stream = display_->makeStream(window.id, streamConfiguration(), makeStopObserver(observer));
    stream->addOutput([delegate](const platform::WindowFrame& frame) { return delegate->didOutput(frame); });
  } catch (...) {
    writer->reset();
    throw;
  }
  fileDebugLog("Starting asset writer...");
  if (!writer->startWriting()) {
    fileDebugLog("ERROR: Failed to start asset writer");
    writer->reset();
    throw RecorderError(RecorderErrorCode::encodingFailed);
  }
  fileDebugLog("Asset writer started successfully");
  writer->startRepeatingStalledFrames();
  fileDebugLog("Starting SCStream capture...");
  try {
    stream->startCapture();
  } catch (const std::exception& e) {
    logger().error("Failed to start capture: {}", platform::failure(e));
    fileDebugLog("ERROR: Failed to start SCStream capture: {}", platform::failure(e));
    writer->reset();
    throw RecorderError(RecorderErrorCode::streamConfigurationFailed);
  }
  fileDebugLog("SCStream capture started successfully");
  logger().info("Screen recording started (video-only): {}", created.filename().string());
  std::lock_guard lock(mutex_);
  windowStream_ = stream;
  currentObserverId_ = observer;
  videoWriter_ = writer;
  streamDelegate_ = delegate;
  hasStreamConfiguration_ = true;
  isRecording_ = true;
  recordingStartTime_ = std::chrono::system_clock::now();
  outputURL_ = created;
  capturedWindowID_ = window.id;
  return created;
}

ScreenRecorder::VideoMetadata ScreenRecorder::stopRecording() {
  platform::PeriodicTimer follow;
  std::shared_ptr<platform::WindowStream> stream;
  std::shared_ptr<VideoStreamDelegate> delegate;
  std::shared_ptr<VideoWriter> writer;
  {
    std::lock_guard lock(mutex_);
    if (!isRecording_) throw RecorderError(RecorderErrorCode::noActiveRecording);
    logger().info("Stopping screen recording...");
    fileDebugLog("Stopping screen recording...");
    follow = std::move(followTask_);
    followBundleId_.reset();
  }
  follow.stop();  // a pass under way ends first (unless this is called from it)
  // A pass started by a stream stop may still be running; let it see that following ended.
  if (!tasks_.isQueueThread()) tasks_.waitUntilIdle();
  {
    std::lock_guard lock(mutex_);
    stream = windowStream_;
    delegate = streamDelegate_;
    writer = videoWriter_;
  }
  if (delegate) delegate->closeGate();
  if (stream) {
    try {
      stream->removeOutput();
      fileDebugLog("Removed screen stream output");
    } catch (const std::exception& e) {
      logger().error("Failed to remove screen stream output before stop: {}", platform::failure(e));
      fileDebugLog("WARNING: Failed to remove screen stream output before stop: {}", platform::failure(e));
    }
    stream->stopCapture();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::int64_t frames = 0;
  std::optional<platform::MediaTime> origin;
  std::optional<MediaWriteFailure> writeFailure;
  if (writer) {
    writeFailure = writer->finishWriting();
    frames = writer->frameCount();
    origin = writer->videoStartTime();
  }
  std::optional<std::filesystem::path> url;
  std::optional<platform::Date> started;
  {
    std::lock_guard lock(mutex_);
    url = outputURL_;
    started = recordingStartTime_;
  }
  double duration = started ? std::chrono::duration<double>(std::chrono::system_clock::now() - *started).count() : 0;
  std::int64_t fileSize = 0;
  if (url) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*url, ec);
    if (!ec) fileSize = static_cast<std::int64_t>(size);
  }
  logger().info("Screen recording stopped. Duration: {}s, Size: {} bytes, Frames: {}", fmt::format("{:.6f}", duration),
                fileSize, frames);
  {
    std::lock_guard lock(mutex_);
    windowStream_.reset();
    currentObserverId_ = 0;
    videoWriter_.reset();
    streamDelegate_.reset();
    hasStreamConfiguration_ = false;
    isRecording_ = false;
    recordingStartTime_.reset();
    outputURL_.reset();
    capturedWindowID_.reset();
    capturedConfidence_ = Confidence::fallback;
    isSwitching_ = false;
  }
  VideoMetadata metadata;
  metadata.duration = duration;
  metadata.width = configuration_.width;
  metadata.height = configuration_.height;
  metadata.frameRate = configuration_.frameRate;
  metadata.fileSize = fileSize;
  metadata.frameCount = frames;
  metadata.mediaTimelineOrigin = origin;
  metadata.writeFailure = writeFailure;
  return metadata;
}

// ---------------------------------------------------------------------------------------------
// Following

ScreenRecorder::RankedWindow ScreenRecorder::findMeetingWindow(const std::string& bundleId) {
  std::vector<platform::WindowInfo> windows;
  try {
    windows = display_->windows(true);
  } catch (const platform::WindowCaptureError& e) {
    if (e.code() == platform::WindowCaptureErrorCode::permissionDenied) {
      logger().error("Screen recording permission denied");
      throw RecorderError(RecorderErrorCode::permissionDenied);
    }
    throw;
  }
  auto ranked = rankedWindows(windows, bundleId);
  fileDebugLog("Found {} candidate windows for {}", ranked.size(), bundleId);
  for (const auto& r : ranked) {
    fileDebugLog("  - '{}' ({}x{}) {}", titleOrUntitled(r.window), static_cast<std::int64_t>(r.window.frame.width),
                 static_cast<std::int64_t>(r.window.frame.height), pub(MeetingWindowChooser::name(r.confidence)));
  }
  if (ranked.empty()) {
    logger().error("No windows found for bundle: {}", bundleId);
    throw RecorderError(RecorderErrorCode::windowNotFound);
  }
  const auto& best = ranked.front();
  auto width = static_cast<std::int64_t>(best.window.frame.width);
  auto height = static_cast<std::int64_t>(best.window.frame.height);
  logger().info("Selected window ({}): {} ({}x{})", pub(MeetingWindowChooser::name(best.confidence)),
                titleOrUntitled(best.window), width, height);
  fileDebugLog("Selected window ({}): '{}' ({}x{})", pub(MeetingWindowChooser::name(best.confidence)),
               titleOrUntitled(best.window), width, height);
  return best;
}

void ScreenRecorder::followMeetingWindow(const std::string& bundleId, bool userChose) {
  std::weak_ptr<ScreenRecorder> weak = weak_from_this();
  followUserChose_ = userChose;
  const auto start = std::chrono::steady_clock::now();
  // Replacing cancels the previous timer without waiting (the lock is held): its next pass never
  // starts.
  followTask_ = platform::PeriodicTimer(
      tasks_.executor(),
      [start]() -> platform::PeriodicTimer::Duration {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        return elapsed < std::chrono::seconds(120) ? std::chrono::seconds(2) : std::chrono::seconds(5);
      },
      [weak, bundleId, userChose] {
        if (auto self = weak.lock()) self->refollow(bundleId, userChose);
      });
}

void ScreenRecorder::refollowNow() {
  std::optional<std::string> bundle;
  bool userChose;
  {
    std::lock_guard lock(mutex_);
    bundle = followBundleId_;
    userChose = followUserChose_;
  }
  if (bundle) refollow(*bundle, userChose);
}

void ScreenRecorder::refollow(const std::string& bundleId, bool userChose) {
  std::optional<std::uint32_t> snapshot;
  {
    std::lock_guard lock(mutex_);
    if (!isRecording_ || !followBundleId_) return;
    snapshot = capturedWindowID_;
  }
  std::vector<platform::WindowInfo> onScreen;
  try {
    onScreen = display_->windows(true);
  } catch (const std::exception&) {
    return;
  }
  bool closed = false;
  if (snapshot && !contains(onScreen, *snapshot)) {
    try {
      closed = !contains(display_->windows(false), *snapshot);
    } catch (const std::exception&) {
      closed = false;
    }
  }
  enum class Action { none, switchTo, pause } action = Action::none;
  RankedWindow best;
  std::string reason;
  {
    std::lock_guard lock(mutex_);
    if (!isRecording_ || !followBundleId_ || capturedWindowID_ != snapshot) return;
    if (snapshot && userChose && !closed) return;
    auto ranked = rankedWindows(onScreen, bundleId);
    if (snapshot) {
      for (const auto& r : ranked) {
        if (r.window.id == *snapshot) {
          capturedConfidence_ = userChose ? Confidence::meeting : r.confidence;
          break;
        }
      }
    }
    if (ranked.empty()) return;
    best = ranked.front();
    if (snapshot && best.window.id == *snapshot) return;
    if (best.confidence != Confidence::fallback) {
      if (!snapshot || closed) {
        action = Action::switchTo;
        reason = "window closed";
      } else if (capturedConfidence_ < best.confidence) {
        action = Action::switchTo;
        reason = "better window";
      }
    } else if (snapshot && closed) {
      action = Action::pause;
      reason = "window closed, no call window left";
    }
    if (action == Action::none) return;
    // One switch or rebuild at a time: a concurrent pass (the follow loop beside a stream-stop
    // pass) must not build a second stream feeding the same output.
    if (isSwitching_) return;
    isSwitching_ = true;
  }
  if (action == Action::switchTo) {
    switchCapture(best.window, best.confidence, reason);
  } else {
    pauseCapture(reason);
  }
  std::lock_guard lock(mutex_);
  isSwitching_ = false;
}

void ScreenRecorder::pauseCapture(const std::string& reason) {
  logger().info("[WindowFollow] paused: {}", pub(reason));
  fileDebugLog("[WindowFollow] paused: {}", pub(reason));
  std::shared_ptr<platform::WindowStream> stream;
  bool hasOutput;
  {
    std::lock_guard lock(mutex_);
    capturedWindowID_.reset();
    capturedConfidence_ = Confidence::fallback;
    stream = std::move(windowStream_);
    currentObserverId_ = 0;
    hasOutput = streamDelegate_ != nullptr;
  }
  if (stream && hasOutput) {
    try {
      stream->removeOutput();
    } catch (const std::exception& e) {
      logger().debug("[WindowFollow] the paused stream's output was not removed: {}", platform::failure(e));
    }
    tasks_.post([stream] { stream->stopCapture(); });  // nobody waits for it
  }
}

void ScreenRecorder::switchCapture(const platform::WindowInfo& window, Confidence confidence, const std::string& reason) {
  std::string old;
  std::shared_ptr<platform::WindowStream> stream;
  {
    std::lock_guard lock(mutex_);
    old = capturedWindowID_ ? std::to_string(*capturedWindowID_) : "none";
    if (!followBundleId_) return;
    stream = windowStream_;
  }
  auto logSwitch = [&] {
    logger().info("[WindowFollow] switched {} \u2192 {} ({}, {}): {}", pub(old), pub(window.id),
                  pub(MeetingWindowChooser::name(confidence)), pub(reason), titleOrUntitled(window));
    fileDebugLog("[WindowFollow] switched {} \u2192 {} ({}, {}): '{}'", pub(old), window.id,
                 pub(MeetingWindowChooser::name(confidence)), pub(reason), titleOrUntitled(window));
  };
  auto adopt = [&] {
    std::lock_guard lock(mutex_);
    capturedWindowID_ = window.id;
    capturedConfidence_ = confidence;
  };
  std::string failure;
  if (stream) {
    try {
      stream->updateWindow(window.id);
      adopt();
      logSwitch();
      return;
    } catch (const std::exception& e) {
      failure = platform::failure(e).text;
    }
  } else {
    failure = RecorderError::message(RecorderErrorCode::noActiveRecording);
  }
  fileDebugLog("[WindowFollow] updateContentFilter failed ({}), restarting the stream", pub(failure));
  if (restartStream(window.id)) {
    adopt();
    logSwitch();
  }
}

bool ScreenRecorder::restartStream(std::uint32_t windowId) {
  std::shared_ptr<platform::WindowStream> old;
  std::shared_ptr<VideoStreamDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    if (!followBundleId_ || !hasStreamConfiguration_ || !streamDelegate_) return false;
    old = windowStream_;
    delegate = streamDelegate_;
  }
  if (old) {
    try {
      old->removeOutput();
    } catch (const std::exception& e) {
      logger().debug("[WindowFollow] the old stream's output was not removed: {}", platform::failure(e));
    }
    old->stopCapture();
  }
  std::shared_ptr<platform::WindowStream> fresh;
  std::uint64_t observer = 0;
  try {
    fresh = display_->makeStream(windowId, streamConfiguration(), makeStopObserver(observer));
    fresh->addOutput([delegate](const platform::WindowFrame& frame) { return delegate->didOutput(frame); });
    fresh->startCapture();
  } catch (const std::exception& e) {
    logger().error("[WindowFollow] Couldn't restart capture: {}", platform::failure(e));
    // The old stream no longer delivers; forget it so the next switch rebuilds instead of moving it.
    std::lock_guard lock(mutex_);
    if (windowStream_ == old) {
      windowStream_.reset();
      currentObserverId_ = 0;
    }
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    if (followBundleId_ && isRecording_) {
      windowStream_ = fresh;
      currentObserverId_ = observer;
      return true;
    }
  }
  fresh->stopCapture();  // the recording stopped meanwhile
  return false;
}

void ScreenRecorder::streamDidStop(const std::string& error, std::uint64_t observer) {
  std::optional<std::string> bundle;
  std::shared_ptr<platform::WindowStream> stopped;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    if (!isRecording_ || observer != currentObserverId_) return;
    if (outputURL_) events_->send({Event::Kind::windowStreamStopped, *outputURL_, std::nullopt, error});
    if (!followBundleId_) return;
    logger().error("[WindowFollow] Capture stopped: {}", error);
    fileDebugLog("[WindowFollow] Capture stopped: {}", error);
    capturedWindowID_.reset();
    capturedConfidence_ = Confidence::fallback;
    stopped = std::move(windowStream_);
    currentObserverId_ = 0;
    bundle = followBundleId_;
  }
  stopped.reset();
  refollow(*bundle, false);
}

}  // namespace murmory::sonvelt
