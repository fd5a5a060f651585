#pragma once
// Which other applications take microphone input now, and when that changes. Reads the sound
// server's recording streams (a paused stream still holds the microphone), leaves out this
// program's own streams and streams on monitor sources (those record the speakers, not the
// microphone), and while monitoring compares each poll with the previous one, emitting an event
// for every application that started or stopped.
//
// Thread-safe; polls run on the recording's pool, one at a time, from a periodic timer (the first at
// once, then every polling interval).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppIdentity.h"
#include "Platform/AudioCapture.h"
#include "Platform/EventChannel.h"
#include "Platform/PeriodicTimer.h"

namespace murmory::sonvelt {

struct MediaDeviceMonitorConfiguration {
  double pollingInterval = 1.0;  // seconds between polls
};

class MediaDeviceMonitor : public std::enable_shared_from_this<MediaDeviceMonitor> {
 public:
  using Configuration = MediaDeviceMonitorConfiguration;

  struct MicrophoneUsage {
    std::int32_t pid = 0;                 // 0 when the server did not say
    std::optional<std::string> bundleID;  // the owning application's identifier, see AppIdentity
    std::optional<std::string> appName;
    bool isUsingMicInput = true;
    bool operator==(const MicrophoneUsage&) const = default;
  };

  struct MicrophoneEvent {
    enum class Kind { microphoneActivated, microphoneDeactivated, noChange };
    Kind kind = Kind::noChange;
    MicrophoneUsage usage;
    bool operator==(const MicrophoneEvent&) const = default;
  };

  // An unbounded channel of events for one consumer. The monitor stops feeding a stream once a
  // newer one is made, once monitoring stops (it is then finished) or once the consumer drops it.
  class EventStream {
   public:
    // The next event, awaited from a coroutine on the consumer's own executor and resumed there;
    // none once the stream is finished and drained. Cancelling the coroutine ends the wait.
    asio::awaitable<std::optional<MicrophoneEvent>> next() { return channel_.receive(); }
    // The next event if one is queued.
    std::optional<MicrophoneEvent> tryNext() { return channel_.tryReceive(); }
    bool isFinished() const { return channel_.isClosed(); }

   private:
    friend class MediaDeviceMonitor;
    platform::EventChannel<MicrophoneEvent> channel_;
  };

  // How a recording stream's process becomes an application; the default reads /proc through the
  // app identity table and falls back to the binary name the client reported.
  using IdentityResolver = std::function<std::optional<platform::AppIdentity>(const platform::RecordingStreamInfo&)>;

  static std::shared_ptr<MediaDeviceMonitor> create(std::shared_ptr<platform::AudioCaptureService> audio,
                                                    Configuration configuration = {}, IdentityResolver identity = {},
                                                    std::int32_t ownPid = 0);
  ~MediaDeviceMonitor();

  void startMonitoring();
  void stopMonitoring();
  std::shared_ptr<EventStream> eventStream();
  // One fresh query now; changes no monitoring state.
  std::vector<MicrophoneUsage> currentMicrophoneUsers();
  std::vector<MicrophoneUsage> getProcessesUsingMicrophone() { return currentMicrophoneUsers(); }
  bool isCurrentlyMonitoring() const;

  // Identifiers of always-on system input daemons, never reported.
  static bool isAlwaysOnInputDaemon(const std::string& bundleID);

 private:
  MediaDeviceMonitor(std::shared_ptr<platform::AudioCaptureService> audio, Configuration configuration,
                     IdentityResolver identity, std::int32_t ownPid);
  std::vector<MicrophoneUsage> queryMicrophoneUsers();
  void poll();

  std::shared_ptr<platform::AudioCaptureService> audio_;
  Configuration configuration_;
  IdentityResolver identity_;
  std::int32_t ownPid_;

  mutable std::mutex mutex_;
  bool isMonitoring_ = false;
  std::map<std::string, MicrophoneUsage> previousMicUsers_;
  std::weak_ptr<EventStream> stream_;
  platform::PeriodicTimer pollingTask_;
};

}  // namespace murmory::sonvelt
