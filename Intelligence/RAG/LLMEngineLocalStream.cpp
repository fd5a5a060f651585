// The local model's generation body: the whole prompt as one user message through the model's
// chat template, sampling by temperature and top-p, and stop strings applied on this side.
#include <climits>

#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/LLMEngine.h"
#include "Platform/Concurrency.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

// The completion log's length: code points, counted without a break iterator on every token.
std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// Applies the stop list to the chunks as they come: the first stop string in list order that a
// chunk holds cuts it; one that a chunk completes across earlier ones withholds that chunk whole.
class LocalStopFilter {
 public:
  explicit LocalStopFilter(std::vector<std::string> stops) : stops_(std::move(stops)) {
    for (const auto& stop : stops_) keep_ = std::max(keep_, stop.empty() ? 0 : stop.size() - 1);
  }
  // The piece to show for `chunk`; `stopped` tells whether generation ends with it.
  std::string filter(std::string_view chunk, bool& stopped) {
    stopped = false;
    std::string piece(chunk);
    for (const auto& stop : stops_) {
      if (stop.empty()) continue;
      if (const auto at = chunk.find(stop); at != std::string_view::npos) {
        piece = std::string(chunk.substr(0, at));
        stopped = true;
        break;
      }
      // Earlier text held no stop string, so only its tail can begin one.
      const std::string joined = tail_ + std::string(chunk);
      if (joined.find(stop) != std::string::npos) {
        piece.clear();
        stopped = true;
        break;
      }
    }
    tail_ += piece;
    if (tail_.size() > keep_) tail_.erase(0, tail_.size() - keep_);
    return piece;
  }

 private:
  std::vector<std::string> stops_;
  std::size_t keep_ = 0;
  std::string tail_;
};

}  // namespace

asio::awaitable<std::size_t> LLMEngine::generateLocalStream(std::shared_ptr<LocalModel> model,
                                                            const std::string& fullPrompt,
                                                            const GenerationParameters& parameters,
                                                            LLMGenerationTask task, LLMExecutionMode executionMode,
                                                            const TextStreamContinuation& continuation) {
  const bool interactive = executionMode == LLMExecutionMode::interactive;
  // Runs on a worker; a cancelled caller requests the stop token, which the model checks before
  // every token, and resumes at once. The work owns everything it touches.
  auto work = [model, fullPrompt, parameters, continuation, interactive, task](std::stop_token stop) -> std::size_t {
    std::vector<std::string> stops;
    if (const auto eos = model->endOfSequenceToken()) {
      const localmodel::Token token = *eos;
      if (std::string text = model->detokenize(std::span<const localmodel::Token>(&token, 1), true); !text.empty()) {
        stops.push_back(std::move(text));
      }
    }
    stops.insert(stops.end(), parameters.stopSequences.begin(), parameters.stopSequences.end());
    LocalStopFilter filter(std::move(stops));

    const std::string formatted = model->applyChatTemplate({localmodel::ChatMessage{"user", fullPrompt}}, true);
    localmodel::SamplingParameters sampling;
    sampling.maxTokens = static_cast<int>(std::clamp<std::int64_t>(parameters.maxTokens, 0, INT_MAX));
    sampling.temperature = parameters.temperature;
    sampling.topP = parameters.topP;
    sampling.interactive = interactive;
    sampling.work = workName(task);

    std::size_t characters = 0;
    try {
      model->generate(
          formatted, sampling,
          [&](std::string_view chunk) {
            bool stopped = false;
            std::string piece = filter.filter(chunk, stopped);
            if (!piece.empty()) {
              characters += codePoints(piece);
              continuation.yield(std::move(piece));
            }
            return !stopped;
          },
          stop);
    } catch (const localmodel::LanguageModelError& e) {
      // The runtime refuses a prompt that leaves no room in its window before decoding anything:
      // the over-long request case, on which callers shorten and try again.
      if (e.code() == localmodel::LanguageModelErrorCode::promptTooLong) {
        throw AppleFoundationModelBackendError::of(AppleFoundationModelBackendErrorCode::contextWindowExceeded);
      }
      throw;
    }
    return characters;
  };
  using Priority = platform::PriorityWorker::Priority;
  co_return co_await localModelThread_.run(interactive ? Priority::urgent : Priority::background, std::move(work));
}

}  // namespace murmory::ai
