// The recordings' summaries, action items and titles written by the real generation service over a
// scripted engine, through the AI content coordinator's automatic run: what the model is asked, what
// is stored, failures that keep the stored content, and a stop in the middle of an answer.
#include <thread>

#include "Database/RecordingNoteStore.h"
#include "Database/ActionItemStore.h"
#include "AIContentFakes.h"
#include "App/Processing/AIContentCoordinator.h"
#include "App/Processing/LiveAIServices.h"
#include "App/Processing/ReconciledActionItemRows.h"
#include "App/Processing/RecordingGeneration.h"
#include "Intelligence/ActionItems/ActionItemPrompt.h"
#include "Intelligence/RAG/ScreenContextLines.h"
#include "Intelligence/SummaryTemplates/SummaryBrief.h"
#include "Intelligence/SummaryTemplates/SummaryTemplateStore.h"
#include "Intelligence/AIService/FakeGenerationFront.h"
#include "Platform/Concurrency.h"
#include "Platform/Keychain.h"
#include "Platform/Runtime/HttpClient.h"
#include "ProcessingTestSupport.h"
#include "support/FakeLLMEngine.h"

namespace murmory::app::testing {
namespace {

using Engine = murmory::testing::FakeLLMEngine;
using Task = ai::LLMGenerationTask;

class RecordingGenerationTest : public ProcessingFixture {
 protected:
  RecordingGenerationTest() {
    configuration_.modelPollInterval = 1ms;
    configuration_.aiServicePollInterval = 1ms;
    configuration_.modelWaitLimit = 2s;
    defaults_->setBoolean("autoGenerateActionItems", true);
    engine_->reply = [](const Engine::Request& request, std::size_t) {
      switch (request.task) {
        case Task::summary: return Engine::Reply{{"The launch ", "moves to May."}, nullptr, false};
        case Task::title: return Engine::Reply::text("Launch timing");
        default: return Engine::Reply::text("- You: Send the revised launch plan to the board (Due: Friday)");
      }
    };
    engineThread_ = std::thread([this] { engineContext_.run(); });
  }
  ~RecordingGenerationTest() override {
    work_.reset();
    engineContext_.stop();
    engineThread_.join();
  }

  std::shared_ptr<RecordingGeneration> makeGeneration(bool withEngine = true) {
    RecordingGeneration::Dependencies d;
    d.database = database_;
    if (withEngine) d.engine = engine_;
    d.executor = engineContext_.get_executor();
    d.defaults = defaults_.get();
    return std::make_shared<RecordingGeneration>(std::move(d));
  }
  std::unique_ptr<AIContentCoordinator> makeCoordinator(std::shared_ptr<RecordingGeneration> generation) {
    return std::make_unique<AIContentCoordinator>(AIContentCoordinator::Dependencies{
        database_, ai_, std::move(generation), std::make_shared<ReconciledActionItemRows>(database_), nullptr,
        defaults_.get(), &center_, &tracker_, configuration_, {}});
  }
  // A capture-named recording with a short transcript of two speakers.
  std::int64_t transcribed(const std::string& title = "Zoom_2025-01-15T10-30-00Z") {
    auto id = addRecording(title);
    std::vector<db::DatabaseManager::TranscriptSegment> segments(2);
    segments[0].startTime = 0;
    segments[0].endTime = 4;
    segments[0].speaker = "Alice";
    segments[0].text = "We move the launch to May and keep the budget as it is.";
    segments[1].startTime = 65;
    segments[1].endTime = 70;
    segments[1].speaker = "You";
    segments[1].text = "I'll send the revised plan to the board by Friday.";
    database_->saveTranscript(id, segments[0].text + " " + segments[1].text, "en", 1, segments);
    return id;
  }
  std::vector<Engine::Request> requestsFor(Task task) {
    std::vector<Engine::Request> out;
    for (auto& r : engine_->requests())
      if (r.task == task) out.push_back(r);
    return out;
  }

  asio::io_context engineContext_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{engineContext_.get_executor()};
  std::shared_ptr<Engine> engine_ = std::make_shared<Engine>(engineContext_.get_executor());
  std::thread engineThread_;
  ProcessingConfiguration configuration_;
  ui::ProcessingTracker tracker_;
  std::shared_ptr<FakeAIService> ai_ = std::make_shared<FakeAIService>();
};

TEST_F(RecordingGenerationTest, ATranscribedRecordingGetsASummaryATitleAndActionItemRows) {
  auto coordinator = makeCoordinator(makeGeneration());
  auto id = transcribed();
  await(coordinator->autoGenerateAIContent(id));

  auto recording = database_->getRecording(id);
  EXPECT_EQ(recording.summary, std::optional<std::string>("The launch moves to May."));
  EXPECT_EQ(recording.summaryTemplateId, std::nullopt) << "the built-in default";
  EXPECT_EQ(recording.title, "Launch timing");
  auto rows = database_->actionItems(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].owner, std::optional<std::string>("You"));
  EXPECT_EQ(rows[0].due, std::optional<std::string>("Friday"));

  // What the model was asked: the template's brief and the action-item instruction over the whole
  // transcript, and the title over the summary just written.
  auto summary = requestsFor(Task::summary);
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].prompt, ai::SummaryBrief::standard().query);
  EXPECT_EQ(summary[0].context,
            "[0:00] Alice: We move the launch to May and keep the budget as it is.\n"
            "[1:05] You: I'll send the revised plan to the board by Friday.\n");
  ASSERT_TRUE(summary[0].systemPrompt);
  EXPECT_NE(summary[0].systemPrompt->find("Recording: \"Zoom_2025-01-15T10-30-00Z\""), std::string::npos);
  auto items = requestsFor(Task::actionItems);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].prompt, ai::ActionItemPrompt::query({}, ai::ActionItemMeetingKind::general));
  EXPECT_EQ(items[0].context, summary[0].context);
  auto title = requestsFor(Task::title);
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0].prompt, RecordingGeneration::titleQuery);
  EXPECT_EQ(title[0].context, "The launch moves to May.");
}

TEST_F(RecordingGenerationTest, TheUsersNotesSlidesAndFeaturedScreensAreReadWithTheTranscript) {
  auto coordinator = makeCoordinator(makeGeneration());
  auto id = transcribed();
  db::NewRecordingNote note;
  note.timestamp = 30;
  note.text = "Budget stays flat";
  database_->saveRecordingNotes({note}, id);
  db::DatabaseManager::SlideRecord slide;
  slide.ordinal = 1;
  slide.firstTimeMs = 20000;
  slide.imageFile = "slide-1.png";
  slide.kind = "slides";
  slide.title = "Roadmap";
  slide.ocrText = "Roadmap\nQ1 launch in May\nQ2 hiring";
  slide.appearances = {{20000, 40000}};
  auto screen = [](int ordinal, std::int64_t at, std::string text, bool featured) {
    db::DatabaseManager::ScreenCaptureRecord s;
    s.ordinal = ordinal;
    s.firstTimeMs = at;
    s.imageFile = "screen-" + std::to_string(ordinal) + ".png";
    s.title = "Console";
    s.ocrText = std::move(text);
    s.newText = s.ocrText;
    s.featured = featured;
    s.appearances = {{at, at + 5000}};
    return s;
  };
  db::DatabaseManager::SlideExtractionState state;
  state.phase = db::DatabaseManager::SlideExtractionPhase::ready;
  state.kind = "slides";
  ASSERT_TRUE(database_->replaceSlides(id, state, {slide},
                                       {screen(1, 50000, "build 4512 deployed to staging", true),
                                        screen(2, 55000, "a private chat the user never featured", false)}));
  await(coordinator->autoGenerateAIContent(id));

  auto summary = requestsFor(Task::summary);
  ASSERT_EQ(summary.size(), 1u);
  const auto& context = summary[0].context;
  EXPECT_NE(context.find("[0:30] (Your note) Budget stays flat\n"), std::string::npos) << context;
  EXPECT_NE(context.find("] Slide: "), std::string::npos) << context;
  EXPECT_NE(context.find("Q1 launch in May"), std::string::npos) << context;
  EXPECT_NE(context.find("build 4512 deployed to staging"), std::string::npos) << context;
  EXPECT_EQ(context.find("private chat"), std::string::npos) << "screens the ranker did not feature stay out";
  // In time order: the slide at 0:20 before the note at 0:30, the spoken line at 1:05 last.
  EXPECT_LT(context.find("Q1 launch in May"), context.find("Budget stays flat"));
  EXPECT_LT(context.find("Budget stays flat"), context.find("[1:05] You:"));
  ASSERT_TRUE(summary[0].systemPrompt);
  EXPECT_NE(summary[0].systemPrompt->find(ai::ScreenContextLines::promptGuidance), std::string::npos);
  auto items = requestsFor(Task::actionItems);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(items[0].context.find("Budget stays flat"), std::string::npos);
}

TEST_F(RecordingGenerationTest, TheMatchingTemplateShapesTheSummaryAndIsStoredWithIt) {
  ai::SummaryTemplateStore(*defaults_).setAutoMatchEnabled(true);
  auto coordinator = makeCoordinator(makeGeneration());
  auto id = transcribed("Team standup_2025-01-15T10-30-00Z");
  await(coordinator->autoGenerateAIContent(id));
  EXPECT_EQ(database_->getRecording(id).summaryTemplateId, std::optional<std::string>("builtin.standup"));
  auto summary = requestsFor(Task::summary);
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].prompt, ai::SummaryBrief(*ai::SummaryTemplate::builtIn("builtin.standup")).query);
}

TEST_F(RecordingGenerationTest, FinalActionItemsAreCleanedAndFiltered) {
  auto generation = makeGeneration();
  auto id = transcribed();
  const std::string item = "- You: Send the revised launch plan to the board (Due: Friday)";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"NONE", std::nullopt},
      {"<think>The user wants tasks.</think>\n" + item, item},
      // An owner the meeting does not know and a due that is no date are dropped from the item.
      {item + "\n- Bob: Keep the budget as it is (Due: soonish)", item + "\n- Keep the budget as it is"},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(generation->finalActionItems(answer, id), expected);
  }
}

TEST_F(RecordingGenerationTest, AMeetingTooLongForOneRequestIsReadInWindows) {
  engine_->window = 2048;
  auto coordinator = makeCoordinator(makeGeneration());
  auto id = addRecording();
  std::vector<db::DatabaseManager::TranscriptSegment> segments(60);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    segments[i].startTime = 30.0 * static_cast<double>(i);
    segments[i].endTime = segments[i].startTime + 25;
    segments[i].speaker = i % 2 ? "You" : "Alice";
    segments[i].text = "We went through part " + std::to_string(i) +
                       " of the launch plan, the budget, the venue, the invitations and who calls the printer.";
  }
  std::string text;
  for (const auto& segment : segments) text += segment.text + " ";
  database_->saveTranscript(id, text, "en", 1, segments);
  await(coordinator->autoGenerateAIContent(id));

  auto recording = database_->getRecording(id);
  ASSERT_TRUE(recording.summary);
  EXPECT_FALSE(recording.summary->starts_with("[No"));
  EXPECT_NE(recording.summary->find("The launch moves to May."), std::string::npos);
  EXPECT_EQ(recording.title, "Launch timing");
  EXPECT_FALSE(database_->actionItems(id).empty());
  for (const auto& r : engine_->requests()) {
    // (The topic scan reads every line, cut to its first words.)
    const bool whole = r.context.find("part 0 of the launch plan, the budget, the venue") != std::string::npos &&
                       r.context.find("part 59 of the launch plan, the budget, the venue") != std::string::npos;
    EXPECT_FALSE(whole) << "no request holds the whole meeting";
  }
  // The reading's topics are stored, in time order, within the meeting.
  const auto topics = database_->topics(id);
  ASSERT_FALSE(topics.empty());
  EXPECT_EQ(topics.front().startTime, 0);
  EXPECT_LE(topics.back().endTime, segments.back().endTime);
  for (std::size_t i = 1; i < topics.size(); ++i) EXPECT_GE(topics[i].startTime, topics[i - 1].startTime);
}

TEST_F(RecordingGenerationTest, FailuresKeepTheStoredContent) {
  LogCapture logs;
  struct Case {
    const char* name;
    bool withEngine;
    bool modelReady;
    const char* log;
  };
  const Case cases[] = {
      {"model not ready", true, false, " - AI service not ready: AIContentError code "},
      {"the model fails", true, true, "Summary generation failed for recording "},
      {"no engine", false, true, "Summary generation failed for recording "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ai_->readiness = c.modelReady ? AIServicing::Readiness::ready : AIServicing::Readiness::unavailable;
    engine_->reply = [](const Engine::Request&, std::size_t) { return Engine::Reply::failure(ai::LLMError::modelNotLoaded()); };
    auto coordinator = makeCoordinator(makeGeneration(c.withEngine));
    auto id = transcribed();
    database_->saveSummary(id, "Stored summary.", std::nullopt);
    database_->saveActionItems(id, "- You: Keep this");
    await(coordinator->autoGenerateAIContent(id));
    auto recording = database_->getRecording(id);
    EXPECT_EQ(recording.summary, std::optional<std::string>("Stored summary."));
    EXPECT_EQ(recording.actionItems, std::optional<std::string>("- You: Keep this"));
    EXPECT_EQ(recording.title, "Zoom_2025-01-15T10-30-00Z");
    bool logged = false;
    for (const auto& m : logs.messages("AIContent")) logged = logged || m.find(c.log) != std::string::npos;
    EXPECT_TRUE(logged);
  }
}

TEST_F(RecordingGenerationTest, AStopInTheMiddleOfAnAnswerEndsTheModelsWork) {
  engine_->reply = [](const Engine::Request&, std::size_t) { return Engine::Reply::hung(); };
  auto coordinator = makeCoordinator(makeGeneration());
  auto id = transcribed();
  std::stop_source stop;
  auto future = asio::co_spawn(context_, coordinator->autoGenerateAIContent(id, stop.get_token()), asio::use_future);
  runUntil([&] { return engine_->inFlight() == 1; });
  stop.request_stop();
  runUntil([&] { return future.wait_for(0s) == std::future_status::ready; });
  future.get();
  EXPECT_EQ(engine_->inFlight(), 0) << "the stream was cancelled";
  EXPECT_EQ(engine_->requestCount(), 1u) << "nothing more is asked once stopped";
  auto recording = database_->getRecording(id);
  EXPECT_FALSE(recording.summary);
  EXPECT_FALSE(recording.actionItems);

  // Called directly, the service throws the cancellation.
  std::stop_source direct;
  auto call = std::async(std::launch::async, [&] {
    makeGeneration()->generateTitle(id, direct.get_token(), [](std::string_view) {});
  });
  runUntil([&] { return engine_->inFlight() == 1; });
  direct.request_stop();
  EXPECT_THROW(call.get(), platform::ConcurrencyError);
}

// The live engine asks every answer through the AI service: counted as its generation activity while
// it runs, and stopped there when the reader leaves.
TEST_F(RecordingGenerationTest, AnswersGoThroughTheAIServiceWhichCountsThem) {
  auto front = std::make_shared<ai::testing::FakeGenerationFront>();
  auto keychain = platform::makeMemoryKeychain();
  ai::AIServiceDependencies a;
  a.executor = engineContext_.get_executor();
  a.defaults = defaults_.get();
  a.keychain = keychain.get();
  a.notifications = &center_;
  a.front = front;
  a.hub = [] { return std::make_shared<platform::HubClient>(std::make_shared<platform::HttpClient>()); };
  a.roots = {temp_ / "llm", temp_ / "legacy", temp_ / "models", temp_ / "hub"};
  a.localComputeAvailable = [] { return false; };
  auto service = ai::AIService::create(std::move(a));
  AIServiceGenerationEngine live(engine_, service, engineContext_.get_executor());
  auto activity = [&] {
    return asio::post(engineContext_, asio::use_future([&] { return service->generationActivityCount(); })).get();
  };

  auto read = [&]() -> asio::awaitable<std::string> {
    ai::GenerationParameters parameters = ai::GenerationParameters::title;
    auto answer = live.generateStream("Name it.", "[0:00] Alice: hello\n", std::string("Be brief."), {},
                                      std::move(parameters), Task::title, ai::LLMExecutionMode::background);
    co_return co_await answer.collect();
  };
  EXPECT_EQ(await(read()), "reply from other");
  {
    std::lock_guard lock(front->mutex);
    ASSERT_EQ(front->requests.size(), 1u);
    const auto& r = front->requests[0];
    EXPECT_EQ(r.prompt, "Name it.");
    EXPECT_EQ(r.context, "[0:00] Alice: hello\n");
    EXPECT_EQ(r.systemPrompt, std::optional<std::string>("Be brief."));
    EXPECT_EQ(r.task, Task::title);
    EXPECT_EQ(r.executionMode, ai::LLMExecutionMode::background);
    EXPECT_EQ(r.stopSequences, ai::GenerationParameters::title.stopSequences);
    EXPECT_EQ(r.maxTokens, ai::GenerationParameters::title.maxTokens);
  }
  EXPECT_EQ(activity(), 0);

  front->script = ai::testing::FakeGenerationFront::Script::waitForCancel;
  std::optional<ai::TextStream> hung;
  hung.emplace(live.generateStream("Name it.", "", std::nullopt, {}, ai::GenerationParameters::title, Task::title,
                                   ai::LLMExecutionMode::background));
  runUntil([&] { return front->waiting.load(); });
  EXPECT_EQ(activity(), 1);
  hung.reset();  // the reader leaves
  runUntil([&] { return front->cancelled.load() && activity() == 0; });
  asio::post(engineContext_, asio::use_future([&] { service.reset(); })).get();
}

}  // namespace
}  // namespace murmory::app::testing
