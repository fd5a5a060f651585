#pragma once
// The summaries, action items and titles of recordings as the application writes them: each call
// reads the recording's transcript from the database, builds the request (the summary template's
// brief, the action-item instruction naming the people present, the title question) and streams
// the text generation engine's answer. Meetings too long for one request are read window by window
// by the long-meeting summarizer.
//
// Calls block the calling thread while the engine's coroutines run on the executor given at
// construction; never call them on that executor. Pieces reach the sink on that executor, in order,
// while the caller waits. A stop request cancels the engine's stream and the call throws
// ConcurrencyError(cancelled).
#include <asio.hpp>

#include <memory>

#include "Database/RecordingStore.h"
#include "Database/TopicStore.h"
#include "Intelligence/RAG/SummarizerEngine.h"
#include "Intelligence/SummaryTemplates/SummaryBrief.h"
#include "Intelligence/SummaryTemplates/SummaryTemplate.h"
#include "Platform/Logger.h"
#include "UI/AIGenerationService.h"

namespace murmory::platform {
class NotificationCenter;
class UserDefaults;
}  // namespace murmory::platform

namespace murmory::app {

class RecordingGeneration final : public ui::AIGenerationService {
 public:
  struct Dependencies {
    std::shared_ptr<db::DatabaseManager> database;
    // None: every generation throws, saying no text generation engine is set up.
    std::shared_ptr<ai::SummarizerEngine> engine;
    asio::any_io_executor executor;  // where the engine's coroutines run
    platform::UserDefaults* defaults = nullptr;  // the summary templates' store
    platform::NotificationCenter* center = nullptr;  // the long-meeting run's parts; none: not posted
  };

  explicit RecordingGeneration(Dependencies dependencies);

  std::optional<std::string> summaryTemplateId(std::int64_t recordingId) override;
  void generateSummary(std::int64_t recordingId, const std::optional<std::string>& templateId, ui::ExecutionMode mode,
                       std::stop_token stop, const PieceSink& onPiece) override;
  void generateActionItems(std::int64_t recordingId, ui::ExecutionMode mode, std::stop_token stop,
                           const PieceSink& onPiece) override;
  void generateTitle(std::int64_t recordingId, std::stop_token stop, const PieceSink& onPiece) override;
  std::optional<ui::LongMeetingResult> generateMeetingContent(
      std::int64_t recordingId, bool wantsSummary, bool wantsActionItems, const std::optional<std::string>& templateId,
      ui::ExecutionMode mode, std::stop_token stop,
      const ui::CombinedMeetingRun::ActionItemsCallback& onActionItemsComplete) override;
  std::optional<std::string> finalActionItems(const std::string& answer, std::int64_t recordingId) override;

  // The question asked for a title; the recording's summary (or its transcript) is its context.
  static const std::string titleQuery;

 private:
  struct Meeting;
  // The recording's material as the transcript agent loads it: the transcript with the user's notes
  // merged in and, when a task is named, its slides, featured screens and key details within that
  // task's room.
  Meeting loadMeeting(std::int64_t recordingId, std::optional<ai::LLMGenerationTask> task = std::nullopt,
                      std::stop_token stop = {});
  ai::SummaryTemplate templateFor(const std::optional<std::string>& templateId) const;
  std::string actionItemsQuery(const Meeting& meeting) const;
  // Streams one request's answer to `onPiece`; a request too long for the model is read in windows.
  void answer(const Meeting& meeting, std::string query, const ai::SummaryBrief& brief, ai::LLMGenerationTask task,
              ai::LLMExecutionMode mode, std::stop_token stop, const PieceSink& onPiece);
  void requireEngine() const;

  const platform::Logger log_{"AIContent"};
  Dependencies d_;
};

}  // namespace murmory::app
