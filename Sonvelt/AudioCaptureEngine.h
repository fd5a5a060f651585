#pragma once
// Records the audio of one meeting at a time into one two-track movie: the microphone on the first
// track and the system audio (the default output's monitor) on the second. One long-lived engine
// serves every recording of the application's life.
//
// Concurrency: the engine is an actor in the codebase's sense: every public method is thread-safe
// and blocking, its state sits behind one mutex that is never held while the engine calls the
// sound server or the writer, and the starting/recording/stopping flags keep starts and stops from
// overlapping. Buffers arrive on the sound server's thread and go straight to the writer. Stream
// stops and device changes are posted to the engine's task queue (a strand of the recording's pool)
// and handled there; the system-audio watchdog is a periodic timer on that same queue, one per
// recording, ticking every check interval. What the owner must hear of (a microphone switched or
// lost, system-audio restarts held back) arrives through events(), on the owner's executor.
#include <filesystem>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AudioCapture.h"
#include "Platform/EventChannel.h"
#include "Platform/PeriodicTimer.h"
#include "Platform/TimeUtil.h"
#include "Sonvelt/AudioWriter.h"
#include "Sonvelt/CaptureError.h"
#include "Sonvelt/CapturePermissions.h"
#include "Sonvelt/CaptureTaskQueue.h"
#include "Sonvelt/LiveAudioSink.h"
#include "Sonvelt/MicrophoneBufferConverter.h"
#include "Sonvelt/SystemAudioWatchdog.h"

namespace murmory::sonvelt {

class AudioCaptureEngine : public std::enable_shared_from_this<AudioCaptureEngine> {
 public:
  struct AudioMetadata {
    // Seconds of audio the finished file holds: the end of its longer track. Less than the time
    // the recording ran when capture ended early (the sound server went away); that time is the
    // caller's own start-to-stop interval.
    double duration = 0;
    double sampleRate = 48000;
    int channels = 2;
    std::int64_t fileSize = 0;
    // Where the movie is: the path startRecording returned, or where it was kept when its folder
    // was renamed or removed meanwhile; none when it could not be kept (nothing of it is left).
    std::optional<std::filesystem::path> fileURL;
    std::string format = "QuickTime/AAC";
    std::optional<platform::MediaTime> mediaTimelineOrigin;  // host-clock zero of the movie
    // Set when writing failed (a full disk): the file then ends at its last complete fragment.
    std::optional<MediaWriteFailure> writeFailure;
  };

  struct Marker {
    double timestamp = 0;  // seconds since the recording became active
    std::string label;
    platform::Date createdAt;
  };

  enum class ManualRecordingAction { start, ignoreAlreadyRecording };

  // What a running recording tells its owner.
  struct Event {
    enum class Kind {
      microphoneSwitched,  // the active microphone went away; recording goes on from `deviceId`
      microphoneLost,      // it went away and no other could take over: the microphone track
                           // records nothing more (currentMicrophoneDeviceId() is then none)
      systemAudioRestartsExhausted,  // silent for `stalledFor` s and the restart limit is reached;
                                     // restarts resume once the limit's window allows
      writeFailed,  // the movie could not be written (e.g. a full disk); it ends at its last whole
                    // fragment, `failure` says why, and stopRecording() reports it too
      deviceNotFollowed,  // the call moved to `deviceId` (its output's monitor when `systemTrack`)
                          // and no stream could be opened there: that track keeps its old device
    };
    Kind kind = Kind::microphoneLost;
    std::string deviceId;    // microphone events: the new device, or the one lost
    std::string deviceName;
    double stalledFor = 0;   // systemAudioRestartsExhausted
    std::string failure;     // writeFailed
    int errorNumber = 0;     // writeFailed: errno when the system refused the write, else 0
    bool systemTrack = false;  // deviceNotFollowed
    bool operator==(const Event&) const = default;
  };

  static constexpr const char* defaultBaseName = "Recording";

  // The application passes SystemAudioWatchdogConfiguration::standard, the live permissions and
  // the live sound server.
  static std::shared_ptr<AudioCaptureEngine> create(SystemAudioWatchdogConfiguration systemAudioWatchdog,
                                                    CapturePermissions permissions,
                                                    std::shared_ptr<platform::AudioCaptureService> audio);
  ~AudioCaptureEngine();
  AudioCaptureEngine(const AudioCaptureEngine&) = delete;
  AudioCaptureEngine& operator=(const AudioCaptureEngine&) = delete;

  bool isRecordingActive() const;

  // Returns when both grants are there; throws CaptureError(permissionDenied) otherwise.
  void requestPermissions(bool promptForMicrophone, bool promptForScreenCapture);
  void requestPermissions(RecordingStartRequest request);
  static bool isSystemPermissionDecline(const std::exception& error);
  static bool isPermissionFailure(const std::exception& error);

  // Starts one recording; returns the movie's path. `targetApp` steers the microphone choice;
  // none records all system audio. Throws CaptureError, or the writer's or server's error.
  std::filesystem::path startRecording(const std::optional<std::string>& targetApp,
                                       const std::optional<std::string>& recordingName,
                                       const std::filesystem::path& outputDirectory);
  // Throws CaptureError(noActiveRecording) only. Blocking; bounded from a coroutine the same way
  // as ScreenRecorder::stopRecording (platform::offloadWithDeadline).
  AudioMetadata stopRecording();
  std::optional<double> currentElapsedTime() const;

  using LiveSink = std::function<void(LiveAudioTrack, const AudioSampleBuffer&)>;
  // Installs (or removes, with nullptr) the live sink; returns the live audio origin.
  std::optional<platform::Date> setLiveAudioSink(LiveSink sink);
  std::optional<platform::Date> liveAudioOrigin() const;

  void insertMarker(const std::string& label);
  static std::filesystem::path markersURL(const std::filesystem::path& movie);
  static std::vector<Marker> loadMarkers(const std::filesystem::path& movie);

  static ManualRecordingAction manualRecordingAction(bool hasActiveCoordinatorRecording, bool isEngineRecording);
  // The cleaned base name of a recording name; none when nothing is left.
  static std::optional<std::string> sanitizeFilename(const std::optional<std::string>& name);

  const SystemAudioWatchdogConfiguration& watchdogConfiguration() const { return watchdogConfiguration_; }
  AudioWriter& audioWriter() { return *audioWriter_; }
  // The device the microphone track records from, while recording; none once it was unplugged
  // with no other to take over.
  std::optional<std::string> currentMicrophoneDeviceId() const;
  // The running recording's host-clock time zero (known once startRecording returned).
  std::optional<platform::MediaTime> mediaTimelineOrigin() const;

  // A channel of this engine's events for one consumer, who awaits receive() on its own executor.
  // Every open channel hears every event; it stays open for the engine's life.
  std::shared_ptr<platform::EventChannel<Event>> events() { return events_.open(); }
  // Waits until queued stream-stop and device-change handling has run (tests).
  void waitForPendingEvents() { tasks_.waitUntilIdle(); }

  // The system-audio stream's receiver: one per stream, retired when a restart replaces it.
  class ScreenCaptureDelegate;
  // The microphone stream's receiver: one per recording, kept across device switches.
  class MicrophoneCaptureDelegate;

 private:
  AudioCaptureEngine(SystemAudioWatchdogConfiguration configuration, CapturePermissions permissions,
                     std::shared_ptr<platform::AudioCaptureService> audio);

  struct MicrophoneSetup {
    std::unique_ptr<platform::AudioCaptureStream> stream;
    std::shared_ptr<MicrophoneCaptureDelegate> delegate;
    std::string deviceId;
  };
  struct SystemAudioSetup {
    std::unique_ptr<platform::AudioCaptureStream> stream;
    std::shared_ptr<ScreenCaptureDelegate> delegate;
    std::string deviceId;
  };

  // Where the call's sound is now: the source the meeting app records from and the monitor of the
  // output it plays to, each known only when the meeting app (`targetApp`) has such a stream; and
  // the server's defaults. Throws platform::AudioCaptureError when no server answers.
  struct CallRoute {
    std::optional<platform::AudioDevice> callMicrophone;
    std::optional<std::string> callSystemAudio;
    std::optional<platform::AudioDevice> defaultInput;
    std::optional<std::string> defaultSystemAudio;
  };
  CallRoute readCallRoute(const std::optional<std::string>& targetApp);
  bool isCallProcess(const std::optional<std::string>& targetApp, std::int32_t pid,
                     const std::optional<std::string>& binary);
  // Moves either track to where the call's sound is now, when that changed. On the task queue.
  void followCallDevices();
  void switchSystemAudioDevice(const std::string& deviceId);

  void setupDeviceChangeNotifications();
  void handleDeviceConnected();
  void handleDeviceDisconnected(const std::string& deviceId, const std::string& deviceName);
  // `following`: the call moved to the device (not a replacement for one unplugged).
  void switchMicrophoneDevice(const platform::AudioDevice& device, bool following = false);
  std::optional<platform::AudioDevice> selectMicrophoneDevice(const std::optional<std::string>& targetApp);
  std::optional<platform::AudioDevice> fallbackMicrophoneDevice(const std::string& excluding);
  // `serial` names the stream in its end report; see microphoneStreamSerial_.
  std::unique_ptr<platform::AudioCaptureStream> makeMicrophoneStream(const std::string& deviceId,
                                                                     std::shared_ptr<MicrophoneCaptureDelegate> delegate,
                                                                     std::int64_t serial);
  std::int64_t nextMicrophoneSerial();  // with the lock held
  MicrophoneSetup setupMicrophoneCapture(const std::optional<std::string>& targetApp);
  // On `deviceId` when given, else where the call plays (the default output's monitor when unknown).
  SystemAudioSetup makeSystemAudioStream(const std::optional<std::string>& targetApp,
                                         std::optional<std::string> deviceId = std::nullopt);

  // What a reset lets go of; released (streams stopped, watchdog ended) outside the lock.
  struct ReleasedCapture {
    platform::PeriodicTimer watchdog;
    std::unique_ptr<platform::AudioCaptureStream> microphone;
    std::unique_ptr<platform::AudioCaptureStream> system;
  };
  ReleasedCapture takeCaptureStateLocked(bool resetMarkers);  // with the lock held
  void releaseCapture(ReleasedCapture released);               // without the lock
  void resetCaptureState(bool resetMarkers);                   // call without the lock
  void cleanupAfterFailedStart();
  void saveMarkers(const std::filesystem::path& movie, const std::vector<Marker>& markers);

  void startSystemAudioWatchdog();
  void watchdogTick();
  void systemAudioStreamDidStop(const std::weak_ptr<ScreenCaptureDelegate>& delegate, const std::string& error);
  void restartSystemAudioStream(SystemAudioWatchdog::Reason reason, double stalledFor, int attempt);
  void microphoneStreamDidStop(std::int64_t serial, const std::string& error);
  void restartMicrophoneStream(SystemAudioWatchdog::Reason reason, double stalledFor, int attempt);
  bool recordingEndedSince(std::int64_t generation) const;  // with the lock held
  // Whether a restart that just failed met no sound server (or one still starting), not a
  // refusal. Without the lock.
  bool serverAwayFor();

  const std::shared_ptr<platform::AudioCaptureService> audio_;
  const SystemAudioWatchdogConfiguration watchdogConfiguration_;
  const CapturePermissions permissions_;
  const std::shared_ptr<AudioWriter> audioWriter_;
  CaptureTaskQueue tasks_;
  platform::EventChannels<Event> events_;
  platform::AudioSubscription deviceChangeObserver_;

  // Held across a microphone switch and by the stop while it stops the microphone, so a switch
  // never overlaps a stop (taken before mutex_, never while holding it).
  std::mutex microphoneMutex_;
  mutable std::mutex mutex_;
  std::unique_ptr<platform::AudioCaptureStream> screenStream_;
  std::shared_ptr<ScreenCaptureDelegate> screenDelegate_;
  std::unique_ptr<platform::AudioCaptureStream> captureSession_;
  std::shared_ptr<MicrophoneCaptureDelegate> micCaptureDelegate_;
  std::optional<std::string> currentMicDeviceID_;
  std::optional<std::string> currentMicDeviceName_;
  SystemAudioWatchdog watchdog_;
  // The same rule for the microphone's stream: a stream that stopped or went silent (the sound
  // server restarted) is reconnected, to the source the call records from, else the device it
  // recorded, else the default input.
  SystemAudioWatchdog microphoneWatchdog_;
  std::optional<std::string> currentSystemDeviceID_;  // the monitor the system track records
  std::optional<std::string> lastDefaultInputID_;     // as last seen while recording
  std::optional<std::string> notFollowedSystem_, notFollowedMicrophone_;  // told once each
  double serverReturnedAt_ = -1e9;  // uptime at which a watchdog last found the server back
  std::atomic<bool> probingServer_{false};  // the watchdog ticks fast while it waits for the server
  double lastFollowAt_ = 0;
  double watchdogStartedAt_ = 0;  // uptime at which this recording's watchdogs started
  double lastTickAt_ = 0;
  // Shared with the device observer, which never holds the engine itself.
  const std::shared_ptr<std::atomic<bool>> followPending_ = std::make_shared<std::atomic<bool>>(false);
  std::map<std::int32_t, bool> callProcesses_;  // pid -> is the meeting app's, this recording
  std::int64_t microphoneSerial_ = 0;        // the running microphone stream's
  std::int64_t lastMicrophoneSerial_ = 0;    // the last one handed out
  std::optional<std::string> callMicrophoneDeviceID_;  // chosen at the start
  bool microphoneLostTold_ = false;
  platform::PeriodicTimer watchdogTask_;
  bool isRestartingSystemAudio_ = false;
  std::int64_t recordingGeneration_ = 0;
  std::optional<std::string> currentTargetApp_;
  bool isRecording_ = false;
  bool isStarting_ = false;
  bool isStopping_ = false;
  std::optional<platform::Date> recordingStartTime_;
  std::optional<std::filesystem::path> outputURL_;
  std::vector<Marker> markers_;
};

}  // namespace murmory::sonvelt
