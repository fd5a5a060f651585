#include "App/Processing/TranscriptionDispatch.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "Intelligence/MeetingRoster/MeetingRosterConfiguration.h"
#include "Intelligence/Transcription/TranscriptionResult.h"
#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Intelligence/VoiceProfiles/VoiceProfileNaming.h"
#include "Platform/Concurrency.h"
#include "UI/CalendarAttendees.h"
#include "UI/ProcessingNotifications.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

using platform::pub;
using Engine = ai::TranscriptionEngine;

TranscriptionDispatch::TranscriptionDispatch(Dependencies dependencies) : d_(std::move(dependencies)) {
  if (d_.defaults == nullptr) d_.defaults = &platform::UserDefaults::standard();
  if (d_.center == nullptr) d_.center = &platform::NotificationCenter::defaultCenter();
}

std::string TranscriptionDispatch::failureText(const std::exception& error) {
  if (const auto* engine = dynamic_cast<const Engine::TranscriptionError*>(&error)) return engine->failureDetail();
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  std::string type = status == 0 && name ? name : typeid(error).name();
  std::free(name);
  return type + ": " + error.what();
}

void TranscriptionDispatch::completed(std::int64_t recordingId, const std::optional<std::string>& error) {
  ui::postProcessingCompleted(*d_.center, recordingId, ui::ProcessingType::transcription, error);
}

asio::awaitable<std::vector<std::string>> TranscriptionDispatch::calendarAttendeeHints(std::int64_t recordingId) {
  auto database = d_.database;
  auto read = [database, recordingId] { return database->recordingCalendarEvent(recordingId); };
  std::optional<db::RecordingCalendarEvent> event;
  try {
    event = co_await platform::offload(std::move(read));
  } catch (const std::exception&) {
    co_return std::vector<std::string>{};  // an unreadable link only costs the hints
  }
  if (!event) co_return std::vector<std::string>{};
  const auto userNames = d_.userNames ? d_.userNames() : std::vector<std::string>{};
  auto names = ui::CalendarAttendeeHints::names(ui::attendees(*event), ui::organizerAttendee(*event), userNames);
  // Counted only: the names are personal.
  log_.debug("Recording {} has {} calendar attendee hints", pub(recordingId), names.size());
  co_return names;
}

const std::array<TranscriptionDispatch::Step, 6> TranscriptionDispatch::afterTranscript = {{
    {"store the voices heard", &TranscriptionDispatch::storeVoiceClusters},
    {"schedule voice learning", &TranscriptionDispatch::scheduleVoiceLearning},
    {"announce the transcript", &TranscriptionDispatch::announceTranscript},
    {"index the transcript", &TranscriptionDispatch::indexTranscript},
    {"score the key screens again", &TranscriptionDispatch::scoreKeyScreensAgain},
    {"queue the AI generation", &TranscriptionDispatch::queueAIGeneration},
}};

asio::awaitable<bool> TranscriptionDispatch::transcribeRecording(ProcessingQueue::TranscriptionRequest request,
                                                                 std::stop_token stop) {
  const std::int64_t id = request.recordingId;
  if (!d_.transcribe || !d_.database) {
    log_.error("Transcription requested for recording {} before the transcription engine exists", pub(id));
    completed(id, std::string(stillStartingMessage));
    co_return true;
  }
  log_.debug("[transcribeRecording] Starting for recording {}, url: {}", pub(id), request.audioURL.filename().string());
  log_.info("Starting auto-transcription for recording {}", pub(id));
  ui::postProcessingStarted(*d_.center, id, ui::ProcessingType::transcription, false);

  std::optional<ai::TranscriptionProvider> provider;
  if (request.provider) provider = ai::TranscriptionProviders::fromRawValue(*request.provider);
  if (!co_await speechModelsReady(request, provider)) {
    completed(id, std::nullopt);
    co_return true;
  }
  co_await startSlideExtraction(id, request.audioURL);
  auto roster = co_await readRoster(id, request.audioURL);

  Engine::TranscriptionRequest job;
  job.audioURL = request.audioURL;
  job.roster = roster;  // kept: learning reads it too
  job.attendeeHints = co_await calendarAttendeeHints(id);
  job.enableDiarization = true;
  job.provider = provider;
  // Diarized speakers are named by the voices learned from earlier recordings.
  job.voiceProfiles = std::make_shared<ai::DatabaseVoiceProfileLibrary>(d_.database);
  log_.debug("[transcribeRecording] Calling transcriptionEngine.transcribe...");

  auto transcribe = d_.transcribe;
  auto run = [transcribe, job, stop] { return transcribe(job, stop); };
  std::optional<Engine::TranscriptionResult> result;
  std::optional<std::string> failure;
  try {
    result = co_await platform::offload(std::move(run));
  } catch (const ai::SpeechModelsNotDownloadedError&) {
    log_.info("Speech models went missing before transcribing recording {}; it waits for them", pub(id));
    // Waits for what the configured recognizer needs: that is what it runs with once released.
    if (d_.requiredSpeechModels && d_.speechModelDownloads)
      d_.speechModelDownloads()->leavePending(d_.requiredSpeechModels(std::nullopt), id, request.audioURL);
  } catch (const platform::ConcurrencyError& e) {
    if (e.code() != platform::ConcurrencyErrorCode::cancelled) failure = failureText(e);
    else log_.info("Transcription of recording {} was cancelled", pub(id));
  } catch (const std::exception& e) {
    failure = failureText(e);
  }
  if (!result && !failure) {
    completed(id, std::nullopt);
    co_return true;
  }

  std::int64_t transcriptId = 0;
  if (result) {
    log_.debug("[transcribeRecording] Transcription completed: {} segments, {} chars", result->segments.size(),
               result->text.size());
    if (stop.stop_requested()) {
      // The recording's tasks were cancelled (it is being deleted, or the application quits):
      // nothing is written for it.
      log_.info("Transcription of recording {} was cancelled; its result is dropped", pub(id));
      completed(id, std::nullopt);
      co_return true;
    }
    // A transcription done again replaces the earlier transcript in one step: until then it stays.
    std::vector<db::DatabaseManager::TranscriptSegment> rows;
    rows.reserve(result->segments.size());
    for (const auto& segment : result->segments) rows.push_back(segment.saved());
    auto database = d_.database;
    auto save = [database, id, text = result->text, language = result->language, time = result->processingTime,
                 rows = std::move(rows)] { return database->replaceTranscript(id, text, language, time, rows); };
    try {
      transcriptId = co_await platform::offload(std::move(save));
    } catch (const std::exception& e) {
      failure = failureText(e);
    }
  }
  if (failure) {
    log_.debug("[transcribeRecording] FAILED for recording {} | {}", pub(id), *failure);
    log_.error("Auto-transcription failed for recording {}: {}", pub(id), *failure);
    completed(id, failure);
    co_return false;
  }

  log_.info("Transcription completed for recording {}", pub(id));
  const StoredTranscript stored{id, transcriptId, request.audioURL, std::move(roster), std::move(*result)};
  for (const auto& step : afterTranscript) {
    log_.debug("[transcribeRecording] Recording {}: {}", pub(id), pub(std::string(step.name)));
    co_await (this->*step.run)(stored);
  }
  co_return true;
}

asio::awaitable<bool> TranscriptionDispatch::speechModelsReady(const ProcessingQueue::TranscriptionRequest& request,
                                                               std::optional<ai::TranscriptionProvider> provider) {
  if (!d_.requiredSpeechModels || !d_.speechModelDownloads) co_return true;
  const std::int64_t id = request.recordingId;
  auto downloads = d_.speechModelDownloads();
  auto preparing = downloads->prepare(d_.requiredSpeechModels(provider), id, request.audioURL, request.userInitiated);
  const auto preparation = co_await std::move(preparing);
  if (preparation == ui::SpeechModelDownloads::Preparation::waiting) {
    log_.info("Transcription for recording {} waits for the speech models", pub(id));
    co_return false;
  }
  // The models are there: whatever else waited for them goes into the queue behind this one.
  if (d_.queueWaitingForSpeechModels) co_await d_.queueWaitingForSpeechModels(id);
  co_return true;
}

asio::awaitable<void> TranscriptionDispatch::startSlideExtraction(std::int64_t recordingId,
                                                                  const std::filesystem::path& audioURL) {
  // Queuing the recording's video is all that happens here, and a failure there never holds the
  // transcript back.
  if (!d_.extractSlides) co_return;
  auto extract = d_.extractSlides(recordingId, audioURL);
  try {
    co_await std::move(extract);
  } catch (const std::exception& e) {
    log_.error("Slide extraction of recording {} could not be queued: {}", pub(recordingId), platform::failure(e));
  }
}

asio::awaitable<std::optional<ai::MeetingRosterTimeline>> TranscriptionDispatch::readRoster(
    std::int64_t recordingId, const std::filesystem::path& audioURL) {
  std::optional<ai::MeetingRosterTimeline> roster;
  if (!d_.readRoster) co_return roster;
  auto read = d_.readRoster(recordingId, audioURL);
  try {
    roster = co_await std::move(read);
  } catch (const std::exception& e) {
    log_.error("Could not read the roster of recording {}: {}", pub(recordingId), platform::failure(e));
  }
  if (roster) {
    const auto names = d_.userNames ? d_.userNames() : std::vector<std::string>{};
    roster = roster->markingSelf(names, ai::MeetingRosterConfiguration::standard);
  }
  co_return roster;
}

asio::awaitable<void> TranscriptionDispatch::storeVoiceClusters(const StoredTranscript& stored) {
  const std::int64_t id = stored.recordingId;
  std::vector<db::DatabaseManager::VoiceClusterRow> clusters;
  for (const auto& voice : stored.result.voiceClusters) {
    db::DatabaseManager::VoiceClusterRow row;
    row.recordingId = id;
    row.clusterKey = voice.key;
    row.track = voice.track;
    row.embedding = ai::VoiceEmbedding::encode(voice.centroid);
    row.speechSeconds = voice.speechSeconds;
    row.modelId = std::string(ai::VoiceEmbedding::modelId);
    row.kind = voice.kind;
    clusters.push_back(std::move(row));
  }
  // Always replaced, so a new transcription never keeps the voices of an earlier one.
  auto database = d_.database;
  auto store = [database, id, clusters = std::move(clusters)] {
    database->replaceVoiceClusters(id, clusters, std::chrono::system_clock::now());
  };
  try {
    co_await platform::offload(std::move(store));
  } catch (const std::exception& e) {
    log_.error("Couldn't store the voiceprints of recording {}: {}", pub(id), platform::failure(e));
  }
}

asio::awaitable<void> TranscriptionDispatch::scheduleVoiceLearning(const StoredTranscript& stored) {
  // Only queued here: the learner runs its jobs one at a time in the background.
  if (d_.scheduleVoiceLearning)
    d_.scheduleVoiceLearning(stored.recordingId, stored.audioURL, stored.roster, stored.result.microphoneSpeech);
  co_return;
}

asio::awaitable<void> TranscriptionDispatch::announceTranscript(const StoredTranscript& stored) {
  completed(stored.recordingId, std::nullopt);
  ui::postContentUpdated(*d_.center, stored.recordingId, "transcript");
  co_return;
}

asio::awaitable<void> TranscriptionDispatch::indexTranscript(const StoredTranscript& stored) {
  if (d_.indexTranscript && d_.defaults->boolean("autoIndexTranscripts", true))
    co_await d_.indexTranscript(stored.recordingId, stored.transcriptId);
}

asio::awaitable<void> TranscriptionDispatch::scoreKeyScreensAgain(const StoredTranscript& stored) {
  if (!d_.afterSlides) co_return;
  auto after = d_.afterSlides(stored.recordingId);
  try {
    co_await std::move(after);
  } catch (const std::exception& e) {
    log_.error("Key screens of recording {} were not scored again: {}", pub(stored.recordingId), platform::failure(e));
  }
}

asio::awaitable<void> TranscriptionDispatch::queueAIGeneration(const StoredTranscript& stored) {
  if (d_.queueAIGeneration) co_await d_.queueAIGeneration(stored.recordingId);
}

}  // namespace murmory::app
