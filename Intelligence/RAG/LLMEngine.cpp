#include "Intelligence/RAG/LLMEngine.h"

#include "Database/DatabaseManager.h"
#include "Intelligence/AccountManager.h"
#include "Intelligence/GeminiSOCKSProxy.h"
#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/HostedModelMask.h"
#include "Platform/Concurrency.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {

namespace {

std::string hostOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    return std::string(close == std::string_view::npos ? rest : rest.substr(0, close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

const std::string LLMEngine::defaultInstructions =
    "You are a helpful assistant for Murmory, a meeting transcription application. Your role is to answer questions "
    "about meeting content based on the provided context. Be concise, accurate, and helpful. If the context doesn't "
    "contain enough information to answer the question, say so honestly. Focus on extracting actionable insights, key "
    "decisions, and important details from the meetings.";

std::string LLMEngine::Backend::description(const platform::ServiceEndpoints& endpoints) const {
  struct Describe {
    const platform::ServiceEndpoints& endpoints;
    std::string operator()(const AppleFoundationModels&) const { return "AppleFoundationModels"; }
    std::string operator()(const OpenAI& b) const {
      std::string host = b.baseURL ? hostOf(*b.baseURL) : "";
      if (host.empty()) host = hostOf(endpoints.openAIBase);
      return "OpenAI(" + b.model + "@" + host + ")";
    }
    std::string operator()(const Gemini& b) const { return "Gemini(" + b.model + ")"; }
    std::string operator()(const MurmoryCloud&) const { return "MurmoryCloud"; }
    std::string operator()(const MLX&) const { return "MLX"; }
  };
  return std::visit(Describe{endpoints}, value);
}

std::shared_ptr<LLMEngine> LLMEngine::create() {
  Dependencies dependencies;
  dependencies.endpoints.makerBase = platform::ServiceEndpoints::configuredMakerBase(platform::UserDefaults::standard());
  dependencies.hostedSecrets = HostedModelMaskCache(
      [] { return db::DatabaseManager::shared()->keyDetailChangeStamp(); },
      [] { return db::DatabaseManager::shared()->keyDetailValues(HostedModelMask::hiddenKinds()); });
  return create(std::move(dependencies));
}

std::shared_ptr<LLMEngine> LLMEngine::create(Dependencies dependencies) {
  return std::shared_ptr<LLMEngine>(new LLMEngine(std::move(dependencies)));
}

LLMEngine::LLMEngine(Dependencies dependencies)
    : strand_(asio::make_strand(dependencies.executor ? dependencies.executor
                                                      : asio::any_io_executor(platform::workerPool().get_executor()))),
      dependencies_(std::move(dependencies)) {
  platform::HttpClientConfiguration sessionConfiguration = platform::HttpClientConfiguration::standard;
  sessionConfiguration.idleTimeout = 60;
  sessionConfiguration.totalTimeout = 300;
  urlSession_ = dependencies_.urlSession ? dependencies_.urlSession
                                         : std::make_shared<platform::HttpClient>(sessionConfiguration);
  if (!dependencies_.onCloudSessionRejected) dependencies_.onCloudSessionRejected = &rejectCloudSessionOnLiveAccount;
  if (!dependencies_.userIdentity) {
    dependencies_.userIdentity = [] { return UserIdentity::load(platform::UserDefaults::standard()); };
  }
  platform::HttpClientConfiguration geminiConfiguration = sessionConfiguration;
  const platform::UserDefaults& defaults =
      dependencies_.defaults ? *dependencies_.defaults : platform::UserDefaults::standard();
  GeminiSOCKSProxy::apply(geminiConfiguration, defaults);
  geminiSession_ = std::make_shared<platform::HttpClient>(geminiConfiguration);
}

LLMEngine::~LLMEngine() = default;

asio::awaitable<void> LLMEngine::rejectCloudSessionOnLiveAccount(std::string token) {
  // The account lives on the main loop.
  auto work = [token]() -> asio::awaitable<void> {
    AccountManager::shared().handleSessionRejected(token);
    co_return;
  };
  co_await asio::co_spawn(platform::mainContext(), std::move(work), asio::use_awaitable);
}

std::string LLMEngine::murmoryCloudBaseURL() const {
  std::string base = dependencies_.endpoints.makerBase;
  if (base.empty()) return "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/v1/cloud";
}

std::string LLMEngine::murmoryCloudChatCompletionsURL() const {
  const std::string base = murmoryCloudBaseURL();
  return base.empty() ? "" : base + "/chat/completions";
}

// ---- reads

asio::awaitable<LLMEngine::Snapshot> LLMEngine::snapshot() {
  auto read = [this] { return Snapshot{isModelLoaded_, currentBackend_, modelContainer_}; };
  co_return co_await onStrand(std::move(read));
}

asio::awaitable<bool> LLMEngine::isModelLoaded() {
  auto read = [this] { return isModelLoaded_; };
  co_return co_await onStrand(std::move(read));
}

asio::awaitable<std::optional<LLMEngine::Backend>> LLMEngine::currentBackend() {
  auto read = [this] { return currentBackend_; };
  co_return co_await onStrand(std::move(read));
}

asio::awaitable<bool> LLMEngine::isMLXBackend() {
  auto read = [this] { return currentBackend_ && std::holds_alternative<Backend::MLX>(currentBackend_->value); };
  co_return co_await onStrand(std::move(read));
}

asio::awaitable<bool> LLMEngine::isLocalBackend() {
  auto read = [this] { return currentBackend_ && currentBackend_->isLocal(); };
  co_return co_await onStrand(std::move(read));
}

asio::awaitable<bool> LLMEngine::isAppleFoundationModelsActive() {
  auto read = [this] {
    return isModelLoaded_ && currentBackend_ &&
           std::holds_alternative<Backend::AppleFoundationModels>(currentBackend_->value);
  };
  co_return co_await onStrand(std::move(read));
}

asio::awaitable<std::uint64_t> LLMEngine::backendActivationGeneration() {
  auto read = [this] { return backendActivationGeneration_; };
  co_return co_await onStrand(std::move(read));
}

// ---- activation

asio::awaitable<bool> LLMEngine::claimBackendActivation(std::uint64_t token) {
  auto claim = [this, token] {
    if (token > backendActivationGeneration_) {
      backendActivationGeneration_ = token;
      return true;
    }
    logger_.info("Rejected stale backend activation claim: {}", platform::pub(token));
    return false;
  };
  co_return co_await onStrand(std::move(claim));
}

void LLMEngine::clearBackendStateOnStrand() {
  modelContainer_.reset();
  mlxTokenCounter_.reset();
  currentBackend_.reset();
  isModelLoaded_ = false;
}

bool LLMEngine::refusesEmptyCredential(const Backend& backend) const {
  if (const auto* b = std::get_if<Backend::OpenAI>(&backend.value); b && b->apiKey.empty()) {
    logger_.error("Cannot configure OpenAI backend: API key is empty");
    return true;
  }
  if (const auto* b = std::get_if<Backend::Gemini>(&backend.value); b && b->apiKey.empty()) {
    logger_.error("Cannot configure Gemini backend: API key is empty");
    return true;
  }
  if (const auto* b = std::get_if<Backend::MurmoryCloud>(&backend.value); b && b->userToken.empty()) {
    logger_.error("Cannot configure Murmory Cloud backend: Token is empty");
    return true;
  }
  return false;
}

bool LLMEngine::installOnStrand(std::optional<Backend> backend, std::shared_ptr<LocalModel> model,
                                std::uint64_t token) {
  if (token != backendActivationGeneration_) return false;
  if (backend && refusesEmptyCredential(*backend)) return false;
  clearBackendStateOnStrand();
  if (!backend) {
    logger_.info("Backend unloaded");
    return true;
  }
  struct Announce {
    const platform::Logger& log;
    void operator()(const Backend::AppleFoundationModels&) const { log.info("Apple Foundation Models backend configured"); }
    void operator()(const Backend::OpenAI& b) const {
      log.info("OpenAI backend configured with model: {}, temperature: {}", b.model,
               platform::pub(fmt::format("{:f}", b.temperature)));
    }
    void operator()(const Backend::Gemini& b) const {
      log.info("Gemini backend configured with model: {}, temperature: {}", b.model,
               platform::pub(fmt::format("{:f}", b.temperature)));
    }
    void operator()(const Backend::MurmoryCloud&) const { log.info("Murmory Cloud backend configured with GLM-5.3"); }
    void operator()(const Backend::MLX&) const { log.info("MLX backend configured (stateless mode)"); }
  };
  if (std::holds_alternative<Backend::MLX>(backend->value)) modelContainer_ = std::move(model);
  std::visit(Announce{logger_}, backend->value);
  currentBackend_ = std::move(backend);
  isModelLoaded_ = true;
  return true;
}

// The plain forms validate first (a refusal takes no token), then take the next token, which
// passes the token test.

asio::awaitable<bool> LLMEngine::setAppleFoundationModelsBackend(std::shared_ptr<AppleFoundationModelGenerating> backend,
                                                                 std::uint64_t activationToken) {
  auto install = [this, backend = std::move(backend), activationToken]() mutable {
    return installOnStrand(Backend{Backend::AppleFoundationModels{std::move(backend)}}, nullptr, activationToken);
  };
  co_return co_await onStrand(std::move(install));
}

asio::awaitable<void> LLMEngine::setAppleFoundationModelsBackend(std::shared_ptr<AppleFoundationModelGenerating> backend) {
  auto install = [this, backend = std::move(backend)]() mutable {
    installOnStrand(Backend{Backend::AppleFoundationModels{std::move(backend)}}, nullptr, ++backendActivationGeneration_);
  };
  co_await onStrand(std::move(install));
}

asio::awaitable<bool> LLMEngine::setMLXBackend(std::shared_ptr<LocalModel> model, std::uint64_t activationToken) {
  auto install = [this, model = std::move(model), activationToken]() mutable {
    return installOnStrand(Backend{Backend::MLX{}}, std::move(model), activationToken);
  };
  co_return co_await onStrand(std::move(install));
}

asio::awaitable<void> LLMEngine::setMLXBackend(std::shared_ptr<LocalModel> model) {
  auto install = [this, model = std::move(model)]() mutable {
    installOnStrand(Backend{Backend::MLX{}}, std::move(model), ++backendActivationGeneration_);
  };
  co_await onStrand(std::move(install));
}

asio::awaitable<bool> LLMEngine::setOpenAIBackend(std::string apiKey, std::optional<std::string> baseURL,
                                                  std::string model, float temperature, std::uint64_t activationToken) {
  auto install = [this, backend = Backend{Backend::OpenAI{std::move(apiKey), std::move(baseURL), std::move(model),
                                                          temperature}},
                  activationToken]() mutable { return installOnStrand(std::move(backend), nullptr, activationToken); };
  co_return co_await onStrand(std::move(install));
}

asio::awaitable<void> LLMEngine::setOpenAIBackend(std::string apiKey, std::optional<std::string> baseURL,
                                                  std::string model, float temperature) {
  auto install = [this, backend = Backend{Backend::OpenAI{std::move(apiKey), std::move(baseURL), std::move(model),
                                                          temperature}}]() mutable {
    if (refusesEmptyCredential(backend)) return;
    installOnStrand(std::move(backend), nullptr, ++backendActivationGeneration_);
  };
  co_await onStrand(std::move(install));
}

asio::awaitable<bool> LLMEngine::setGeminiBackend(std::string apiKey, std::string model, float temperature,
                                                  std::uint64_t activationToken) {
  auto install = [this, backend = Backend{Backend::Gemini{std::move(apiKey), std::move(model), temperature}},
                  activationToken]() mutable { return installOnStrand(std::move(backend), nullptr, activationToken); };
  co_return co_await onStrand(std::move(install));
}

asio::awaitable<void> LLMEngine::setGeminiBackend(std::string apiKey, std::string model, float temperature) {
  auto install = [this, backend = Backend{Backend::Gemini{std::move(apiKey), std::move(model), temperature}}]() mutable {
    if (refusesEmptyCredential(backend)) return;
    installOnStrand(std::move(backend), nullptr, ++backendActivationGeneration_);
  };
  co_await onStrand(std::move(install));
}

asio::awaitable<bool> LLMEngine::setMurmoryCloudBackend(std::string userToken, std::uint64_t activationToken) {
  auto install = [this, backend = Backend{Backend::MurmoryCloud{std::move(userToken)}}, activationToken]() mutable {
    return installOnStrand(std::move(backend), nullptr, activationToken);
  };
  co_return co_await onStrand(std::move(install));
}

asio::awaitable<void> LLMEngine::setMurmoryCloudBackend(std::string userToken) {
  auto install = [this, backend = Backend{Backend::MurmoryCloud{std::move(userToken)}}]() mutable {
    if (refusesEmptyCredential(backend)) return;
    installOnStrand(std::move(backend), nullptr, ++backendActivationGeneration_);
  };
  co_await onStrand(std::move(install));
}

asio::awaitable<bool> LLMEngine::unload(std::uint64_t activationToken) {
  auto clear = [this, activationToken] { return installOnStrand(std::nullopt, nullptr, activationToken); };
  co_return co_await onStrand(std::move(clear));
}

asio::awaitable<void> LLMEngine::unload() {
  auto clear = [this] { installOnStrand(std::nullopt, nullptr, ++backendActivationGeneration_); };
  co_await onStrand(std::move(clear));
}

bool LLMEngine::isContextWindowExceeded(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const AppleFoundationModelBackendError& e) {
    return e.code() == AppleFoundationModelBackendErrorCode::contextWindowExceeded;
  } catch (...) {
    return false;
  }
}

}  // namespace murmory::ai
