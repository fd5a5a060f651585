#pragma once
// The processing queue's transcription handler: transcribes one saved recording with the
// transcription engine and stores the transcript, then takes the steps that follow a stored
// transcript (`afterTranscript`, in that order). Every outcome ends with a completion notice, and
// failures are logged too.
//
// Runs on the main loop; the engine and the database are called on the worker pool.
#include <asio.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "App/Processing/ProcessingQueue.h"
#include "Database/DatabaseManager.h"
#include "Intelligence/Transcription/SpeechModels.h"
#include "Intelligence/Transcription/TranscriptionEngine.h"
#include "Intelligence/Transcription/TranscriptionResult.h"
#include "Intelligence/VoiceProfiles/VoiceLearningSpans.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "UI/SpeechModelDownloadCoordinator.h"

namespace murmory::app {

class TranscriptionDispatch {
 public:
  using Transcribe = std::function<ai::TranscriptionEngine::TranscriptionResult(
      const ai::TranscriptionEngine::TranscriptionRequest&, std::stop_token)>;
  // The local speech models the provider (none: the configured one) needs.
  using RequiredSpeechModels = std::function<std::vector<ai::SpeechModel>(std::optional<ai::TranscriptionProvider>)>;

  struct Dependencies {
    Transcribe transcribe;  // none: the engine does not exist yet
    RequiredSpeechModels requiredSpeechModels;  // none: no models are needed
    // Where a recording waits for its speech models; with requiredSpeechModels.
    std::function<std::shared_ptr<ui::SpeechModelDownloads>()> speechModelDownloads;
    // Queues the other recordings that waited for speech models, once this one found them there.
    std::function<asio::awaitable<void>(std::int64_t except)> queueWaitingForSpeechModels;
    std::shared_ptr<db::DatabaseManager> database;
    platform::UserDefaults* defaults = nullptr;
    platform::NotificationCenter* center = nullptr;
    // Adds the new transcript to the search index; none: not indexed.
    std::function<asio::awaitable<void>(std::int64_t recordingId, std::int64_t transcriptId)> indexTranscript;
    std::function<asio::awaitable<void>(std::int64_t recordingId)> queueAIGeneration;
    // Sends the recording's finished video to slide extraction before its transcription starts;
    // none: no slides are extracted.
    std::function<asio::awaitable<void>(std::int64_t recordingId, std::filesystem::path audioURL)> extractSlides;
    // After a stored transcription, before AI generation: the recording's key screens are scored
    // again against what was said, then captioned; none: nothing.
    std::function<asio::awaitable<void>(std::int64_t recordingId)> afterSlides;
    // The recording's meeting roster, when one was kept; none: no roster.
    std::function<asio::awaitable<std::optional<ai::MeetingRosterTimeline>>(std::int64_t recordingId,
                                                                           std::filesystem::path audioURL)>
        readRoster;
    // The user's names, to mark the user in the roster and leave them out of the calendar's
    // attendee hints; none: no names.
    std::function<std::vector<std::string>()> userNames;
    // Queues voice-profile learning from a stored transcription: from its roster (none when the
    // recording had none) and from the microphone's speech. Returns at once; none: no learning.
    using ScheduleVoiceLearning = std::function<void(
        std::int64_t recordingId, const std::filesystem::path& audioURL,
        const std::optional<ai::MeetingRosterTimeline>& roster,
        const std::vector<ai::VoiceLearningSpans::MicSpeech>& microphoneSpeech)>;
    ScheduleVoiceLearning scheduleVoiceLearning;
  };

  static constexpr std::string_view stillStartingMessage = "Murmory is still starting up. Try again in a moment.";

  explicit TranscriptionDispatch(Dependencies dependencies);

  // False when the transcription failed (the engine or the save); a recording that waits for its
  // speech models, or whose transcription was stopped, has not failed.
  asio::awaitable<bool> transcribeRecording(ProcessingQueue::TranscriptionRequest request, std::stop_token stop);

  // The text a failed transcription shows the user.
  static std::string failureText(const std::exception& error);

 private:
  // A transcript just stored, as the steps after it see it.
  struct StoredTranscript {
    std::int64_t recordingId = 0;
    std::int64_t transcriptId = 0;
    std::filesystem::path audioURL;
    std::optional<ai::MeetingRosterTimeline> roster;
    ai::TranscriptionEngine::TranscriptionResult result;
  };
  struct Step {
    std::string_view name;
    asio::awaitable<void> (TranscriptionDispatch::*run)(const StoredTranscript&);
  };
  // What follows a stored transcript, in this order. The voices and the voice learning come first,
  // as they belong to the transcript; the AI generation comes last, so that it reads what the
  // steps before it wrote.
  static const std::array<Step, 6> afterTranscript;

  // The names of the people of the recording's linked calendar event, for the engine to expect;
  // none without a link or when it cannot be read.
  asio::awaitable<std::vector<std::string>> calendarAttendeeHints(std::int64_t recordingId);
  void completed(std::int64_t recordingId, const std::optional<std::string>& error);

  // The steps before the engine runs.
  // False when the recording waits for its speech models (the download coordinator keeps it).
  asio::awaitable<bool> speechModelsReady(const ProcessingQueue::TranscriptionRequest& request,
                                          std::optional<ai::TranscriptionProvider> provider);
  // Queues the recording's finished video for slide extraction, which runs beside the transcription.
  asio::awaitable<void> startSlideExtraction(std::int64_t recordingId, const std::filesystem::path& audioURL);
  // The recording's roster with the user marked in it; none when it has none or it cannot be read.
  asio::awaitable<std::optional<ai::MeetingRosterTimeline>> readRoster(std::int64_t recordingId,
                                                                      const std::filesystem::path& audioURL);

  // The steps after a stored transcript (afterTranscript).
  asio::awaitable<void> storeVoiceClusters(const StoredTranscript& stored);
  asio::awaitable<void> scheduleVoiceLearning(const StoredTranscript& stored);
  asio::awaitable<void> announceTranscript(const StoredTranscript& stored);
  asio::awaitable<void> indexTranscript(const StoredTranscript& stored);
  asio::awaitable<void> scoreKeyScreensAgain(const StoredTranscript& stored);
  asio::awaitable<void> queueAIGeneration(const StoredTranscript& stored);

  const platform::Logger log_{"App"};
  Dependencies d_;
};

}  // namespace murmory::app
