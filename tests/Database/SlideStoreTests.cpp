// Slides and the extraction state: whole-result replacement together with key screens, picture
// names that stay inside their folder, numbers that are not finite, and tolerant reads.
#include <cmath>
#include <functional>
#include <limits>

#include "Database/SlideStore.h"
#include "Database/FrameIndexStore.h"
#include "Database/SearchStore.h"
#include "Database/VoiceClusterStore.h"
#include "Database/VoiceProfileStore.h"
#include "MediaStoreTestSupport.h"

namespace murmory::db::testing {
namespace {

using Manager = DatabaseManager;

class SlideStoreTest : public DatabaseTest {};

TEST_F(SlideStoreTest, ReplaceStoresSlidesScreensTextAndStateCountsFromTheArrays) {
  const auto id = addRecording("Deck");
  auto untitled = slideRecord(1, "Quarterly revenue", std::nullopt, {{5000, 6000}, {1000, 2000}, {1000, 1500}});
  untitled.dHash = 0xF000000000000001ULL;
  auto titled = slideRecord(2, "Hiring plan", "Roadmap");
  titled.confidence = std::numeric_limits<double>::quiet_NaN();
  titled.crop = {std::numeric_limits<double>::infinity(), 0.25, std::nan(""), 0.5};
  auto state = readyState();
  state.slideCount = 40;  // the arrays decide
  state.screenCount = 40;
  state.confidence = std::numeric_limits<double>::infinity();

  LogCapture logs;
  ASSERT_TRUE(db().replaceSlides(id, state, {untitled, titled}, {screenRecord(1, "Console")}));
  EXPECT_TRUE(logs.contains("Slides", "Slides saved for recording " + std::to_string(id) +
                                          ": 2 slides, 1 screens, kind slides"));

  const auto slides = db().slides(id);
  ASSERT_EQ(slides.size(), 2u);
  EXPECT_FALSE(slides[0].title());
  EXPECT_EQ(slides[0].record.dHash, 0xF000000000000001ULL);
  // By start, and equal starts in the order given.
  EXPECT_EQ(slides[0].appearances(), (std::vector<Manager::SlideAppearance>{{1000, 2000}, {1000, 1500}, {5000, 6000}}));
  EXPECT_EQ(slides[1].title(), std::optional<std::string>("Roadmap"));
  EXPECT_EQ(slides[1].record.confidence, 0);
  EXPECT_EQ(slides[1].record.crop, (Manager::CropRect{0, 0.25, 0, 0.5}));
  EXPECT_LT(scalar("SELECT dhash FROM slides WHERE ordinal = 1"), 0);
  EXPECT_EQ(text("SELECT title FROM slide_text WHERE rowid = " + std::to_string(slides[0].id)), "");
  EXPECT_EQ(scalar("SELECT count(*) FROM slides WHERE title IS NULL"), 1);

  const auto stored = db().slideExtractionState(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->slideCount, 2);
  EXPECT_EQ(stored->screenCount, 1);
  EXPECT_EQ(stored->confidence, 0);
  EXPECT_EQ(stored->recordingId, id);
  EXPECT_EQ(db().screenCaptures(id).size(), 1u);
  EXPECT_EQ(db().recordingIdsWithSlides(), (std::set<std::int64_t>{id}));
}

TEST_F(SlideStoreTest, SecondReplaceLeavesOnlyTheSecondResultWithNewIds) {
  const auto id = addRecording("Deck");
  ASSERT_TRUE(db().replaceSlides(id, readyState(), {slideRecord(1, "one"), slideRecord(2, "two")}, {screenRecord(1, "s")}));
  const auto firstIds = db().slides(id);
  ASSERT_TRUE(db().replaceSlides(id, readyState(), {slideRecord(1, "three")}, {}));
  const auto slides = db().slides(id);
  ASSERT_EQ(slides.size(), 1u);
  EXPECT_EQ(slides[0].ocrText(), "three");
  EXPECT_GT(slides[0].id, firstIds[1].id);
  EXPECT_EQ(scalar("SELECT count(*) FROM slide_text"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM slide_appearances"), 0);
  EXPECT_TRUE(db().screenCaptures(id).empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM screen_capture_text"), 0);
}

TEST_F(SlideStoreTest, EmptyResultWritesZeroCountsAndGoneRecordingStoresNothing) {
  const auto id = addRecording("Deck");
  ASSERT_TRUE(db().replaceSlides(id, readyState(), {slideRecord(1, "one")}, {}));
  ASSERT_TRUE(db().replaceSlides(id, readyState(), {}, {}));
  EXPECT_TRUE(db().slides(id).empty());
  EXPECT_EQ(db().slideExtractionState(id)->slideCount, 0);
  EXPECT_TRUE(db().recordingIdsWithSlides().empty());

  LogCapture logs;
  EXPECT_FALSE(db().replaceSlides(4242, readyState(), {slideRecord(1, "x")}, {}));
  EXPECT_FALSE(db().markSlideExtractionFailed(4242, readyState()));
  EXPECT_TRUE(logs.contains("Slides", "Slides not saved: recording 4242 is gone"));
  EXPECT_EQ(scalar("SELECT count(*) FROM slide_extraction_state WHERE recording_id = 4242"), 0);
}

TEST_F(SlideStoreTest, PictureNamesThatLeaveTheirFolderAreRefusedAndTheStoredResultStays) {
  const auto id = addRecording("Deck");
  ASSERT_TRUE(db().replaceSlides(id, readyState(), {slideRecord(1, "kept")}, {}));
  for (const std::string name : {"", "../escape.png", "sub/slide.png", "/etc/passwd", ".hidden.png", "a..b.png"}) {
    auto slide = slideRecord(1, "new");
    slide.imageFile = name;
    expectDatabaseError(DatabaseErrorCode::invalidArgument, [&] { db().replaceSlides(id, readyState(), {slide}, {}); });
    auto screen = screenRecord(1, "new");
    screen.imageFile = name;
    expectDatabaseError(DatabaseErrorCode::invalidArgument, [&] { db().replaceSlides(id, readyState(), {}, {screen}); });
  }
  ASSERT_EQ(db().slides(id).size(), 1u);
  EXPECT_EQ(db().slides(id)[0].ocrText(), "kept");
  // A row written by hand that points elsewhere is never handed out.
  exec("UPDATE slides SET image_file = '../../x.png'");
  EXPECT_TRUE(db().slides(id).empty());
}

TEST_F(SlideStoreTest, FailedRunKeepsTheResultAndIsNeverUpToDate) {
  const auto id = addRecording("Deck");
  ASSERT_TRUE(db().replaceSlides(id, readyState(), {slideRecord(1, "a"), slideRecord(2, "b")}, {screenRecord(1, "s")}));
  auto failed = readyState();
  failed.lastError = "unreadableVideo";
  failed.slideCount = 9;
  ASSERT_TRUE(db().markSlideExtractionFailed(id, failed));
  const auto state = db().slideExtractionState(id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->phase, Manager::SlideExtractionPhase::failed);
  EXPECT_EQ(state->slideCount, 2);
  EXPECT_EQ(state->screenCount, 1);
  EXPECT_EQ(state->lastError, std::optional<std::string>("unreadableVideo"));
  EXPECT_FALSE(state->isUpToDate(3, 1000, 1'700'000'000.5));
  EXPECT_EQ(db().slides(id).size(), 2u);
}

TEST_F(SlideStoreTest, UpToDateNeedsReadySamePipelineSizeAndTimeWithinAMillisecond) {
  const auto state = readyState(3, 1000, 100.0);
  struct Case {
    int pipeline;
    std::int64_t size;
    double mtime;
    bool expected;
  };
  for (const Case& c : {Case{3, 1000, 100.0, true}, Case{3, 1000, 100.0009, true}, Case{3, 1000, 99.9991, true},
                        Case{3, 1000, 100.002, false}, Case{4, 1000, 100.0, false}, Case{3, 1001, 100.0, false}}) {
    EXPECT_EQ(state.isUpToDate(c.pipeline, c.size, c.mtime), c.expected) << c.pipeline << " " << c.size << " " << c.mtime;
  }
}

TEST_F(SlideStoreTest, UnknownPhaseReadsAsNoStateAndDeletingNothingSucceeds) {
  const auto id = addRecording("Deck");
  ASSERT_TRUE(db().replaceSlides(id, readyState(), {slideRecord(1, "a")}, {}));
  exec("UPDATE slide_extraction_state SET phase = 'running'");
  EXPECT_FALSE(db().slideExtractionState(id));
  db().deleteSlides(id);
  EXPECT_TRUE(db().slides(id).empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM slide_text"), 0);
  db().deleteSlides(id);
}

TEST_F(SlideStoreTest, ReadsSkipRowsWithoutIdentityAndDefaultTheRest) {
  const auto id = addRecording("Deck");
  const std::string r = std::to_string(id);
  exec("INSERT INTO slides (recording_id, ordinal, first_t_ms, image_file, width, height, crop_x, crop_y, crop_w,"
       " crop_h, dhash, confidence, kind, title, ocr_text) VALUES"
       " (" + r + ", 1, 0, 'a.png', 'w', 'h', 'x', 'y', 'w', 'h', 'd', 'c', x'00', x'00', x'00'),"
       " (" + r + ", 2, 'never', 'b.png', 1, 1, 0, 0, 1, 1, 1, 1, 'k', NULL, ''),"
       " (" + r + ", 3, 0, x'00', 1, 1, 0, 0, 1, 1, 1, 1, 'k', NULL, ''),"
       " (" + r + ", 4, 9e300, 'd.png', 1, 1, 0, 0, 1, 1, 1, 1, 'k', NULL, '')");
  const auto slides = db().slides(id);
  ASSERT_EQ(slides.size(), 1u);
  EXPECT_EQ(slides[0].record.kind, "slides");
  EXPECT_EQ(slides[0].record.width, 0);
  EXPECT_EQ(slides[0].record.crop, (Manager::CropRect{}));
  EXPECT_FALSE(slides[0].title());
  EXPECT_EQ(slides[0].ocrText(), "");
}

TEST_F(SlideStoreTest, EveryMediaStoreOperationNeedsAnOpenConnection) {
  const auto id = addRecording("Deck");
  db().closeForTesting();
  const std::vector<std::function<void()>> operations = {
      [&] { db().slides(id); },
      [&] { db().slideExtractionState(id); },
      [&] { db().replaceSlides(id, readyState(), {}, {}); },
      [&] { db().deleteSlides(id); },
      [&] { db().screenCaptures(id); },
      [&] { db().updateScreenCaptureRanking(id, {}); },
      [&] { db().updateScreenCaptureLabels(id, {}); },
      [&] { db().keyDetails(id); },
      [&] { db().replaceKeyDetails(id, 1, true, "s0:0|d0:0", {}); },
      [&] { db().frameIndexState(id); },
      [&] { db().beginFrameIndex(id, 1, 1, 1, 1, false); },
      [&] { db().searchFrameText(id, "\"x\"", 0); },
      [&] { db().voiceProfiles(); },
      [&] { db().applyVoiceLineChanges(id, "run", {}, dateAt(1)); },
      [&] { db().searchSegmentMoments("\"x\"", 0, 0); },
      [&] { db().searchSlideText("\"x\"", 5, 5, 1); },
      [&] { db().searchScreenCaptureText("\"x\"", 5, 5, 1); },
      [&] { db().searchFrameTextAcrossLibrary("\"x\"", 5, 5); },
      [&] { db().audioLeadTimes({}); },
  };
  for (std::size_t i = 0; i < operations.size(); ++i) {
    SCOPED_TRACE(i);
    expectDatabaseError(DatabaseErrorCode::initializationFailed, operations[i]);
  }
}

}  // namespace
}  // namespace murmory::db::testing
