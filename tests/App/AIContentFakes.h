#pragma once
// Scripted stand-ins for the AI service, the generation service, the action-item rows and slide
// extraction, for the post-recording processing tests. Thread-safe where the coordinator calls them
// from the worker pool.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include "App/Processing/AIServices.h"
#include "UI/AIGenerationService.h"

namespace murmory::app::testing {

class FakeAIService : public AIServicing {
 public:
  std::atomic<Readiness> readiness{Readiness::ready};
  std::atomic<bool> ready{true};
  std::atomic<bool> fallback{false};
  std::atomic<bool> prepareBlocks{false};  // until stopped by the test
  std::atomic<int> prepareCalls{0};
  std::atomic<int> indexedTranscripts{0};
  std::atomic<int> indexedSummaries{0};
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;

  void ensureReadyForInference() override {
    ++prepareCalls;
    if (!prepareBlocks) return;
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return release; });
  }
  std::atomic<int> readinessReads{0};
  GenerationReadiness generationReadiness() override {
    ++readinessReads;
    return {readiness.load(), "no model"};
  }
  bool isReady() override { return ready; }
  bool fallbackDownloadRequired() override { return fallback; }
  void indexRecording(const db::DatabaseManager::Recording&, const db::DatabaseManager::Transcript&,
                      const std::vector<db::DatabaseManager::TranscriptSegment>&, std::stop_token) override {
    ++indexedTranscripts;
  }
  void indexRecordingSummary(std::int64_t) override { ++indexedSummaries; }
  void unblock() {
    std::lock_guard lock(mutex);
    release = true;
    released.notify_all();
  }
};

class FakeGeneration : public ui::AIGenerationService {
 public:
  std::mutex mutex;
  std::deque<std::string> summaries;  // answers in order; an empty deque answers ""
  std::deque<std::string> actionItems;
  std::deque<std::string> titles;
  bool summaryFails = false;
  bool actionItemsFail = false;
  std::optional<ui::LongMeetingResult> combined;
  std::function<void()> duringTitle;  // runs while the title is being generated
  int summaryCalls = 0;
  int actionItemCalls = 0;
  int combinedCalls = 0;
  int titleCalls = 0;

  std::optional<std::string> summaryTemplateId(std::int64_t) override { return std::nullopt; }
  void generateSummary(std::int64_t, const std::optional<std::string>&, ui::ExecutionMode, std::stop_token,
                       const PieceSink& onPiece) override {
    auto answer = next(summaries, summaryCalls);
    if (summaryFails) throw std::runtime_error("model failed");
    onPiece(answer);
  }
  void generateActionItems(std::int64_t, ui::ExecutionMode, std::stop_token, const PieceSink& onPiece) override {
    auto answer = next(actionItems, actionItemCalls);
    if (actionItemsFail) throw std::runtime_error("model failed");
    onPiece(answer);
  }
  void generateTitle(std::int64_t, std::stop_token, const PieceSink& onPiece) override {
    auto answer = next(titles, titleCalls);
    if (duringTitle) duringTitle();
    onPiece(answer);
  }
  std::optional<ui::LongMeetingResult> generateMeetingContent(std::int64_t, bool, bool,
                                                              const std::optional<std::string>&, ui::ExecutionMode,
                                                              std::stop_token,
                                                              const ui::CombinedMeetingRun::ActionItemsCallback&) override {
    std::lock_guard lock(mutex);
    ++combinedCalls;
    return combined;
  }
  std::optional<std::string> finalActionItems(const std::string& answer, std::int64_t) override {
    if (answer.empty()) return std::nullopt;
    return answer;
  }

 private:
  std::string next(std::deque<std::string>& answers, int& calls) {
    std::lock_guard lock(mutex);
    ++calls;
    if (answers.empty()) return "";
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

class FakeActionItemRows : public ActionItemRows {
 public:
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, std::string>> reconciled;
  void reconcile(std::int64_t recordingId, const std::string& text) override {
    std::lock_guard lock(mutex);
    reconciled.emplace_back(recordingId, text);
  }
};

}  // namespace murmory::app::testing
