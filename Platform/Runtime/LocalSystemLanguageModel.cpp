#include "Platform/Runtime/LocalSystemLanguageModel.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "Platform/ComputeThreadBudget.h"
#include "Platform/GenerationSchemaGrammar.h"
#include "Platform/Logger.h"

namespace murmory::platform {

const LocalSystemModelConfiguration LocalSystemModelConfiguration::standard{};

namespace {

const Logger& log() {
  static const Logger l("SystemLanguageModel");
  return l;
}

[[noreturn]] void fail(SystemLanguageModelErrorCode code, const std::string& message) {
  throw SystemLanguageModelError(code, message);
}

// How the schema is put into the prompt, after the instructions.
std::string schemaPrompt(const GenerationSchema& schema) {
  return "Answer with one JSON object that follows this JSON Schema:\n" + schema_grammar::jsonSchema(schema);
}

std::string withSchema(const std::string& instructions, const GenerationSchema& schema) {
  return instructions.empty() ? schemaPrompt(schema) : instructions + "\n\n" + schemaPrompt(schema);
}

SamplingParameters samplingFor(const SystemGenerationOptions& options) {
  SamplingParameters p;
  const double temperature = std::isfinite(options.temperature) ? options.temperature : 0.0;
  const double threshold = std::isfinite(options.probabilityThreshold) ? options.probabilityThreshold : 0.0;
  // Random sampling with nothing to draw from (no temperature, or a threshold that keeps only the
  // likeliest token) is the greedy choice.
  if (options.sampling == SystemGenerationOptions::Sampling::greedy || temperature <= 0 || threshold <= 0) return p;
  p.temperature = std::min(temperature, 2.0);
  p.topP = std::min(threshold, 1.0);
  if (options.seed) {
    p.seed = static_cast<std::uint32_t>(*options.seed ^ (*options.seed >> 32));
  } else {
    p.seed = std::random_device{}();
  }
  return p;
}

class LocalSystemLanguageModel;

class LocalSession final : public SystemLanguageModelSession {
 public:
  LocalSession(std::shared_ptr<LocalSystemLanguageModel> system, std::string instructions)
      : system_(std::move(system)), instructions_(std::move(instructions)) {}

  std::string respond(const std::string& prompt, const SystemGenerationOptions& options, std::stop_token stop) override;
  nlohmann::json respond(const std::string& prompt, const GenerationSchema& schema, bool includeSchemaInPrompt,
                         const SystemGenerationOptions& options, std::stop_token stop) override;
  void streamResponse(const std::string& prompt, const SystemGenerationOptions& options,
                      const std::function<void(const std::string& snapshot)>& onSnapshot, std::stop_token stop) override;

 private:
  std::shared_ptr<LocalSystemLanguageModel> system_;
  std::string instructions_;
};

class LocalSystemLanguageModel final : public SystemLanguageModel,
                                       public std::enable_shared_from_this<LocalSystemLanguageModel> {
 public:
  LocalSystemLanguageModel(std::shared_ptr<LocalModelProvider> installed, LocalSystemModelConfiguration configuration)
      : installed_(std::move(installed)), configuration_(configuration) {}

  SystemModelAvailability availability() override { return installed_->availability(); }

  std::optional<std::int64_t> contextSize() override {
    const auto model = loadedIfAvailable();
    if (!model) return std::nullopt;
    return static_cast<std::int64_t>(model->contextLength());
  }

  std::optional<std::int64_t> tokenCount(std::string_view prompt) override {
    const auto model = loadedIfAvailable();
    if (!model) return std::nullopt;
    return count(*model, model->applyChatTemplate({{"user", std::string(prompt)}}, false));
  }

  std::optional<std::int64_t> instructionsTokenCount(std::string_view instructions) override {
    const auto model = loadedIfAvailable();
    if (!model) return std::nullopt;
    // The instructions' turn and the start of the answer: what a request adds to its prompt.
    std::int64_t tokens = assistantStartTokens(*model);
    if (!instructions.empty()) tokens += count(*model, model->applyChatTemplate({{"system", std::string(instructions)}}, false));
    return tokens;
  }

  std::optional<std::int64_t> schemaTokenCount(const GenerationSchema& schema) override {
    const auto model = loadedIfAvailable();
    if (!model) return std::nullopt;
    return count(*model, "\n\n" + schemaPrompt(schema));
  }

  std::unique_ptr<SystemLanguageModelSession> makeSession(const std::string& instructions) override {
    return std::make_unique<LocalSession>(shared_from_this(), instructions);
  }

  struct Answer {
    std::string text;
    GenerationEnd end = GenerationEnd::endOfGeneration;
  };

  // One generation of the session's: the whole text, and how it ended.
  Answer generate(const std::string& instructions, const std::string& prompt, const SystemGenerationOptions& options,
                  const GenerationSchema* schema, const std::function<void(const std::string&)>& onText,
                  std::stop_token stop) {
    if (stop.stop_requested()) fail(SystemLanguageModelErrorCode::cancelled, "The request was cancelled.");
    if (installed_->availability().unavailableReason)
      fail(SystemLanguageModelErrorCode::assetsUnavailable, "The on-device model is not available.");
    std::shared_ptr<LanguageModel> model;
    try {
      model = installed_->model(stop);
    } catch (const LanguageModelError& e) {
      if (e.code() == LanguageModelErrorCode::cancelled) fail(SystemLanguageModelErrorCode::cancelled, "The request was cancelled.");
      fail(SystemLanguageModelErrorCode::assetsUnavailable, "The on-device model could not be loaded.");
    } catch (const std::exception& e) {
      log().error("The on-device model could not be had: {}", failure(e));
      fail(SystemLanguageModelErrorCode::assetsUnavailable, "The on-device model could not be loaded.");
    }
    try {
      return decode(*model, instructions, prompt, options, schema, onText, stop);
    } catch (const LanguageModelError& e) {
      switch (e.code()) {
        case LanguageModelErrorCode::promptTooLong:
          fail(SystemLanguageModelErrorCode::exceededContextWindowSize, "The request does not fit the model's window.");
        case LanguageModelErrorCode::cancelled:
          fail(SystemLanguageModelErrorCode::cancelled, "The request was cancelled.");
        case LanguageModelErrorCode::generationFailed:
          if (schema) fail(SystemLanguageModelErrorCode::decodingFailure, "The guided answer could not be decoded.");
          break;
        default:
          break;
      }
      fail(SystemLanguageModelErrorCode::other, e.what());
    }
  }

 private:
  Answer decode(LanguageModel& model, const std::string& instructions, const std::string& prompt,
                const SystemGenerationOptions& options, const GenerationSchema* schema,
                const std::function<void(const std::string&)>& onText, std::stop_token stop) {
    std::vector<ChatMessage> messages;
    if (!instructions.empty()) messages.push_back({"system", instructions});
    messages.push_back({"user", prompt});
    const std::string formatted = model.applyChatTemplate(messages, true);
    const auto promptTokens = static_cast<std::int64_t>(model.tokenize(formatted, true, true).size());
    const auto window = static_cast<std::int64_t>(model.contextLength());
    const std::int64_t wanted = std::max<std::int64_t>(options.maximumResponseTokens, 0);
    if (promptTokens >= window || promptTokens + wanted > window)
      fail(SystemLanguageModelErrorCode::exceededContextWindowSize,
           "The request has " + std::to_string(promptTokens) + " tokens and asks for " + std::to_string(wanted) +
               "; the window holds " + std::to_string(window) + ".");

    SamplingParameters p = samplingFor(options);
    p.maxTokens = static_cast<int>(wanted > 0 ? wanted : window - promptTokens);
    if (schema) p.grammar = schema_grammar::gbnf(*schema);
    p.maximumThreads = configuration_.maximumThreads > 0 ? configuration_.maximumThreads
                                                         : std::max(1, ComputeThreadBudget::usableCores() / 2);
    p.niceness = configuration_.niceness;
    p.interactive = options.interactive;
    p.work = options.work;

    Answer answer;
    bool vanished = false;
    auto nextCheck = std::chrono::steady_clock::now() + configuration_.availabilityCheckInterval;
    const auto result = model.generate(
        formatted, p,
        [&](std::string_view piece) {
          answer.text += piece;
          if (onText) onText(answer.text);
          if (const auto now = std::chrono::steady_clock::now(); now >= nextCheck) {
            nextCheck = now + configuration_.availabilityCheckInterval;
            if (installed_->availability().unavailableReason) {
              vanished = true;
              return false;
            }
          }
          return true;
        },
        stop);
    if (vanished) fail(SystemLanguageModelErrorCode::assetsUnavailable, "The on-device model went away during the answer.");
    if (result.end == GenerationEnd::stopped) fail(SystemLanguageModelErrorCode::cancelled, "The request was cancelled.");
    answer.end = result.end;
    return answer;
  }

  std::shared_ptr<LanguageModel> loadedIfAvailable() {
    if (installed_->availability().unavailableReason) return nullptr;
    try {
      return installed_->model({});
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  static std::int64_t count(const LanguageModel& model, const std::string& text) {
    return static_cast<std::int64_t>(model.countTokens(text));
  }

  static std::int64_t assistantStartTokens(const LanguageModel& model) {
    const std::vector<ChatMessage> probe{{"user", "x"}};
    return std::max<std::int64_t>(
        0, count(model, model.applyChatTemplate(probe, true)) - count(model, model.applyChatTemplate(probe, false)));
  }

  std::shared_ptr<LocalModelProvider> installed_;
  const LocalSystemModelConfiguration configuration_;
};

std::string LocalSession::respond(const std::string& prompt, const SystemGenerationOptions& options, std::stop_token stop) {
  return system_->generate(instructions_, prompt, options, nullptr, {}, stop).text;
}

nlohmann::json LocalSession::respond(const std::string& prompt, const GenerationSchema& schema, bool includeSchemaInPrompt,
                                     const SystemGenerationOptions& options, std::stop_token stop) {
  const std::string instructions = includeSchemaInPrompt ? withSchema(instructions_, schema) : instructions_;
  const auto answer = system_->generate(instructions, prompt, options, &schema, {}, stop);
  // Only a grammar that ran to its end gives a whole value: an answer cut off by its token limit or
  // the window is not handed to a parser.
  if (answer.end != GenerationEnd::endOfGeneration)
    fail(SystemLanguageModelErrorCode::decodingFailure, "The guided answer ended before it was complete.");
  auto value = nlohmann::json::parse(answer.text, nullptr, false);
  if (value.is_discarded() || !schema_grammar::conforms(value, schema))
    fail(SystemLanguageModelErrorCode::decodingFailure, "The guided answer does not follow its schema.");
  return value;
}

void LocalSession::streamResponse(const std::string& prompt, const SystemGenerationOptions& options,
                                  const std::function<void(const std::string& snapshot)>& onSnapshot,
                                  std::stop_token stop) {
  system_->generate(instructions_, prompt, options, nullptr, onSnapshot, stop);
}

}  // namespace

std::shared_ptr<SystemLanguageModel> makeSystemLanguageModel(std::shared_ptr<LocalModelProvider> installed,
                                                              const LocalSystemModelConfiguration& configuration) {
  return std::make_shared<LocalSystemLanguageModel>(std::move(installed), configuration);
}

}  // namespace murmory::platform
