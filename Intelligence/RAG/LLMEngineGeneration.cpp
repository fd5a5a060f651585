// The generation front: readiness, instructions, fitting the history into the window, dispatch.
#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/HostedModelMask.h"
#include "Intelligence/RAG/LLMEngine.h"
#include "Platform/Concurrency.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

TextStream LLMEngine::generateStream(std::string prompt, std::string context, std::optional<std::string> systemPrompt,
                                     std::vector<Message> conversationHistory, GenerationParameters parameters,
                                     LLMGenerationTask task, LLMExecutionMode executionMode) {
  TextStreamPair pair = TextStreamPair::make();
  TextStreamContinuation continuation = pair.continuation;
  auto work = [self = shared_from_this(),
               request = Request{std::move(prompt), std::move(context), std::move(systemPrompt),
                                 std::move(conversationHistory), std::move(parameters), task, executionMode},
               continuation]() -> asio::awaitable<void> { co_await self->runGeneration(request, continuation); };
  // Whatever ends the task (its own end, an error, a cancellation) ends the stream; only the
  // first end counts, and after a cancellation nobody reads it any more.
  auto onDone = [continuation](std::exception_ptr error) { continuation.finish(error); };
  auto task_ = platform::Task::spawn(strand_, std::move(work), std::move(onDone));
  continuation.onTermination([task_]() mutable { task_.cancel(); });
  return std::move(pair.stream);
}

asio::awaitable<std::string> LLMEngine::generate(std::string prompt, std::string context,
                                                 std::optional<std::string> systemPrompt,
                                                 std::vector<Message> conversationHistory,
                                                 GenerationParameters parameters, LLMGenerationTask task,
                                                 LLMExecutionMode executionMode) {
  TextStream stream = generateStream(std::move(prompt), std::move(context), std::move(systemPrompt),
                                     std::move(conversationHistory), std::move(parameters), task, executionMode);
  std::string reply = co_await stream.collect();
  // A cancelled consumer sees the stream end early; a cut-off reply must not pass for a whole one.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) platform::throwCancelled();
  co_return reply;
}

asio::awaitable<LLMEngine::Request> LLMEngine::maskedForHostedBackend(Request request) const {
  if (!dependencies_.hostedSecrets) co_return request;
  HostedModelMask mask;
  try {
    mask = co_await platform::offload(dependencies_.hostedSecrets);
  } catch (...) {
    logger_.error("The secrets to hide from a hosted model could not be read; nothing was sent: {}",
                  platform::failure(std::current_exception()));
    throw LLMError::generationFailed("The recordings' secrets could not be read, so nothing was sent to the model.");
  }
  if (mask.empty()) co_return request;
  request.prompt = mask(std::move(request.prompt));
  request.context = mask(std::move(request.context));
  if (request.systemPrompt) request.systemPrompt = mask(std::move(*request.systemPrompt));
  for (auto& turn : request.conversationHistory) turn.content = mask(std::move(turn.content));
  co_return request;
}

asio::awaitable<void> LLMEngine::runGeneration(Request request, const TextStreamContinuation& continuation) {
  const Snapshot state = co_await snapshot();
  if (!state.isModelLoaded || !state.backend) throw LLMError::modelNotLoaded();
  const Backend backend = *state.backend;
  // Every request leaves the machine through here, whoever built it.
  if (backend.isCloud()) request = co_await maskedForHostedBackend(std::move(request));
  const std::string instructions = effectiveInstructions(request.systemPrompt, request.parameters.includeUserContext);

  std::vector<Message> history = request.conversationHistory;
  const std::size_t startingTurns = history.size();
  while (!history.empty()) {
    const std::int64_t window = co_await windowFor(backend);
    const std::string userPrompt = buildLocalUserPrompt(request.prompt, request.context, history);
    const std::int64_t count = co_await requestCountOn(backend, instructions, userPrompt, request.task);
    if (count <= window - request.parameters.maxTokens - safetyMargin(window)) break;
    history.erase(history.begin());
  }
  if (history.size() < startingTurns) {
    logger_.info("Dropped the {} oldest chat turns to fit the context window",
                 platform::pub(startingTurns - history.size()));
  }
  co_await dispatch(request, backend, instructions, history, continuation);
  continuation.finish();
}

asio::awaitable<void> LLMEngine::dispatch(const Request& request, const Backend& backend,
                                          const std::string& instructions, const std::vector<Message>& history,
                                          const TextStreamContinuation& continuation) {
  const GenerationParameters& parameters = request.parameters;

  if (const auto* apple = std::get_if<Backend::AppleFoundationModels>(&backend.value)) {
    const std::string userPrompt = buildLocalUserPrompt(request.prompt, request.context, history);
    logger_.debug("Starting Apple Foundation Models generation, task: {}", std::string(taskName(request.task)));
    TextStream pieces = apple->backend->generate(userPrompt, instructions, parameters, request.task, request.executionMode);
    // A cancelled read drops the backend's stream, which stops the backend.
    while (auto piece = co_await pieces.next()) continuation.yield(std::move(*piece));
    co_return;
  }

  if (const auto* openAI = std::get_if<Backend::OpenAI>(&backend.value)) {
    const auto messages = buildOpenAIMessages(request.prompt, request.context, instructions, history);
    std::string base = openAI->baseURL ? *openAI->baseURL : dependencies_.endpoints.openAIBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string endpoint = base + "/v1/chat/completions";
    GenerationParameters sent = parameters;
    sent.temperature = openAI->temperature;
    co_await generateOpenAIStream(messages, openAI->apiKey, endpoint, false, openAI->model, sent, continuation);
    co_return;
  }

  if (const auto* gemini = std::get_if<Backend::Gemini>(&backend.value)) {
    GenerationParameters sent = parameters;
    sent.temperature = gemini->temperature;
    const std::optional<std::string> systemPrompt = instructions;
    co_await generateGeminiStream(request.prompt, request.context, systemPrompt, history, gemini->apiKey,
                                  gemini->model, sent, continuation);
    co_return;
  }

  if (const auto* cloud = std::get_if<Backend::MurmoryCloud>(&backend.value)) {
    const std::string endpoint = murmoryCloudChatCompletionsURL();
    if (endpoint.empty()) throw LLMError::invalidConfiguration("Murmory Cloud is not configured");
    const auto messages = buildOpenAIMessages(request.prompt, request.context, instructions, history);
    const std::string model = "z-ai/glm-5.3";
    co_await generateOpenAIStream(messages, cloud->userToken, endpoint, true, model, parameters, continuation);
    co_return;
  }

  // The local model: its container is read now, after fitting.
  const Snapshot state = co_await snapshot();
  if (!state.model) throw LLMError::modelNotLoaded();
  const std::string fullPrompt = instructions + "\n\n" + buildLocalUserPrompt(request.prompt, request.context, history);
  logger_.debug("Starting MLX generation (stateless), prompt length: {}",
                platform::pub(platform::unicode::characterCount(fullPrompt)));
  std::exception_ptr failure;
  std::size_t length = 0;
  try {
    length = co_await generateLocalStream(state.model, fullPrompt, parameters, request.task, request.executionMode,
                                          continuation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    logger_.debug("MLX generation complete, length: {}", platform::pub(length));
    co_return;
  }
  // An over-long request keeps its own case (callers shorten on it); a cancellation stays one.
  if (isContextWindowExceeded(failure)) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const platform::ConcurrencyError& e) {
    if (e.code() == platform::ConcurrencyErrorCode::cancelled) throw;
  } catch (...) {
    // Not one of the kinds above: the held failure is decided on below.
  }
  const std::string description = describeError(failure);
  logger_.error("MLX generation failed: {}", description);
  throw LLMError::generationFailed(description);
}

}  // namespace murmory::ai
