#include "Intelligence/RAG/LLMEngine.h"

#include <gtest/gtest.h>

#include "GenerationFakes.h"
#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "support/CaseNames.h"

namespace murmory::ai {
namespace {

using ::murmory::testing::PrintTo;

using testing::EngineFixture;
using testing::ScriptedAppleBackend;
using testing::ScriptedLocalModel;

// ---- shared types

TEST(GenerationTypesTest, PresetsHoldTheirValues) {
  struct Row {
    const GenerationParameters& preset;
    std::int64_t maxTokens;
    float temperature;
    float topP;
    std::vector<std::string> stops;
    bool userContext;
  };
  const Row rows[] = {
      {GenerationParameters::defaultPreset, 2048, 0.7f, 0.9f, {}, true},
      {GenerationParameters::summary, 512, 0.2f, 0.8f, {}, true},
      {GenerationParameters::actionItems, 256, 0.1f, 0.5f, {}, true},
      {GenerationParameters::title, 24, 0.1f, 0.3f, {"\n"}, false},
      {GenerationParameters::chat, 768, 0.3f, 0.85f, {}, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.preset, (GenerationParameters{row.maxTokens, row.temperature, row.topP, row.stops, row.userContext}));
  }
  EXPECT_EQ(GenerationParameters::title.withoutUserContext(), GenerationParameters::title);
  const auto chat = GenerationParameters::chat.withoutUserContext();
  EXPECT_EQ(chat, (GenerationParameters{768, 0.3f, 0.85f, {}, false}));
}

TEST(GenerationTypesTest, RolesComeOnlyFromTheirExactNames) {
  EXPECT_EQ(Message::roleFromString("system"), Message::Role::system);
  EXPECT_EQ(Message::roleFromString("assistant"), Message::Role::assistant);
  EXPECT_EQ(Message::roleFromString("System"), std::nullopt);
  EXPECT_EQ(Message::roleFromString("USER"), std::nullopt);
}

TEST(GenerationTypesTest, ErrorDescriptions) {
  EXPECT_STREQ(LLMError::generationFailed("x").what(), "Generation failed: x");
  EXPECT_STREQ(LLMError::invalidConfiguration("x").what(), "Invalid configuration: x");
  EXPECT_STREQ(LLMError::networkError("x").what(), "Network error: x");
  EXPECT_STREQ(LLMError::streamingError("x").what(), "Streaming error: x");
  EXPECT_STREQ(LLMError::modelNotLoaded().what(), "No model is currently loaded.");
}

TEST(GenerationTypesTest, BackendDescriptionsNeverHoldKeys) {
  using B = LLMEngine::Backend;
  EXPECT_EQ((B{B::OpenAI{"sk-secret", std::nullopt, "gpt", 0.5f}}).description(), "OpenAI(gpt@api.openai.com)");
  EXPECT_EQ((B{B::OpenAI{"sk-secret", "https://user:pw@llm.example:8443/v1?key=k", "m", 0}}).description(),
            "OpenAI(m@llm.example)");
  EXPECT_EQ((B{B::OpenAI{"sk-secret", "not a url", "m", 0}}).description(), "OpenAI(m@api.openai.com)");
  EXPECT_EQ((B{B::Gemini{"key", "gemini-pro", 0}}).description(), "Gemini(gemini-pro)");
  EXPECT_EQ((B{B::MurmoryCloud{"token"}}).description(), "MurmoryCloud");
  EXPECT_EQ((B{B::MLX{}}).description(), "MLX");
  EXPECT_EQ((B{B::AppleFoundationModels{}}).description(), "AppleFoundationModels");
}

// ---- activation

TEST(LLMEngineActivationTest, ClaimsOnlyGrow) {
  EngineFixture f;
  EXPECT_FALSE(f.run(f.engine->claimBackendActivation(0)));
  EXPECT_TRUE(f.run(f.engine->claimBackendActivation(1)));
  EXPECT_FALSE(f.run(f.engine->claimBackendActivation(1)));
  EXPECT_TRUE(f.run(f.engine->claimBackendActivation(2)));
  EXPECT_TRUE(f.run(f.engine->claimBackendActivation(5)));
  EXPECT_FALSE(f.run(f.engine->claimBackendActivation(3)));
  EXPECT_EQ(f.run(f.engine->backendActivationGeneration()), 5u);
  EXPECT_FALSE(f.run(f.engine->setMurmoryCloudBackend("t", 3)));
  EXPECT_TRUE(f.run(f.engine->setMurmoryCloudBackend("t", 5)));
  EXPECT_TRUE(f.run(f.engine->isModelLoaded()));
}

TEST(LLMEngineActivationTest, APlainOperationOvertakesAnEarlierClaim) {
  EngineFixture f;
  ASSERT_TRUE(f.run(f.engine->claimBackendActivation(7)));
  f.run(f.engine->unload());
  EXPECT_EQ(f.run(f.engine->backendActivationGeneration()), 8u);
  EXPECT_FALSE(f.run(f.engine->setMLXBackend(std::make_shared<ScriptedLocalModel>(std::vector<std::string>{}), 7)));
  EXPECT_FALSE(f.run(f.engine->isModelLoaded()));
  EXPECT_FALSE(f.run(f.engine->currentBackend()).has_value());
}

TEST(LLMEngineActivationTest, AnEmptyKeyIsRefusedAndChangesNothing) {
  EngineFixture f;
  f.run(f.engine->setOpenAIBackend("key", std::nullopt, "gpt", 0.5f));
  const auto generation = f.run(f.engine->backendActivationGeneration());
  ASSERT_TRUE(f.run(f.engine->claimBackendActivation(generation + 1)));
  EXPECT_FALSE(f.run(f.engine->setGeminiBackend("", "gemini", 0.2f, generation + 1)));
  EXPECT_TRUE(f.run(f.engine->isModelLoaded()));
  EXPECT_TRUE(std::holds_alternative<LLMEngine::Backend::OpenAI>(f.run(f.engine->currentBackend())->value));
  EXPECT_EQ(f.run(f.engine->backendActivationGeneration()), generation + 1);

  f.run(f.engine->setOpenAIBackend("", std::nullopt, "gpt", 0.5f));  // plain: refused before taking a token
  EXPECT_EQ(f.run(f.engine->backendActivationGeneration()), generation + 1);
  f.run(f.engine->setMurmoryCloudBackend(""));
  EXPECT_TRUE(std::holds_alternative<LLMEngine::Backend::OpenAI>(f.run(f.engine->currentBackend())->value));
  f.run(f.engine->setOpenAIBackend(" ", std::nullopt, "gpt", 0.5f));  // a blank key is a key
  EXPECT_EQ(f.run(f.engine->backendActivationGeneration()), generation + 2);
}

TEST(LLMEngineActivationTest, QueriesFollowTheInstalledCase) {
  EngineFixture f;
  EXPECT_FALSE(f.run(f.engine->isLocalBackend()));
  f.run(f.engine->setMLXBackend(std::make_shared<ScriptedLocalModel>(std::vector<std::string>{})));
  EXPECT_TRUE(f.run(f.engine->isMLXBackend()));
  EXPECT_TRUE(f.run(f.engine->isLocalBackend()));
  EXPECT_FALSE(f.run(f.engine->isAppleFoundationModelsActive()));
  f.run(f.engine->setAppleFoundationModelsBackend(std::make_shared<ScriptedAppleBackend>()));
  EXPECT_FALSE(f.run(f.engine->isMLXBackend()));
  EXPECT_TRUE(f.run(f.engine->isAppleFoundationModelsActive()));
  f.run(f.engine->setGeminiBackend("k", "m", 0.1f));
  EXPECT_FALSE(f.run(f.engine->isLocalBackend()));
  // With a cloud backend the local model's count is gone: estimates again.
  EXPECT_EQ(f.run(f.engine->tokenCount("abc")), 1);
}

// ---- budgeting

TEST(LLMEngineBudgetTest, EstimatesByBackend) {
  using B = LLMEngine::Backend;
  const std::optional<B> cloud = B{B::Gemini{"k", "m", 0}};
  const std::optional<B> local = B{B::MLX{}};
  struct Row {
    std::string text;
    std::int64_t cloud;
    std::int64_t other;
  };
  const Row rows[] = {{"", 0, 0}, {"abc", 1, 2}, {std::string(100, 'a'), 25, 40}, {"e\u0301e\u0301e\u0301", 1, 4}};
  for (const auto& row : rows) {
    EXPECT_EQ(LLMEngine::estimatedTokenCount(row.text, cloud), row.cloud) << row.text;
    EXPECT_EQ(LLMEngine::estimatedTokenCount(row.text, local), row.other) << row.text;
    EXPECT_EQ(LLMEngine::estimatedTokenCount(row.text, std::nullopt), row.other) << row.text;
  }
}

TEST(LLMEngineBudgetTest, SafetyMargins) {
  const std::pair<std::int64_t, std::int64_t> rows[] = {{1000, 32}, {1599, 32}, {1600, 32}, {1650, 33},
                                                        {4096, 81}, {8192, 163}, {51200, 1024}};
  for (auto [window, margin] : rows) EXPECT_EQ(LLMEngine::safetyMargin(window), margin) << window;
}

TEST(LLMEngineBudgetTest, WorkedAllowances) {
  enum class Kind { none, cloud, local, onDevice };
  struct Row {
    Kind backend;
    std::int64_t onDeviceWindow;
    GenerationParameters parameters;
    std::int64_t allowance;
  };
  const Row rows[] = {
      {Kind::none, 0, GenerationParameters::defaultPreset, 1967},
      {Kind::cloud, 0, GenerationParameters::chat, 49408},
      {Kind::local, 0, GenerationParameters::summary, 7517},
      {Kind::local, 0, GenerationParameters::chat, 7261},
      {Kind::onDevice, 4096, GenerationParameters::summary, 3503},
      {Kind::onDevice, 1000, GenerationParameters::title, 944},
      {Kind::none, 0, GenerationParameters{5000, 0, 0, {}, false}, 4096 - 5000 - 81},
  };
  for (const auto& row : rows) {
    EngineFixture f;
    auto apple = std::make_shared<ScriptedAppleBackend>();
    apple->window = row.onDeviceWindow;
    switch (row.backend) {
      case Kind::none:
        break;
      case Kind::cloud:
        f.run(f.engine->setMurmoryCloudBackend("t"));
        break;
      case Kind::local:
        f.run(f.engine->setMLXBackend(std::make_shared<ScriptedLocalModel>(std::vector<std::string>{})));
        break;
      case Kind::onDevice:
        f.run(f.engine->setAppleFoundationModelsBackend(apple));
        break;
    }
    EXPECT_EQ(f.run(f.engine->requestAllowance(row.parameters)), row.allowance);
  }
}

TEST(LLMEngineBudgetTest, ANegativeAllowanceFitsNothingAndLeavesNoRoom) {
  EngineFixture f;
  const GenerationParameters huge{5000, 0, 0, {}, false};
  EXPECT_FALSE(f.run(f.engine->requestFits("q", "", "", {}, huge, LLMGenerationTask::chat)));
  EXPECT_EQ(f.run(f.engine->contextCapacity("q", "", {}, huge, LLMGenerationTask::chat)), 0);
}

TEST(LLMEngineBudgetTest, LocalUserPromptSections) {
  using R = Message::Role;
  EXPECT_EQ(LLMEngine::buildLocalUserPrompt("Why?", "", {}), "User question: Why?");
  EXPECT_EQ(LLMEngine::buildLocalUserPrompt("Why?", "  ", {}),
            "Relevant context from the meeting transcript:\n  \n\nUser question: Why?");
  EXPECT_EQ(LLMEngine::buildLocalUserPrompt("Why?", "ctx", {{R::system, "s"}, {R::user, "u"}, {R::assistant, "a"}}),
            "Relevant context from the meeting transcript:\nctx\n\nConversation history:\nUser: s\nUser: u\nAssistant: "
            "a\n\nUser question: Why?");
}

TEST(LLMEngineBudgetTest, InstructionsAndTheUserIdentity) {
  EngineFixture f;
  // Counted on no backend: the byte estimate of instructions plus user prompt.
  const auto count = [&](std::optional<std::string> system, bool withUser) {
    return f.run(f.engine->requestTokenCount("q", "", system, {}, LLMGenerationTask::chat, withUser));
  };
  const std::string userPrompt = "User question: q";
  const auto estimate = [](const std::string& text) { return LLMEngine::estimatedTokenCount(text, std::nullopt); };
  EXPECT_EQ(count(std::nullopt, true), estimate(LLMEngine::defaultInstructions) + estimate(userPrompt));
  EXPECT_EQ(count("", true), estimate("") + estimate(userPrompt));  // empty instructions, no fallback
  f.identity = UserIdentity("Ana", {}, "");
  const std::string line = "The user (labelled \"You\" in transcripts) is Ana.";
  EXPECT_EQ(count("", true), estimate("\n\n" + line) + estimate(userPrompt));
  EXPECT_EQ(count("", false), estimate("") + estimate(userPrompt));
}

TEST(LLMEngineBudgetTest, OnDeviceCountsAndTheirFallback) {
  EngineFixture f;
  auto apple = std::make_shared<ScriptedAppleBackend>();
  f.run(f.engine->setAppleFoundationModelsBackend(apple));
  // No count from the model: the two byte estimates.
  const auto estimate = LLMEngine::estimatedTokenCount("sys", std::nullopt) +
                        LLMEngine::estimatedTokenCount("User question: q", std::nullopt);
  EXPECT_EQ(f.run(f.engine->requestTokenCount("q", "", "sys", {}, LLMGenerationTask::chat, false)), estimate);
  apple->requestCount = [](const std::string&, const std::string&) { return std::optional<std::int64_t>(100); };
  EXPECT_EQ(f.run(f.engine->requestTokenCount("q", "", "sys", {}, LLMGenerationTask::chat, false)), 100);
  apple->window = 1000;
  // 1000 - 24 - 32 = 944 allowance; 100 for the request, the header by its estimate (47 bytes -> 19).
  EXPECT_EQ(f.run(f.engine->contextCapacity("q", "sys", {}, GenerationParameters::title, LLMGenerationTask::title)),
            944 - 100 - 19);
}

TEST(LLMEngineBudgetTest, LocalModelCountsWithItsTokenizer) {
  EngineFixture f;
  f.run(f.engine->setMLXBackend(std::make_shared<ScriptedLocalModel>(std::vector<std::string>{})));
  // One token per byte: instructions, two line feeds, user prompt.
  EXPECT_EQ(f.run(f.engine->requestTokenCount("q", "", "sys", {}, LLMGenerationTask::chat, false)),
            static_cast<std::int64_t>(std::string("sys\n\nUser question: q").size()));
  EXPECT_EQ(f.run(f.engine->tokenCount("hello")), 5);
  EXPECT_EQ(f.run(f.engine->contextWindowTokens()), 8192);
}

// ---- the front

TEST(LLMEngineFrontTest, NoBackendEndsTheStreamWithModelNotLoaded) {
  EngineFixture f;
  const auto result = f.stream("q");
  EXPECT_TRUE(result.pieces.empty());
  LLMError storage = LLMError::modelNotLoaded();
  const auto* error = testing::errorAs(result.error, storage);
  ASSERT_NE(error, nullptr) << testing::describe(result.error);
  EXPECT_EQ(error->code(), LLMErrorCode::modelNotLoaded);
}

TEST(LLMEngineFrontTest, OnDevicePiecesAndParametersPassUnchanged) {
  EngineFixture f;
  auto apple = std::make_shared<ScriptedAppleBackend>();
  f.run(f.engine->setAppleFoundationModelsBackend(apple));
  const auto result = f.stream("q", GenerationParameters::summary, {}, "ctx", "sys", LLMGenerationTask::summary,
                               LLMExecutionMode::background);
  EXPECT_EQ(result.pieces, (std::vector<std::string>{"Hello", " world"}));
  EXPECT_FALSE(result.error);
  ASSERT_EQ(apple->calls.size(), 1u);
  EXPECT_EQ(apple->calls[0].instructions, "sys");
  EXPECT_EQ(apple->calls[0].prompt, "Relevant context from the meeting transcript:\nctx\n\nUser question: q");
  EXPECT_EQ(apple->calls[0].parameters, GenerationParameters::summary);
  EXPECT_EQ(apple->calls[0].task, LLMGenerationTask::summary);
  EXPECT_EQ(apple->calls[0].mode, LLMExecutionMode::background);
  // With no history nothing was counted.
  EXPECT_TRUE(apple->countedPrompts.empty());
}

TEST(LLMEngineFrontTest, AnOnDeviceErrorArrivesUnchangedAfterItsPieces) {
  EngineFixture f;
  auto apple = std::make_shared<ScriptedAppleBackend>();
  apple->pieces = {"part"};
  apple->failure = std::make_exception_ptr(AppleFoundationModelBackendError::of(AppleFoundationModelBackendErrorCode::refused));
  f.run(f.engine->setAppleFoundationModelsBackend(apple));
  const auto result = f.stream("q");
  EXPECT_EQ(result.pieces, std::vector<std::string>{"part"});
  auto storage = AppleFoundationModelBackendError::of(AppleFoundationModelBackendErrorCode::rateLimited);
  const auto* error = testing::errorAs(result.error, storage);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), AppleFoundationModelBackendErrorCode::refused);
  // generate() throws it and returns nothing.
  EXPECT_THROW(f.run(f.engine->generate("q", "", std::nullopt, {}, GenerationParameters::chat, LLMGenerationTask::chat,
                                        LLMExecutionMode::interactive)),
               AppleFoundationModelBackendError);
}

TEST(LLMEngineFrontTest, TheOldestTurnsGoFirstUntilTheRequestFits) {
  using R = Message::Role;
  const std::vector<Message> history{{R::user, "one"}, {R::assistant, "two"}, {R::user, "three"}, {R::assistant, "four"}};
  struct Row {
    const char* name;
    std::int64_t fitsAtOrBelowTurns;  // the request fits once this many turns are left
    std::size_t sentTurns;
    std::size_t counts;
    std::string logLine;
  };
  const Row rows[] = {
      {"fitsWhole", 4, 4, 1, ""},
      {"dropsTwo", 2, 2, 3, "Dropped the 2 oldest chat turns to fit the context window"},
      // Never fits: the last turn goes too, without a further count.
      {"dropsAll", -1, 0, 4, "Dropped the 4 oldest chat turns to fit the context window"},
  };
  for (const auto& row : rows) {
    EngineFixture f;
    std::vector<std::string> lines;
    platform::Logger::setSinkForTesting([&](const platform::LogRecord& r) {
      if (r.category == "LLMEngine") lines.push_back(r.message);
    });
    auto apple = std::make_shared<ScriptedAppleBackend>();
    apple->window = 4096;
    const std::int64_t allowance = 4096 - 768 - 81;
    apple->requestCount = [&](const std::string& prompt, const std::string&) -> std::optional<std::int64_t> {
      std::int64_t turns = 0;
      for (const auto* word : {"one", "two", "three", "four"}) turns += prompt.find(word) != std::string::npos;
      // Exactly the allowance fits.
      return turns <= row.fitsAtOrBelowTurns ? allowance : allowance + 1;
    };
    f.run(f.engine->setAppleFoundationModelsBackend(apple));
    f.stream("q", GenerationParameters::chat, history);
    platform::Logger::setSinkForTesting(nullptr);
    ASSERT_EQ(apple->calls.size(), 1u) << row.name;
    EXPECT_EQ(apple->countedPrompts.size(), row.counts) << row.name;
    const auto& sent = apple->calls[0].prompt;
    EXPECT_EQ(sent.find("four") != std::string::npos, row.sentTurns >= 1) << row.name;
    EXPECT_EQ(sent.find("one") != std::string::npos, row.sentTurns == 4) << row.name;
    EXPECT_EQ(sent.find("Conversation history") != std::string::npos, row.sentTurns > 0) << row.name;
    const bool logged = std::find(lines.begin(), lines.end(), row.logLine) != lines.end();
    EXPECT_EQ(logged, !row.logLine.empty()) << row.name;
  }
}

TEST(LLMEngineFrontTest, AGenerationKeepsTheBackendItStartedWith) {
  EngineFixture f;
  auto apple = std::make_shared<ScriptedAppleBackend>();
  f.run(f.engine->setAppleFoundationModelsBackend(apple));
  auto stream = f.engine->generateStream("q", "", std::nullopt, {}, GenerationParameters::chat, LLMGenerationTask::chat,
                                         LLMExecutionMode::interactive);
  // The generation has started (its snapshot taken) before the unload is queued behind it.
  auto body = [&]() -> asio::awaitable<testing::StreamResult> {
    auto first = co_await stream.next();
    co_await f.engine->unload();
    testing::StreamResult result;
    result.pieces.push_back(*first);
    while (auto piece = co_await stream.next()) result.pieces.push_back(*piece);
    co_return result;
  };
  const auto result = f.run(body());
  EXPECT_EQ(result.pieces, (std::vector<std::string>{"Hello", " world"}));
  EXPECT_FALSE(f.run(f.engine->isModelLoaded()));
}

TEST(LLMEngineFrontTest, GenerateInACancelledTaskThrowsTheCancellation) {
  EngineFixture f;
  auto model = std::make_shared<ScriptedLocalModel>(std::vector<std::string>{"partial"});
  model->endless = true;
  f.run(f.engine->setMLXBackend(model));
  std::exception_ptr outcome;
  bool finished = false;
  auto work = [&]() -> asio::awaitable<void> {
    co_await f.engine->generate("q", "", std::nullopt, {}, GenerationParameters::chat, LLMGenerationTask::chat,
                                LLMExecutionMode::interactive);
  };
  auto task = platform::Task::spawn(f.context.get_executor(), work, [&](std::exception_ptr e) {
    outcome = e;
    finished = true;
  });
  // Cancel once the model is generating.
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && model->prompts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    task.cancel();
  });
  f.context.run();
  canceller.join();
  ASSERT_TRUE(finished);
  EXPECT_THROW(std::rethrow_exception(outcome), platform::ConcurrencyError);
  EXPECT_TRUE(model->waitStopped());
}

// ---- the local model

struct StopCase {
  const char* name;
  std::vector<std::string> stops;
  std::vector<std::string> chunks;
  std::vector<std::string> yielded;
};

class LocalStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(LocalStopTest, StopStringsCutOnTheClient) {
  EngineFixture f;
  auto model = std::make_shared<ScriptedLocalModel>(GetParam().chunks);
  f.run(f.engine->setMLXBackend(model));
  GenerationParameters parameters = GenerationParameters::chat;
  parameters.stopSequences = GetParam().stops;
  const auto result = f.stream("q", parameters);
  EXPECT_FALSE(result.error) << testing::describe(result.error);
  EXPECT_EQ(result.pieces, GetParam().yielded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalStopTest,
    ::testing::Values(StopCase{"LineFeedInTheNextChunk", {"\n"}, {"Weekly sync", "\nAgenda", "more"}, {"Weekly sync"}},
                      StopCase{"LineFeedInsideAChunk", {"\n"}, {"Weekly sync\nAgenda", "more"}, {"Weekly sync"}},
                      StopCase{"AcrossChunksWithheldWhole", {"Hello"}, {"Hel", "lo world", "more"}, {"Hel"}},
                      StopCase{"FirstInListWins", {"B", "A"}, {"xAyBz", "more"}, {"xAy"}},
                      StopCase{"ChunkBeginningWithAStop", {"END"}, {"ENDING", "more"}, {}},
                      StopCase{"EmptyChunksNeverYielded", {}, {"a", "", "b"}, {"a", "b"}},
                      StopCase{"NoStopsEverythingInOrder", {}, {"one ", "two ", "three"}, {"one ", "two ", "three"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LLMEngineLocalTest, TheEndOfSequenceTextStopsAndSamplingIsPassedOn) {
  EngineFixture f;
  auto model = std::make_shared<ScriptedLocalModel>(std::vector<std::string>{"answer", "</s>junk"});
  model->endOfSequenceText = "</s>";
  f.run(f.engine->setMLXBackend(model));
  const auto result = f.stream("Why?", GenerationParameters::summary, {}, "", "sys");
  EXPECT_EQ(result.pieces, (std::vector<std::string>{"answer"}));
  ASSERT_EQ(model->prompts().size(), 1u);
  // The whole prompt as one user message through the template.
  EXPECT_EQ(model->prompts()[0], "<|user|>sys\n\nUser question: Why?\n<|assistant|>");
  const auto sampling = model->sampling()[0];
  EXPECT_EQ(sampling.maxTokens, 512);
  EXPECT_FLOAT_EQ(static_cast<float>(sampling.temperature), 0.2f);
  EXPECT_FLOAT_EQ(static_cast<float>(sampling.topP), 0.8f);
}

TEST(LLMEngineLocalTest, APromptLongerThanTheWindowIsRefusedBeforeDecoding) {
  EngineFixture f;
  auto model = std::make_shared<ScriptedLocalModel>(std::vector<std::string>{"never"}, 64);
  f.run(f.engine->setMLXBackend(model));
  const auto result = f.stream(std::string(200, 'x'));
  EXPECT_TRUE(result.pieces.empty());
  EXPECT_TRUE(LLMEngine::isContextWindowExceeded(result.error)) << testing::describe(result.error);
}

TEST(LLMEngineLocalTest, OtherFailuresArriveAsGenerationFailed) {
  class FailingModel : public ScriptedLocalModel {
   public:
    FailingModel() : ScriptedLocalModel({}) {}
    localmodel::GenerationResult generate(std::string_view, const localmodel::SamplingParameters&, const PieceHandler&,
                                          std::stop_token) override {
      throw localmodel::LanguageModelError(localmodel::LanguageModelErrorCode::generationFailed, "decode broke");
    }
  };
  EngineFixture f;
  f.run(f.engine->setMLXBackend(std::make_shared<FailingModel>()));
  const auto result = f.stream("q");
  LLMError storage = LLMError::modelNotLoaded();
  const auto* error = testing::errorAs(result.error, storage);
  ASSERT_NE(error, nullptr) << testing::describe(result.error);
  EXPECT_STREQ(error->what(), "Generation failed: decode broke");
  EXPECT_FALSE(LLMEngine::isContextWindowExceeded(result.error));
}

TEST(LLMEngineLocalTest, DroppingTheStreamStopsTheModelAtItsNextToken) {
  EngineFixture f;
  auto model = std::make_shared<ScriptedLocalModel>(std::vector<std::string>{"first"});
  model->endless = true;
  f.run(f.engine->setMLXBackend(model));
  auto body = [&]() -> asio::awaitable<std::string> {
    auto stream = f.engine->generateStream("q", "", std::nullopt, {}, GenerationParameters::chat,
                                           LLMGenerationTask::chat, LLMExecutionMode::interactive);
    auto first = co_await stream.next();
    co_return first.value_or("");
  };  // the stream is dropped here
  EXPECT_EQ(f.run(body()), "first");
  EXPECT_TRUE(model->waitStopped());
}

}  // namespace
}  // namespace murmory::ai
