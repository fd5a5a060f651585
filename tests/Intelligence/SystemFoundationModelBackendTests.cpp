#include "Intelligence/RAG/SystemFoundationModelBackend.h"

#include <gtest/gtest.h>

#include "GenerationFakes.h"
#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/AppleGeneratedActionItems.h"
#include "Intelligence/RAG/InstalledLocalModel.h"
#include "Platform/Concurrency.h"
#include "Platform/FakeSystemLanguageModel.h"

namespace murmory::ai {
namespace {

using platform::FakeSystemLanguageModel;
using platform::SystemLanguageModelError;
using platform::SystemLanguageModelErrorCode;
using Code = AppleFoundationModelBackendErrorCode;
using testing::StreamResult;

std::exception_ptr platformError(SystemLanguageModelErrorCode code) {
  return std::make_exception_ptr(SystemLanguageModelError(code, "platform says no"));
}

std::optional<AppleFoundationModelBackendError> backendError(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const AppleFoundationModelBackendError& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

struct BackendFixture : ::testing::Test {
  asio::io_context context;
  std::shared_ptr<FakeSystemLanguageModel> model = std::make_shared<FakeSystemLanguageModel>();
  std::shared_ptr<SystemFoundationModelBackend> backend =
      std::make_shared<SystemFoundationModelBackend>(model, context.get_executor());

  template <class T>
  T run(asio::awaitable<T> operation) {
    return testing::runCoroutine(context, std::move(operation));
  }
  StreamResult generate(LLMGenerationTask task, LLMExecutionMode mode,
                        GenerationParameters parameters = GenerationParameters::chat) {
    auto stream = backend->generate("prompt", "instructions", parameters, task, mode);
    return run(testing::drain(std::move(stream)));
  }
};

TEST(AppleFoundationModelBackendFactoryTest, TheDefaultBackendStandsOnTheInstalledLocalModel) {
  asio::io_context context;
  auto backend = AppleFoundationModelBackendFactory::makeDefault();
  const auto installed = SystemFoundationModelBackend::mapAvailability(InstalledLocalModel::shared()->availability());
  const auto availability = testing::runCoroutine(context, backend->availability());
  EXPECT_EQ(availability, installed);
  EXPECT_NE(availability, AppleModelAvailability::unavailable(AppleModelUnavailableReason::unsupportedOS));
  if (availability.isAvailable()) GTEST_SKIP() << "a local model is installed on this machine";
  // Without one: no window of its own, no counts, and every stream ends at once with the reason.
  EXPECT_EQ(testing::runCoroutine(context, backend->contextSize()), 4096);
  EXPECT_EQ(testing::runCoroutine(context, backend->tokenCount("text")), std::nullopt);
  EXPECT_EQ(testing::runCoroutine(context, backend->requestTokenCount("p", "i", LLMGenerationTask::title)), std::nullopt);
  auto stream = backend->generate("p", "i", GenerationParameters::chat, LLMGenerationTask::chat,
                                  LLMExecutionMode::interactive);
  const auto result = testing::runCoroutine(context, testing::drain(std::move(stream)));
  EXPECT_TRUE(result.pieces.empty());
  EXPECT_EQ(backendError(result.error), AppleFoundationModelBackendError::unavailable(*availability.unavailableReason));
}

TEST_F(BackendFixture, AvailabilityIsMapped) {
  using P = platform::SystemModelUnavailableReason;
  using R = AppleModelUnavailableReason;
  const std::pair<std::optional<P>, AppleModelAvailability> rows[] = {
      {std::nullopt, AppleModelAvailability::available()},
      {P::deviceNotEligible, AppleModelAvailability::unavailable(R::deviceNotEligible)},
      {P::appleIntelligenceNotEnabled, AppleModelAvailability::unavailable(R::appleIntelligenceNotEnabled)},
      {P::modelNotReady, AppleModelAvailability::unavailable(R::modelNotReady)},
      {P::other, AppleModelAvailability::unavailable(R::unknown)},
  };
  for (const auto& [platformValue, expected] : rows) {
    model->availabilityValue.unavailableReason = platformValue;
    EXPECT_EQ(run(backend->availability()), expected);
  }
}

TEST_F(BackendFixture, WindowAndCounts) {
  EXPECT_EQ(run(backend->contextSize()), 4096);  // a system that cannot tell
  model->contextSizeValue = 6000;
  EXPECT_EQ(run(backend->contextSize()), 6000);
  EXPECT_EQ(run(backend->requestTokenCount("p", "i", LLMGenerationTask::chat)), std::nullopt);
  model->promptTokens = 10;
  model->instructionsTokens = 5;
  model->schemaTokens = 7;
  EXPECT_EQ(run(backend->tokenCount("p")), 10);
  EXPECT_EQ(run(backend->requestTokenCount("p", "i", LLMGenerationTask::chat)), 15);
  EXPECT_EQ(run(backend->requestTokenCount("p", "i", LLMGenerationTask::summary)), 15);
  EXPECT_EQ(run(backend->requestTokenCount("p", "i", LLMGenerationTask::title)), 22);
  EXPECT_EQ(run(backend->requestTokenCount("p", "i", LLMGenerationTask::actionItems)), 22);
  model->schemaTokens.reset();
  EXPECT_EQ(run(backend->requestTokenCount("p", "i", LLMGenerationTask::title)), std::nullopt);
  model->countsFail = true;
  EXPECT_EQ(run(backend->tokenCount("p")), std::nullopt);
  EXPECT_EQ(run(backend->requestTokenCount("p", "i", LLMGenerationTask::chat)), std::nullopt);
}

TEST(SystemFoundationModelBackendTest, ProbabilitiesAreClamped) {
  const std::pair<float, double> rows[] = {{1.4f, 1.0}, {-0.5f, 0.0}, {0.0f, 0.0}, {1.2f, 1.0}, {0.5f, 0.5}, {1.0f, 1.0}};
  for (auto [in, out] : rows) EXPECT_EQ(SystemFoundationModelBackend::appleProbabilityThreshold(in), out) << in;
}

TEST(SystemFoundationModelBackendTest, DeltasBetweenSnapshotsInUserPerceivedCharacters) {
  CumulativeTextDelta delta;
  EXPECT_EQ(delta.consume("Sure"), "Sure");
  EXPECT_EQ(delta.consume("Sure, X"), ", X");
  EXPECT_EQ(delta.consume("Sure, X"), "");
  EXPECT_EQ(delta.consume("Other"), "Other");
  // "Cafe" is not a prefix of "Café" written with a combining accent: the whole snapshot.
  CumulativeTextDelta accents;
  EXPECT_EQ(accents.consume("Cafe"), "Cafe");
  EXPECT_EQ(accents.consume("Cafe\u0301 ok"), "Cafe\u0301 ok");
  EXPECT_EQ(accents.consume("Cafe\u0301 oki"), "i");
}

TEST_F(BackendFixture, DispatchByTaskAndMode) {
  using Kind = FakeSystemLanguageModel::CallKind;
  using Sampling = platform::SystemGenerationOptions::Sampling;
  struct Row {
    const char* name;
    LLMGenerationTask task;
    LLMExecutionMode mode;
    FakeSystemLanguageModel::Reply reply;
    Kind kind;
    std::string schema;
    Sampling sampling;
    std::vector<std::string> pieces;
  };
  const nlohmann::json items = {{"items",
                                 {{{"task", "  send   the deck. "}, {"owner", "Bea"}, {"deadline", "Friday"}},
                                  {{"task", "   "}},
                                  {{"task", "book room"}, {"owner", "n/a"}}}}};
  const Row rows[] = {
      {"TitleInteractive", LLMGenerationTask::title, LLMExecutionMode::interactive,
       FakeSystemLanguageModel::Reply::withContent({{"title", "  Budget Review  "}}), Kind::respondGuided, "AppleGeneratedMeetingTitle",
       Sampling::greedy, {"  Budget Review  "}},
      {"ActionItems", LLMGenerationTask::actionItems, LLMExecutionMode::background, FakeSystemLanguageModel::Reply::withContent(items),
       Kind::respondGuided, "AppleGeneratedActionItems", Sampling::greedy,
       {"- Bea: send the deck (Due: Friday)\n- Unassigned: book room"}},
      {"NoActionItems", LLMGenerationTask::actionItems, LLMExecutionMode::interactive,
       FakeSystemLanguageModel::Reply::withContent({{"items", nlohmann::json::array()}}), Kind::respondGuided, "AppleGeneratedActionItems",
       Sampling::greedy, {""}},
      {"SummaryBackground", LLMGenerationTask::summary, LLMExecutionMode::background, FakeSystemLanguageModel::Reply::withText("Whole summary"),
       Kind::respond, "", Sampling::random, {"Whole summary"}},
      {"ChatInteractive", LLMGenerationTask::chat, LLMExecutionMode::interactive,
       FakeSystemLanguageModel::Reply::withSnapshots({"S", "S X", "S X", "T"}), Kind::stream, "", Sampling::random, {"S", " X", "T"}},
  };
  for (const auto& row : rows) {
    model = std::make_shared<FakeSystemLanguageModel>();
    backend = std::make_shared<SystemFoundationModelBackend>(model, context.get_executor());
    model->addReply(row.reply);
    const auto result = generate(row.task, row.mode, GenerationParameters{100, 1.4f, 1.2f, {"\n"}, true});
    EXPECT_FALSE(result.error) << row.name << ": " << testing::describe(result.error);
    EXPECT_EQ(result.pieces, row.pieces) << row.name;
    const auto calls = model->calls();
    ASSERT_EQ(calls.size(), 1u) << row.name;
    EXPECT_EQ(calls[0].kind, row.kind) << row.name;
    EXPECT_EQ(calls[0].instructions, "instructions");
    EXPECT_EQ(calls[0].prompt, "prompt");
    EXPECT_EQ(calls[0].schemaType, row.schema) << row.name;
    EXPECT_EQ(calls[0].includeSchemaInPrompt, !row.schema.empty()) << row.name;
    EXPECT_EQ(calls[0].options.sampling, row.sampling) << row.name;
    EXPECT_EQ(calls[0].options.temperature, 1.0) << row.name;
    // A guided title has room for its JSON beside the title's own budget.
    EXPECT_EQ(calls[0].options.maximumResponseTokens, row.task == LLMGenerationTask::title ? 108 : 100) << row.name;
    if (row.sampling == Sampling::random) {
      EXPECT_EQ(calls[0].options.probabilityThreshold, 1.0) << row.name;
    }
  }
}

TEST_F(BackendFixture, AnUndecodableGuidedAnswerIsAGuardrailViolation) {
  model->addReply(FakeSystemLanguageModel::Reply::withContent({{"list", 1}}));
  const auto result = generate(LLMGenerationTask::actionItems, LLMExecutionMode::background);
  EXPECT_EQ(backendError(result.error), AppleFoundationModelBackendError::of(Code::guardrailViolation));
}

// A guided title still cut off (or not a value of its schema) is asked again as plain text, which
// the title's caller cleans like any backend's; a refusal of the text is not.
TEST_F(BackendFixture, AGuidedTitleThatCannotBeReadFallsBackToThePlainTitle) {
  using Kind = FakeSystemLanguageModel::CallKind;
  struct Row {
    const char* name;
    FakeSystemLanguageModel::Reply guided;
    std::vector<std::string> pieces;
    std::optional<AppleFoundationModelBackendError> error;
  };
  const Row rows[] = {
      {"CutOff", FakeSystemLanguageModel::Reply::failing(platformError(SystemLanguageModelErrorCode::decodingFailure)),
       {"Budget Review For The"}, std::nullopt},
      {"NotItsSchema", FakeSystemLanguageModel::Reply::withContent({{"name", "x"}}), {"Budget Review For The"}, std::nullopt},
      {"Refused", FakeSystemLanguageModel::Reply::failing(platformError(SystemLanguageModelErrorCode::guardrailViolation)),
       {}, AppleFoundationModelBackendError::of(Code::guardrailViolation)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    model = std::make_shared<FakeSystemLanguageModel>();
    backend = std::make_shared<SystemFoundationModelBackend>(model, context.get_executor());
    model->addReply(row.guided);
    model->addReply(FakeSystemLanguageModel::Reply::withText("Budget Review For The"));
    const auto result = generate(LLMGenerationTask::title, LLMExecutionMode::background, GenerationParameters::title);
    EXPECT_EQ(result.pieces, row.pieces);
    EXPECT_EQ(backendError(result.error), row.error);
    const auto calls = model->calls();
    ASSERT_EQ(calls.size(), row.error ? 1u : 2u);
    EXPECT_EQ(calls[0].kind, Kind::respondGuided);
    EXPECT_EQ(calls[0].options.maximumResponseTokens, GenerationParameters::title.maxTokens + 8);
    if (calls.size() == 2) {
      EXPECT_EQ(calls[1].kind, Kind::respond);
      EXPECT_EQ(calls[1].options.maximumResponseTokens, GenerationParameters::title.maxTokens);
    }
  }
}

TEST_F(BackendFixture, AModelSwitchedOffEndsTheStreamBeforeAnyPiece) {
  model->availabilityValue.unavailableReason = platform::SystemModelUnavailableReason::appleIntelligenceNotEnabled;
  const auto result = generate(LLMGenerationTask::chat, LLMExecutionMode::interactive);
  EXPECT_TRUE(result.pieces.empty());
  EXPECT_EQ(backendError(result.error),
            AppleFoundationModelBackendError::unavailable(AppleModelUnavailableReason::appleIntelligenceNotEnabled));
  EXPECT_EQ(model->sessionsMade(), 0);
}

TEST_F(BackendFixture, ALoadRefusalBeforeAnyTextIsRetriedOnceWithAFreshSession) {
  model->addReply(FakeSystemLanguageModel::Reply::failing(platformError(SystemLanguageModelErrorCode::rateLimited)));
  model->addReply(FakeSystemLanguageModel::Reply::withSnapshots({"Second", "Second try"}));
  const auto result = generate(LLMGenerationTask::chat, LLMExecutionMode::interactive);
  EXPECT_FALSE(result.error) << testing::describe(result.error);
  EXPECT_EQ(result.pieces, (std::vector<std::string>{"Second", " try"}));
  EXPECT_EQ(model->sessionsMade(), 2);

  model->addReply(FakeSystemLanguageModel::Reply::failing(platformError(SystemLanguageModelErrorCode::rateLimited)));
  model->addReply(FakeSystemLanguageModel::Reply::failing(platformError(SystemLanguageModelErrorCode::rateLimited)));
  const auto twice = generate(LLMGenerationTask::summary, LLMExecutionMode::background);
  EXPECT_EQ(backendError(twice.error), AppleFoundationModelBackendError::of(Code::rateLimited));
  EXPECT_EQ(model->sessionsMade(), 4);
}

TEST_F(BackendFixture, NoRetryOnceTextWasSeenNorForConcurrentRequests) {
  model->addReply(FakeSystemLanguageModel::Reply::withSnapshots({"Part"}, platformError(SystemLanguageModelErrorCode::rateLimited)));
  const auto afterText = generate(LLMGenerationTask::chat, LLMExecutionMode::interactive);
  EXPECT_EQ(afterText.pieces, std::vector<std::string>{"Part"});
  EXPECT_EQ(backendError(afterText.error), AppleFoundationModelBackendError::of(Code::rateLimited));
  EXPECT_EQ(model->sessionsMade(), 1);

  model->addReply(FakeSystemLanguageModel::Reply::failing(platformError(SystemLanguageModelErrorCode::concurrentRequests)));
  const auto concurrent = generate(LLMGenerationTask::title, LLMExecutionMode::interactive);
  EXPECT_EQ(backendError(concurrent.error), AppleFoundationModelBackendError::of(Code::rateLimited));
  EXPECT_EQ(model->sessionsMade(), 2);
}

TEST_F(BackendFixture, AbandoningTheStreamDuringTheRetryWaitStartsNoSecondAttempt) {
  model->addReply(FakeSystemLanguageModel::Reply::failing(platformError(SystemLanguageModelErrorCode::rateLimited)));
  model->addReply(FakeSystemLanguageModel::Reply::withText("never"));
  auto stream = std::make_shared<TextStream>(
      backend->generate("p", "i", GenerationParameters::chat, LLMGenerationTask::chat, LLMExecutionMode::background));
  auto consumer = platform::Task::spawn(context.get_executor(), [stream]() -> asio::awaitable<void> {
    co_await stream->next();
  });
  std::thread canceller([&] {
    for (int i = 0; i < 5000 && model->calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    consumer.cancel();
  });
  context.run();
  context.restart();
  canceller.join();
  EXPECT_EQ(model->sessionsMade(), 1);
  EXPECT_EQ(model->calls().size(), 1u);
}

TEST_F(BackendFixture, AbandoningTheStreamStopsARunningPlatformCall) {
  model->addReply(FakeSystemLanguageModel::Reply::blocking());
  auto body = [&]() -> asio::awaitable<void> {
    auto stream = backend->generate("p", "i", GenerationParameters::chat, LLMGenerationTask::chat,
                                    LLMExecutionMode::interactive);
    // Give the call time to start, then leave.
    auto wait = [m = model] { return m->waitUntilBlocked(); };
    EXPECT_TRUE(co_await platform::offload(std::move(wait)));
  };
  run(body());
  EXPECT_TRUE(model->waitUntilStopped());
}

// ---- errors

TEST(AppleFoundationModelBackendErrorTest, PlatformCasesMapAsTabled) {
  using P = SystemLanguageModelErrorCode;
  const std::tuple<P, Code, bool> rows[] = {
      {P::exceededContextWindowSize, Code::contextWindowExceeded, false},
      {P::assetsUnavailable, Code::assetsUnavailable, false},
      {P::guardrailViolation, Code::guardrailViolation, false},
      {P::unsupportedGuide, Code::guardrailViolation, false},
      {P::decodingFailure, Code::guardrailViolation, false},
      {P::unsupportedLanguageOrLocale, Code::unsupportedLanguage, false},
      {P::rateLimited, Code::rateLimited, true},
      {P::concurrentRequests, Code::rateLimited, false},
      {P::refusal, Code::refused, false},
      {P::other, Code::generationFailed, false},
  };
  for (const auto& [platformCode, code, rateLimited] : rows) {
    const auto error = platformError(platformCode);
    EXPECT_EQ(mapGenerationError(error).code(), code) << static_cast<int>(platformCode);
    EXPECT_EQ(isRateLimited(error), rateLimited) << static_cast<int>(platformCode);
  }
  EXPECT_EQ(mapGenerationError(platformError(P::other)), AppleFoundationModelBackendError::generationFailed("platform says no"));
}

TEST(AppleFoundationModelBackendErrorTest, NamedFrameworkErrorsAreReadByCase) {
  const auto named = [](const char* type, std::optional<std::string> caseName) {
    return std::make_exception_ptr(platform::NamedCaseError(type, std::move(caseName), "framework text"));
  };
  const std::tuple<std::optional<std::string>, AppleFoundationModelBackendError> rows[] = {
      {"contextSizeExceeded", AppleFoundationModelBackendError::of(Code::contextWindowExceeded)},
      {"rateLimited", AppleFoundationModelBackendError::of(Code::rateLimited)},
      {"guardrailViolation", AppleFoundationModelBackendError::of(Code::guardrailViolation)},
      {"unsupportedGenerationGuide", AppleFoundationModelBackendError::of(Code::guardrailViolation)},
      {"refusal", AppleFoundationModelBackendError::of(Code::refused)},
      {"unsupportedLanguageOrLocale", AppleFoundationModelBackendError::of(Code::unsupportedLanguage)},
      {"somethingNew", AppleFoundationModelBackendError::generationFailed("framework text")},
      {std::nullopt, AppleFoundationModelBackendError::generationFailed("framework text")},
  };
  for (const auto& [caseName, expected] : rows) {
    EXPECT_EQ(mapGenerationError(named("LanguageModelError", caseName)), expected) << caseName.value_or("(none)");
  }
  EXPECT_TRUE(isRateLimited(named("LanguageModelError", "rateLimited")));
  EXPECT_FALSE(isRateLimited(named("OtherError", "rateLimited")));
  EXPECT_EQ(mapGenerationError(named("OtherError", "rateLimited")),
            AppleFoundationModelBackendError::generationFailed("framework text"));
  // Any other error: its own description.
  const auto cancelled = std::make_exception_ptr(
      platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "The operation was cancelled."));
  EXPECT_EQ(mapGenerationError(cancelled), AppleFoundationModelBackendError::generationFailed("The operation was cancelled."));
  EXPECT_FALSE(isRateLimited(cancelled));
}

TEST(AppleFoundationModelBackendErrorTest, DescriptionsAndFallback) {
  using R = AppleModelUnavailableReason;
  const std::tuple<AppleFoundationModelBackendError, std::string, bool> rows[] = {
      {AppleFoundationModelBackendError::unavailable(R::unsupportedOS), "Apple On-Device AI requires macOS 26 or later.", true},
      {AppleFoundationModelBackendError::unavailable(R::deviceNotEligible), "This computer is not eligible for Apple Intelligence.", true},
      {AppleFoundationModelBackendError::unavailable(R::appleIntelligenceNotEnabled), "Apple Intelligence is turned off.", true},
      {AppleFoundationModelBackendError::unavailable(R::modelNotReady),
       "Apple's on-device model is still downloading or not ready.", true},
      {AppleFoundationModelBackendError::unavailable(R::unknown), "Apple's on-device model is currently unavailable.", true},
      {AppleFoundationModelBackendError::generationFailed("X"), "Apple on-device generation failed: X", false},
      {AppleFoundationModelBackendError::of(Code::assetsUnavailable), "Apple\u2019s on-device model assets became unavailable.", true},
      {AppleFoundationModelBackendError::of(Code::rateLimited), "Apple\u2019s on-device model is temporarily busy.", true},
      {AppleFoundationModelBackendError::of(Code::guardrailViolation),
       "The request was blocked by Apple\u2019s on-device safety guardrails.", false},
      {AppleFoundationModelBackendError::of(Code::unsupportedLanguage),
       "Apple\u2019s on-device model does not support this language.", false},
      {AppleFoundationModelBackendError::of(Code::contextWindowExceeded),
       "The request exceeded Apple\u2019s on-device context window.", false},
      {AppleFoundationModelBackendError::of(Code::refused), "Apple\u2019s on-device model declined this request.", false},
  };
  for (const auto& [error, description, fallback] : rows) {
    EXPECT_EQ(error.errorDescription(), description);
    EXPECT_EQ(error.allowsMLXFallback(), fallback) << description;
  }
  EXPECT_FALSE(AppleFoundationModelBackendError::unavailable(R::modelNotReady) ==
               AppleFoundationModelBackendError::unavailable(R::unknown));
  EXPECT_FALSE(AppleFoundationModelBackendError::generationFailed("a") == AppleFoundationModelBackendError::generationFailed("b"));
  EXPECT_TRUE(LLMEngine::isContextWindowExceeded(
      std::make_exception_ptr(AppleFoundationModelBackendError::of(Code::contextWindowExceeded))));
  EXPECT_FALSE(LLMEngine::isContextWindowExceeded(std::make_exception_ptr(AppleFoundationModelBackendError::of(Code::refused))));
  EXPECT_FALSE(LLMEngine::isContextWindowExceeded(std::make_exception_ptr(LLMError::modelNotLoaded())));
}

TEST(AppleModelAvailabilityTest, ReasonsAndTheirTextForms) {
  using R = AppleModelUnavailableReason;
  for (R reason : {R::unsupportedOS, R::deviceNotEligible, R::appleIntelligenceNotEnabled, R::modelNotReady, R::unknown}) {
    EXPECT_EQ(unavailableReasonFromText(textForm(reason)), reason);
  }
  EXPECT_EQ(nlohmann::json(R::modelNotReady), nlohmann::json("modelNotReady"));
  EXPECT_EQ(nlohmann::json("unknown").get<R>(), R::unknown);
  EXPECT_THROW(nlohmann::json(3).get<R>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json("Unknown").get<R>(), nlohmann::json::exception);
  EXPECT_EQ(unavailableReasonFromText("UnsupportedOS"), std::nullopt);
  EXPECT_EQ(unavailableReasonFromText("modelnotready"), std::nullopt);
  EXPECT_EQ(AppleModelAvailability::available(), AppleModelAvailability::available());
  EXPECT_NE(AppleModelAvailability::unavailable(R::modelNotReady), AppleModelAvailability::unavailable(R::unknown));
}

}  // namespace
}  // namespace murmory::ai
