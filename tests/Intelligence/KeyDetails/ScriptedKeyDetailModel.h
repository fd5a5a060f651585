#pragma once
// A scripted text model for the key-detail extractor: tokens are words, the room is set, and
// answers (or failures) come in order; every request's context is kept.
#include <asio.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Intelligence/FrameSearch/Screens/KeyDetailExtractor.h"
#include "Intelligence/FrameSearch/Screens/KeyText.h"

namespace murmory::ai::testing {

struct ModelScript {
  std::int64_t capacity = 100000;
  std::vector<std::string> answers;  // "!fail" makes that request fail
  std::vector<std::string> contexts;
  std::vector<std::string> prompts;
  std::vector<std::int64_t> maxTokens;
  std::int64_t probeMaxTokens = 0;
  std::function<void()> onGenerate;
};

inline KeyDetailModel scriptedModel(std::shared_ptr<ModelScript> script, bool runsOnDevice = true) {
  KeyDetailModel model;
  model.runsOnDevice = runsOnDevice;
  model.countTokens = [](const std::string& text) -> asio::awaitable<std::int64_t> {
    co_return static_cast<std::int64_t>(keytext::splitSpaces(text).size());
  };
  model.capacity = [script](const std::string&, const std::string&,
                            const GenerationParameters& parameters) -> asio::awaitable<std::int64_t> {
    script->probeMaxTokens = parameters.maxTokens;
    co_return script->capacity;
  };
  model.generate = [script](const std::string& prompt, const std::string& context, const std::string&,
                            const GenerationParameters& parameters) -> asio::awaitable<std::string> {
    script->contexts.push_back(context);
    script->prompts.push_back(prompt);
    script->maxTokens.push_back(parameters.maxTokens);
    if (script->onGenerate) script->onGenerate();
    const std::size_t n = script->contexts.size() - 1;
    const std::string answer = n < script->answers.size() ? script->answers[n] : "None";
    if (answer == "!fail") throw std::runtime_error("generation failed");
    co_return answer;
  };
  return model;
}

}  // namespace murmory::ai::testing
