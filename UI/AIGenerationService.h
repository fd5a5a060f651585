#pragma once
// The generation service through which automatic post-recording work asks the AI service for a
// recording's summary, action items and title. Its implementation (prompts, templates, the long
// meeting run) comes with the AI service and the summarizer; this is what the callers rely on.
//
// Every call blocks while the model works: callers run them off their loop. Each may throw the
// generation's error; the stop token asks a call to end early (it then throws or returns early).
// Implementations are safe to call from any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "UI/AutoGenerationPlan.h"

namespace murmory::ui {

enum class ExecutionMode { interactive, background };

class AIGenerationService {
 public:
  virtual ~AIGenerationService() = default;
  // Receives the pieces of an answer in order.
  using PieceSink = std::function<void(std::string_view piece)>;

  // The id of the template the recording's summary follows; none for the built-in default.
  virtual std::optional<std::string> summaryTemplateId(std::int64_t recordingId) = 0;
  virtual void generateSummary(std::int64_t recordingId, const std::optional<std::string>& templateId,
                               ExecutionMode mode, std::stop_token stop, const PieceSink& onPiece) = 0;
  virtual void generateActionItems(std::int64_t recordingId, ExecutionMode mode, std::stop_token stop,
                                   const PieceSink& onPiece) = 0;
  virtual void generateTitle(std::int64_t recordingId, std::stop_token stop, const PieceSink& onPiece) = 0;
  // The combined run of a long meeting; none when the meeting is not one for it.
  virtual std::optional<LongMeetingResult> generateMeetingContent(
      std::int64_t recordingId, bool wantsSummary, bool wantsActionItems, const std::optional<std::string>& templateId,
      ExecutionMode mode, std::stop_token stop, const CombinedMeetingRun::ActionItemsCallback& onActionItemsComplete) = 0;
  // The action items of an answer as they are stored, or none when it holds none.
  virtual std::optional<std::string> finalActionItems(const std::string& answer, std::int64_t recordingId) = 0;
};

// Slide extraction of recorded video. Calls block and never throw.
class SlidesExtractionService {
 public:
  virtual ~SlidesExtractionService() = default;
  virtual void start() = 0;
  virtual void extract(std::int64_t recordingId, bool force) = 0;
  virtual void forget(std::int64_t recordingId) = 0;
  // Returns when the recording's slide extraction has finished (at once when none runs), or early
  // once `stop` is requested.
  virtual void waitForSlideExtraction(std::int64_t recordingId, std::stop_token stop) = 0;
};

}  // namespace murmory::ui
