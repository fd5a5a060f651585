// Captions of featured key screens: the answer check, the choice of captures, the room of the
// model, retries, failures, cancellation and masking, on a real database with a scripted model.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "Database/ScreenCaptureStore.h"
#include "Database/SlideStore.h"
#include "Intelligence/FrameSearch/Screens/ScreenCapture.h"
#include "Intelligence/FrameSearch/Screens/ScreenCaptureLabeler.h"
#include "Intelligence/KeyDetails/ScriptedKeyDetailModel.h"
#include "Intelligence/RAG/MapReduceSummarizer.h"
#include "Platform/Concurrency.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

using Manager = db::DatabaseManager;
using testing::ModelScript;
using testing::scriptedModel;

const ScreenCaptureLabeler kLabeler;

bool anyLogHolds(const murmory::testing::LogCapture& log, const std::string& text) {
  for (const auto& record : log.records()) {
    if (record.message.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(ScreenCaptureLabeler, AnswersThatPassTheCheck) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Label: **Azure portal \u2013 Resource providers**.", "Azure portal \u2013 Resource providers"},
      {"1. Exchange admin center \u2013 Mailboxes", "Exchange admin center \u2013 Mailboxes"},
      {"Here is the label:\nNotepad \u2013 app IDs", "Notepad \u2013 app IDs"},
      {"caption :  `Billing   overview`", "Billing overview"},
      {"\u201CSprint board\u201D", "Sprint board"},
      {"Release 3.12 notes", "Release 3.12 notes"},
      {"Untitled", std::nullopt},
      {"N/A", std::nullopt},
      {"no text", std::nullopt},
      {"Dashboard", std::nullopt},
      {"Dashboard -", std::nullopt},  // a lone dash is no word
      {"one two three four five six seven eight nine", std::nullopt},
      {"one two three four five six seven eight", "one two three four five six seven eight"},
      {"Portal " + std::string(58, 'x'), std::nullopt},  // 65 characters
      {"Portal " + std::string(57, 'x'), "Portal " + std::string(57, 'x')},
      {"The \"admin\" page", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [reply, caption] : cases) EXPECT_EQ(kLabeler.label(reply), caption) << reply;
}

TEST(ScreenCaptureLabeler, NumberedItemsScreenTextAndParameters) {
  EXPECT_EQ(ScreenCaptureLabeler::parse("1. First\n- **2** Second\n1) Again\n[3]: Third\nplain"),
            (std::vector<std::pair<int, std::string>>{{1, "First"}, {2, "Second"}, {3, "Third"}}));
  db::StoredScreenCapture capture;
  capture.record.ocrText = "  Line one \n\nAdmin Center\n\tLine two";
  capture.record.title = " Admin Center\n";
  EXPECT_EQ(ScreenCaptureLabeler::text(capture), "Admin Center / Line one / Line two");
  const auto p = kLabeler.parameters();
  EXPECT_EQ(p.maxTokens, 28);
  EXPECT_FLOAT_EQ(p.temperature, 0.2f);
  EXPECT_FLOAT_EQ(p.topP, 0.5f);
  EXPECT_FALSE(p.includeUserContext);
  EXPECT_EQ(std::string(ScreenCaptureLabeler::prompt),
            "The context is the text read from one screenshot of a shared screen in a meeting. Write a label of 3 to "
            "7 words that names the app or page and what it shows, spelled as on screen. Good: \"Exchange admin "
            "center \xE2\x80\x93 Mailboxes\", \"Notepad \xE2\x80\x93 app IDs and PowerShell commands\", \"Azure "
            "portal \xE2\x80\x93 Resource providers\". Answer with the label only, on one line, with no quotes, "
            "markup or other text.");
  EXPECT_EQ(std::string(ScreenCaptureLabeler::instructions),
            "You write short captions for screenshots of a shared screen, the way a photo gallery would.");
}

class ScreenCaptureLabelTest : public ::testing::Test {
 protected:
  ScreenCaptureLabelTest() : database(folder.path() / "murmory.db") {
    recordingId = database.saveRecording("Review", platform::Date(std::chrono::seconds(1'700'000'000)), 600,
                                         folder.path() / "a.m4a", 1000, std::string("zoom.us"), std::nullopt, 0.0,
                                         false);
  }

  Manager::ScreenCaptureRecord capture(int ordinal, std::int64_t ms, std::string text, bool featured = true,
                                       std::optional<std::string> label = std::nullopt) {
    Manager::ScreenCaptureRecord r;
    r.ordinal = ordinal;
    r.firstTimeMs = ms;
    r.imageFile = "screen-" + std::to_string(ordinal) + ".png";
    r.ocrText = std::move(text);
    r.featured = featured;
    r.label = std::move(label);
    return r;
  }

  void store(const std::vector<Manager::ScreenCaptureRecord>& captures) {
    Manager::SlideExtractionState state;
    state.kind = "document";
    ASSERT_TRUE(database.replaceSlides(recordingId, state, {}, captures));
  }

  int label(std::shared_ptr<ModelScript> script, bool local = true) {
    int changed = -1;
    murmory::testing::runOnMain([&]() -> asio::awaitable<void> {
      const KeyDetailModel model = scriptedModel(script, local);
      changed = co_await ScreenCaptures::label(recordingId, database, model, kLabeler);
    });
    return changed;
  }

  std::exception_ptr failingLabel(std::shared_ptr<ModelScript> script) {
    std::exception_ptr error;
    murmory::testing::runOnMain([&]() -> asio::awaitable<void> {
      const KeyDetailModel model = scriptedModel(script, true);
      try {
        co_await ScreenCaptures::label(recordingId, database, model, kLabeler);
      } catch (...) {
        error = std::current_exception();
      }
    });
    return error;
  }

  std::vector<std::optional<std::string>> labels() {
    std::vector<std::optional<std::string>> out;
    for (const auto& c : database.screenCaptures(recordingId)) out.push_back(c.record.label);
    return out;
  }

  murmory::testing::TempFolder folder;
  Manager database;
  std::int64_t recordingId = 0;
};

TEST_F(ScreenCaptureLabelTest, NothingToLabelAsksNothing) {
  store({capture(1, 0, "Admin center page", false), capture(2, 1000, "Other page", true, "")});
  auto script = std::make_shared<ModelScript>();
  EXPECT_EQ(label(script), 0);
  EXPECT_TRUE(script->contexts.empty());
  EXPECT_EQ(script->probeMaxTokens, 0);
}

TEST_F(ScreenCaptureLabelTest, TheTwentyEarliestAreLabelledAndAFailingAnswerIsStoredEmpty) {
  std::vector<Manager::ScreenCaptureRecord> captures;
  for (int i = 0; i < 25; ++i) captures.push_back(capture(i + 1, (25 - i) * 1000, "Screen " + std::to_string(i + 1) + " text"));
  store(captures);
  auto script = std::make_shared<ModelScript>();
  script->answers.assign(40, "Admin center \u2013 Users");
  script->answers[0] = "Untitled";  // the first capture's first answer fails the check, then its retry
  script->answers[1] = "n/a";
  EXPECT_EQ(label(script), 20);
  ASSERT_EQ(script->contexts.size(), 21u);
  EXPECT_EQ(script->contexts[0], "Screen 25 text");  // earliest shown first
  EXPECT_EQ(script->prompts[1], std::string(ScreenCaptureLabeler::prompt) + " Use at most 6 words.");
  EXPECT_EQ(script->maxTokens[0], 28);
  const auto stored = labels();
  EXPECT_EQ(stored[24], "");
  EXPECT_EQ(stored[0], std::nullopt);  // shown last: waits for a later call
  EXPECT_EQ(stored[5], "Admin center \u2013 Users");
  // A later call takes the five left; labelled captures, empty or not, are not asked again.
  auto again = std::make_shared<ModelScript>();
  again.get()->answers.assign(5, "Sprint board view");
  EXPECT_EQ(label(again), 5);
  EXPECT_EQ(again->contexts.size(), 5u);
}

TEST_F(ScreenCaptureLabelTest, RoomOfThirtyNineIsTooLittleFortyIsEnough) {
  store({capture(1, 0, "")});
  auto tight = std::make_shared<ModelScript>();
  tight->capacity = 39;
  murmory::testing::LogCapture log;
  EXPECT_EQ(label(tight), 0);
  EXPECT_TRUE(tight->contexts.empty());
  EXPECT_TRUE(log.contains("Slides", "Screen labels: no room for 1 captures"));
  auto room = std::make_shared<ModelScript>();
  room->capacity = 40;
  room->answers = {"Blank console window"};
  EXPECT_EQ(label(room), 1);
  EXPECT_EQ(room->contexts, std::vector<std::string>{"(no text)"});  // an empty text is not counted
}

TEST_F(ScreenCaptureLabelTest, ALongTextIsShortenedToTheBudget) {
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + " ";
  store({capture(1, 0, words), capture(2, 1000, "Supercalifragilistic")});
  auto script = std::make_shared<ModelScript>();
  script->capacity = 40;  // budget 12 words
  script->answers = {"Word list page", "Single word screen"};
  EXPECT_EQ(label(script), 2);
  ASSERT_EQ(script->contexts.size(), 2u);
  EXPECT_TRUE(script->contexts[0].ends_with("\u2026"));
  EXPECT_LE(keytext::splitSpaces(script->contexts[0]).size(), 12u);
  EXPECT_EQ(script->contexts[1], "Supercalifragilistic");
}

TEST_F(ScreenCaptureLabelTest, FailedRequestsLeaveCapturesUnlabelled) {
  store({capture(1, 0, "First page"), capture(2, 1000, "Second page")});
  auto some = std::make_shared<ModelScript>();
  some->answers = {"!fail", "Second page view"};
  EXPECT_EQ(label(some), 1);
  EXPECT_EQ(labels(), (std::vector<std::optional<std::string>>{std::nullopt, "Second page view"}));

  auto all = std::make_shared<ModelScript>();
  all->answers = {"!fail"};
  EXPECT_TRUE(failingLabel(all));
  EXPECT_EQ(labels()[0], std::nullopt);
}

TEST_F(ScreenCaptureLabelTest, CancellationStoresNothing) {
  store({capture(1, 0, "First page"), capture(2, 1000, "Second page")});
  auto script = std::make_shared<ModelScript>();
  script->answers = {"First page view", "Second page view"};
  // Not a copy of the pointer: the script would own itself and never be freed.
  script->onGenerate = [&script = *script] {
    if (script.contexts.size() == 2) platform::throwCancelled();
  };
  const auto error = failingLabel(script);
  EXPECT_TRUE(MapReduceSummarizer::isCancellation(error));
  EXPECT_EQ(labels(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

TEST_F(ScreenCaptureLabelTest, ACancelledTaskAsksForNoFurtherCaptureAndStoresNothing) {
  store({capture(1, 0, "First page"), capture(2, 1000, "Second page"), capture(3, 2000, "Third page")});
  auto script = std::make_shared<ModelScript>();
  script->answers = {"First page view", "Second page view", "Third page view"};
  platform::Task task;
  script->onGenerate = [&] { task.cancel(); };  // the first answer still comes back
  std::exception_ptr ended;
  bool finished = false;
  task = platform::Task::spawn(
      platform::mainContext().get_executor(),
      [&]() -> asio::awaitable<void> {
        const KeyDetailModel model = scriptedModel(script, true);
        co_await ScreenCaptures::label(recordingId, database, model, kLabeler);
      },
      [&](std::exception_ptr e) {
        ended = e;
        finished = true;
      });
  ASSERT_TRUE(murmory::testing::runMainUntil([&] { return finished; }));
  EXPECT_TRUE(ended);
  EXPECT_EQ(script->contexts.size(), 1u);
  EXPECT_EQ(labels(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(ScreenCaptureLabelTest, RevealedValuesAreMaskedForAModelElsewhere) {
  const std::string secret = "Xy7~Qm2.Lk9_Pz4-Rt";
  store({capture(1, 0, "Client Secret: " + secret + "\nApp registration")});
  auto remote = std::make_shared<ModelScript>();
  remote->answers = {"App registration secrets"};
  murmory::testing::LogCapture log;
  EXPECT_EQ(label(remote, false), 1);
  ASSERT_EQ(remote->contexts.size(), 1u);
  EXPECT_EQ(remote->contexts[0], "Client Secret: [hidden] / App registration");
  EXPECT_FALSE(anyLogHolds(log, secret));
  EXPECT_FALSE(anyLogHolds(log, "App registration"));
  EXPECT_TRUE(log.contains("Slides", "Screen labels: 1 of 1 named, 0 failed"));

  store({capture(1, 0, "Client Secret: " + secret + "\nApp registration")});
  auto local = std::make_shared<ModelScript>();
  local->answers = {"App registration secrets"};
  EXPECT_EQ(label(local, true), 1);
  EXPECT_NE(local->contexts[0].find(secret), std::string::npos);
}

}  // namespace
}  // namespace murmory::ai
