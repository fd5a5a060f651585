#pragma once
// Turns a stopped capture into a stored recording: marks its window video as still to be muxed,
// saves the row (and the sidecar beside the audio) and its details (roster, calendar event, notes),
// announces the save, and then either queues the transcription or muxes the video under the given
// policy, the transcription following the mux. A saved row is never removed here; a mux that does
// not finish leaves the video pending (its mark and attempt counters) for launch recovery.
//
// Lives on the main loop: every method is called there and every mux task runs there. The row
// store's calls block and run on the recording's pool; the mux is awaited abandonably, so cancelling a
// mux task (a deleted recording, the quit deadline) resumes it at once.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Database/CalendarEventLinkStore.h"
#include "Database/MeetingRosterStore.h"
#include "Database/RecordingNoteStore.h"
#include "Database/VideoMuxActivity.h"
#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Sonvelt/MediaMuxer.h"
#include "App/Coordinator/SingleFlight.h"

namespace murmory::app {

// writeFailed: the movie could not be written on (a full disk), so the recording ended early.
enum class FinalizeTrigger { manual, meetingEnded, quit, recovery, writeFailed };
std::string_view name(FinalizeTrigger trigger);

struct MuxPolicy {
  enum class Kind { withinBudget, full, deferToRecovery };
  Kind kind = Kind::full;
  std::chrono::system_clock::time_point deadline{};  // withinBudget only
  static MuxPolicy withinBudget(std::chrono::system_clock::time_point deadline) { return {Kind::withinBudget, deadline}; }
  static MuxPolicy full() { return {Kind::full, {}}; }
  static MuxPolicy deferToRecovery() { return {Kind::deferToRecovery, {}}; }
  bool operator==(const MuxPolicy&) const = default;
};

struct CapturedRecording {
  std::filesystem::path audioURL;
  platform::Date date;
  double duration = 0;
  std::int64_t fileSize = 0;
  std::optional<std::string> appName;
  std::optional<std::string> meetingPlatform;
  std::optional<db::RecordingCalendarEvent> calendarEvent;
  std::optional<ai::MeetingRosterTimeline> roster;
  std::vector<db::NewRecordingNote> notes;
  std::optional<std::filesystem::path> videoURL;
  std::optional<double> audioLeadTime;
};

// How rows and their details are saved. Blocking calls.
class RecordingRowStore {
 public:
  virtual ~RecordingRowStore() = default;
  virtual std::int64_t saveRecording(const std::string& title, platform::Date date, double duration,
                                     const std::filesystem::path& fileURL, std::int64_t fileSize,
                                     const std::optional<std::string>& appName,
                                     const std::optional<std::string>& meetingPlatform,
                                     std::optional<double> audioLeadTime) = 0;
  virtual void saveMeetingRoster(std::int64_t recordingId, const db::MeetingRosterRecord& record) = 0;
  virtual void saveCalendarEvent(std::int64_t recordingId, const db::RecordingCalendarEvent& event) = 0;
  virtual void saveNotes(const std::vector<db::NewRecordingNote>& notes, std::int64_t recordingId) = 0;
};

// How a video is marked pending and muxed. muxInPlace must end at once when its coroutine is
// cancelled (ConcurrencyError cancelled); the video then stays as it was.
class VideoMuxing {
 public:
  virtual ~VideoMuxing() = default;
  virtual void markPending(const std::filesystem::path& videoURL, double audioLeadTime) = 0;
  virtual asio::awaitable<void> muxInPlace(std::filesystem::path videoURL, std::filesystem::path audioURL,
                                           double audioLeadTime) = 0;
};

// The processing queue, as the finalizer hands it recordings.
class TranscriptionQueueing {
 public:
  virtual ~TranscriptionQueueing() = default;
  // The automatic transcription of a recording (not asked by the user, the configured provider).
  virtual asio::awaitable<void> queueTranscription(std::int64_t recordingId, std::filesystem::path audioURL) = 0;
  // Lets a request held while the recording's video was muxed go on; nothing when none is held.
  virtual asio::awaitable<void> releaseDeferredTranscription(std::int64_t recordingId) = 0;
};

// How the rest of the application hears of saves and videos.
class FinalizeNotifying {
 public:
  virtual ~FinalizeNotifying() = default;
  virtual void recordingDidSave(std::int64_t recordingId) = 0;
  // The library refused the recording's row; its movie stays where it is. `failure` is public.
  virtual void recordingDidNotSave(const std::filesystem::path& audioURL, const std::string& failure) {
    (void)audioURL;
    (void)failure;
  }
  // The stopped recording's movie is not at `audioURL` (its folder was removed while it was
  // recorded, and nothing of it could be kept): no row is saved for it.
  virtual void recordingMovieLost(const std::filesystem::path& audioURL) { (void)audioURL; }
  // `outcome`: ui::VideoFinalizeOutcome's muxed or deferred.
  virtual void videoDidFinalize(std::int64_t recordingId, std::string_view outcome) = 0;
  // The video mux's processing notices.
  virtual void videoProcessingStarted(std::int64_t recordingId) = 0;
  virtual void videoProcessingCompleted(std::int64_t recordingId) = 0;
};

enum class MuxFailureKind { cancelled, slow, failed };
MuxFailureKind classifyMuxFailure(std::exception_ptr error, bool isCancelled);

class RecordingFinalizer : public std::enable_shared_from_this<RecordingFinalizer> {
 public:
  struct Dependencies {
    std::shared_ptr<RecordingRowStore> rows;
    std::shared_ptr<VideoMuxing> muxer;
    std::shared_ptr<TranscriptionQueueing> transcriptions;
    std::shared_ptr<FinalizeNotifying> notifier;
    db::VideoMuxActivity* activity = nullptr;  // the shared record unless given
    std::function<bool()> autoTranscribe;      // read anew at each use
    asio::any_io_executor executor;            // the main loop unless given
  };

  static std::shared_ptr<RecordingFinalizer> create(Dependencies dependencies);

  // The new recording's id, or none when the row could not be saved. Never throws.
  asio::awaitable<std::optional<std::int64_t>> finalize(CapturedRecording capture, FinalizeTrigger trigger,
                                                        MuxPolicy policy);
  // Launch recovery: mux a saved recording's pending video, one recovery mux at a time in the
  // order of the calls. Nothing when the recording's video is already being muxed.
  void finalizePendingVideo(std::int64_t recordingId, const std::filesystem::path& videoURL,
                            const std::filesystem::path& audioURL, double audioLeadTime);
  // The recording was deleted: its mux is cancelled and, once it ends, its video removed.
  void cancel(std::int64_t recordingId);
  // Waits for the muxes in flight now; those still running at `deadline` are cancelled.
  asio::awaitable<void> drain(std::chrono::system_clock::time_point deadline);
  bool hasInFlightMuxes() const { return !inFlight_.empty(); }
  std::set<std::filesystem::path> inFlightVideoURLs() const;

  static constexpr std::chrono::milliseconds recoveryPollInterval{100};

 private:
  explicit RecordingFinalizer(Dependencies dependencies);

  struct InFlight {
    platform::Task task;
    std::filesystem::path videoURL;
    std::optional<std::int64_t> recoveryTicket;
    std::shared_ptr<bool> cancelled;
    std::shared_ptr<Latch> done;
  };

  asio::awaitable<void> saveDetails(const CapturedRecording& capture, std::int64_t recordingId);
  void startMux(std::int64_t recordingId, const std::filesystem::path& videoURL, const std::filesystem::path& audioURL,
                double lead, FinalizeTrigger trigger, std::optional<std::int64_t> recoveryTicket);
  asio::awaitable<void> runMux(std::int64_t recordingId, std::filesystem::path videoURL, std::filesystem::path audioURL,
                               double lead, FinalizeTrigger trigger, std::shared_ptr<bool> cancelled);
  bool hasEarlierRecoveryMux(std::int64_t ticket) const;
  asio::awaitable<void> queueTranscriptionIfOn(std::int64_t recordingId, std::filesystem::path audioURL,
                                               FinalizeTrigger trigger);

  const platform::Logger log_{"Recording"};
  const platform::Logger rosterLog_{"MeetingRoster"};
  Dependencies dependencies_;
  db::VideoMuxActivity& activity_;
  std::int64_t nextRecoveryTicket_ = 0;
  std::map<std::int64_t, InFlight> inFlight_;
  std::set<std::int64_t> deleted_;
};

// The live collaborators.
class DatabaseRecordingRowStore : public RecordingRowStore {
 public:
  explicit DatabaseRecordingRowStore(std::shared_ptr<db::DatabaseManager> database) : database_(std::move(database)) {}
  std::int64_t saveRecording(const std::string& title, platform::Date date, double duration,
                             const std::filesystem::path& fileURL, std::int64_t fileSize,
                             const std::optional<std::string>& appName,
                             const std::optional<std::string>& meetingPlatform,
                             std::optional<double> audioLeadTime) override;
  void saveMeetingRoster(std::int64_t recordingId, const db::MeetingRosterRecord& record) override;
  void saveCalendarEvent(std::int64_t recordingId, const db::RecordingCalendarEvent& event) override;
  void saveNotes(const std::vector<db::NewRecordingNote>& notes, std::int64_t recordingId) override;

 private:
  std::shared_ptr<db::DatabaseManager> database_;
};

// Muxes one at a time, as the muxer does, but the ones waiting for their turn wait here, on their
// own executor: a mux waiting on a recording thread would hold one of the few threads a new
// recording's start needs, and enough of them all of them.
class MediaMuxerVideoMuxing : public VideoMuxing {
 public:
  explicit MediaMuxerVideoMuxing(std::shared_ptr<sonvelt::MediaMuxer> muxer);
  void markPending(const std::filesystem::path& videoURL, double audioLeadTime) override;
  asio::awaitable<void> muxInPlace(std::filesystem::path videoURL, std::filesystem::path audioURL,
                                   double audioLeadTime) override;

 private:
  struct Turns;
  const platform::Logger log_{"Recording"};
  std::shared_ptr<sonvelt::MediaMuxer> muxer_;
  std::shared_ptr<Turns> turns_;
};

class NotificationFinalizeNotifier : public FinalizeNotifying {
 public:
  explicit NotificationFinalizeNotifier(platform::NotificationCenter& center) : center_(center) {}
  void recordingDidSave(std::int64_t recordingId) override;
  void recordingDidNotSave(const std::filesystem::path& audioURL, const std::string& failure) override;
  void recordingMovieLost(const std::filesystem::path& audioURL) override;
  void videoDidFinalize(std::int64_t recordingId, std::string_view outcome) override;
  void videoProcessingStarted(std::int64_t recordingId) override;
  void videoProcessingCompleted(std::int64_t recordingId) override;

 private:
  platform::NotificationCenter& center_;
};

// The user's automatic-transcription switch: the stored Boolean, true when absent or not a Boolean.
std::function<bool()> autoTranscribeSetting(platform::UserDefaults& defaults);

}  // namespace murmory::app
