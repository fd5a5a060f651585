#include "Sonvelt/AudioCaptureEngine.h"


#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <utility>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "Platform/AppIdentity.h"
#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"
#include "Sonvelt/DurationProbe.h"
#include "Sonvelt/FileDebugLog.h"
#include "Sonvelt/FileNameSafety.h"
#include "Sonvelt/RecordingFileName.h"

namespace murmory::sonvelt {
namespace {

using platform::pub;

const platform::Logger& logger() {
  static const platform::Logger log("Sonvelt");
  return log;
}
const platform::Logger& captureLogger() {
  static const platform::Logger log("AudioCaptureEngine");
  return log;
}

constexpr double kTargetSampleRate = 48000;
constexpr int kTargetChannels = 2;

AudioSampleBuffer toSampleBuffer(platform::AudioPcmBuffer&& pcm) {
  AudioSampleBuffer buffer;
  buffer.format = {pcm.sampleRate, pcm.channels};
  buffer.presentationTime = {pcm.hostTimeNanoseconds, 1'000'000'000};
  buffer.samples = std::move(pcm.samples);
  return buffer;
}

void deliverToLiveSink(AudioWriter& writer, LiveAudioTrack track, const AudioSampleBuffer& buffer) {
  if (auto sink = writer.liveSink(); sink && sink->call) sink->call(track, buffer);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Receivers

class AudioCaptureEngine::MicrophoneCaptureDelegate {
 public:
  MicrophoneCaptureDelegate(std::shared_ptr<AudioWriter> writer, std::shared_ptr<MicrophoneBufferConverter> converter)
      : writer_(std::move(writer)), converter_(std::move(converter)) {}

  void captureOutput(platform::AudioPcmBuffer&& pcm) {
    if (++bufferCount_ == 1) {
      fileDebugLog("[MicCapture] First buffer received! Format: {}Hz, {} channels, 32 bits",
                   platform::pub(fmt::format("{:.1f}", pcm.sampleRate)), pcm.channels);
    }
    auto converted = converter_->convertCaptureBuffer(std::move(pcm));
    if (!converted) return;
    if (writer_->appendMicrophoneAudio(*converted)) {
      deliverToLiveSink(*writer_, LiveAudioTrack::microphone, *converted);
    }
  }

 private:
  std::shared_ptr<AudioWriter> writer_;
  std::shared_ptr<MicrophoneBufferConverter> converter_;
  std::atomic<std::int64_t> bufferCount_{0};  // one delivery thread, but switches may change it
};

class AudioCaptureEngine::ScreenCaptureDelegate : public std::enable_shared_from_this<ScreenCaptureDelegate> {
 public:
  // The delegate is named weakly: a retired one may be gone, and its address reused, by the time
  // the engine looks at the report.
  using StopCallback = std::function<void(std::weak_ptr<ScreenCaptureDelegate>, const std::string&)>;
  ScreenCaptureDelegate(std::shared_ptr<AudioWriter> writer, StopCallback onStop)
      : writer_(std::move(writer)), onStop_(std::move(onStop)) {}

  void didOutput(platform::AudioPcmBuffer&& pcm) {
    {
      std::lock_guard lock(stateLock_);
      if (!isActive_) return;
    }
    if (++bufferCount_ == 1) fileDebugLog("[ScreenCapture] First audio buffer received!");
    auto buffer = toSampleBuffer(std::move(pcm));
    if (writer_->appendSystemAudio(buffer)) deliverToLiveSink(*writer_, LiveAudioTrack::system, buffer);
  }

  void didStop(const std::string& error) {
    {
      std::lock_guard lock(stateLock_);
      if (!isActive_) return;
    }
    if (onStop_) onStop_(weak_from_this(), error);
  }

  void retire() {
    std::lock_guard lock(stateLock_);
    isActive_ = false;
  }

 private:
  std::shared_ptr<AudioWriter> writer_;
  StopCallback onStop_;
  std::mutex stateLock_;
  bool isActive_ = true;
  std::int64_t bufferCount_ = 0;  // only on the delivery thread
};

// ---------------------------------------------------------------------------------------------
// Creation

std::shared_ptr<AudioCaptureEngine> AudioCaptureEngine::create(SystemAudioWatchdogConfiguration systemAudioWatchdog,
                                                               CapturePermissions permissions,
                                                               std::shared_ptr<platform::AudioCaptureService> audio) {
  std::shared_ptr<AudioCaptureEngine> engine(
      new AudioCaptureEngine(std::move(systemAudioWatchdog), std::move(permissions), std::move(audio)));
  engine->tasks_.post([weak = std::weak_ptr<AudioCaptureEngine>(engine)] {
    if (auto self = weak.lock()) self->setupDeviceChangeNotifications();
  });
  return engine;
}

AudioCaptureEngine::AudioCaptureEngine(SystemAudioWatchdogConfiguration configuration, CapturePermissions permissions,
                                       std::shared_ptr<platform::AudioCaptureService> audio)
    : audio_(std::move(audio)),
      watchdogConfiguration_(configuration),
      permissions_(std::move(permissions)),
      audioWriter_(std::make_shared<AudioWriter>(configuration)),
      watchdog_(configuration),
      microphoneWatchdog_(configuration) {}

AudioCaptureEngine::~AudioCaptureEngine() {
  deviceChangeObserver_.reset();
  watchdogTask_.cancel();  // a tick under way holds the engine weakly and finds it gone
  events_.closeAll();
  if (captureSession_) captureSession_->stop();
  if (screenStream_) screenStream_->stop();
}

bool AudioCaptureEngine::isRecordingActive() const {
  std::lock_guard lock(mutex_);
  return isRecording_ && !isStopping_;
}

std::optional<std::string> AudioCaptureEngine::currentMicrophoneDeviceId() const {
  std::lock_guard lock(mutex_);
  return currentMicDeviceID_;
}

std::optional<platform::MediaTime> AudioCaptureEngine::mediaTimelineOrigin() const {
  {
    std::lock_guard lock(mutex_);
    if (!isRecording_) return std::nullopt;
  }
  return audioWriter_->sessionStartTime();
}

// ---------------------------------------------------------------------------------------------
// Permissions

void AudioCaptureEngine::requestPermissions(bool promptForMicrophone, bool promptForScreenCapture) {
  const platform::Logger log("Sonvelt");
  int status = permissions_.microphoneStatus ? permissions_.microphoneStatus() : 0;
  bool microphone = status == 3;
  if (!microphone && status == 0 && promptForMicrophone && permissions_.requestMicrophone) {
    microphone = permissions_.requestMicrophone();
  }
  if (!microphone) {
    log.error("Microphone permission denied");
    throw CaptureError::noSoundServer();
  }
  log.info("Microphone permission granted");
  bool screen = permissions_.screenCaptureGranted && permissions_.screenCaptureGranted();
  if (!screen && promptForScreenCapture && permissions_.requestScreenCapture) {
    screen = permissions_.requestScreenCapture();
    if (!screen && permissions_.setDefault) permissions_.setDefault(CapturePermissions::screenCaptureAskedKey, true);
  }
  if (!screen) {
    log.error("Screen recording permission denied");
    throw CaptureError::noSystemAudio();
  }
  log.info("Screen recording permission granted");
  log.info("All permissions granted");
}

void AudioCaptureEngine::requestPermissions(RecordingStartRequest request) {
  bool prompt = mayPromptForPermissions(request);
  requestPermissions(prompt, prompt);
}

bool AudioCaptureEngine::isSystemPermissionDecline(const std::exception& error) {
  // The display refusing us is this platform's declined screen-capture request.
  if (auto* windowError = dynamic_cast<const platform::WindowCaptureError*>(&error)) {
    if (windowError->code() == platform::WindowCaptureErrorCode::permissionDenied) return true;
  }
  std::string_view text = error.what();
  return text.find("TCC") != std::string_view::npos || text.find("declined") != std::string_view::npos;
}

bool AudioCaptureEngine::isPermissionFailure(const std::exception& error) {
  if (auto* captureError = dynamic_cast<const CaptureError*>(&error)) {
    if (captureError->code() == CaptureErrorCode::permissionDenied) return true;
  }
  return isSystemPermissionDecline(error);
}

// ---------------------------------------------------------------------------------------------
// Names

std::optional<std::string> AudioCaptureEngine::sanitizeFilename(const std::optional<std::string>& name) {
  if (!name || name->empty()) return std::nullopt;
  std::string text = *name;
  for (std::string_view suffix : {" - Zoom", " - Google Meet", " - Microsoft Teams", " | Microsoft Teams"}) {
    if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
      text.erase(text.size() - suffix.size());
    }
  }
  std::string replaced;
  for (char c : text) {
    switch (c) {
      case ':': case '/': case '\\': case '?': case '*': case '<': case '>': case '|': case '"': case ' ':
        replaced.push_back('_');
        break;
      default:
        replaced.push_back(c);
    }
  }
  text = std::move(replaced);
  for (auto pos = text.find("__"); pos != std::string::npos; pos = text.find("__")) text.replace(pos, 2, "_");
  auto first = text.find_first_not_of('_');
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of('_') - first + 1);
  std::string clean = text;
  if (platform::unicode::characterCount(clean) > 50) clean = platform::unicode::prefixCharacters(clean, 50);
  // What is left becomes a file name: no separators, controls or leading dots, and bounded bytes.
  clean = safeFileNameComponent(clean);
  if (clean.empty()) return std::nullopt;
  return clean;
}

AudioCaptureEngine::ManualRecordingAction AudioCaptureEngine::manualRecordingAction(bool hasActiveCoordinatorRecording,
                                                                                    bool isEngineRecording) {
  return hasActiveCoordinatorRecording || isEngineRecording ? ManualRecordingAction::ignoreAlreadyRecording
                                                            : ManualRecordingAction::start;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

std::filesystem::path AudioCaptureEngine::startRecording(const std::optional<std::string>& targetApp,
                                                         const std::optional<std::string>& recordingName,
                                                         const std::filesystem::path& outputDirectory) {
  fileDebugLog("[Sonvelt] startRecording called");
  {
    std::lock_guard lock(mutex_);
    if (isRecording_ || isStarting_) {
      fileDebugLog("[Sonvelt] Already recording!");
      throw CaptureError(CaptureErrorCode::recordingAlreadyActive);
    }
    isStarting_ = true;
    markers_.clear();
    ++recordingGeneration_;
    currentTargetApp_ = targetApp;
  }
  fileDebugLog("[Sonvelt] Starting recording session...");
  logger().info("Starting recording session...");

  try {
    const std::string base = sanitizeFilename(recordingName).value_or(defaultBaseName);
    const auto fileName = RecordingFileName::make(base, std::chrono::system_clock::now()) + ".mov";
    // The writer creates the file exclusively and may pick a numbered variant of a taken name.
    std::filesystem::path created;
    try {
      created = audioWriter_->configure(outputDirectory / fileName, kTargetSampleRate);
    } catch (const MediaWriterError& e) {
      if (e.code() != MediaWriterErrorCode::fileCreationFailed) throw;
      throw CaptureError::movieNotWritten(outputDirectory, e.errnoValue());
    }
    // Runs on the writer's thread with no writer lock held; the owner hears of it on its executor.
    audioWriter_->setWriteFailureHandler([weak = weak_from_this()](const MediaWriteFailure& failure) {
      if (auto self = weak.lock())
        self->events_.send({Event::Kind::writeFailed, {}, {}, 0, failure.description, failure.errorNumber});
    });
    {
      std::lock_guard lock(mutex_);
      outputURL_ = created;
    }

    auto microphone = setupMicrophoneCapture(targetApp);
    platform::AudioCaptureStream* micStream = microphone.stream.get();
    {
      std::lock_guard lock(mutex_);
      captureSession_ = std::move(microphone.stream);
      micCaptureDelegate_ = microphone.delegate;
      currentMicDeviceID_ = microphone.deviceId;
      callMicrophoneDeviceID_ = microphone.deviceId;
      microphoneLostTold_ = false;
    }

    auto system = makeSystemAudioStream(targetApp);
    platform::AudioCaptureStream* systemStream = system.stream.get();
    std::optional<std::string> defaultInput;
    try {
      if (auto d = audio_->defaultInputDevice()) defaultInput = d->id;
    } catch (const platform::AudioCaptureError&) {
    }
    {
      std::lock_guard lock(mutex_);
      screenStream_ = std::move(system.stream);
      screenDelegate_ = system.delegate;
      currentSystemDeviceID_ = system.deviceId;
      lastDefaultInputID_ = defaultInput;
    }

    if (!audioWriter_->startWriting()) {
      const auto failure = audioWriter_->writeFailure();
      throw CaptureError::movieNotWritten(outputDirectory, failure ? failure->errorNumber : 0);
    }

    fileDebugLog("[Sonvelt] Starting capture stream for microphone...");
    bool micRunning = false;
    try {
      micStream->start();
      micRunning = true;
    } catch (const platform::AudioCaptureError& e) {
      fileDebugLog("[Sonvelt] Microphone stream did not start: {}", platform::failure(e));
    }
    fileDebugLog("[Sonvelt] Microphone capture isRunning: {}", platform::pub(micRunning ? "true" : "false"));

    fileDebugLog("[Sonvelt] Starting capture of system audio...");
    systemStream->start();
    fileDebugLog("[Sonvelt] System audio capture started");

    std::filesystem::path url;
    {
      std::lock_guard lock(mutex_);
      isRecording_ = true;
      recordingStartTime_ = std::chrono::system_clock::now();
      url = *outputURL_;
    }
    startSystemAudioWatchdog();
    logger().info("Recording started: {}", url.filename().string());
    {
      std::lock_guard lock(mutex_);
      isStarting_ = false;
    }
    return url;
  } catch (const std::exception& e) {
    fileDebugLog("[Sonvelt] Start recording failed, cleaning up partial state: {}", platform::failure(e));
    cleanupAfterFailedStart();
    std::lock_guard lock(mutex_);
    isStarting_ = false;
    throw;
  }
}

void AudioCaptureEngine::cleanupAfterFailedStart() {
  std::optional<std::filesystem::path> url;
  {
    std::lock_guard lock(mutex_);
    url = outputURL_;
  }
  resetCaptureState(true);
  // Only a path the writer created for this start is ever removed, so no other file can be lost.
  if (url) {
    std::error_code ec;
    std::filesystem::remove(*url, ec);
  }
}

AudioCaptureEngine::ReleasedCapture AudioCaptureEngine::takeCaptureStateLocked(bool resetMarkers) {
  ReleasedCapture released;
  released.watchdog = std::move(watchdogTask_);
  watchdog_.stop();
  currentTargetApp_.reset();
  released.system = std::move(screenStream_);
  screenDelegate_.reset();
  released.microphone = std::move(captureSession_);
  micCaptureDelegate_.reset();
  microphoneWatchdog_.stop();
  microphoneSerial_ = 0;
  callMicrophoneDeviceID_.reset();
  currentMicDeviceID_.reset();
  currentMicDeviceName_.reset();
  currentSystemDeviceID_.reset();
  lastDefaultInputID_.reset();
  notFollowedSystem_.reset();
  notFollowedMicrophone_.reset();
  callProcesses_.clear();
  serverReturnedAt_ = -1e9;
  probingServer_ = false;
  isRecording_ = false;
  recordingStartTime_.reset();
  outputURL_.reset();
  if (resetMarkers) markers_.clear();
  return released;
}

void AudioCaptureEngine::releaseCapture(ReleasedCapture released) {
  released.watchdog.stop();
  if (released.microphone) released.microphone->stop();
  if (released.system) released.system->stop();
  audioWriter_->reset();
}

void AudioCaptureEngine::resetCaptureState(bool resetMarkers) {
  ReleasedCapture released;
  {
    std::lock_guard lock(mutex_);
    released = takeCaptureStateLocked(resetMarkers);
  }
  releaseCapture(std::move(released));
}

AudioCaptureEngine::AudioMetadata AudioCaptureEngine::stopRecording() {
  platform::PeriodicTimer watchdog;
  {
    std::lock_guard lock(mutex_);
    if (!isRecording_ || isStopping_) throw CaptureError(CaptureErrorCode::noActiveRecording);
    isStopping_ = true;
    logger().info("Stopping recording...");
    watchdog = std::move(watchdogTask_);
    watchdog_.stop();
    microphoneWatchdog_.stop();
  }
  // What the recording ran for ends here, before the streams are let go (the end of a recording
  // whose streams had not delivered yet, or had paused).
  const platform::MediaTime capturedUntil{platform::hostTimeNanoseconds(), 1'000'000'000};
  // A restart in flight runs in a watchdog tick: once the timer has stopped nothing replaces the
  // system stream any more, and a device switch in flight is waited for below.
  watchdog.stop();
  fileDebugLog("[Sonvelt] Stopping microphone capture...");
  {
    std::lock_guard switching(microphoneMutex_);
    platform::AudioCaptureStream* mic = nullptr;
    {
      std::lock_guard lock(mutex_);
      mic = captureSession_.get();
    }
    if (mic) mic->stop();
  }
  fileDebugLog("[Sonvelt] Microphone capture stopped");
  platform::AudioCaptureStream* system = nullptr;
  {
    std::lock_guard lock(mutex_);
    system = screenStream_.get();
  }
  if (system) system->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Capture ran to the stop while the sound server is there, delivering or not; once it is gone the
  // movie ends with what it gave.
  const bool serverAnswers = audio_->isAvailable();
  const auto writeFailure =
      audioWriter_->finishWriting(serverAnswers ? std::optional<platform::MediaTime>(capturedUntil) : std::nullopt);
  auto origin = audioWriter_->sessionStartTime();
  const auto summary = audioWriter_->trackSummary();

  // Where the writer kept the movie, which is not where it began when its folder moved meanwhile.
  std::optional<std::filesystem::path> url = audioWriter_->outputURL();
  std::vector<Marker> markers;
  {
    std::lock_guard lock(mutex_);
    markers = markers_;
  }
  // What the file holds, not how long the recording ran: the two differ once capture ended early.
  double duration = std::max({0.0, summary.micSeconds, summary.systemSeconds});
  if (!std::isfinite(duration)) duration = 0;
  std::int64_t fileSize = 0;
  if (url) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*url, ec);
    if (!ec) fileSize = static_cast<std::int64_t>(size);
  }
  if (url && !markers.empty()) saveMarkers(*url, markers);
  logger().info("Recording stopped. Duration: {}s, Size: {} bytes", pub(fmt::format("{:.6f}", duration)), fileSize);
  // Leaving the stopping state and resetting are one step, so nothing sees a recording that is
  // running again, but finished, in between.
  ReleasedCapture released;
  {
    std::lock_guard lock(mutex_);
    isStopping_ = false;
    released = takeCaptureStateLocked(true);
  }
  releaseCapture(std::move(released));
  AudioMetadata metadata;
  metadata.duration = duration;
  metadata.sampleRate = kTargetSampleRate;
  metadata.channels = kTargetChannels;
  metadata.fileSize = fileSize;
  metadata.fileURL = url;
  metadata.format = "QuickTime/AAC";
  metadata.mediaTimelineOrigin = origin;
  metadata.writeFailure = writeFailure;
  return metadata;
}

std::optional<double> AudioCaptureEngine::currentElapsedTime() const {
  std::lock_guard lock(mutex_);
  if (!isRecording_ || !recordingStartTime_) return std::nullopt;
  return std::max(0.0, std::chrono::duration<double>(std::chrono::system_clock::now() - *recordingStartTime_).count());
}

std::optional<platform::Date> AudioCaptureEngine::setLiveAudioSink(LiveSink sink) {
  audioWriter_->setLiveSink(sink ? std::make_shared<const LiveSinkBox>(LiveSinkBox{std::move(sink)}) : nullptr);
  return liveAudioOrigin();
}

std::optional<platform::Date> AudioCaptureEngine::liveAudioOrigin() const {
  std::lock_guard lock(mutex_);
  return isRecording_ ? recordingStartTime_ : std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Markers

void AudioCaptureEngine::insertMarker(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (!isRecording_) return;
  auto now = std::chrono::system_clock::now();
  double timestamp = std::chrono::duration<double>(now - recordingStartTime_.value_or(now)).count();
  markers_.push_back({timestamp, label, std::chrono::system_clock::now()});
  logger().info("Marker inserted: '{}' at {}s (total: {})", label, fmt::format("{:.6f}", timestamp), markers_.size());
}

std::filesystem::path AudioCaptureEngine::markersURL(const std::filesystem::path& movie) {
  return movie.parent_path() / (movie.stem().string() + "_markers.json");
}

void AudioCaptureEngine::saveMarkers(const std::filesystem::path& movie, const std::vector<Marker>& markers) {
  auto url = markersURL(movie);
  try {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& m : markers) {
      nlohmann::ordered_json item;
      item["timestamp"] = m.timestamp;
      item["label"] = m.label;
      item["createdAt"] = platform::formatISO8601(m.createdAt);
      array.push_back(std::move(item));
    }
    platform::writeFileAtomically(url, array.dump(2));
    logger().info("Saved {} marker(s) to {}", markers.size(), url.filename().string());
  } catch (const std::exception& e) {
    logger().error("Failed to save markers: {}", platform::failure(e));
  }
}

std::vector<AudioCaptureEngine::Marker> AudioCaptureEngine::loadMarkers(const std::filesystem::path& movie) {
  auto url = markersURL(movie);
  std::error_code ec;
  if (!std::filesystem::exists(url, ec)) return {};
  try {
    auto text = platform::readFile(url, 16 * 1024 * 1024);
    auto json = nlohmann::json::parse(text);
    if (!json.is_array()) return {};
    std::vector<Marker> markers;
    for (const auto& item : json) {
      auto created = platform::parseISO8601(item.at("createdAt").get<std::string>());
      if (!created) return {};
      markers.push_back({item.at("timestamp").get<double>(), item.at("label").get<std::string>(), *created});
    }
    return markers;
  } catch (const std::exception&) {
    return {};
  }
}

// ---------------------------------------------------------------------------------------------
// Microphone

void AudioCaptureEngine::setupDeviceChangeNotifications() {
  std::weak_ptr<AudioCaptureEngine> weak = weak_from_this();
  deviceChangeObserver_ = audio_->observeDevices([weak, queue = tasks_.poster(), pending = followPending_](
                                                      const platform::AudioDeviceEvent& event) {
    if (event.change == platform::AudioDeviceChange::routed) {
      // A burst of changes (a headset's sink, source and the moves of its streams) is read once.
      if (pending->exchange(true)) return;
      queue.post([weak] {
        if (auto s = weak.lock()) s->followCallDevices();
      });
    } else if (event.change == platform::AudioDeviceChange::connected) {
      fileDebugLog("[Sonvelt] Audio device connected: {}", event.device.name);
      queue.post([weak] {
        if (auto s = weak.lock()) s->handleDeviceConnected();
      });
    } else {
      fileDebugLog("[Sonvelt] Audio device disconnected: {}", event.device.name);
      queue.post([weak, id = event.device.id, name = event.device.name] {
        if (auto s = weak.lock()) s->handleDeviceDisconnected(id, name);
      });
    }
  });
}

void AudioCaptureEngine::handleDeviceConnected() {
  {
    std::lock_guard lock(mutex_);
    if (!isRecording_) return;
    fileDebugLog("[Sonvelt] Audio device connected while recording; the microphone follows the call, now: {}",
                 currentMicDeviceName_.value_or("unknown"));
  }
  followCallDevices();
}

bool AudioCaptureEngine::isCallProcess(const std::optional<std::string>& targetApp, std::int32_t pid,
                                       const std::optional<std::string>& binary) {
  if (!targetApp || targetApp->empty()) return false;
  if (pid > 0 && pid == static_cast<std::int32_t>(::getpid())) return false;
  if (pid > 0) {
    std::lock_guard lock(mutex_);
    if (auto it = callProcesses_.find(pid); it != callProcesses_.end()) return it->second;
  }
  std::optional<platform::AppIdentity> identity;
  try {
    if (pid > 0) identity = platform::appIdentityForProcess(pid);
    if (!identity && binary) identity = platform::appidentity::lookup(*binary);
  } catch (const std::exception&) {
    identity.reset();  // a process gone meanwhile is no one's
  }
  bool is = identity && (identity->bundleId == *targetApp || identity->name == targetApp);
  if (!is && binary) is = *binary == *targetApp;
  if (pid > 0) {
    std::lock_guard lock(mutex_);
    callProcesses_[pid] = is;
  }
  return is;
}

AudioCaptureEngine::CallRoute AudioCaptureEngine::readCallRoute(const std::optional<std::string>& targetApp) {
  CallRoute route;
  route.defaultInput = audio_->defaultInputDevice();
  if (auto d = audio_->systemAudioDevice()) route.defaultSystemAudio = d->id;
  if (!targetApp) return route;
  const auto inputs = audio_->inputDevices();
  bool microphoneCorked = true;
  for (const auto& stream : audio_->recordingStreams()) {
    if (stream.sourceIsMonitor || !isCallProcess(targetApp, stream.pid, stream.binary)) continue;
    auto it = std::find_if(inputs.begin(), inputs.end(), [&](const auto& d) { return d.id == stream.sourceId; });
    if (it == inputs.end()) continue;
    // A stream the call has paused (muted) still says where its voice would come from; a live one
    // says it better.
    if (!route.callMicrophone || (microphoneCorked && !stream.corked)) {
      route.callMicrophone = *it;
      microphoneCorked = stream.corked;
    }
  }
  bool playbackCorked = true;
  for (const auto& stream : audio_->playbackStreams()) {
    if (stream.monitorId.empty() || !isCallProcess(targetApp, stream.pid, stream.binary)) continue;
    if (!route.callSystemAudio || (playbackCorked && !stream.corked)) {
      route.callSystemAudio = stream.monitorId;
      playbackCorked = stream.corked;
    }
  }
  return route;
}

void AudioCaptureEngine::followCallDevices() {
  *followPending_ = false;
  std::optional<std::string> targetApp, system, microphone, lastDefault;
  {
    std::lock_guard lock(mutex_);
    if (!isRecording_ || isStopping_ || isRestartingSystemAudio_ || !micCaptureDelegate_) return;
    targetApp = currentTargetApp_;
    system = currentSystemDeviceID_;
    microphone = currentMicDeviceID_;
    lastDefault = lastDefaultInputID_;
    lastFollowAt_ = platform::uptimeSeconds();
  }
  CallRoute route;
  try {
    route = readCallRoute(targetApp);
  } catch (const std::exception&) {
    return;  // no server: the watchdog brings the streams back when it answers
  }
  // What is played: the output the meeting app plays to, else the default output.
  const auto wantedSystem = route.callSystemAudio ? route.callSystemAudio : route.defaultSystemAudio;
  if (wantedSystem && wantedSystem != system) switchSystemAudioDevice(*wantedSystem);
  // The user's voice: the source the meeting app records from; where that cannot be known, a new
  // default input (a headset plugged in), never a device the user did not choose.
  std::optional<platform::AudioDevice> wantedMicrophone = route.callMicrophone;
  if (!wantedMicrophone && route.defaultInput && lastDefault && route.defaultInput->id != *lastDefault) {
    wantedMicrophone = route.defaultInput;
  }
  {
    std::lock_guard lock(mutex_);
    if (route.defaultInput) lastDefaultInputID_ = route.defaultInput->id;
  }
  if (wantedMicrophone && wantedMicrophone->id != microphone) switchMicrophoneDevice(*wantedMicrophone, true);
}

void AudioCaptureEngine::switchSystemAudioDevice(const std::string& deviceId) {
  std::int64_t generation;
  std::optional<std::string> targetApp;
  {
    std::lock_guard lock(mutex_);
    if (!isRecording_ || isStopping_ || isRestartingSystemAudio_) return;
    isRestartingSystemAudio_ = true;
    generation = recordingGeneration_;
    targetApp = currentTargetApp_;
  }
  // The new stream runs before the old one ends: the writer trims what both recorded, and fills
  // (and logs) a hole between them.
  SystemAudioSetup fresh;
  std::string failure;
  try {
    fresh = makeSystemAudioStream(targetApp, deviceId);
    audioWriter_->setSystemStreamRestarted(true);
    fresh.stream->start();
  } catch (const std::exception& e) {
    failure = platform::failure(e).text;
    fresh = {};
  }
  std::unique_ptr<platform::AudioCaptureStream> old;
  std::optional<Event> event;
  {
    std::lock_guard lock(mutex_);
    isRestartingSystemAudio_ = false;
    if (recordingEndedSince(generation)) {
      if (fresh.delegate) fresh.delegate->retire();
      old = std::move(fresh.stream);
    } else if (!fresh.stream) {
      captureLogger().error("System audio could not follow the call to {}: {}", pub(deviceId), pub(failure));
      if (notFollowedSystem_ != deviceId) {
        notFollowedSystem_ = deviceId;
        event = Event{Event::Kind::deviceNotFollowed, deviceId, deviceId, 0, failure, 0, true};
      }
    } else {
      if (screenDelegate_) screenDelegate_->retire();
      old = std::move(screenStream_);
      screenStream_ = std::move(fresh.stream);
      screenDelegate_ = fresh.delegate;
      captureLogger().notice("System audio follows the call from {} to {}", pub(currentSystemDeviceID_.value_or("none")),
                             pub(deviceId));
      currentSystemDeviceID_ = deviceId;
      notFollowedSystem_.reset();
    }
  }
  if (old) old->stop();
  if (event) events_.send(*event);
}

void AudioCaptureEngine::handleDeviceDisconnected(const std::string& deviceId, const std::string& deviceName) {
  {
    std::lock_guard lock(mutex_);
    if (!isRecording_) return;
    if (currentMicDeviceID_ != deviceId) {
      fileDebugLog("[Sonvelt] Disconnected audio device was not the active microphone: {}", deviceName);
      return;
    }
  }
  fileDebugLog("[Sonvelt] Active microphone disconnected: {}; selecting fallback microphone", deviceName);
  auto fallback = fallbackMicrophoneDevice(deviceId);
  if (!fallback) {
    // The recording goes on; the microphone track simply receives nothing more, and the engine no
    // longer names the device that went away.
    fileDebugLog("[Sonvelt] No fallback microphone available after active device disconnected");
    bool lost = false;
    {
      std::lock_guard lock(mutex_);
      if (isRecording_ && !isStopping_ && currentMicDeviceID_ == deviceId) {
        currentMicDeviceID_.reset();
        currentMicDeviceName_.reset();
        lost = true;
        microphoneLostTold_ = true;
      }
    }
    if (lost) events_.send({Event::Kind::microphoneLost, deviceId, deviceName, 0, {}});
    return;
  }
  switchMicrophoneDevice(*fallback);
}

std::optional<platform::AudioDevice> AudioCaptureEngine::fallbackMicrophoneDevice(const std::string& excluding) {
  try {
    if (auto d = audio_->defaultInputDevice(); d && d->id != excluding) return d;
    for (auto& d : audio_->inputDevices()) {
      if (d.id != excluding) return d;
    }
  } catch (const platform::AudioCaptureError&) {
  }
  return std::nullopt;
}

std::int64_t AudioCaptureEngine::nextMicrophoneSerial() {
  microphoneSerial_ = ++lastMicrophoneSerial_;
  return microphoneSerial_;
}

std::unique_ptr<platform::AudioCaptureStream> AudioCaptureEngine::makeMicrophoneStream(
    const std::string& deviceId, std::shared_ptr<MicrophoneCaptureDelegate> delegate, std::int64_t serial) {
  platform::AudioCaptureService::StreamRequest request;
  request.deviceId = deviceId;
  request.streamName = "Murmory microphone";
  // The device's own format; the converter makes it uniform. The end of the stream goes to the
  // watchdog, as the system stream's does.
  return audio_->makeStream(
      request, [delegate](platform::AudioPcmBuffer&& buffer) { delegate->captureOutput(std::move(buffer)); },
      [weak = weak_from_this(), queue = tasks_.poster(), serial](const std::string& reason) {
        fileDebugLog("[MicCapture] Microphone stream ended: {}", reason);
        queue.post([weak, serial, reason] {
          if (auto self = weak.lock()) self->microphoneStreamDidStop(serial, reason);
        });
      });
}

void AudioCaptureEngine::switchMicrophoneDevice(const platform::AudioDevice& device, bool following) {
  // The whole switch is one step for the stop, which waits for it before stopping the microphone.
  std::lock_guard switching(microphoneMutex_);
  std::shared_ptr<MicrophoneCaptureDelegate> delegate;
  std::optional<std::string> previousId;
  {
    std::lock_guard lock(mutex_);
    if (!captureSession_ || !isRecording_ || isStopping_) return;
    delegate = micCaptureDelegate_;
    previousId = currentMicDeviceID_;
  }
  std::unique_ptr<platform::AudioCaptureStream> replacement;
  std::int64_t serial;
  {
    std::lock_guard lock(mutex_);
    serial = nextMicrophoneSerial();
  }
  try {
    replacement = makeMicrophoneStream(device.id, delegate, serial);
  } catch (const platform::AudioCaptureError& e) {
    fileDebugLog("[Sonvelt] Failed to create input for new device: {}", platform::failure(e));
    if (following) {
      std::optional<Event> event;
      {
        std::lock_guard lock(mutex_);
        captureLogger().error("The microphone could not follow the call to {}: {}", device.name, platform::failure(e));
        if (isRecording_ && !isStopping_ && notFollowedMicrophone_ != device.id) {
          notFollowedMicrophone_ = device.id;
          event = Event{Event::Kind::deviceNotFollowed, device.id, device.name, 0, platform::failure(e).text, 0, false};
        }
      }
      if (event) events_.send(*event);
    }
    return;
  }
  // The time between the old stream's end and the new one's start is filled and logged.
  audioWriter_->setMicrophoneStreamRestarted();
  std::unique_ptr<platform::AudioCaptureStream> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(captureSession_);
  }
  if (old) old->stop();
  bool switched = false;
  bool running = false;
  try {
    replacement->start();
    switched = running = true;
    if (following) {
      captureLogger().notice("The microphone follows the call to {}", device.name);
    } else {
      fileDebugLog("[Sonvelt] Switched to fallback microphone: {}", device.name);
    }
  } catch (const platform::AudioCaptureError&) {
    fileDebugLog("[Sonvelt] Cannot add new device input, restoring previous microphone input");
    replacement.reset();
    if (previousId) {
      try {
        replacement = makeMicrophoneStream(*previousId, delegate, serial);
        replacement->start();
        running = true;
      } catch (const platform::AudioCaptureError&) {
        replacement.reset();
      }
    }
  }
  std::optional<Event> event;
  {
    std::lock_guard lock(mutex_);
    if (isRecording_ && !isStopping_) {
      captureSession_ = std::move(replacement);
      if (switched) {
        currentMicDeviceID_ = device.id;
        currentMicDeviceName_ = device.name;
        notFollowedMicrophone_.reset();
        // A move with the call is no news, unless the microphone had been lost.
        if (!following || std::exchange(microphoneLostTold_, false))
          event = Event{Event::Kind::microphoneSwitched, device.id, device.name, 0, {}};
      } else if (!running && previousId) {
        // Neither the new device nor the previous one records: nothing is named any more.
        event = Event{Event::Kind::microphoneLost, *previousId, currentMicDeviceName_.value_or(""), 0, {}};
        currentMicDeviceID_.reset();
        currentMicDeviceName_.reset();
      }
    }
  }
  if (event) events_.send(*event);
  if (replacement) replacement->stop();  // the recording ended meanwhile
  fileDebugLog("[Sonvelt] Session restarted after device change, isRunning: {}, switched: {}",
               platform::pub(running ? "true" : "false"), platform::pub(switched ? "true" : "false"));
}

std::optional<platform::AudioDevice> AudioCaptureEngine::selectMicrophoneDevice(const std::optional<std::string>& targetApp) {
  std::optional<platform::AudioDevice> defaultInput;
  std::vector<platform::AudioDevice> inputs;
  try {
    defaultInput = audio_->defaultInputDevice();
    inputs = audio_->inputDevices();
  } catch (const platform::AudioCaptureError&) {
    fileDebugLog("[Sonvelt] No microphone found!");
    throw CaptureError(CaptureErrorCode::noDevicesFound);
  }
  if (targetApp) {
    try {
      if (auto route = readCallRoute(targetApp); route.callMicrophone) {
        fileDebugLog("[Sonvelt] Recording the microphone the call records from: {} (default input: {})",
                     route.callMicrophone->name, (defaultInput ? defaultInput->name : std::string("none")));
        return route.callMicrophone;
      }
    } catch (const platform::AudioCaptureError&) {
    }
  }
  if (targetApp && platform::unicode::lowercased(*targetApp).find("zoom") != std::string::npos) {
    auto builtIn = std::find_if(inputs.begin(), inputs.end(), [](const auto& d) { return d.isBuiltIn; });
    if (builtIn != inputs.end()) {
      if (!defaultInput || defaultInput->id != builtIn->id) {
        fileDebugLog("[Sonvelt] Zoom recording prefers built-in microphone: {} (default input: {})", builtIn->name,
                     (defaultInput ? defaultInput->name : std::string("none")));
      }
      return *builtIn;
    }
  }
  if (!defaultInput) {
    fileDebugLog("[Sonvelt] No microphone found!");
    throw CaptureError(CaptureErrorCode::noDevicesFound);
  }
  return defaultInput;
}

AudioCaptureEngine::MicrophoneSetup AudioCaptureEngine::setupMicrophoneCapture(const std::optional<std::string>& targetApp) {
  fileDebugLog("[Sonvelt] Setting up microphone capture...");
  int status = permissions_.microphoneStatus ? permissions_.microphoneStatus() : 0;
  fileDebugLog("[Sonvelt] Mic auth status: {} (0=notDetermined, 1=restricted, 2=denied, 3=authorized)", status);
  if (status != 3) {
    fileDebugLog("[Sonvelt] Microphone permission missing");
    throw CaptureError::noSoundServer();
  }
  auto device = selectMicrophoneDevice(targetApp);
  fileDebugLog("[Sonvelt] Found microphone: {}", device->name);
  logger().info("Using microphone: {}", device->name);

  auto converter = std::make_shared<MicrophoneBufferConverter>(kTargetSampleRate);
  auto delegate = std::make_shared<MicrophoneCaptureDelegate>(audioWriter_, converter);
  MicrophoneSetup setup;
  try {
    std::int64_t serial;
    {
      std::lock_guard lock(mutex_);
      serial = nextMicrophoneSerial();
    }
    setup.stream = makeMicrophoneStream(device->id, delegate, serial);
  } catch (const platform::AudioCaptureError& e) {
    fileDebugLog("[Sonvelt] Failed to create mic input: {}", platform::failure(e));
    throw CaptureError(CaptureErrorCode::streamConfigurationFailed);
  }
  setup.delegate = delegate;
  setup.deviceId = device->id;
  {
    std::lock_guard lock(mutex_);
    currentMicDeviceName_ = device->name;
  }
  fileDebugLog("[Sonvelt] Microphone capture configured successfully");
  logger().info("Microphone capture configured successfully");
  return setup;
}

// ---------------------------------------------------------------------------------------------
// System audio

AudioCaptureEngine::SystemAudioSetup AudioCaptureEngine::makeSystemAudioStream(const std::optional<std::string>& targetApp,
                                                                               std::optional<std::string> deviceId) {
  // A monitor carries every application's sound on its output; the output is the one the call
  // plays to when it plays, else the default one. The server's error passes through unchanged.
  if (!deviceId) {
    const auto route = readCallRoute(targetApp);
    deviceId = route.callSystemAudio ? route.callSystemAudio : route.defaultSystemAudio;
  }
  if (!deviceId) throw CaptureError(CaptureErrorCode::streamConfigurationFailed);
  logger().info("Using global audio capture (all system audio)");
  logger().info("System audio config: capturesAudio={}, sampleRate={}, channels={}", pub(1),
                pub(static_cast<int>(kTargetSampleRate)), pub(kTargetChannels));

  std::weak_ptr<AudioCaptureEngine> weak = weak_from_this();
  auto delegate = std::make_shared<ScreenCaptureDelegate>(
      audioWriter_, [weak, queue = tasks_.poster()](std::weak_ptr<ScreenCaptureDelegate> who, const std::string& error) {
        queue.post([weak, who, error] {
          if (auto s = weak.lock()) s->systemAudioStreamDidStop(who, error);
        });
      });
  platform::AudioCaptureService::StreamRequest request;
  request.deviceId = *deviceId;
  request.sampleRate = kTargetSampleRate;
  request.channels = kTargetChannels;
  request.streamName = "Murmory system audio";
  SystemAudioSetup setup;
  setup.stream = audio_->makeStream(
      request, [delegate](platform::AudioPcmBuffer&& buffer) { delegate->didOutput(std::move(buffer)); },
      [delegate](const std::string& reason) { delegate->didStop(reason); });
  setup.delegate = delegate;
  setup.deviceId = *deviceId;
  logger().info("System audio stream configured successfully");
  return setup;
}

// ---------------------------------------------------------------------------------------------
// Watchdog

void AudioCaptureEngine::startSystemAudioWatchdog() {
  std::lock_guard lock(mutex_);
  watchdogStartedAt_ = platform::uptimeSeconds();
  lastTickAt_ = watchdogStartedAt_;
  watchdog_.start(watchdogStartedAt_);
  microphoneWatchdog_.start(watchdogStartedAt_);
  std::weak_ptr<AudioCaptureEngine> weak = weak_from_this();
  auto interval = std::chrono::duration_cast<platform::PeriodicTimer::Duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(watchdogConfiguration_.checkInterval * 1e9)));
  // While a stream waits for the sound server, the server is asked every tenth of a second (or each
  // check, if that is shorter), so the streams come back as soon as it answers.
  const auto probe = std::min<platform::PeriodicTimer::Duration>(interval, std::chrono::milliseconds(100));
  // Replacing cancels the previous timer without waiting: its next tick never starts.
  watchdogTask_ = platform::PeriodicTimer(
      tasks_.executor(),
      [weak, interval, probe]() -> platform::PeriodicTimer::Duration {
        auto self = weak.lock();
        return self && self->probingServer_ ? probe : interval;
      },
      [weak] {
        if (auto self = weak.lock()) self->watchdogTick();
      });
}

bool AudioCaptureEngine::recordingEndedSince(std::int64_t generation) const {
  return !isRecording_ || isStopping_ || recordingGeneration_ != generation;
}

void AudioCaptureEngine::watchdogTick() {
  SystemAudioWatchdog::Decision decision, microphone;
  bool awaitingServer = false;
  {
    std::lock_guard lock(mutex_);
    if (!isRecording_ || isStopping_) return;
    awaitingServer = watchdog_.isAwaitingServer() || microphoneWatchdog_.isAwaitingServer();
  }
  // Asked only while a stream waits for it: a server that answers is otherwise known by its streams.
  const bool serverAnswers = !awaitingServer || audio_->isAvailable();
  // The writer's lock is taken outside ours: the two are never held together.
  auto lastBufferAt = audioWriter_->lastSystemBufferArrival();
  auto lastMicrophoneBufferAt = audioWriter_->lastMicrophoneBufferArrival();
  std::optional<Event> lost;
  bool followDue = false;
  {
    std::lock_guard lock(mutex_);
    if (!isRecording_ || isStopping_) return;
    const double now = platform::uptimeSeconds();
    // A tick far later than its interval: this process was stopped (or the machine slept). The
    // streams have the audio the server held for them still to deliver; silence counted across
    // the pause is no stall, and a restart now would throw that audio away.
    const double sinceTick = now - std::exchange(lastTickAt_, now);
    if (sinceTick > 3 * watchdogConfiguration_.checkInterval + 1 && sinceTick < now) {
      captureLogger().notice("Capture was held up for {} s; reading what the sound server held first",
                             pub(fmt::format("{:.1f}", sinceTick)));
      return;
    }
    if (awaitingServer && serverAnswers) {
      serverReturnedAt_ = now;
      captureLogger().notice("The sound server answers again; reconnecting the streams");
    }
    decision = watchdog_.evaluate(now, lastBufferAt, serverAnswers);
    if (micCaptureDelegate_) microphone = microphoneWatchdog_.evaluate(now, lastMicrophoneBufferAt, serverAnswers);
    // A microphone waiting for a server that stays away is told once it has been silent as long as
    // a stalled stream takes to count as one.
    const double silentFor = now - lastMicrophoneBufferAt.value_or(watchdogStartedAt_);
    if (!serverAnswers && microphoneWatchdog_.isAwaitingServer() && !microphoneLostTold_ &&
        silentFor >= watchdogConfiguration_.stallThreshold) {
      microphoneLostTold_ = true;
      lost = Event{Event::Kind::microphoneLost, currentMicDeviceID_.value_or(""), currentMicDeviceName_.value_or(""),
                   silentFor, {}};
    }
    followDue = serverAnswers && now - lastFollowAt_ >= watchdogConfiguration_.checkInterval;
  }
  if (lost) events_.send(*lost);
  if (microphone.kind == SystemAudioWatchdog::Decision::Kind::restart) {
    restartMicrophoneStream(microphone.reason, microphone.stalledFor, microphone.attempt);
  } else if (microphone.kind == SystemAudioWatchdog::Decision::Kind::limitReached) {
    captureLogger().error("Microphone silent for {} s; restart limit reached ({} per {} s), waiting",
                          pub(fmt::format("{:.1f}", microphone.stalledFor)), pub(watchdogConfiguration_.maxAttemptsPerWindow),
                          pub(fmt::format("{:.0f}", watchdogConfiguration_.attemptWindow)));
  }
  if (decision.kind == SystemAudioWatchdog::Decision::Kind::restart) {
    restartSystemAudioStream(decision.reason, decision.stalledFor, decision.attempt);
  } else if (decision.kind == SystemAudioWatchdog::Decision::Kind::limitReached) {
    captureLogger().error("System audio stalled for {} s; restart limit reached ({} per {} s), waiting",
                          pub(fmt::format("{:.1f}", decision.stalledFor)), pub(watchdogConfiguration_.maxAttemptsPerWindow),
                          pub(fmt::format("{:.0f}", watchdogConfiguration_.attemptWindow)));
    events_.send({Event::Kind::systemAudioRestartsExhausted, {}, {}, decision.stalledFor, {}});
  }
  if (followDue) followCallDevices();
  std::lock_guard lock(mutex_);
  probingServer_ = isRecording_ && (watchdog_.isAwaitingServer() || microphoneWatchdog_.isAwaitingServer());
}

bool AudioCaptureEngine::serverAwayFor() {
  if (!audio_->isAvailable()) return true;
  // A server that has just come back may not have loaded its devices yet: a refusal then is its
  // start, not an answer, for as long as a stream takes to count as stalled.
  double returnedAt;
  {
    std::lock_guard lock(mutex_);
    returnedAt = serverReturnedAt_;
  }
  return platform::uptimeSeconds() - returnedAt < watchdogConfiguration_.stallThreshold;
}

void AudioCaptureEngine::systemAudioStreamDidStop(const std::weak_ptr<ScreenCaptureDelegate>& delegate,
                                                  const std::string& error) {
  auto reporter = delegate.lock();
  std::lock_guard lock(mutex_);
  if (!isRecording_ || isStopping_ || !reporter || screenDelegate_ != reporter) return;
  captureLogger().error("System audio stream stopped with an error: {}", pub(error));
  watchdog_.streamDidStop();
}

void AudioCaptureEngine::microphoneStreamDidStop(std::int64_t serial, const std::string& error) {
  std::lock_guard lock(mutex_);
  if (!isRecording_ || isStopping_ || serial != microphoneSerial_) return;
  captureLogger().error("Microphone stream stopped with an error: {}", pub(error));
  microphoneWatchdog_.streamDidStop();
}

void AudioCaptureEngine::restartMicrophoneStream(SystemAudioWatchdog::Reason reason, double stalledFor, int attempt) {
  // One step for a device switch and the stop, as a switch is.
  std::lock_guard switching(microphoneMutex_);
  std::shared_ptr<MicrophoneCaptureDelegate> delegate;
  std::optional<std::string> wanted, targetApp;
  std::unique_ptr<platform::AudioCaptureStream> old;
  std::int64_t generation, serial;
  const double startedAt = platform::uptimeSeconds();
  {
    std::lock_guard lock(mutex_);
    if (!isRecording_ || isStopping_ || !micCaptureDelegate_) return;
    delegate = micCaptureDelegate_;
    targetApp = currentTargetApp_;
    wanted = currentMicDeviceID_ ? currentMicDeviceID_ : callMicrophoneDeviceID_;
    generation = recordingGeneration_;
    serial = nextMicrophoneSerial();  // the old stream's reports are not heard from now on
    old = std::move(captureSession_);
    std::string description = reason == SystemAudioWatchdog::Reason::streamStopped
                                  ? std::string("the stream stopped")
                                  : "no audio buffer for " + std::to_string(static_cast<long long>(std::llround(stalledFor))) + " s";
    captureLogger().error("Microphone stalled ({}); reconnecting the stream, attempt {} in this window", pub(description),
                          pub(attempt));
  }
  if (old) old->stop();
  old.reset();

  std::unique_ptr<platform::AudioCaptureStream> fresh;
  std::optional<platform::AudioDevice> device;
  std::string failure;
  bool serverAway = false;
  try {
    // The source the call records from, else the device recorded so far, else the default input.
    if (auto route = readCallRoute(targetApp); route.callMicrophone) device = route.callMicrophone;
    if (wanted && !device) {
      for (auto& d : audio_->inputDevices())
        if (d.id == *wanted) device = d;
    }
    if (!device) device = audio_->defaultInputDevice();
    if (!device) throw CaptureError(CaptureErrorCode::noDevicesFound);
    fresh = makeMicrophoneStream(device->id, delegate, serial);
    audioWriter_->setMicrophoneStreamRestarted();
    fresh->start();
  } catch (const std::exception& e) {
    failure = platform::failure(e).text;
    fresh.reset();
    serverAway = serverAwayFor();
  }
  std::optional<Event> event;
  {
    std::lock_guard lock(mutex_);
    if (recordingEndedSince(generation)) {
      captureLogger().notice("Microphone reconnect abandoned: the recording ended");
    } else if (fresh) {
      const double now = platform::uptimeSeconds();
      microphoneWatchdog_.restartFinished(now, true);
      captureSession_ = std::move(fresh);
      currentMicDeviceID_ = device->id;
      currentMicDeviceName_ = device->name;
      captureLogger().notice("Microphone stream restarted (attempt {}) in {} s", pub(attempt),
                             pub(fmt::format("{:.1f}", now - startedAt)));
      if (std::exchange(microphoneLostTold_, false)) {
        event = Event{Event::Kind::microphoneSwitched, device->id, device->name, 0, {}};
      }
    } else {
      microphoneWatchdog_.restartFinished(platform::uptimeSeconds(), false, serverAway);
      captureLogger().error("Microphone stream restart failed (attempt {}): {}{}", pub(attempt), pub(failure),
                            pub(serverAway ? std::string("; reconnecting when the sound server answers") : std::string()));
      // Told once it has stayed away as long as a stalled stream takes to count as one.
      if (!microphoneLostTold_ && stalledFor >= watchdogConfiguration_.stallThreshold) {
        microphoneLostTold_ = true;
        event = Event{Event::Kind::microphoneLost, wanted.value_or(""), currentMicDeviceName_.value_or(""), stalledFor, {}};
      }
    }
  }
  if (event) events_.send(*event);
  if (fresh) fresh->stop();  // the recording ended meanwhile
}

void AudioCaptureEngine::restartSystemAudioStream(SystemAudioWatchdog::Reason reason, double stalledFor, int attempt) {
  std::int64_t generation;
  double startedAt;
  std::unique_ptr<platform::AudioCaptureStream> oldStream;
  std::optional<std::string> targetApp;
  {
    std::lock_guard lock(mutex_);
    if (!isRecording_ || isStopping_ || isRestartingSystemAudio_) return;
    isRestartingSystemAudio_ = true;
    generation = recordingGeneration_;
    startedAt = platform::uptimeSeconds();
    std::string description = reason == SystemAudioWatchdog::Reason::streamStopped
                                  ? std::string("the stream stopped")
                                  : "no audio buffer for " + std::to_string(static_cast<long long>(std::llround(stalledFor))) + " s";
    captureLogger().error("System audio stalled ({}); restarting the stream, attempt {} in this window", pub(description),
                          pub(attempt));
    if (screenDelegate_) screenDelegate_->retire();
    oldStream = std::move(screenStream_);
    screenDelegate_.reset();
    targetApp = currentTargetApp_;
  }
  if (oldStream) oldStream->stop();
  oldStream.reset();

  auto fail = [&](const std::exception& error) {
    const std::string message = platform::failure(error).text;
    const bool serverAway = serverAwayFor();
    std::unique_ptr<platform::AudioCaptureStream> dropped;
    {
      std::lock_guard lock(mutex_);
      if (!recordingEndedSince(generation)) {
        if (screenDelegate_) screenDelegate_->retire();
        dropped = std::move(screenStream_);
        screenDelegate_.reset();
        watchdog_.restartFinished(platform::uptimeSeconds(), false, serverAway);
      }
      captureLogger().error("System audio stream restart failed (attempt {}): {}{}", pub(attempt), pub(message),
                            pub(serverAway ? std::string("; restarting when the sound server answers") : std::string()));
      isRestartingSystemAudio_ = false;
    }
    if (dropped) dropped->stop();
  };

  SystemAudioSetup fresh;
  try {
    fresh = makeSystemAudioStream(targetApp);
  } catch (const std::exception& e) {
    fail(e);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (recordingEndedSince(generation)) {
      captureLogger().notice("System audio restart abandoned: the recording ended");
      isRestartingSystemAudio_ = false;
      return;  // the new stream is dropped unstarted
    }
  }
  audioWriter_->setSystemStreamRestarted(true);
  platform::AudioCaptureStream* stream = fresh.stream.get();
  auto delegate = fresh.delegate;
  {
    std::lock_guard lock(mutex_);
    screenStream_ = std::move(fresh.stream);
    screenDelegate_ = fresh.delegate;
  }
  try {
    stream->start();
  } catch (const std::exception& e) {
    fail(e);
    return;
  }
  std::lock_guard lock(mutex_);
  if (recordingEndedSince(generation)) {
    delegate->retire();
    // The stream object belongs to whoever holds it now (the stop or the reset ends it).
    isRestartingSystemAudio_ = false;
    return;
  }
  double now = platform::uptimeSeconds();
  watchdog_.restartFinished(now, true);
  currentSystemDeviceID_ = fresh.deviceId;
  captureLogger().notice("System audio stream restarted (attempt {}) in {} s", pub(attempt),
                         pub(fmt::format("{:.1f}", now - startedAt)));
  isRestartingSystemAudio_ = false;
}

}  // namespace murmory::sonvelt
