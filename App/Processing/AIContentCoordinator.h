#pragma once
// The owner of a recording's AI content once it is transcribed: the automatic summary and action
// items, the generated title, the indexing of a new transcript, and the clean-up of stored AI text
// at launch.
//
// Not bound to an executor: its coroutines run on the caller's executor and take every blocking
// call (database, AI service, generation) to the worker pool. No operation throws; failures are
// logged and the other kinds of work go on. The coordinator outlives every call made on it.
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "App/Processing/AIServices.h"
#include "App/Processing/ProcessingConfiguration.h"
#include "Platform/Error.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "UI/AIGenerationService.h"
#include "UI/ProcessingAnnouncer.h"
#include "UI/ProcessingTracker.h"

namespace murmory::app {

enum class AIContentErrorCode { modelUnavailable, modelNotReady };
class AIContentError : public platform::TypedError<AIContentErrorCode> {
 public:
  using TypedError::TypedError;
};

class AIContentCoordinator {
 public:
  // Waits until the model can generate; calls the callback when it has to wait for the model to be
  // prepared. Throws ConcurrencyError(cancelled) when `stop` is requested, AIContentError otherwise.
  using WaitForModel = std::function<asio::awaitable<void>(std::function<void()> onPreparing, std::stop_token stop)>;

  struct Dependencies {
    std::shared_ptr<db::DatabaseManager> database;
    std::shared_ptr<AIServicing> aiService;
    std::shared_ptr<ui::AIGenerationService> generation;
    std::shared_ptr<ActionItemRows> actionItems;
    std::shared_ptr<ui::SlidesExtractionService> slides;  // none: no slide extraction to wait for
    platform::UserDefaults* defaults = nullptr;
    platform::NotificationCenter* center = nullptr;
    ui::ProcessingTracker* tracker = nullptr;
    ProcessingConfiguration configuration = ProcessingConfiguration::standard;
    WaitForModel waitForModel;  // none: the AI service's readiness, bounded by modelWaitLimit
  };

  explicit AIContentCoordinator(Dependencies dependencies);
  AIContentCoordinator(const AIContentCoordinator&) = delete;
  AIContentCoordinator& operator=(const AIContentCoordinator&) = delete;

  // The processing queue's AI generation: summary, action items and a title for one recording.
  // True when it wrote the recording's content (a placeholder for a recording without speech
  // counts); false when it left the recording as it was (switched off, already running, no model,
  // no transcript, cancelled).
  asio::awaitable<bool> autoGenerateAIContent(std::int64_t recordingId, std::stop_token stop = {});
  asio::awaitable<void> generateTitle(std::int64_t recordingId, std::stop_token stop = {});
  // The launch batch: cleans model artefacts out of stored AI text and titles recordings still named
  // by capture time, generically, or with a model's turn marker.
  // Both end early, with the model work they started, once `stop` is requested (the quit).
  asio::awaitable<void> regenerateMissingTitles(std::stop_token stop = {});
  asio::awaitable<void> autoIndexTranscript(std::int64_t recordingId, std::int64_t transcriptId, std::stop_token stop = {});

  // True when the transcript holds speech, not only timestamps, generic labels and non-speech tags.
  static bool hasMeaningfulContent(std::string_view text);
  // A stored AI text without model artefacts; none when nothing is left.
  static std::optional<std::string> cleanStoredAIText(const std::optional<std::string>& text);
  static bool isCaptureNamed(std::string_view title);
  // A title the launch batch replaces: capture-named, "meeting summary", "summary", "meeting", or
  // carrying a turn marker.
  static bool titleNeedsReplacing(std::string_view title);

  // The readiness wait used by the launch batch: polls the AI service up to `maxWaits` times.
  asio::awaitable<bool> waitForAIServiceReady(long maxWaits, std::string label, std::optional<std::int64_t> recordingId);

 private:
  asio::awaitable<void> waitUntilModelIsReady(std::function<void()> onPreparing, std::stop_token stop);
  // `transcriptId`: the transcript the generated text is made from, kept with what is stored.
  asio::awaitable<bool> generateCombined(std::int64_t recordingId, std::int64_t transcriptId,
                                         ui::ProcessingAnnouncer& announcer, std::stop_token stop);
  asio::awaitable<void> generateSummary(std::int64_t recordingId, std::int64_t transcriptId, std::stop_token stop);
  asio::awaitable<void> generateActionItemsContent(std::int64_t recordingId, std::int64_t transcriptId,
                                                   std::stop_token stop);
  asio::awaitable<void> generateTitleIfStillCaptureNamed(std::int64_t recordingId, std::stop_token stop);
  asio::awaitable<void> waitForSlides(std::int64_t recordingId);

  // Blocking; call off the loop.
  // `madeFrom`: the transcript a generation made the text from (none: not a generation's text).
  void storeActionItems(std::int64_t recordingId, const std::optional<std::string>& cleaned,
                        std::optional<std::int64_t> madeFrom = std::nullopt);
  // Stores the summary unless it is a placeholder and a real summary is already stored. Returns
  // whether it was stored.
  bool saveSummaryKeepingContent(std::int64_t recordingId, const std::string& summary,
                                 const std::optional<std::string>& templateId,
                                 std::optional<std::int64_t> madeFrom = std::nullopt);
  void indexSummaryIgnoringErrors(std::int64_t recordingId);

  bool autoGenerateSummary() const;
  bool autoGenerateActionItems() const;

  bool beginTitle(std::int64_t recordingId);
  void endTitle(std::int64_t recordingId);

  platform::Logger logger_{"AIContent"};
  Dependencies d_;
  std::mutex titlesMutex_;
  std::set<std::int64_t> titlesInFlight_;  // REQUIRES: titlesMutex_
};

}  // namespace murmory::app
