#pragma once
// The sound server as capture sees it: input devices (microphones), the system audio (the default
// output's monitor), capture streams that deliver float PCM stamped on the host clock, device
// plug and unplug events, and the list of other clients' recording streams.
//
// A service object is safe for concurrent use from any thread. Buffer and stop callbacks arrive on
// the service's own thread; they must not block for long and must not call stop() on the stream
// that is calling them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Error.h"
#include "Platform/ObserverToken.h"

namespace murmory::platform {

enum class AudioCaptureErrorCode {
  unavailable,     // no sound server answers
  deviceNotFound,  // the named device does not exist (any more)
  streamFailed,    // the server refused or ended a stream
};

class AudioCaptureError : public TypedError<AudioCaptureErrorCode> {
 public:
  using TypedError::TypedError;
};

struct AudioDevice {
  std::string id;    // stable unique identifier (the server's source name)
  std::string name;  // human-readable description
  bool isMonitor = false;  // the monitor of an output: system audio, not a microphone
  bool isBuiltIn = false;  // the machine's own microphone (internal form factor)
  double sampleRate = 0;   // the device's own format
  int channels = 0;
  bool operator==(const AudioDevice&) const = default;
};

// `routed`: the default input or output changed, or a client's stream appeared, went or moved to
// another device; the event names no device (ask recordingStreams() and playbackStreams()).
enum class AudioDeviceChange { connected, disconnected, routed };

struct AudioDeviceEvent {
  AudioDeviceChange change;
  AudioDevice device;  // for a disconnect, the device as it was last seen; empty when routed
};

// Interleaved 32-bit float PCM with the host-clock time (CLOCK_MONOTONIC, ns) of its first frame:
// when it was captured, or for the system audio (an output's monitor) when it is heard.
struct AudioPcmBuffer {
  double sampleRate = 0;
  int channels = 0;
  std::int64_t hostTimeNanoseconds = 0;
  std::vector<float> samples;
  std::int64_t frameCount() const {
    return channels > 0 ? static_cast<std::int64_t>(samples.size()) / channels : 0;
  }
};

// Another client's stream recording from a source.
struct RecordingStreamInfo {
  std::uint32_t index = 0;
  std::int32_t pid = 0;  // 0 when the client did not say
  std::optional<std::string> binary;   // executable name the client reported
  std::optional<std::string> appName;  // application name the client reported
  std::string sourceId;
  bool sourceIsMonitor = false;
  bool corked = false;  // paused; it still holds the device
};

// Another client's stream playing to an output.
struct PlaybackStreamInfo {
  std::uint32_t index = 0;
  std::int32_t pid = 0;  // 0 when the client did not say
  std::optional<std::string> binary;
  std::optional<std::string> appName;
  std::string sinkId;     // the output it plays to
  std::string monitorId;  // that output's monitor: where what it plays can be recorded
  bool corked = false;
};

// A capture stream: built idle, started once, stopped once (stop is idempotent).
class AudioCaptureStream {
 public:
  virtual ~AudioCaptureStream() = default;
  // Starts delivery; throws AudioCaptureError when the server refuses.
  virtual void start() = 0;
  // Ends delivery. After it returns no callback of this stream runs any more, unless stop() was
  // called from inside one of them.
  virtual void stop() = 0;
  // The format buffers are delivered in (known once built).
  virtual double sampleRate() const = 0;
  virtual int channels() const = 0;
};

// Removes its registration when destroyed.
using AudioSubscription = ObserverToken;

class AudioCaptureService {
 public:
  virtual ~AudioCaptureService() = default;

  // True when the sound server answers now. Never throws.
  virtual bool isAvailable() = 0;
  // Microphones (monitors left out), in the server's order. Throws unavailable.
  virtual std::vector<AudioDevice> inputDevices() = 0;
  // The server's default input, when it is a microphone. Throws unavailable.
  virtual std::optional<AudioDevice> defaultInputDevice() = 0;
  // The monitor of the default output: what the machine plays. Throws unavailable.
  virtual std::optional<AudioDevice> systemAudioDevice() = 0;

  struct StreamRequest {
    std::string deviceId;
    // Wanted format; absent means the device's own.
    std::optional<double> sampleRate;
    std::optional<int> channels;
    std::string streamName = "capture";
  };
  using BufferHandler = std::function<void(AudioPcmBuffer&&)>;
  // Called once when the server ends the stream (device gone, server gone), not after stop().
  using StopHandler = std::function<void(const std::string& reason)>;
  // Builds an idle stream on the device. Throws unavailable or deviceNotFound.
  virtual std::unique_ptr<AudioCaptureStream> makeStream(const StreamRequest& request, BufferHandler onBuffer,
                                                         StopHandler onStop) = 0;

  // Device plug and unplug events, delivered on the service's thread while the token lives.
  virtual AudioSubscription observeDevices(std::function<void(const AudioDeviceEvent&)> observer) = 0;

  // Every client stream recording from a source now, this process's included. Throws unavailable.
  virtual std::vector<RecordingStreamInfo> recordingStreams() = 0;
  // Every client stream playing to an output now. Throws unavailable.
  virtual std::vector<PlaybackStreamInfo> playbackStreams() = 0;
};

// The PulseAudio client (PipeWire serves the same protocol). `server` overrides the server the
// library would pick (PULSE_SERVER, then $XDG_RUNTIME_DIR/pulse/native); the connection is made on
// first use and again after it is lost. Never spawns a server.
std::shared_ptr<AudioCaptureService> makePulseAudioCaptureService(std::optional<std::string> server = std::nullopt);

// What this process's last attempt to reach the sound server (through any service made above)
// found. Never blocks: what `status` says of it.
enum class SoundServerContact {
  unknown,        // not tried yet
  answering,
  neverAnswered,  // tried, and it never answered this process
  gone,           // it answered once and no longer does
};
SoundServerContact soundServerContact();

}  // namespace murmory::platform
