// Automatic AI content after transcription: the settings gate, the model wait, placeholders that
// never replace real content, generated titles that never replace the user's, the launch batch and
// the content checks.
#include "AIContentFakes.h"
#include "App/Processing/AIContentCoordinator.h"
#include "ProcessingTestSupport.h"
#include "UI/ProcessingNotifications.h"

namespace murmory::app::testing {
namespace {

class AIContentTest : public ProcessingFixture {
 protected:
  AIContentTest() {
    tracker_.follow(center_);
    configuration_.modelPollInterval = 1ms;
    configuration_.aiServicePollInterval = 1ms;
    configuration_.modelWaitLimit = 2s;
  }
  std::unique_ptr<AIContentCoordinator> makeCoordinator() {
    return std::make_unique<AIContentCoordinator>(AIContentCoordinator::Dependencies{
        database_, ai_, generation_, rows_, nullptr, defaults_.get(), &center_, &tracker_, configuration_, {}});
  }
  std::int64_t transcribed(const std::string& text, const std::string& title = "Zoom_2025-01-15T10-30-00Z") {
    auto id = addRecording(title);
    database_->saveTranscript(id, text, "en", 1, {});
    return id;
  }
  db::DatabaseManager::Recording row(std::int64_t id) { return database_->getRecording(id); }
  std::vector<std::string> notices(const std::vector<platform::Notification>& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n.name.substr(8) + " " + n.text("type").value_or(""));
    return out;
  }

  static constexpr const char* speech = "Alice: We move the launch to May and keep the budget as it is.";
  ProcessingConfiguration configuration_;
  ui::ProcessingTracker tracker_;
  std::shared_ptr<FakeAIService> ai_ = std::make_shared<FakeAIService>();
  std::shared_ptr<FakeGeneration> generation_ = std::make_shared<FakeGeneration>();
  std::shared_ptr<FakeActionItemRows> rows_ = std::make_shared<FakeActionItemRows>();
};

TEST_F(AIContentTest, ASummaryIsStoredAnnouncedAndFollowedByATitle) {
  auto& all = record("");
  auto coordinator = makeCoordinator();
  auto id = transcribed(speech);
  generation_->summaries = {"The launch moves to May."};
  generation_->titles = {"Title: \"Launch timing\""};
  await(coordinator->autoGenerateAIContent(id));
  runUntil([&] { return all.size() >= 4; });
  EXPECT_EQ(row(id).summary, std::optional<std::string>("The launch moves to May."));
  EXPECT_EQ(row(id).title, "Launch timing");
  EXPECT_EQ(notices(all), (std::vector<std::string>{"processingDidStart summary", "processingDidComplete summary",
                                                    "recordingContentDidUpdate summary",
                                                    "recordingContentDidUpdate title"}));
  EXPECT_FALSE(row(id).actionItems) << "action items only when switched on";
}

TEST_F(AIContentTest, SettingsGateTheWholeRun) {
  auto coordinator = makeCoordinator();
  auto id = transcribed(speech);
  generation_->summaries = {"Summary."};
  defaults_->setBoolean("aiEnabled", false);
  await(coordinator->autoGenerateAIContent(id));
  defaults_->setText("aiEnabled", "perhaps");  // no yes or no: the default (on)
  defaults_->setBoolean("autoGenerateSummary", false);
  await(coordinator->autoGenerateAIContent(id));
  EXPECT_EQ(generation_->summaryCalls, 0);
  EXPECT_FALSE(row(id).summary);
}

TEST_F(AIContentTest, AModelStuckPreparingEndsTheRunWithinItsBound) {
  LogCapture logs;
  auto& started = record(std::string(ui::notifications::processingDidComplete));
  configuration_.modelWaitLimit = 100ms;
  ai_->readiness = AIServicing::Readiness::preparing;
  ai_->prepareBlocks = true;
  auto coordinator = makeCoordinator();
  auto id = transcribed(speech);
  await(coordinator->autoGenerateAIContent(id));
  ai_->unblock();
  runUntil([&] { return !started.empty(); });
  EXPECT_EQ(started[0].text("error"), std::optional<std::string>("the AI model did not become ready in time"));
  EXPECT_EQ(generation_->summaryCalls, 0);
  EXPECT_FALSE(row(id).summary);
  EXPECT_TRUE(logs.contains("AIContent", "Skipping auto-generation for recording " + std::to_string(id) +
                                             " - AI service not ready: AIContentError code 1"));
}

TEST_F(AIContentTest, ACancelledModelWaitEndsQuietly) {
  LogCapture logs;
  ai_->readiness = AIServicing::Readiness::preparing;
  auto coordinator = makeCoordinator();
  auto id = transcribed(speech);
  std::stop_source stop;
  stop.request_stop();
  await(coordinator->autoGenerateAIContent(id, stop.get_token()));
  EXPECT_TRUE(logs.messages("AIContent").empty());
  EXPECT_FALSE(row(id).summary);
}

TEST_F(AIContentTest, AnEmptyAnswerIsAskedAgainAndNeverReplacesAGoodSummary) {
  auto coordinator = makeCoordinator();
  auto good = transcribed(speech), fresh = transcribed(speech), retried = transcribed(speech);
  database_->saveSummary(good, "The launch moves to May.", std::nullopt);
  await(coordinator->autoGenerateAIContent(good));
  EXPECT_EQ(generation_->summaryCalls, 2) << "an empty answer is asked once more";
  EXPECT_EQ(row(good).summary, std::optional<std::string>("The launch moves to May."));

  await(coordinator->autoGenerateAIContent(fresh));
  EXPECT_EQ(row(fresh).summary, std::optional<std::string>("[No summary generated]"));
  EXPECT_EQ(row(fresh).title, "Zoom_2025-01-15T10-30-00Z") << "no title from a placeholder";

  generation_->summaries = {"", "Second answer."};
  await(coordinator->autoGenerateAIContent(retried));
  EXPECT_EQ(row(retried).summary, std::optional<std::string>("Second answer."));
}

TEST_F(AIContentTest, PlaceholdersAndEmptyActionItemsNeverReplaceStoredContent) {
  defaults_->setBoolean("autoGenerateActionItems", true);
  auto coordinator = makeCoordinator();
  auto silent = transcribed("[0:00] Speaker 1: [inaudible]");
  auto kept = transcribed("[0:00] You: [music]");
  database_->saveSummary(kept, "Real summary.", std::nullopt);
  database_->saveActionItems(kept, "- Bob: ship it");
  await(coordinator->autoGenerateAIContent(silent));
  await(coordinator->autoGenerateAIContent(kept));
  EXPECT_EQ(row(silent).summary, std::optional<std::string>("[No meaningful audio content]"));
  EXPECT_EQ(row(silent).actionItems, std::optional<std::string>(""));
  EXPECT_EQ(row(kept).summary, std::optional<std::string>("Real summary."));
  EXPECT_EQ(row(kept).actionItems, std::optional<std::string>("- Bob: ship it"));
  EXPECT_EQ(generation_->summaryCalls, 0);

  auto id = transcribed(speech);
  database_->saveActionItems(id, "- Ann: send notes");
  generation_->summaries = {"Summary."};
  generation_->combined.reset();  // not a long meeting: separate runs
  generation_->actionItems = {""};
  await(coordinator->autoGenerateAIContent(id));
  EXPECT_EQ(row(id).actionItems, std::optional<std::string>("- Ann: send notes"));
}

TEST_F(AIContentTest, TheCombinedRunStoresBothKinds) {
  defaults_->setBoolean("autoGenerateActionItems", true);
  auto coordinator = makeCoordinator();
  auto id = transcribed(speech);
  ui::LongMeetingResult result;
  result.summaryMarkdown = "## Launch\nMoves to May.";
  result.actionItemsText = "- Ann: send notes";
  generation_->combined = result;
  generation_->titles = {"Launch planning"};
  await(coordinator->autoGenerateAIContent(id));
  EXPECT_EQ(row(id).summary, std::optional<std::string>("## Launch\nMoves to May."));
  EXPECT_EQ(row(id).actionItems, std::optional<std::string>("- Ann: send notes"));
  EXPECT_EQ(row(id).title, "Launch planning");
  ASSERT_EQ(rows_->reconciled.size(), 1u);
  EXPECT_EQ(generation_->summaryCalls, 0);
}

// The queue gives a run cut short by a quit or a kill to the next launch whole: what it already
// stored from the same transcript is kept, not asked of the model again; a new transcript gets all.
TEST_F(AIContentTest, ARunAgainAfterARestartMakesOnlyWhatThisTranscriptLacks) {
  defaults_->setBoolean("autoGenerateActionItems", true);
  for (const bool combined : {false, true}) {
    SCOPED_TRACE(combined ? "combined run" : "separate runs");
    generation_ = std::make_shared<FakeGeneration>();
    if (combined) {
      ui::LongMeetingResult result;
      result.summaryMarkdown = "First summary.";
      result.actionItemsText = "- Ann: send notes";
      generation_->combined = result;
    }
    generation_->summaries = {"First summary."};
    generation_->actionItems = {"- Ann: send notes"};
    generation_->titles = {"Launch timing"};
    auto id = transcribed(speech);
    await(makeCoordinator()->autoGenerateAIContent(id));
    ASSERT_EQ(row(id).summary, std::optional<std::string>("First summary."));
    const int summaries = generation_->summaryCalls + generation_->combinedCalls;
    const int actionItems = generation_->actionItemCalls + generation_->combinedCalls;

    // The next launch: a new coordinator runs the restored item again.
    generation_->combined.reset();
    generation_->summaries = {"Another summary."};
    generation_->actionItems = {"- Bob: other items"};
    await(makeCoordinator()->autoGenerateAIContent(id));
    EXPECT_EQ(generation_->summaryCalls + generation_->combinedCalls, summaries) << "the summary was asked again";
    EXPECT_EQ(generation_->actionItemCalls + generation_->combinedCalls, actionItems)
        << "the action items were asked again";
    EXPECT_EQ(row(id).summary, std::optional<std::string>("First summary."));
    EXPECT_EQ(row(id).actionItems, std::optional<std::string>("- Ann: send notes"));
    EXPECT_EQ(row(id).title, "Launch timing");

    // A new transcript makes everything again.
    database_->replaceTranscript(id, std::string(speech) + " Bob sends the notes.", "en", 1, {});
    generation_->summaries = {"New summary."};
    generation_->actionItems = {"- Bob: send notes"};
    await(makeCoordinator()->autoGenerateAIContent(id));
    EXPECT_EQ(row(id).summary, std::optional<std::string>("New summary."));
    EXPECT_EQ(row(id).actionItems, std::optional<std::string>("- Bob: send notes"));
  }

  // Cut short after the summary was stored, before the action items: only they are made.
  generation_ = std::make_shared<FakeGeneration>();
  generation_->summaries = {"First summary."};
  generation_->actionItemsFail = true;
  auto id = transcribed(speech);
  await(makeCoordinator()->autoGenerateAIContent(id));
  ASSERT_EQ(generation_->summaryCalls, 1);
  ASSERT_FALSE(row(id).actionItems);
  generation_->actionItemsFail = false;
  generation_->summaries = {"Another summary."};
  generation_->actionItems = {"- Ann: send notes"};
  await(makeCoordinator()->autoGenerateAIContent(id));
  EXPECT_EQ(generation_->summaryCalls, 1) << "the summary was asked again";
  EXPECT_EQ(row(id).summary, std::optional<std::string>("First summary."));
  EXPECT_EQ(row(id).actionItems, std::optional<std::string>("- Ann: send notes"));
}

// A placeholder stored from this transcript (two empty answers, then a kill before the run ended)
// once counted as its summary at the next launch, and the summary was never asked for again.
TEST_F(AIContentTest, APlaceholderFromThisTranscriptIsAskedAgainAtTheNextRun) {
  auto id = transcribed(speech);
  generation_->summaries = {"", ""};
  await(makeCoordinator()->autoGenerateAIContent(id));
  ASSERT_EQ(row(id).summary, std::optional<std::string>("[No summary generated]"));
  generation_->summaries = {"The launch moves to May."};
  await(makeCoordinator()->autoGenerateAIContent(id));
  EXPECT_EQ(row(id).summary, std::optional<std::string>("The launch moves to May."));
}

TEST_F(AIContentTest, AGeneratedTitleNeverReplacesOneTheUserGaveMeanwhile) {
  auto& updates = record(std::string(ui::notifications::recordingContentDidUpdate));
  auto coordinator = makeCoordinator();
  auto id = transcribed(speech);
  generation_->titles = {"Launch timing"};
  generation_->duringTitle = [&] { database_->updateTitle(id, "My own title"); };
  await(coordinator->generateTitle(id));
  EXPECT_EQ(row(id).title, "My own title");
  context_.restart();
  context_.poll();
  EXPECT_TRUE(updates.empty());
}

TEST_F(AIContentTest, RefusedTitlesLeaveTheTitleAlone) {
  auto coordinator = makeCoordinator();
  auto id = transcribed(speech);
  std::vector<std::string> refused{"Summary", "Ab", std::string(101, 'x'), "Zoom_2025-01-15T10-30-00Z",
                                   "Weekly sync |> next", "   "};
  for (const auto& answer : refused) {
    generation_->titles = {answer};
    await(coordinator->generateTitle(id));
    EXPECT_EQ(row(id).title, "Zoom_2025-01-15T10-30-00Z") << answer;
  }
  for (const auto& accepted : {std::string("Abc"), std::string(100, 'y')}) {
    generation_->titles = {accepted};
    await(coordinator->generateTitle(id));
    EXPECT_EQ(row(id).title, accepted);
  }
}

TEST_F(AIContentTest, TheLaunchBatchCleansOnlyModelArtefactsAndRetitles) {
  auto coordinator = makeCoordinator();
  auto thinking = transcribed(speech, "Meeting");
  database_->saveSummary(thinking, "<think>notes</think>The launch moves to May.", std::string("standup"));
  auto prose = transcribed(speech, "Weekly sync <end_of_turn>");
  database_->saveSummary(prose, "We are processing invoices until the end of turn 3.", std::nullopt);
  database_->saveActionItems(prose, "<|im_end|>");
  auto untitled = transcribed(speech, "Untitled");
  database_->saveSummary(untitled, "Real.", std::nullopt);
  auto placeholder = transcribed(speech, "Meeting");
  database_->saveSummary(placeholder, "[No summary generated]", std::nullopt);
  generation_->titles = {"Launch timing", "Invoice run"};

  await(coordinator->regenerateMissingTitles());
  EXPECT_EQ(row(thinking).summary, std::optional<std::string>("The launch moves to May."));
  EXPECT_EQ(row(thinking).summaryTemplateId, std::optional<std::string>("standup"));
  EXPECT_EQ(row(prose).summary, std::optional<std::string>("We are processing invoices until the end of turn 3."));
  EXPECT_EQ(row(prose).actionItems, std::optional<std::string>("<|im_end|>")) << "a cleaner's nothing clears nothing";
  std::set<std::string> titles{row(thinking).title, row(prose).title};
  EXPECT_EQ(titles, (std::set<std::string>{"Launch timing", "Invoice run"}));
  EXPECT_EQ(row(untitled).title, "Untitled");
  EXPECT_EQ(row(placeholder).title, "Meeting");
}

TEST_F(AIContentTest, TheLaunchBatchDoesNothingWhileTheServiceIsNotReady) {
  configuration_.titleRegenerationReadyLimit = std::chrono::seconds(3);
  ai_->ready = false;
  auto coordinator = makeCoordinator();
  auto id = transcribed(speech, "Meeting");
  database_->saveSummary(id, "<think>x</think>Real.", std::nullopt);
  await(coordinator->regenerateMissingTitles());
  EXPECT_EQ(row(id).summary, std::optional<std::string>("<think>x</think>Real."));
  EXPECT_EQ(generation_->titleCalls, 0);
}

TEST_F(AIContentTest, IndexingANewTranscript) {
  LogCapture logs;
  auto coordinator = makeCoordinator();
  auto id = transcribed(speech);
  auto transcript = database_->getTranscript(id);
  await(coordinator->autoIndexTranscript(id, transcript->id));
  EXPECT_EQ(ai_->indexedTranscripts, 1);
  EXPECT_EQ(ai_->indexedSummaries, 1);
  auto bare = addRecording();
  await(coordinator->autoIndexTranscript(bare, 0));
  EXPECT_EQ(ai_->indexedSummaries, 1) << "no summary vector for a recording without a transcript";
  EXPECT_TRUE(logs.contains("AIContent", "No transcript found for recording " + std::to_string(bare) + ", skipping indexing"));
}

TEST(AIContentChecksTest, MeaningfulContent) {
  std::vector<std::pair<std::string, bool>> cases{
      {"", false},
      {"   \n", false},
      {"[0:00] Speaker 1: [inaudible]", false},
      {"[0:00] You: Hello there everyone", true},
      {"abcdefghij abcdefgh", false},             // 19 characters
      {"abcdefghijkl abcdefghijkl", false},       // 25 characters, 2 words
      {"Alice: hi there, all good", true},        // named labels stay
      {"[Inaudible] [Inaudible] [Inaudible]", true},
      {"大家好，我们今天讨论一下下个季度的预算安排。", true},  // no spaces, still words
      {"我们今天讨论一下下个季度的预算安排吧。", true},      // 19 characters, a whole sentence
      {"来期の予算について話し合いましょう。", true},
      {"好的，谢谢。", false},
      {"네 감사합니다", false},
      {"[1:02:03] Speaker 2: ok", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(AIContentCoordinator::hasMeaningfulContent(text), expected) << text;
}

TEST(AIContentChecksTest, CaptureNamesAndStoredTextCleaning) {
  EXPECT_TRUE(AIContentCoordinator::isCaptureNamed("Zoom_2025-01-15T10-30-00Z"));
  for (auto title : {"Zoom_2025-01-15T10:30:00Z", "Zoom 2025-01-15T10-30-00Z", "Zoom_2025-01-15T10-30-00Z copy"}) {
    EXPECT_FALSE(AIContentCoordinator::isCaptureNamed(title)) << title;
  }
  EXPECT_EQ(AIContentCoordinator::cleanStoredAIText(std::string("<think>plan</think>")), std::nullopt);
  EXPECT_EQ(AIContentCoordinator::cleanStoredAIText(std::string("Done. End_Of_Turn")), std::optional<std::string>("Done."));
  EXPECT_EQ(AIContentCoordinator::cleanStoredAIText(std::string("a\r\nb")), std::optional<std::string>("a\nb"));
  EXPECT_EQ(AIContentCoordinator::cleanStoredAIText(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace murmory::app::testing
