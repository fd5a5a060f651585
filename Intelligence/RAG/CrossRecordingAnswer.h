#pragma once
// One question answered from several recordings by a model whose window is small and whose token
// count is exact: keeps as much history as leaves room, packs the candidates' material, measures the
// whole request and shrinks the context until it fits, streams the answer, records the passages it may
// cite, and rebuilds once per kind of failure (the window exceeded, a refusal) that came before any
// text.
#include <asio.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/RAG/AnswerSources.h"
#include "Intelligence/RAG/CrossRecordingRetrieval.h"
#include "Intelligence/RAG/GenerationTypes.h"
#include "Intelligence/RAG/SummarizerEngine.h"
#include "Intelligence/RAG/TextStream.h"
#include "Platform/Calendar.h"

namespace murmory::ai {

// The model the answer talks to: the text generation engine, measured on its current backend.
class CrossRecordingModel {
 public:
  virtual ~CrossRecordingModel() = default;
  virtual asio::awaitable<long long> requestAllowance(GenerationParameters parameters) = 0;
  virtual asio::awaitable<long long> requestTokenCount(std::string prompt, std::string context,
                                                       std::optional<std::string> systemPrompt,
                                                       std::vector<Message> conversationHistory, LLMGenerationTask task,
                                                       bool includeUserContext) = 0;
  // May be negative.
  virtual asio::awaitable<long long> contextCapacity(std::string prompt, std::optional<std::string> systemPrompt,
                                                     std::vector<Message> conversationHistory,
                                                     GenerationParameters parameters, LLMGenerationTask task) = 0;
  virtual TextStream generateStream(std::string prompt, std::string context, std::optional<std::string> systemPrompt,
                                    std::vector<Message> conversationHistory, GenerationParameters parameters,
                                    LLMGenerationTask task, LLMExecutionMode executionMode) = 0;
};

// The engine as the answer's model.
std::shared_ptr<CrossRecordingModel> crossRecordingModel(std::shared_ptr<SummarizerEngine> engine);

namespace CrossRecordingAnswer {

struct Request {
  std::string query;
  std::vector<Message> conversationHistory;  // oldest first
  std::string systemPrompt;
  GenerationParameters parameters;
  LLMGenerationTask task = LLMGenerationTask::chat;
  LLMExecutionMode executionMode = LLMExecutionMode::interactive;
  platform::Calendar calendar{platform::Calendar::Settings{}};
  // The lines above the packed recordings, for that many recordings.
  std::function<std::vector<std::string>(long long recordings)> preamble;
  MultiRecordingContextBuilder::Timestamp timestamp;
};

enum class Rebuild { contextTooBig, refused };

struct Outcome {
  long long requestTokens = 0;
  long long allowedTokens = 0;
  long long fixedTokens = 0;
  long long recordings = 0;
  long long passages = 0;
  long long budget = 0;
  long long historyKept = 0;
  long long historyDropped = 0;
  long long measurements = 0;
  std::vector<Rebuild> rebuilds;
  bool fitted = false;
  bool operator==(const Outcome&) const = default;
};

// True only for the on-device model's guardrail and refusal errors.
bool isRefusalARebuildCanHelp(std::exception_ptr error);

// Answers from the candidates (best first) through `emit`, on the caller's coroutine; `sources`, when
// given, holds the passages the answer may cite before generation begins. Fails with the model's
// error after text was emitted or when no rebuild is left, and with the cancellation.
asio::awaitable<Outcome> stream(Request request, std::vector<CrossRecordingCandidate> candidates,
                                std::shared_ptr<CrossRecordingModel> model, std::shared_ptr<AnswerSources> sources,
                                CrossRecordingConfiguration configuration, std::function<void(std::string)> emit);

}  // namespace CrossRecordingAnswer

}  // namespace murmory::ai
