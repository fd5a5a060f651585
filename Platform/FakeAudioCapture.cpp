#include "Platform/FakeAudioCapture.h"

namespace murmory::platform {

struct FakeAudioCaptureService::StreamState {
  std::string deviceId;
  double sampleRate = 48000;
  int channels = 1;
  AudioCaptureService::BufferHandler onBuffer;
  AudioCaptureService::StopHandler onStop;
  std::mutex mutex;  // held while a callback runs, so stop() waits for it
  bool started = false;
  bool ended = false;
  bool failStart = false;
  std::function<void()> startHook;
};

namespace {

class FakeStream final : public AudioCaptureStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeAudioCaptureService::StreamState> state) : state_(std::move(state)) {}
  ~FakeStream() override { stop(); }
  void start() override {
    if (state_->startHook) state_->startHook();
    std::lock_guard lock(state_->mutex);
    if (state_->failStart) throw AudioCaptureError(AudioCaptureErrorCode::streamFailed, "The fake stream refused to start.");
    if (state_->ended) throw AudioCaptureError(AudioCaptureErrorCode::streamFailed, "The fake stream has ended.");
    state_->started = true;
  }
  void stop() override {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
  }
  double sampleRate() const override { return state_->sampleRate; }
  int channels() const override { return state_->channels; }

 private:
  std::shared_ptr<FakeAudioCaptureService::StreamState> state_;
};

}  // namespace

void FakeAudioCaptureService::setAvailable(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void FakeAudioCaptureService::setDevices(std::vector<AudioDevice> devices, std::optional<std::string> defaultInputId,
                                         std::optional<std::string> systemAudioId) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
  defaultInput_ = std::move(defaultInputId);
  systemAudio_ = std::move(systemAudioId);
}

void FakeAudioCaptureService::setRecordingStreams(std::vector<RecordingStreamInfo> streams) {
  std::lock_guard lock(mutex_);
  recording_ = std::move(streams);
}

void FakeAudioCaptureService::setPlaybackStreams(std::vector<PlaybackStreamInfo> streams) {
  std::vector<std::function<void(const AudioDeviceEvent&)>> observers;
  {
    std::lock_guard lock(mutex_);
    playback_ = std::move(streams);
    for (auto& [id, o] : observers_) observers.push_back(o);
  }
  for (auto& o : observers) o({AudioDeviceChange::routed, {}});
}

void FakeAudioCaptureService::failNextStream(const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  ++failMake_[deviceId];
}

void FakeAudioCaptureService::failNextStart(const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  ++failStart_[deviceId];
}

void FakeAudioCaptureService::setStartHook(const std::string& deviceId, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  if (hook) {
    startHooks_[deviceId] = std::move(hook);
  } else {
    startHooks_.erase(deviceId);
  }
}

std::vector<std::shared_ptr<FakeAudioCaptureService::StreamState>> FakeAudioCaptureService::running(
    const std::string& deviceId) const {
  std::vector<std::shared_ptr<StreamState>> result;
  std::lock_guard lock(mutex_);
  for (const auto& weak : streams_) {
    if (auto s = weak.lock(); s && s->deviceId == deviceId) result.push_back(s);
  }
  return result;
}

int FakeAudioCaptureService::emit(const std::string& deviceId, AudioPcmBuffer buffer) {
  int delivered = 0;
  for (const auto& s : running(deviceId)) {
    std::lock_guard lock(s->mutex);
    if (!s->started || s->ended || !s->onBuffer) continue;
    AudioPcmBuffer copy = buffer;
    s->onBuffer(std::move(copy));
    ++delivered;
  }
  return delivered;
}

void FakeAudioCaptureService::failStreams(const std::string& deviceId, const std::string& reason) {
  for (const auto& s : running(deviceId)) {
    AudioCaptureService::StopHandler handler;
    {
      std::lock_guard lock(s->mutex);
      if (!s->started || s->ended) continue;
      s->ended = true;
      handler = s->onStop;
    }
    if (handler) handler(reason);
  }
}

void FakeAudioCaptureService::unplug(const std::string& deviceId) {
  std::optional<AudioDevice> device;
  std::vector<std::function<void(const AudioDeviceEvent&)>> observers;
  {
    std::lock_guard lock(mutex_);
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      if (it->id == deviceId) {
        device = *it;
        devices_.erase(it);
        break;
      }
    }
    if (defaultInput_ == deviceId) defaultInput_.reset();
    for (auto& [id, o] : observers_) observers.push_back(o);
  }
  failStreams(deviceId, "The device was removed.");
  if (device && !device->isMonitor) {
    for (auto& o : observers) o({AudioDeviceChange::disconnected, *device});
  }
}

void FakeAudioCaptureService::plug(const AudioDevice& device) {
  std::vector<std::function<void(const AudioDeviceEvent&)>> observers;
  {
    std::lock_guard lock(mutex_);
    devices_.push_back(device);
    for (auto& [id, o] : observers_) observers.push_back(o);
  }
  if (!device.isMonitor) {
    for (auto& o : observers) o({AudioDeviceChange::connected, device});
  }
}

int FakeAudioCaptureService::streamsMade(const std::string& deviceId) const {
  std::lock_guard lock(mutex_);
  auto it = made_.find(deviceId);
  return it == made_.end() ? 0 : it->second;
}

int FakeAudioCaptureService::streamsRunning(const std::string& deviceId) const {
  int count = 0;
  for (const auto& s : running(deviceId)) {
    std::lock_guard lock(s->mutex);
    if (s->started && !s->ended) ++count;
  }
  return count;
}

void FakeAudioCaptureService::requireAvailable() const {
  if (!available_) throw AudioCaptureError(AudioCaptureErrorCode::unavailable, "No sound server is available.");
}

std::optional<AudioDevice> FakeAudioCaptureService::deviceNamed(const std::string& id) const {
  for (const auto& d : devices_) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

bool FakeAudioCaptureService::isAvailable() {
  std::lock_guard lock(mutex_);
  return available_;
}

std::vector<AudioDevice> FakeAudioCaptureService::inputDevices() {
  std::lock_guard lock(mutex_);
  requireAvailable();
  std::vector<AudioDevice> result;
  for (const auto& d : devices_) {
    if (!d.isMonitor) result.push_back(d);
  }
  return result;
}

std::optional<AudioDevice> FakeAudioCaptureService::defaultInputDevice() {
  std::lock_guard lock(mutex_);
  requireAvailable();
  if (!defaultInput_) return std::nullopt;
  return deviceNamed(*defaultInput_);
}

std::optional<AudioDevice> FakeAudioCaptureService::systemAudioDevice() {
  std::lock_guard lock(mutex_);
  requireAvailable();
  if (!systemAudio_) return std::nullopt;
  return deviceNamed(*systemAudio_);
}

std::unique_ptr<AudioCaptureStream> FakeAudioCaptureService::makeStream(const StreamRequest& request,
                                                                        BufferHandler onBuffer, StopHandler onStop) {
  std::lock_guard lock(mutex_);
  requireAvailable();
  auto device = deviceNamed(request.deviceId);
  if (!device) throw AudioCaptureError(AudioCaptureErrorCode::deviceNotFound, "The audio device is not available.");
  if (failMake_[request.deviceId] > 0) {
    --failMake_[request.deviceId];
    throw AudioCaptureError(AudioCaptureErrorCode::streamFailed, "The fake server refused the stream.");
  }
  auto state = std::make_shared<StreamState>();
  state->deviceId = request.deviceId;
  state->sampleRate = request.sampleRate.value_or(device->sampleRate);
  state->channels = request.channels.value_or(device->channels);
  state->onBuffer = std::move(onBuffer);
  state->onStop = std::move(onStop);
  if (failStart_[request.deviceId] > 0) {
    --failStart_[request.deviceId];
    state->failStart = true;
  }
  if (auto hook = startHooks_.find(request.deviceId); hook != startHooks_.end()) state->startHook = hook->second;
  ++made_[request.deviceId];
  std::erase_if(streams_, [](const auto& w) { return w.expired(); });
  streams_.push_back(state);
  return std::make_unique<FakeStream>(state);
}

AudioSubscription FakeAudioCaptureService::observeDevices(std::function<void(const AudioDeviceEvent&)> observer) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextObserver_++;
    observers_[id] = std::move(observer);
  }
  return AudioSubscription([weak = weak_from_this(), id] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->observers_.erase(id);
    }
  });
}

std::vector<RecordingStreamInfo> FakeAudioCaptureService::recordingStreams() {
  std::lock_guard lock(mutex_);
  ++recordingQueries_;
  requireAvailable();
  return recording_;
}

std::vector<PlaybackStreamInfo> FakeAudioCaptureService::playbackStreams() {
  std::lock_guard lock(mutex_);
  requireAvailable();
  return playback_;
}

int FakeAudioCaptureService::recordingStreamQueries() const {
  std::lock_guard lock(mutex_);
  return recordingQueries_;
}

}  // namespace murmory::platform
