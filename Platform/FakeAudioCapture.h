#pragma once
// An in-memory sound server for tests and benchmarks: devices, streams and recording clients are
// set by hand, and buffers, stream failures and unplugging are driven by the caller.
#include <map>
#include <mutex>

#include "Platform/AudioCapture.h"

namespace murmory::platform {

class FakeAudioCaptureService : public AudioCaptureService,
                                public std::enable_shared_from_this<FakeAudioCaptureService> {
 public:
  // --- set-up (thread-safe) ---
  void setAvailable(bool available);
  void setDevices(std::vector<AudioDevice> devices, std::optional<std::string> defaultInputId,
                  std::optional<std::string> systemAudioId);
  void setRecordingStreams(std::vector<RecordingStreamInfo> streams);
  // Replaces the playing clients and tells observers the routing changed.
  void setPlaybackStreams(std::vector<PlaybackStreamInfo> streams);
  // The next makeStream on this device throws streamFailed; the next start() throws.
  void failNextStream(const std::string& deviceId);
  void failNextStart(const std::string& deviceId);
  // Streams made on the device from now on run `hook` at the beginning of start(), on the
  // starting thread (a test can hold a start there); an empty hook removes it.
  void setStartHook(const std::string& deviceId, std::function<void()> hook);

  // --- driving ---
  // Delivers a buffer to every started stream on the device, on the calling thread. Returns the
  // number of streams that received it.
  int emit(const std::string& deviceId, AudioPcmBuffer buffer);
  // Ends every started stream on the device as the server would (stop handlers run).
  void failStreams(const std::string& deviceId, const std::string& reason);
  // Removes the device: its streams end and observers hear of the disconnect.
  void unplug(const std::string& deviceId);
  // Adds a device and tells observers.
  void plug(const AudioDevice& device);

  // --- inspection ---
  int streamsMade(const std::string& deviceId) const;
  int streamsRunning(const std::string& deviceId) const;
  // How many times the recording clients were listed: a poller has looked this often.
  int recordingStreamQueries() const;

  // --- AudioCaptureService ---
  bool isAvailable() override;
  std::vector<AudioDevice> inputDevices() override;
  std::optional<AudioDevice> defaultInputDevice() override;
  std::optional<AudioDevice> systemAudioDevice() override;
  std::unique_ptr<AudioCaptureStream> makeStream(const StreamRequest& request, BufferHandler onBuffer,
                                                 StopHandler onStop) override;
  AudioSubscription observeDevices(std::function<void(const AudioDeviceEvent&)> observer) override;
  std::vector<RecordingStreamInfo> recordingStreams() override;
  std::vector<PlaybackStreamInfo> playbackStreams() override;

  struct StreamState;

 private:
  void requireAvailable() const;
  std::optional<AudioDevice> deviceNamed(const std::string& id) const;
  std::vector<std::shared_ptr<StreamState>> running(const std::string& deviceId) const;

  mutable std::mutex mutex_;
  bool available_ = true;
  std::vector<AudioDevice> devices_;
  std::optional<std::string> defaultInput_;
  std::optional<std::string> systemAudio_;
  std::vector<RecordingStreamInfo> recording_;
  std::vector<PlaybackStreamInfo> playback_;
  int recordingQueries_ = 0;
  std::map<std::string, int> failMake_, failStart_, made_;
  std::map<std::string, std::function<void()>> startHooks_;
  std::vector<std::weak_ptr<StreamState>> streams_;
  std::uint64_t nextObserver_ = 1;
  std::map<std::uint64_t, std::function<void(const AudioDeviceEvent&)>> observers_;
};

}  // namespace murmory::platform
