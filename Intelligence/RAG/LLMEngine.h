#pragma once
// The one front through which every prompt of the system is answered. At any moment the engine
// has at most one backend: the on-device system model, a local model, an OpenAI-compatible API,
// Gemini, or the maker's cloud. Backends are installed, replaced and released under activation
// tokens, so a caller that prepares a backend slowly notices when a newer activation overtook it.
//
// Threading: the engine's state lives on its own strand; every operation is a coroutine that may
// be awaited from any executor and hops there. generateStream() may be called from any thread and
// returns at once; its generation runs on the strand and keeps the backend it started with.
// Create engines with create(); generations keep their engine alive.
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Intelligence/RAG/AppleFoundationModelGenerating.h"
#include "Intelligence/RAG/GenerationTypes.h"
#include "Intelligence/RAG/HostedModelMask.h"
#include "Intelligence/RAG/LocalLanguageModel.h"
#include "Intelligence/RAG/TextStream.h"
#include "Intelligence/RAG/UserIdentity.h"
#include "Platform/Logger.h"
#include "Platform/PriorityWorker.h"
#include "Platform/Runtime/ServiceEndpoints.h"

namespace murmory::platform {
class HttpClient;
class UserDefaults;
}  // namespace murmory::platform

namespace murmory::ai {

class LLMEngine : public std::enable_shared_from_this<LLMEngine> {
 public:
  using GenerationParameters = ai::GenerationParameters;
  using Message = ai::Message;
  using LLMError = ai::LLMError;
  using LocalModel = localmodel::LanguageModel;

  struct Backend {
    struct AppleFoundationModels {
      std::shared_ptr<AppleFoundationModelGenerating> backend;
    };
    struct OpenAI {
      std::string apiKey;
      std::optional<std::string> baseURL;  // none: the public OpenAI API
      std::string model;
      float temperature = 0;
    };
    struct Gemini {
      std::string apiKey;
      std::string model;
      float temperature = 0;
    };
    struct MurmoryCloud {
      std::string userToken;
    };
    struct MLX {};  // the model itself is the engine's modelContainer

    std::variant<AppleFoundationModels, OpenAI, Gemini, MurmoryCloud, MLX> value;

    bool isCloud() const { return value.index() >= 1 && value.index() <= 3; }
    bool isLocal() const { return !isCloud(); }
    // For logs; never holds a key or token.
    std::string description(const platform::ServiceEndpoints& endpoints = platform::ServiceEndpoints::standard) const;
  };

  using SessionRejectedCallback = std::function<asio::awaitable<void>(std::string token)>;
  using UserIdentityProvider = std::function<std::optional<UserIdentity>()>;

  struct Dependencies {
    // Carries OpenAI-compatible and maker-cloud requests; none: a client with 60 s idle and 300 s
    // total limits.
    std::shared_ptr<platform::HttpClient> urlSession;
    // Told of a session token the maker's cloud refused; none: rejectCloudSessionOnLiveAccount.
    SessionRejectedCallback onCloudSessionRejected;
    // None: the identity stored in the standard user defaults.
    UserIdentityProvider userIdentity;
    // Where the Gemini proxy setting is read; none: the standard user defaults.
    const platform::UserDefaults* defaults = nullptr;
    platform::ServiceEndpoints endpoints = platform::ServiceEndpoints::standard;
    // The executor the engine's strand runs on; none: the shared worker pool.
    asio::any_io_executor executor;
    // Reply text one generation may carry, pieces and error bodies aside.
    std::size_t maxReplyBytes = 4u << 20;
    // The mask of the values a hosted backend never reads (HostedModelMask), asked on the worker
    // pool before each request to one; what it throws ends the request unsent. None: nothing is
    // hidden.
    std::function<HostedModelMask()> hostedSecrets;
  };

  // The engine every caller but the tests uses: the standard session, account, identity and
  // settings, and the secrets of the standard library.
  static std::shared_ptr<LLMEngine> create();
  static std::shared_ptr<LLMEngine> create(Dependencies dependencies);
  ~LLMEngine();
  LLMEngine(const LLMEngine&) = delete;
  LLMEngine& operator=(const LLMEngine&) = delete;

  // Reads.
  asio::awaitable<bool> isModelLoaded();
  asio::awaitable<std::optional<Backend>> currentBackend();
  asio::awaitable<bool> isMLXBackend();
  asio::awaitable<bool> isLocalBackend();
  asio::awaitable<bool> isAppleFoundationModelsActive();
  asio::awaitable<std::uint64_t> backendActivationGeneration();

  // Activation. A claim is accepted only for a token above every one accepted before. A tokened
  // operation acts only with the newest accepted token; a plain one takes the next token itself,
  // so it wins over any claim made before it. An empty key or token is refused and changes nothing.
  asio::awaitable<bool> claimBackendActivation(std::uint64_t token);
  asio::awaitable<void> setAppleFoundationModelsBackend(std::shared_ptr<AppleFoundationModelGenerating> backend);
  asio::awaitable<bool> setAppleFoundationModelsBackend(std::shared_ptr<AppleFoundationModelGenerating> backend,
                                                        std::uint64_t activationToken);
  asio::awaitable<void> setMLXBackend(std::shared_ptr<LocalModel> model);
  asio::awaitable<bool> setMLXBackend(std::shared_ptr<LocalModel> model, std::uint64_t activationToken);
  asio::awaitable<void> setOpenAIBackend(std::string apiKey, std::optional<std::string> baseURL, std::string model,
                                         float temperature);
  asio::awaitable<bool> setOpenAIBackend(std::string apiKey, std::optional<std::string> baseURL, std::string model,
                                         float temperature, std::uint64_t activationToken);
  asio::awaitable<void> setGeminiBackend(std::string apiKey, std::string model, float temperature);
  asio::awaitable<bool> setGeminiBackend(std::string apiKey, std::string model, float temperature,
                                         std::uint64_t activationToken);
  asio::awaitable<void> setMurmoryCloudBackend(std::string userToken);
  asio::awaitable<bool> setMurmoryCloudBackend(std::string userToken, std::uint64_t activationToken);
  asio::awaitable<void> unload();
  asio::awaitable<bool> unload(std::uint64_t activationToken);

  // Budgeting. None of these fails: a count the backend cannot give falls back to the estimate.
  static std::int64_t estimatedTokenCount(std::string_view text, const std::optional<Backend>& backend);
  static std::int64_t safetyMargin(std::int64_t window);
  asio::awaitable<std::int64_t> contextWindowTokens();
  asio::awaitable<std::int64_t> tokenCount(std::string text);
  asio::awaitable<std::int64_t> requestTokenCount(std::string prompt, std::string context,
                                                  std::optional<std::string> systemPrompt,
                                                  std::vector<Message> conversationHistory, LLMGenerationTask task,
                                                  bool includeUserContext);
  // Window less maxTokens less the margin; may be negative.
  asio::awaitable<std::int64_t> requestAllowance(GenerationParameters parameters);
  asio::awaitable<bool> requestFits(std::string prompt, std::string context, std::optional<std::string> systemPrompt,
                                    std::vector<Message> conversationHistory, GenerationParameters parameters,
                                    LLMGenerationTask task);
  // Tokens of transcript context that may still be added; never below 0.
  asio::awaitable<std::int64_t> contextCapacity(std::string prompt, std::optional<std::string> systemPrompt,
                                                std::vector<Message> conversationHistory,
                                                GenerationParameters parameters, LLMGenerationTask task);

  // Generation. The stream ends exactly once; dropping it (or cancelling its read) stops the work.
  TextStream generateStream(std::string prompt, std::string context, std::optional<std::string> systemPrompt,
                            std::vector<Message> conversationHistory, GenerationParameters parameters,
                            LLMGenerationTask task, LLMExecutionMode executionMode);
  // The whole reply; the stream's error is thrown, and a cancelled caller gets the cancellation,
  // never a cut-off reply.
  asio::awaitable<std::string> generate(std::string prompt, std::string context,
                                        std::optional<std::string> systemPrompt,
                                        std::vector<Message> conversationHistory, GenerationParameters parameters,
                                        LLMGenerationTask task, LLMExecutionMode executionMode);

  // True exactly for the over-long request error (the on-device backend's, which the local model
  // raises too): what lets a caller shorten and try again.
  static bool isContextWindowExceeded(std::exception_ptr error);
  // Signs the account out when the token is still its session (on the main loop).
  static asio::awaitable<void> rejectCloudSessionOnLiveAccount(std::string token);

  // The maker's chat endpoint, from the configured host; empty when no host is configured.
  std::string murmoryCloudBaseURL() const;
  std::string murmoryCloudChatCompletionsURL() const;

  static const std::string defaultInstructions;

  // Prompt pieces shared by the backends.
  static std::string buildLocalUserPrompt(std::string_view userQuery, std::string_view context,
                                          const std::vector<Message>& conversationHistory);
  static std::vector<std::map<std::string, std::string>> buildOpenAIMessages(
      std::string_view userQuery, std::string_view context, const std::optional<std::string>& systemPrompt,
      const std::vector<Message>& conversationHistory);
  static nlohmann::json buildGeminiRequestBody(std::string_view prompt, std::string_view context,
                                               const std::optional<std::string>& systemPrompt,
                                               const std::vector<Message>& conversationHistory,
                                               const GenerationParameters& parameters);
  static bool shouldStop(std::string_view text, const std::vector<std::string>& stopSequences);
  static LLMError murmoryCloudError(int status, std::string_view body);

 private:
  explicit LLMEngine(Dependencies dependencies);

  struct Snapshot {
    bool isModelLoaded = false;
    std::optional<Backend> backend;
    std::shared_ptr<LocalModel> model;
  };
  using TokenCounter = std::function<std::size_t(std::string_view)>;

  // Runs `fn` on the strand and gives its result to the caller.
  template <class Fn>
  asio::awaitable<std::invoke_result_t<Fn&>> onStrand(Fn fn);
  asio::awaitable<Snapshot> snapshot();

  // REQUIRES: on the strand.
  bool installOnStrand(std::optional<Backend> backend, std::shared_ptr<LocalModel> model, std::uint64_t token);
  bool refusesEmptyCredential(const Backend& backend) const;
  void clearBackendStateOnStrand();

  std::string effectiveInstructions(const std::optional<std::string>& systemPrompt, bool includeUserContext) const;
  asio::awaitable<std::int64_t> windowFor(const std::optional<Backend>& backend);
  asio::awaitable<std::int64_t> tokenCountOn(const std::string& text, const std::optional<Backend>& backend);
  asio::awaitable<std::optional<std::int64_t>> mlxTokenCount(const std::string& text);
  asio::awaitable<std::int64_t> requestCountOn(const std::optional<Backend>& backend, const std::string& instructions,
                                               const std::string& userPrompt, LLMGenerationTask task);

  struct Request {
    std::string prompt;
    std::string context;
    std::optional<std::string> systemPrompt;
    std::vector<Message> conversationHistory;
    GenerationParameters parameters;
    LLMGenerationTask task;
    LLMExecutionMode executionMode;
  };
  asio::awaitable<void> runGeneration(Request request, const TextStreamContinuation& continuation);
  // The request as a hosted backend may read it: every text of it through the secrets' mask.
  asio::awaitable<Request> maskedForHostedBackend(Request request) const;
  asio::awaitable<void> dispatch(const Request& request, const Backend& backend, const std::string& instructions,
                                 const std::vector<Message>& history, const TextStreamContinuation& continuation);

  // The cloud streams. They yield into `continuation` and never finish it.
  asio::awaitable<void> generateOpenAIStream(const std::vector<std::map<std::string, std::string>>& messages,
                                             const std::string& apiKey, const std::string& endpoint,
                                             bool isMurmoryCloud, const std::string& model,
                                             const GenerationParameters& parameters,
                                             const TextStreamContinuation& continuation);
  asio::awaitable<void> generateGeminiStream(const std::string& prompt, const std::string& context,
                                             const std::optional<std::string>& systemPrompt,
                                             const std::vector<Message>& conversationHistory,
                                             const std::string& apiKey, const std::string& model,
                                             const GenerationParameters& parameters,
                                             const TextStreamContinuation& continuation);
  // The local model's body: whole prompt through the chat template, stop strings on the client.
  // A person's request (interactive) goes ahead of the background ones waiting for the model.
  asio::awaitable<std::size_t> generateLocalStream(std::shared_ptr<LocalModel> model, const std::string& fullPrompt,
                                                   const GenerationParameters& parameters, LLMGenerationTask task,
                                                   LLMExecutionMode executionMode,
                                                   const TextStreamContinuation& continuation);

  platform::Logger logger_{"LLMEngine"};
  // Local generations run here, always on the same thread: the CPU runtime keeps a team of worker
  // threads per calling thread, so calls from ever different threads would start teams anew. A
  // person's request is taken before the background ones queued.
  platform::PriorityWorker localModelThread_;
  asio::strand<asio::any_io_executor> strand_;
  Dependencies dependencies_;
  std::shared_ptr<platform::HttpClient> urlSession_;
  std::shared_ptr<platform::HttpClient> geminiSession_;

  // On the strand only.
  std::shared_ptr<LocalModel> modelContainer_;
  std::optional<std::pair<std::shared_ptr<LocalModel>, TokenCounter>> mlxTokenCounter_;
  std::optional<Backend> currentBackend_;
  std::uint64_t backendActivationGeneration_ = 0;
  bool isModelLoaded_ = false;
};

template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> LLMEngine::onStrand(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  // Named, not a temporary of the co_await (g++ 12 destroys those twice).
  auto body = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
  co_return co_await asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
}

}  // namespace murmory::ai
