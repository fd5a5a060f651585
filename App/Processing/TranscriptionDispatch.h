#pragma once
// The processing queue's transcription handler: transcribes one saved recording with the
// transcription engine, stores the transcript and the voices heard, schedules voice-profile
// learning, announces it, indexes it and queues the recording's AI generation last. It never throws: every outcome ends with a completion notice, failures are
// logged too.
//
// Runs on the main loop; the engine and the database are called on the worker pool.
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "App/Processing/ProcessingQueue.h"
#include "Database/DatabaseManager.h"
#include "Intelligence/Transcription/SpeechModels.h"
#include "Intelligence/Transcription/TranscriptionEngine.h"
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

  asio::awaitable<void> transcribeRecording(ProcessingQueue::TranscriptionRequest request, std::stop_token stop);

  // The text a failed transcription shows the user.
  static std::string failureText(const std::exception& error);

 private:
  // The names of the people of the recording's linked calendar event, for the engine to expect;
  // none without a link or when it cannot be read.
  asio::awaitable<std::vector<std::string>> calendarAttendeeHints(std::int64_t recordingId);
  void completed(std::int64_t recordingId, const std::optional<std::string>& error);

  const platform::Logger log_{"App"};
  Dependencies d_;
};

}  // namespace murmory::app
