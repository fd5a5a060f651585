#pragma once
// A retrieval pipeline and an embedding engine that answer by script and remember what they were
// asked, for the AI service's chat, long-meeting and indexing operations.
#include <asio.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Intelligence/RAG/RAGPipeline.h"
#include "Platform/Concurrency.h"

namespace murmory::ai::testing {

class ScriptedEmbeddingEngine : public EmbeddingEngine {
 public:
  asio::awaitable<void> loadModel() override {
    ++loads;
    if (failLoads) throw std::runtime_error("embedding model missing");
    loaded = true;
    co_return;
  }
  bool isModelLoaded() const override { return loaded; }
  asio::awaitable<std::vector<float>> embed(std::string, TextEmbeddingRole) override { co_return std::vector<float>{1, 0}; }
  asio::awaitable<std::vector<std::vector<float>>> embedDocuments(std::vector<std::string> texts) override {
    co_return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 0});
  }
  void unloadModel() override { loaded = false; }
  void stop() override { ++stops; }
  std::string modelLabel() const override { return "scripted:2"; }
  std::atomic<int> stops{0};
  std::atomic<bool> loaded{false};
  std::atomic<int> loads{0};
  std::atomic<bool> failLoads{false};
};

class ScriptedRAGPipeline : public RAGPipeline {
 public:
  // One answer stream: these chunks, then the error or the normal end; with `waitForCancel`, after
  // the chunks nothing more until the consumer leaves.
  struct Reply {
    std::vector<std::string> chunks{"answer"};
    std::exception_ptr error;
    bool waitForCancel = false;
  };
  struct ChatCall {
    bool agent = false;
    std::string query;
    std::string sessionId;
    std::optional<std::int64_t> recordingFilter;
    bool persistUserMessage = false;
    bool persistAssistantMessage = false;
    LLMGenerationTask task = LLMGenerationTask::summary;
    LLMExecutionMode executionMode = LLMExecutionMode::background;
    GenerationParameters parameters;
  };

  explicit ScriptedRAGPipeline(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  asio::awaitable<void> initialize() override {
    ++initializations;
    while (holdInitialize) co_await platform::sleepFor(std::chrono::milliseconds(1));
    if (failingInitializations > 0) {
      --failingInitializations;
      throw std::runtime_error("vector store unavailable");
    }
  }
  asio::awaitable<std::set<std::int64_t>> indexedRecordings() override {
    std::lock_guard lock(mutex);
    co_return indexed;
  }
  TextStream chat(std::string query, std::string sessionId, std::optional<std::int64_t> recordingFilter,
                  bool persistUserMessage, bool persistAssistantMessage, LLMGenerationTask task,
                  LLMExecutionMode executionMode, GenerationParameters parameters) override {
    return answer({false, std::move(query), std::move(sessionId), recordingFilter, persistUserMessage,
                   persistAssistantMessage, task, executionMode, std::move(parameters)});
  }
  TextStream agentChat(std::string query, std::string sessionId, std::optional<std::int64_t> recordingFilter,
                       bool persistUserMessage, LLMGenerationTask task, LLMExecutionMode executionMode,
                       GenerationParameters parameters, SummaryBrief, std::shared_ptr<AnswerSources>) override {
    return answer({true, std::move(query), std::move(sessionId), recordingFilter, persistUserMessage, false, task,
                   executionMode, std::move(parameters)});
  }
  asio::awaitable<std::optional<LongMeetingResult>> generateMeetingContent(MeetingContentRequest request) override {
    ++meetingCalls;
    if (duringMeeting) duringMeeting();
    if (!request.wantsSummary && !request.wantsActionItems) co_return std::nullopt;
    std::exception_ptr error;
    {
      std::lock_guard lock(mutex);
      if (!meetingErrors.empty()) {
        error = meetingErrors.front();
        meetingErrors.pop_front();
      }
    }
    if (error) std::rethrow_exception(error);
    LongMeetingResult result;
    result.summaryMarkdown = "summary of " + std::to_string(request.recordingId);
    co_return result;
  }
  asio::awaitable<void> indexRecording(db::Recording recording, db::Transcript, std::vector<db::TranscriptSegment>) override {
    ++indexCalls;
    if (failIndexing) throw std::runtime_error("vector store write failed");
    std::lock_guard lock(mutex);
    indexed.insert(recording.id);
    co_return;
  }
  asio::awaitable<void> indexRecordingSummary(std::int64_t) override {
    ++summaryCalls;
    co_return;
  }
  asio::awaitable<void> rebuildIndex() override {
    ++rebuilds;
    co_return;
  }
  asio::awaitable<void> shutdown() override {
    ++shutdowns;
    co_return;
  }
  std::atomic<int> shutdowns{0};

  std::vector<ChatCall> calls() {
    std::lock_guard lock(mutex);
    return chatCalls;
  }
  void script(std::vector<Reply> next) {
    std::lock_guard lock(mutex);
    replies.assign(next.begin(), next.end());
  }

  std::atomic<int> initializations{0};
  std::atomic<bool> holdInitialize{false};     // initialize waits while set
  std::atomic<int> failingInitializations{0};  // this many next initializations fail
  std::atomic<int> meetingCalls{0};
  std::function<void()> duringMeeting;  // runs inside generateMeetingContent, on the caller's executor
  std::atomic<int> indexCalls{0};
  std::atomic<bool> failIndexing{false};
  std::atomic<int> summaryCalls{0};
  std::atomic<int> rebuilds{0};
  std::atomic<int> waiting{0};    // streams holding until their consumer leaves
  std::atomic<int> cancelled{0};  // streams whose consumer left while they held
  std::mutex mutex;
  std::set<std::int64_t> indexed;                // REQUIRES: mutex
  std::deque<std::exception_ptr> meetingErrors;  // REQUIRES: mutex; one per call, in order

 private:
  TextStream answer(ChatCall call) {
    Reply reply;
    {
      std::lock_guard lock(mutex);
      chatCalls.push_back(std::move(call));
      if (!replies.empty()) {
        reply = replies.front();
        replies.pop_front();
      }
    }
    TextStreamPair pair = TextStreamPair::make();
    auto work = [this, reply, out = pair.continuation]() -> asio::awaitable<void> {
      for (const auto& chunk : reply.chunks) out.yield(chunk);
      if (reply.waitForCancel) {
        ++waiting;
        try {
          // Stands for a long generation: only the consumer leaving ends it.
          co_await platform::sleepFor(std::chrono::hours(1));
        } catch (...) {
          ++cancelled;
          --waiting;
          throw;
        }
      }
      if (reply.error) std::rethrow_exception(reply.error);
      out.finish();
    };
    auto onDone = [out = pair.continuation](std::exception_ptr error) { out.finish(error); };
    auto task = platform::Task::spawn(executor_, std::move(work), std::move(onDone));
    pair.continuation.onTermination([task]() mutable { task.cancel(); });
    return std::move(pair.stream);
  }

  asio::any_io_executor executor_;
  std::vector<ChatCall> chatCalls;  // REQUIRES: mutex
  std::deque<Reply> replies;        // REQUIRES: mutex; when empty, the default reply
};

}  // namespace murmory::ai::testing
