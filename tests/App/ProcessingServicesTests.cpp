// The state holders and text cleaners that post-recording work relies on.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "UI/AutoGenerationPlan.h"
#include "UI/ProcessingAnnouncer.h"
#include "UI/ProcessingNotifications.h"
#include "UI/ProcessingTracker.h"
#include "UI/Published.h"
#include "UI/TextCleaning.h"

namespace murmory::ui {
namespace {

TEST(ProcessingTypeTest, KindsKeepTheirOrderAndTexts) {
  std::vector<std::string_view> texts;
  for (int i = 0; i <= static_cast<int>(ProcessingType::video); ++i) texts.push_back(text(static_cast<ProcessingType>(i)));
  EXPECT_EQ(texts, (std::vector<std::string_view>{"transcription", "summary", "actionItems", "title", "indexing", "video"}));
  EXPECT_EQ(processingType("video"), ProcessingType::video);
  EXPECT_EQ(processingType("Video"), std::nullopt);
}

TEST(PublishedTest, GivesTheCurrentValueOnSubscribeAndDropsRepeats) {
  Published<bool> value(false);
  std::vector<bool> seen;
  auto token = value.subscribe([&](const bool& v) { seen.push_back(v); });
  for (bool v : {true, true, false, false}) value.set(v);
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false}));
  token.reset();
  value.set(true);
  EXPECT_EQ(seen.size(), 3u) << "a removed subscriber hears nothing";
}

class NoticeTest : public ::testing::Test {
 protected:
  NoticeTest() : center_(context_.get_executor()) {
    token_ = center_.addObserver("", [this](const platform::Notification& n) { seen_.push_back(n); });
  }
  void deliver() {
    context_.restart();
    context_.poll();
  }
  asio::io_context context_;
  platform::NotificationCenter center_;
  platform::ObserverToken token_;
  std::vector<platform::Notification> seen_;
};

TEST_F(NoticeTest, TheTrackerFollowsStartsAndCompletions) {
  ProcessingTracker tracker;
  tracker.follow(center_);
  postProcessingStarted(center_, 7, ProcessingType::summary, true);
  postProcessingStarted(center_, 7, ProcessingType::indexing, false);
  postProcessingStarted(center_, 8, ProcessingType::title, false);
  deliver();
  EXPECT_EQ(tracker.inProgressTypes(7), (std::set<ProcessingType>{ProcessingType::summary, ProcessingType::indexing}));
  EXPECT_TRUE(tracker.holdsVideoIndexingBack(true));
  postProcessingCompleted(center_, 7, ProcessingType::summary, std::nullopt);
  postProcessingCompleted(center_, 8, ProcessingType::title, "failed");
  deliver();
  EXPECT_EQ(tracker.inProgressTypes(7), (std::set<ProcessingType>{ProcessingType::indexing}));
  EXPECT_FALSE(tracker.holdsVideoIndexingBack(true)) << "its own indexing never holds indexing back";
  EXPECT_TRUE(tracker.holdsVideoIndexingBack(false)) << "a busy queue does";
}

TEST_F(NoticeTest, TheAnnouncerCompletesEachAnnouncedKindOnce) {
  {
    ProcessingAnnouncer quiet(1, {ProcessingType::summary}, center_);
    quiet.finish(ProcessingType::summary, std::nullopt);
    quiet.finish(std::nullopt);
    deliver();
    EXPECT_TRUE(seen_.empty()) << "nothing announced, nothing completed";
  }
  ProcessingAnnouncer announcer(2, {ProcessingType::summary, ProcessingType::actionItems}, center_);
  announcer.waitingForModel();
  announcer.waitingForModel();
  EXPECT_TRUE(announcer.hasAnnouncedWaiting());
  announcer.running();
  announcer.finish(ProcessingType::summary, std::nullopt);
  announcer.finish(ProcessingType::summary, std::nullopt);
  announcer.finish(std::string("boom"));
  announcer.finish(std::nullopt);
  deliver();
  std::vector<std::string> got;
  for (const auto& n : seen_) {
    got.push_back(n.name + " " + *n.text("type") + (n.boolean("waitingForModel").value_or(false) ? " waiting" : "") +
                  (n.text("error") ? " " + *n.text("error") : ""));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Murmory.processingDidStart summary waiting", "Murmory.processingDidStart actionItems waiting",
                     "Murmory.processingDidStart summary", "Murmory.processingDidStart actionItems",
                     "Murmory.processingDidComplete summary", "Murmory.processingDidComplete actionItems boom"}));
}

TEST_F(NoticeTest, TheCombinedRunStoresActionItemsOnceAndAPlaceholderForAnEmptySummary) {
  ProcessingAnnouncer announcer(3, {ProcessingType::summary, ProcessingType::actionItems}, center_);
  std::vector<std::string> calls;
  CombinedMeetingRun::Operations ops;
  ops.generate = [&](const CombinedMeetingRun::ActionItemsCallback& onItems) -> std::optional<LongMeetingResult> {
    onItems(std::string("- Ann: send notes"));
    LongMeetingResult result;
    result.actionItemsText = "- ignored, already stored";
    return result;
  };
  ops.storeActionItems = [&](const std::optional<std::string>& t) { calls.push_back("items " + t.value_or("<none>")); };
  ops.saveSummary = [&](const std::string& s) { calls.push_back("summary " + s); };
  ops.summarySaved = [&](bool saved) { calls.push_back(saved ? "saved" : "placeholder"); };
  EXPECT_EQ(CombinedMeetingRun::run(true, true, announcer, ops), CombinedMeetingRun::Outcome::completed);
  EXPECT_EQ(calls, (std::vector<std::string>{"items - Ann: send notes", "summary [No summary generated]", "placeholder"}));

  ops.generate = [](const CombinedMeetingRun::ActionItemsCallback&) { return std::optional<LongMeetingResult>(); };
  calls.clear();
  EXPECT_EQ(CombinedMeetingRun::run(true, true, announcer, ops), CombinedMeetingRun::Outcome::notHandled);
  EXPECT_TRUE(calls.empty());
}

TEST(AutoGenerationPlanTest, PlansWhatIsWantedAndNotRunning) {
  using T = ProcessingType;
  EXPECT_EQ(AutoGenerationPlan::types(true, false, {}), (std::set<T>{T::summary}));
  EXPECT_EQ(AutoGenerationPlan::types(true, true, {T::summary}), (std::set<T>{T::actionItems}));
  EXPECT_TRUE(AutoGenerationPlan::types(true, true, {T::summary, T::actionItems}).empty());
  EXPECT_TRUE(AutoGenerationPlan::runsCombined({T::summary, T::actionItems}));
  EXPECT_FALSE(AutoGenerationPlan::runsCombined({T::summary}));
}

TEST(TextCleaningTest, ArtefactsAreModelMarkupNotProse) {
  struct Case {
    std::string text;
    bool artefact;
    std::string stripped;
  };
  std::vector<Case> cases{
      {"<think>notes</think>The launch moves to May.", true, "The launch moves to May."},
      {"Done. end of turn", true, "Done."},
      {"Done. End_Of_Turn", true, "Done."},
      {"Budget<|im_end|>", true, "Budget"},
      {"[INST] hi [/INST] Plan", true, "hi  Plan"},
      {"We are processing the invoices.", false, "We are processing the invoices."},
      {"At the end of turn 3 she passed.", false, "At the end of turn 3 she passed."},
      {"a\r\nb\rc", false, "a\nb\nc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextCleaning::hasModelArtefact(c.text), c.artefact) << c.text;
    EXPECT_EQ(TextCleaning::stripModelArtefacts(c.text), c.stripped) << c.text;
  }
}

TEST(TextCleaningTest, TitlesAndActionItems) {
  std::vector<std::pair<std::string, std::optional<std::string>>> titles{
      {"Title: \"Q3 Budget Review\"", "Q3 Budget Review"},
      {"\n\n**Hiring plan sync**.\nMore text", "Hiring plan sync"},
      {"<think>hmm</think>  ", std::nullopt},
      {"## Roadmap", "Roadmap"},
      // What the model echoes of a transcript never steers a terminal that prints the title.
      {"Budget\x1b[2J review\x07", "Budget[2J review"},
      {"\xE2\x80\xAEweiver\tplan\xEE\x80\x80", "weiver plan"},
      {"\x1b\x1b", std::nullopt},
  };
  for (const auto& [answer, expected] : titles) EXPECT_EQ(TextCleaning::cleanTitleResponse(answer), expected) << answer;
  std::vector<std::pair<std::string, std::optional<std::string>>> items{
      {"- Ann: send notes<end_of_turn>", "- Ann: send notes"},
      {"No action items found.", std::nullopt},
      {"None", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& [answer, expected] : items) EXPECT_EQ(TextCleaning::cleanActionItemsResponse(answer), expected) << answer;
}

}  // namespace
}  // namespace murmory::ui
