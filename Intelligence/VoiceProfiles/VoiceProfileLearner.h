#pragma once
// The one place through which voice learning happens: a FIFO of learning jobs per database, run
// one at a time on the learner's strand. Scheduling returns at once from any thread; jobs never
// fail and never stop the queue. Database and track calls run on the worker pool.
#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Database/RecordingStore.h"
#include "Database/VoiceClusterStore.h"
#include "Database/VoiceProfileStore.h"
#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"
#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Intelligence/VoiceProfiles/VoiceLearningSpans.h"
#include "Intelligence/VoiceProfiles/VoiceProfileConfiguration.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"

namespace murmory::ai {

class VoiceProfileLearner : public std::enable_shared_from_this<VoiceProfileLearner> {
 public:
  using Segment = db::DatabaseManager::TranscriptSegment;
  using VoiceClusterRow = db::DatabaseManager::VoiceClusterRow;
  using LearnedVoice = VoiceLearningSpans::LearnedVoice;

  struct Report {
    std::map<std::string, std::int64_t> stored;
    std::set<std::string> rejected;
    std::set<std::int64_t> corrected;
    bool operator==(const Report&) const = default;
  };

  struct Dependencies {
    std::shared_ptr<db::DatabaseManager> database;
    std::shared_ptr<VoiceLearningTrackReader> reader;
    // Whether voice-profile work is permitted now; called on the worker pool. Default: the user switch.
    std::function<bool()> isAllowed;
    // The user's names, the name first. Default: the saved user identity.
    std::function<std::vector<std::string>()> userNames;
    VoiceProfileConfiguration configuration = VoiceProfileConfiguration::standard;
    std::string modelId{VoiceEmbedding::modelId};
    // Where "Murmory.voiceProfilesDidChange" goes. Default: the process's default center.
    platform::NotificationCenter* center = nullptr;
  };

  static std::shared_ptr<VoiceProfileLearner> make(asio::any_io_executor executor, Dependencies dependencies);

  // The learner of this database, made on first request on the main loop with the process-wide
  // track reader. The table holds the database, so an address is never reused as a key.
  static std::shared_ptr<VoiceProfileLearner> shared(std::shared_ptr<db::DatabaseManager> database);
  // The reader every shared learner uses; the application sets the audio-track component's.
  static void setSharedReader(std::shared_ptr<VoiceLearningTrackReader> reader);

  // Scheduling: return at once from any thread. The audio path is read from the recording's row
  // when the job starts; a deleted recording is skipped.
  void scheduleRosterLearning(std::int64_t recordingId, const std::filesystem::path& recordingURL,
                              const std::optional<MeetingRosterTimeline>& roster);
  void scheduleSelfLearning(std::int64_t recordingId, const std::filesystem::path& recordingURL,
                            const std::vector<VoiceLearningSpans::MicSpeech>& microphoneSpeech);
  void scheduleRenameLearning(std::int64_t recordingId, const std::optional<std::filesystem::path>& recordingURL,
                              const std::string& oldSpeaker, const std::string& newName,
                              const std::vector<Segment>& previous);

  // Queued runs: each returns when its job has run, behind every job appended before it. After
  // shutdown a queued run that never started gives the empty result.
  asio::awaitable<Report> queuedLearnSelf(std::int64_t recordingId, std::filesystem::path recordingURL);
  asio::awaitable<Report> queuedLearnFromRoster(std::int64_t recordingId, std::filesystem::path recordingURL,
                                                MeetingRosterTimeline roster);
  asio::awaitable<std::optional<std::vector<VoiceClusterRow>>> queuedVoiceprints(std::int64_t recordingId,
                                                                                 std::filesystem::path recordingURL,
                                                                                 std::vector<Segment> segments);
  // Runs `operation` as the next job; T must be default-constructible (the result when shut down).
  // `operation` is used until the call returns.
  template <class T>
  asio::awaitable<T> runInQueue(const std::function<asio::awaitable<T>()>& operation);
  // Returns when every job appended before the call has run.
  asio::awaitable<void> waitForQueuedJobs();

  // At quit: no job starts after this; a running job finishes and keeps what it uses alive.
  void shutdown();

  const VoiceProfileConfiguration& configuration() const { return deps_.configuration; }
  const std::string& modelId() const { return deps_.modelId; }
  const std::shared_ptr<db::DatabaseManager>& database() const { return deps_.database; }
  asio::strand<asio::any_io_executor> strand() const { return strand_; }

  static const platform::Logger& logger();

 private:
  VoiceProfileLearner(asio::any_io_executor executor, Dependencies dependencies);

  // A job is told whether it may run (false after shutdown: it only completes its waiter).
  using Job = std::function<asio::awaitable<void>(bool run)>;
  void enqueue(Job job);
  asio::awaitable<void> runJobs();

  // Learning operations; all run as jobs on the strand and never throw.
  asio::awaitable<Report> learnFromRoster(std::int64_t recordingId, MeetingRosterTimeline roster);
  asio::awaitable<Report> learnSelf(std::int64_t recordingId,
                                    std::optional<std::vector<VoiceLearningSpans::MicSpeech>> microphoneSpeech);
  asio::awaitable<Report> learnFromRename(std::int64_t recordingId, bool hasRecordingURL, std::string oldSpeaker,
                                          std::string newName, std::vector<Segment> previous);
  asio::awaitable<std::optional<std::vector<VoiceClusterRow>>> voiceprints(std::int64_t recordingId,
                                                                           std::vector<Segment> segments);
  asio::awaitable<std::optional<LearnedVoice>> selfVoice(std::int64_t recordingId, std::shared_ptr<VoiceLearningTrack> track,
                                                         std::optional<std::vector<VoiceLearningSpans::MicSpeech>> speech);
  asio::awaitable<std::optional<VoiceLearningSpans::Person>> loneRemote(
      std::int64_t recordingId, const MeetingRosterTimeline& roster,
      const std::optional<RosterSpeakerAssignment::TrackLevels>& levels);
  asio::awaitable<std::optional<LearnedVoice>> learnedVoice(const std::vector<VoiceLearningSpans::Span>& spans,
                                                            std::shared_ptr<VoiceLearningTrack> track,
                                                            VoiceSampleTrack on, std::int64_t recordingId);
  asio::awaitable<void> store(const LearnedVoice& voice, const std::string& name, const std::string& nameKey,
                              db::DatabaseManager::VoiceSampleSource source, std::optional<std::string> platform,
                              std::int64_t recordingId, VoiceSampleTrack track, bool isSelf, Report& report);

  asio::awaitable<bool> allowed();
  // The audio path from the recording's row now; none when the recording is gone.
  asio::awaitable<std::optional<std::filesystem::path>> currentPath(std::int64_t recordingId);
  asio::awaitable<std::shared_ptr<VoiceLearningTrack>> open(const std::filesystem::path& path);
  // The recording's tracks from its current file, when learning may run now; none otherwise (a
  // failure to open is logged with `failureLine`, which takes the recording id and error type).
  asio::awaitable<std::shared_ptr<VoiceLearningTrack>> openForLearning(std::int64_t recordingId, const char* failureLine);
  asio::awaitable<void> close(std::shared_ptr<VoiceLearningTrack> track);
  platform::NotificationCenter& center() const;

  Dependencies deps_;
  asio::strand<asio::any_io_executor> strand_;
  // REQUIRES: touched only on strand_.
  std::deque<Job> jobs_;
  bool running_ = false;
  std::atomic<bool> stopped_{false};
};

template <class T>
asio::awaitable<T> VoiceProfileLearner::runInQueue(const std::function<asio::awaitable<T>()>& operation) {
  std::optional<T> result;
  std::exception_ptr error;
  auto self = shared_from_this();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        self->enqueue([&, shared, work](bool run) -> asio::awaitable<void> {
          if (run) {
            try {
              result.emplace(co_await operation());
            } catch (...) {
              error = std::current_exception();
            }
          }
          // Posted, never run inline: the waiter may share this thread and must not resume inside the job.
          asio::post(work, std::move(*shared));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  co_return result ? std::move(*result) : T{};
}

}  // namespace murmory::ai

namespace murmory::ai {

// Renames a speaker throughout a recording's transcript and schedules learning from the rename
// with the lines as they were. Rename commands call this, never the database alone. Throws what
// the database throws; the learning never does.
std::vector<db::DatabaseManager::TranscriptSegment> renameSpeaker(const std::shared_ptr<db::DatabaseManager>& database,
                                                                  std::int64_t recordingId,
                                                                  const std::string& oldSpeaker,
                                                                  const std::string& newName);
std::vector<db::DatabaseManager::TranscriptSegment> renameSpeaker(VoiceProfileLearner& learner, std::int64_t recordingId,
                                                                  const std::string& oldSpeaker,
                                                                  const std::string& newName);

}  // namespace murmory::ai
