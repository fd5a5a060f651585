#pragma once
// Records the video of one meeting window, without sound, into a movie of its own, and follows the
// meeting as it moves between the app's windows. Also lists an app's candidate windows with
// thumbnails and reads window titles for naming recordings.
//
// Concurrency: an actor in the codebase's sense: every public method is thread-safe and blocking;
// its state sits behind one mutex that is never held while the display or the writer is called.
// Frames arrive on the stream's thread and go straight to the video writer. The window follower
// is a periodic timer per recording on the recorder's task queue (a strand of the recording's pool)
// that runs a pass every 2 s (5 s after two minutes); a stream the display stopped is handled on
// that same queue. What the owner must hear of arrives through events(), on its executor. Only one pass at a time may switch
// or rebuild the stream (a second pass that finds one under way leaves it alone), so two restarts
// never feed one output.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/EventChannel.h"
#include "Platform/PeriodicTimer.h"
#include "Platform/WindowCapture.h"
#include "Sonvelt/CaptureTaskQueue.h"
#include "Sonvelt/MeetingWindowChooser.h"
#include "Sonvelt/VideoWriter.h"

namespace murmory::sonvelt {

enum class RecorderErrorCode {
  windowNotFound,
  permissionDenied,
  recordingAlreadyActive,
  noActiveRecording,
  encodingFailed,
  streamConfigurationFailed,
};

class RecorderError : public platform::TypedError<RecorderErrorCode> {
 public:
  explicit RecorderError(RecorderErrorCode code) : TypedError(code, message(code)) {}
  static std::string message(RecorderErrorCode code);
};

// The stream output that carries a window's frames to the video writer: admits only frames with a
// picture, counts them, and closes for good when the recording stops. An idle frame (the window
// unchanged) is not admitted but tells the writer the window holds still.
class VideoStreamDelegate {
 public:
  // `onFirstFrame` (optional) is called once, on the stream's thread, with the presentation time
  // of the first frame handed to the writer.
  explicit VideoStreamDelegate(std::shared_ptr<VideoWriter> videoWriter,
                               std::function<void(platform::MediaTime)> onFirstFrame = {});
  static bool admits(const platform::WindowFrame& frame);
  // False when the writer could not take the frame (it was stalled and its queue full).
  bool didOutput(const platform::WindowFrame& frame);
  void closeGate();
  std::int64_t videoFrameCount() const;
  static constexpr std::int64_t progressLogInterval = 1800;

 private:
  mutable std::mutex lock_;
  std::shared_ptr<VideoWriter> videoWriter_;
  std::function<void(platform::MediaTime)> onFirstFrame_;
  std::int64_t videoFrameCount_ = 0;
  bool acceptsFrames_ = true;
};

class ScreenRecorder : public std::enable_shared_from_this<ScreenRecorder> {
 public:
  struct Configuration {
    std::int64_t width = 1920;
    std::int64_t height = 1080;
    double frameRate = 30.0;
    std::int64_t bitrate = 5'000'000;
    bool useHEVC = true;
  };

  struct VideoMetadata {
    double duration = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    double frameRate = 0;
    std::int64_t fileSize = 0;
    std::int64_t frameCount = 0;
    std::optional<platform::MediaTime> mediaTimelineOrigin;
    // Set when writing failed (a full disk): the file then ends at its last complete fragment.
    std::optional<MediaWriteFailure> writeFailure;
  };

  struct CandidateWindow {
    std::uint32_t id = 0;
    std::string title;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<std::string> appName;
    std::optional<platform::WindowImage> thumbnail;
  };

  struct RankedWindow {
    platform::WindowInfo window;
    MeetingWindowChooser::Confidence confidence;
  };

  // What a running recording tells its owner.
  struct Event {
    enum class Kind {
      videoTimelineStarted,  // the first frame reached the movie: `videoOrigin` is its time zero
      windowStreamStopped,   // the display ended the capture by itself (`reason`: the window went
                             // away, the display was lost); the follower looks for a window again,
                             // and the movie goes on until stopRecording()
      writeFailed,           // the movie could not be written (e.g. a full disk): it ends at its
                             // last whole fragment, `reason` says why; stopRecording() reports it
    };
    Kind kind = Kind::windowStreamStopped;
    std::filesystem::path outputURL;                 // the movie being recorded
    std::optional<platform::MediaTime> videoOrigin;  // videoTimelineStarted
    std::string reason;                              // windowStreamStopped, writeFailed
  };

  static std::shared_ptr<ScreenRecorder> create(Configuration configuration,
                                                std::shared_ptr<platform::WindowCaptureService> display);
  ~ScreenRecorder();
  ScreenRecorder(const ScreenRecorder&) = delete;
  ScreenRecorder& operator=(const ScreenRecorder&) = delete;

  bool isCurrentlyRecording() const;

  // The app's windows that could be the meeting, best first, with thumbnails.
  // Throws RecorderError(permissionDenied) or the display's error.
  std::vector<CandidateWindow> getCandidateWindows(const std::string& bundleId);
  std::optional<std::string> getMeetingWindowTitle(const std::string& bundleId);
  std::vector<std::string> windowTitles(const std::string& bundleId);

  // Records the window the user picked, then follows the app's meeting. Returns the movie's path.
  std::filesystem::path startRecordingWindow(std::uint32_t windowId, const std::string& bundleId,
                                             const std::filesystem::path& outputDirectory,
                                             const std::optional<std::string>& baseFilename);
  // Finds the app's meeting window itself, records it and follows the meeting.
  std::filesystem::path startRecording(const std::string& bundleId, const std::filesystem::path& outputDirectory,
                                       const std::optional<std::string>& baseFilename);
  // Blocking. A coordinator bounds it with the application's time limit and gives the recorder up
  // when the limit passes:
  //   auto stop = [recorder](std::stop_token) { return recorder->stopRecording(); };
  //   co_await platform::offloadWithDeadline(limit, std::move(stop));
  // resumes by the limit (ConcurrencyError timedOut) while the abandoned stop finishes on its own.
  VideoMetadata stopRecording();

  // The app's windows of the normal layer, ranked by the meeting-window chooser, best first.
  static std::vector<RankedWindow> rankedWindows(const std::vector<platform::WindowInfo>& windows,
                                                 const std::string& bundleId);

  // What the follower sees (tests).
  std::optional<std::uint32_t> capturedWindowID() const;
  MeetingWindowChooser::Confidence capturedConfidence() const;
  // One follow pass now, as the follow loop runs it.
  void refollowNow();
  void waitForPendingEvents() { tasks_.waitUntilIdle(); }

  // A channel of this recorder's events for one consumer, who awaits receive() on its own
  // executor. Every open channel hears every event; it stays open for the recorder's life.
  std::shared_ptr<platform::EventChannel<Event>> events() { return events_->open(); }

 private:
  ScreenRecorder(Configuration configuration, std::shared_ptr<platform::WindowCaptureService> display);

  std::filesystem::path startRecordingWithWindow(const platform::WindowInfo& window,
                                                 const std::filesystem::path& outputDirectory,
                                                 const std::optional<std::string>& baseFilename);
  RankedWindow findMeetingWindow(const std::string& bundleId);
  void followMeetingWindow(const std::string& bundleId, bool userChose);  // with the lock held
  void refollow(const std::string& bundleId, bool userChose);
  void pauseCapture(const std::string& reason);
  void switchCapture(const platform::WindowInfo& window, MeetingWindowChooser::Confidence confidence,
                     const std::string& reason);
  bool restartStream(std::uint32_t windowId);
  // `observer` names the stream that stopped; a stream the recorder already let go is ignored.
  void streamDidStop(const std::string& error, std::uint64_t observer);
  platform::WindowCaptureService::StopHandler makeStopObserver(std::uint64_t& observer);
  platform::WindowStreamConfiguration streamConfiguration() const;

  const std::shared_ptr<platform::WindowCaptureService> display_;
  const Configuration configuration_;
  CaptureTaskQueue tasks_;
  // Shared with the stream's frame path, which must never hold the recorder itself (the last
  // reference would then go on the capture thread).
  const std::shared_ptr<platform::EventChannels<Event>> events_ = std::make_shared<platform::EventChannels<Event>>();

  mutable std::mutex mutex_;
  std::shared_ptr<platform::WindowStream> windowStream_;
  std::shared_ptr<VideoWriter> videoWriter_;
  std::shared_ptr<VideoStreamDelegate> streamDelegate_;
  bool isRecording_ = false;
  std::optional<platform::Date> recordingStartTime_;
  std::optional<std::filesystem::path> outputURL_;
  bool hasStreamConfiguration_ = false;
  platform::PeriodicTimer followTask_;
  bool followUserChose_ = false;
  std::optional<std::uint32_t> capturedWindowID_;
  std::optional<std::string> followBundleId_;
  MeetingWindowChooser::Confidence capturedConfidence_ = MeetingWindowChooser::Confidence::fallback;
  bool isSwitching_ = false;  // a pass is moving or rebuilding the stream
  std::uint64_t nextObserverId_ = 0;
  std::uint64_t currentObserverId_ = 0;  // the stop observer of windowStream_; 0 without one
};

}  // namespace murmory::sonvelt
