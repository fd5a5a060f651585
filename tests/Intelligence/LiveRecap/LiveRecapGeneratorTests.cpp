// The recap prompt, its reading of replies and the generator on the scripted system model; the
// power monitor on set readings.
#include <gtest/gtest.h>

#include <fstream>

#include "Intelligence/LiveRecap/LiveRecapGenerator.h"
#include "Intelligence/LiveRecap/LiveRecapPowerMonitor.h"
#include "Intelligence/RAG/LLMEngine.h"
#include "Intelligence/RAG/SystemFoundationModelBackend.h"
#include "Platform/FakePowerState.h"
#include "Platform/FakeSystemLanguageModel.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

using namespace murmory::ai;
using murmory::platform::FakeSystemLanguageModel;
using murmory::platform::SystemLanguageModelError;
using murmory::platform::SystemLanguageModelErrorCode;
using Outcome = LiveRecapGenerationOutcome;

namespace {

std::vector<LiveRecapLine> numberedLines(int count) {
  std::vector<LiveRecapLine> lines;
  for (int i = 1; i <= count; ++i)
    lines.push_back({i % 2 ? LiveRecapTrack::remote : LiveRecapTrack::you, static_cast<double>(i), "line " + std::to_string(i)});
  return lines;
}

// A system model whose every text costs its number of lines; instructions cost 100. With a window
// of 302 the request allowance is 302 − 160 − 32 = 110: the instruction alone costs 101, the
// header 3, each line 2, so three lines fit.
std::shared_ptr<FakeSystemLanguageModel> scriptedModel(std::int64_t window = 302) {
  auto model = std::make_shared<FakeSystemLanguageModel>();
  model->contextSizeValue = window;
  model->instructionsTokens = 100;
  model->promptTokenCounter = [](std::string_view text) { return static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n')) + 1; };
  return model;
}

std::exception_ptr platformError(SystemLanguageModelErrorCode code) {
  return std::make_exception_ptr(SystemLanguageModelError(code, "the model says no"));
}

template <class T>
T onMain(std::function<asio::awaitable<T>()> work) {
  T result{};
  murmory::testing::runOnMain([&]() -> asio::awaitable<void> { result = co_await work(); });
  return result;
}

struct Generator {
  std::shared_ptr<FakeSystemLanguageModel> model = scriptedModel();
  std::shared_ptr<bool> otherWork = std::make_shared<bool>(false);
  std::shared_ptr<LiveRecapGenerator> generator = std::make_shared<LiveRecapGenerator>(
      std::make_shared<SystemFoundationModelBackend>(model), [flag = otherWork]() -> asio::awaitable<bool> { co_return *flag; },
      LiveRecapConfiguration::standard);

  Outcome refresh(std::vector<LiveRecapLine> lines) {
    return onMain<Outcome>([&]() -> asio::awaitable<Outcome> { co_return co_await generator->refresh(lines, 2); });
  }
};

}  // namespace

TEST(LiveRecapPromptTest, InstructionAndParameters) {
  const auto text = LiveRecapPrompt::instruction(2, 4);
  EXPECT_EQ(text,
            "Recap the last 2 minutes of this live call. Write one short headline on the first line, then 3 to 4 bullet points "
            "that each start with \"- \", about what is being discussed right now, what was decided, and who will do what. "
            "\"You\" is the person recording, \"Remote\" is everyone else. Combine related lines into one point. Leave out "
            "greetings and small talk. Use only what the transcript says.");
  const auto p = LiveRecapPrompt::parameters(LiveRecapConfiguration::standard);
  EXPECT_EQ(p.maxTokens, 160);
  EXPECT_EQ(p.temperature, 0.2f);
  EXPECT_EQ(p.topP, 0.8f);
  EXPECT_TRUE(p.stopSequences.empty());
  EXPECT_FALSE(p.includeUserContext);
}

TEST(LiveRecapPromptTest, ParsesHeadlinesAndBullets) {
  using S = LiveRecapSummary;
  struct Case {
    const char* reply;
    std::int64_t maxBullets;
    std::optional<S> expected;
  };
  const Case cases[] = {
      {"Budget review\n- Ship Friday\n- Hire two", 4, S{"Budget review", {"Ship Friday", "Hire two"}}},
      {"**Headline:** Budget review\n* Ship", 4, S{"Budget review", {"Ship"}}},
      {"## Title: Q3 plan", 4, S{"Q3 plan", {}}},
      {"Headline:", 4, S{"Headline", {}}},
      {"- A\n- B\n- C", 4, S{"A", {"B", "C"}}},
      {"H\n- 1\n- 2\n- 3\n- 4\n- 5", 4, S{"H", {"1", "2", "3", "4"}}},
      {"H\n- 1\n- 2", 0, S{"H", {}}},
      {"1. First\n12) Second\n123. Third\n1.Fourth", 4, S{"123. Third", {"First", "Second"}}},
      {"Top\r\nSecond plain line\n\u2022 Dot\n\u2013 Dash\n\u2014 Long", 4, S{"Top", {"Dot", "Dash", "Long"}}},
      {"-----\n* * *\nReal headline", 4, S{"Real headline", {}}},
      {"", 4, std::nullopt},
      {"\n  \n\t\n", 4, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveRecapPrompt::parse(c.reply, c.maxBullets), c.expected) << c.reply;
}

TEST(LiveRecapPromptTest, FitsTheNewestLinesIntoTheWindow) {
  struct Case {
    const char* what;
    std::int64_t window;
    int lines;
    std::optional<std::int64_t> included;
  };
  const Case cases[] = {
      {"three of seven fit", 302, 7, 3},
      {"all of two fit", 302, 2, 2},
      {"not even the newest fits", 297, 7, std::nullopt},
      {"no lines", 302, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto model = scriptedModel(c.window);
    auto engine = LLMEngine::create();
    const auto lines = numberedLines(c.lines);
    const auto request = onMain<std::optional<LiveRecapPrompt::Request>>([&]() -> asio::awaitable<std::optional<LiveRecapPrompt::Request>> {
      co_await engine->setAppleFoundationModelsBackend(std::make_shared<SystemFoundationModelBackend>(model));
      co_return co_await LiveRecapPrompt::build(lines, 2, engine, LiveRecapConfiguration::standard);
    });
    ASSERT_EQ(request.has_value(), c.included.has_value()) << c.what;
    if (!request) continue;
    EXPECT_EQ(request->includedLineCount, *c.included) << c.what;
    EXPECT_EQ(request->droppedLineCount, c.lines - *c.included) << c.what;
    std::string expected;
    for (int i = c.lines - static_cast<int>(*c.included); i < c.lines; ++i) expected += (expected.empty() ? "" : "\n") + lines[i].labelled();
    EXPECT_EQ(request->context, expected) << c.what;
    EXPECT_EQ(request->prompt, LiveRecapPrompt::instruction(2, 4));
  }
}

TEST(LiveRecapGeneratorTest, OutcomesOfOneGeneration) {
  using Reply = FakeSystemLanguageModel::Reply;
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    bool otherWork;
    int lines;
    Outcome expected;
    std::vector<std::int64_t> contextLines;  // lines each model call was given
  };
  const auto summary = Outcome::of({"Budget", {"Ship"}});
  const auto exceeded = platformError(SystemLanguageModelErrorCode::exceededContextWindowSize);
  const Case cases[] = {
      {"a summary", {Reply::withText("Budget\n- Ship")}, false, 3, summary, {3}},
      {"no lines", {}, false, 0, Outcome::skipped(Outcome::Skip::noLines), {}},
      {"other work first", {}, true, 3, Outcome::skipped(Outcome::Skip::otherWorkRunning), {}},
      {"no headline", {Reply::withText(" \n---\n")}, false, 3, Outcome::failed(), {3}},
      {"overflow: half the lines once", {Reply::failing(exceeded), Reply::withText("Budget\n- Ship")}, false, 3, summary, {3, 1}},
      {"overflow twice fails", {Reply::failing(exceeded), Reply::failing(exceeded)}, false, 3, Outcome::failed(), {3, 1}},
      {"guardrail fails at once", {Reply::failing(platformError(SystemLanguageModelErrorCode::guardrailViolation))}, false, 3,
       Outcome::failed(), {3}},
  };
  for (const auto& c : cases) {
    Generator g;
    for (const auto& r : c.replies) g.model->addReply(r);
    *g.otherWork = c.otherWork;
    EXPECT_EQ(g.refresh(numberedLines(c.lines)), c.expected) << c.what;
    std::vector<std::int64_t> given;
    for (const auto& call : g.model->calls()) {
      given.push_back(static_cast<std::int64_t>(std::count(call.prompt.begin(), call.prompt.end(), ':')) - 2);  // the heading's, the question's, one per line
    }
    EXPECT_EQ(given, c.contextLines) << c.what;
    EXPECT_EQ(g.generator->lastSummary().has_value(), c.expected.kind == Outcome::Kind::summary) << c.what;
    EXPECT_FALSE(g.generator->isGenerating());
  }
}

TEST(LiveRecapGeneratorTest, ASecondRefreshWhileOneRunsIsSkippedAtOnceAndACancelledOneSaysSo) {
  Generator g;
  g.model->addReply(FakeSystemLanguageModel::Reply::blocking());
  std::optional<Outcome> first;
  auto task = murmory::platform::Task::spawn(murmory::platform::mainContext().get_executor(), [&]() -> asio::awaitable<void> {
    first = co_await g.generator->refresh(numberedLines(2), 2);
  });
  ASSERT_TRUE(murmory::testing::runMainUntil([&] { return g.model->waitUntilBlocked(std::chrono::milliseconds(1)); }));
  const auto second = onMain<Outcome>([&]() -> asio::awaitable<Outcome> { co_return co_await g.generator->refresh(numberedLines(2), 2); });
  EXPECT_EQ(second, Outcome::skipped(Outcome::Skip::alreadyRunning));
  onMain<bool>([&]() -> asio::awaitable<bool> {
    co_await g.generator->reset();
    co_return true;
  });
  EXPECT_TRUE(g.generator->isGenerating());  // a reset does not stop the generation
  task.cancel();
  ASSERT_TRUE(murmory::testing::runMainUntil([&] { return task.isFinished(); }));
  EXPECT_EQ(first, Outcome::skipped(Outcome::Skip::cancelled));
  EXPECT_FALSE(g.generator->isGenerating());
  // The cancellation reaches the model's call, through the engine's and the backend's tasks on the
  // worker pool, after the refresh has answered: a call left waiting would hold a pool thread.
  EXPECT_TRUE(murmory::testing::runMainUntil([&] { return g.model->waitUntilStopped(std::chrono::milliseconds(1)); }));
}

TEST(LiveRecapGeneratorTest, ModelAnswersMapToTheRecapsReasons) {
  struct Case {
    std::optional<AppleModelUnavailableReason> model;
    std::optional<LiveRecapState::UnavailableReason> expected;
  };
  using A = AppleModelUnavailableReason;
  using U = LiveRecapState::UnavailableReason;
  const Case cases[] = {{std::nullopt, std::nullopt}, {A::unsupportedOS, U::needsNewerOS}, {A::deviceNotEligible, U::needsAppleIntelligence},
                        {A::modelNotReady, std::nullopt}};
  for (const auto& c : cases) {
    auto backend = c.model ? AppleFoundationModelBackendFactory::makeUnavailable(*c.model) : std::make_shared<SystemFoundationModelBackend>(scriptedModel());
    LiveRecapGenerator generator(backend, []() -> asio::awaitable<bool> { co_return false; }, LiveRecapConfiguration::standard);
    const auto answer = onMain<std::optional<U>>([&]() -> asio::awaitable<std::optional<U>> { co_return co_await generator.unavailableReason(); });
    EXPECT_EQ(answer, c.expected);
  }
}

TEST(LiveRecapPowerMonitorTest, ReportsOnlyChangesOfEachCondition) {
  using murmory::platform::ThermalState;
  using C = LiveRecapPowerMonitor::Condition;
  using Change = LiveRecapPowerMonitor::Change;
  struct Reading {
    bool lowPower;
    ThermalState thermal;
  };
  struct Case {
    const char* what;
    std::vector<Reading> readings;  // at start, then at each check
    std::vector<Change> expected;
  };
  const Case cases[] = {
      {"low power at start", {{true, ThermalState::nominal}}, {{C::lowPowerMode, true}}},
      {"nothing at start", {{false, ThermalState::fair}}, {}},
      {"heat after low power", {{true, ThermalState::serious}}, {{C::lowPowerMode, true}, {C::thermal, true}}},
      {"serious, critical, fair, nominal",
       {{false, ThermalState::serious}, {false, ThermalState::critical}, {false, ThermalState::fair}, {false, ThermalState::nominal}},
       {{C::thermal, true}, {C::thermal, false}}},
      {"same reading twice", {{true, ThermalState::nominal}, {true, ThermalState::nominal}, {false, ThermalState::nominal}},
       {{C::lowPowerMode, true}, {C::lowPowerMode, false}}},
  };
  for (const auto& c : cases) {
    auto power = std::make_shared<murmory::platform::FakePowerState>();
    LiveRecapPowerMonitor monitor(power, std::chrono::hours(1));
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      power->lowPower = c.readings[i].lowPower;
      power->thermal = c.readings[i].thermal;
      if (i == 0) {
        monitor.start();
      } else {
        monitor.check();
      }
    }
    monitor.start();  // a second start registers nothing new
    monitor.stop();
    power->lowPower = !power->lowPower;
    monitor.check();  // after the stop: ignored
    std::vector<Change> seen;
    while (auto change = monitor.changes()->tryReceive()) seen.push_back(*change);
    EXPECT_EQ(seen, c.expected) << c.what;
    EXPECT_TRUE(monitor.changes()->isClosed());
  }
  LiveRecapPowerMonitor never(std::make_shared<murmory::platform::FakePowerState>(), std::chrono::hours(1));
  never.stop();
  never.start();
  EXPECT_TRUE(never.changes()->isClosed());
  EXPECT_FALSE(never.changes()->tryReceive());
}

TEST(LiveRecapPowerMonitorTest, ReadsTheMachinesThermalZones) {
  murmory::testing::TempFolder sys;
  const auto zone = sys.path() / "thermal_zone0";
  std::filesystem::create_directories(zone);
  auto write = [&](const char* name, const char* value) { std::ofstream(zone / name) << value; };
  write("temp", "85000");
  write("trip_point_0_type", "passive");
  write("trip_point_0_temp", "80000");
  auto power = std::make_shared<murmory::platform::LinuxPowerState>("unix:path=/nonexistent/bus", sys.path());
  LiveRecapPowerMonitor monitor(power, std::chrono::hours(1));
  monitor.start();
  write("temp", "40000");
  monitor.check();
  monitor.stop();
  std::vector<LiveRecapPowerMonitor::Change> seen;
  while (auto change = monitor.changes()->tryReceive()) seen.push_back(*change);
  EXPECT_EQ(seen, (std::vector<LiveRecapPowerMonitor::Change>{{LiveRecapPowerMonitor::Condition::thermal, true},
                                                             {LiveRecapPowerMonitor::Condition::thermal, false}}));
}
