// Slide extraction on videos made with ffmpeg, read by the real decoder and Tesseract.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <gtest/gtest.h>
#include <sys/time.h>

#include <fstream>
#include <random>

#include "Intelligence/FrameSearch/Slides/SlideExtractionJob.h"
#include "support/GeneratedDecks.h"
#include "support/MadeVideos.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;

const char* const font = murmory::testing::kDejaVuSans;
const char* const boldFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

struct DeckSlide {
  std::string title;
  std::vector<std::string> bullets;
};

const std::vector<DeckSlide> deck = {
    {"Quarterly Revenue Review", {"Revenue grew in every region", "Margins held steady"}},
    {"Hiring Plan Engineering", {"Twelve new engineers", "Two new team leads"}},
    {"Product Roadmap Launch", {"Beta opens in March", "General release in June"}},
    {"Customer Feedback Survey", {"Support scores improved", "Onboarding needs work"}},
    {"Budget Forecast Spending", {"Cloud costs are flat", "Travel budget reduced"}},
    {"Security Review Findings", {"Rotate service keys", "Enable audit logging"}},
    {"Partner Program Expansion", {"Three new resellers", "Training portal opens"}},
    {"Marketing Campaign Results", {"Webinar signups doubled", "Email opens improved"}},
    {"Support Ticket Trends", {"Median response halved", "Backlog under control"}},
    {"Next Steps Summary", {"Owners confirm dates", "Review again in April"}},
};

// A text drawn during [from, to) seconds.
std::string drawn(const std::string& text, const char* fontFile, int size, int x, int y, double from, double to,
                  const std::string& colour = "black") {
  return "drawtext=fontfile=" + std::string(fontFile) + ":text='" + text + "':fontsize=" + std::to_string(size) +
         ":fontcolor=" + colour + ":x=" + std::to_string(x) + ":y=" + std::to_string(y) + ":enable='between(t," +
         std::to_string(from) + "," + std::to_string(to) + ")'";
}

// A generated deck of w x h: dark text on a white page with an orange accent.
murmory::testing::GeneratedDeck whiteDeck(std::string name, int w, int h) {
  murmory::testing::GeneratedDeck deck;
  deck.name = std::move(name);
  deck.width = w;
  deck.height = h;
  deck.theme = {{255, 255, 255}, {20, 20, 20}, {200, 110, 40}, false};
  return deck;
}

// Sizes given for 1080 lines, scaled to a deck `h` lines high.
auto scaledFrom1080(int h) {
  return [k = h / 1080.0](int v) { return static_cast<int>(v * k); };
}

bool makeVideo(const fs::path& out, const std::string& source, const std::string& filters, double seconds) {
  return murmory::testing::runFfmpeg({"-f", "lavfi", "-i", source, "-vf", filters, "-t", std::to_string(seconds), "-c:v",
                                      "libx264", "-pix_fmt", "yuv420p", "-g", "10", out.string()}) &&
         fs::exists(out);
}

class SlideExtractionVideoTest : public ::testing::Test {
 protected:
  SlideExtractionVideoTest() : database(std::make_shared<db::DatabaseManager>(folder / "murmory.db")) {}

  std::int64_t addRecording() {
    return database->saveRecording("Review", platform::Date(std::chrono::seconds(1'700'000'000)), 60.0,
                                   folder / "a.m4a", 1000, std::string("zoom.us"), std::nullopt, 0.0, false);
  }

  SlideExtractionJob job() {
    auto live = SlideExtractionJob::live(database, SlidesConfiguration::standard);
    live.imageStore = SlideImageStore(folder / "Murmory" / "Slides", SlidesConfiguration::standard);
    live.screenImageStore = live.imageStore.sibling(SlideImageStore::Folder::screens);
    if (std::getenv("MURMORY_SLIDES_TRACE"))
      live.trace = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    return live;
  }

  std::variant<SlideExtractionOutcome, std::string> run(std::int64_t id, const fs::path& video) {
    std::variant<SlideExtractionOutcome, std::string> result;
    const auto theJob = job();
    murmory::testing::runOnMain(
        [&]() -> asio::awaitable<void> {
          try {
            auto running = theJob.run(id, video, false);
            result = co_await std::move(running);
          } catch (const SlideExtractionError& e) {
            result = e.code();
          }
        },
        std::chrono::minutes(5));
    return result;
  }

  // Films the deck as a window recording, extracts it and scores what was stored.
  murmory::testing::DeckScore extracted(const murmory::testing::GeneratedDeck& deck) {
    const auto video = folder / (deck.name + ".mp4");
    EXPECT_TRUE(murmory::testing::writeDeckVideo(deck, folder / deck.name, video));
    const auto id = addRecording();
    lastRecording = id;
    const auto result = run(id, video);
    if (const auto* error = std::get_if<std::string>(&result)) ADD_FAILURE() << *error;
    return murmory::testing::scoreDeck(deck, database->slides(id), database->screenCaptures(id));
  }
  static std::string listed(const murmory::testing::DeckScore& score) {
    std::string out;
    for (const auto& m : score.misses) out += m + "\n";
    return out;
  }

  murmory::testing::TempFolder folder;
  std::shared_ptr<db::DatabaseManager> database;
  std::int64_t lastRecording = 0;  // the recording `extracted` made last
};

TEST_F(SlideExtractionVideoTest, ATenSlideDeckGivesItsSlidesInOrderWithTheirTitles) {
  std::string filters;
  const double each = 8;
  for (std::size_t i = 0; i < deck.size(); ++i) {
    const double from = i * each, to = (i + 1) * each;
    if (!filters.empty()) filters += ",";
    filters += drawn(deck[i].title, boldFont, 46, 80, 60, from, to);
    for (std::size_t b = 0; b < deck[i].bullets.size(); ++b)
      filters += "," + drawn(deck[i].bullets[b], font, 32, 110, 200 + 70 * static_cast<int>(b), from, to);
    filters += "," + drawn(std::to_string(i + 1) + " / 10", font, 24, 860, 490, from, to);
  }
  const auto video = folder / "deck.mp4";
  ASSERT_TRUE(makeVideo(video, "color=c=white:s=960x540:r=5", filters, deck.size() * each));

  const auto id = addRecording();
  const auto result = run(id, video);
  ASSERT_TRUE(std::holds_alternative<SlideExtractionOutcome>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<SlideExtractionOutcome>(result), SlideExtractionOutcome::extracted(10));
  const auto slides = database->slides(id);
  ASSERT_EQ(slides.size(), deck.size());
  for (std::size_t i = 0; i < slides.size(); ++i) {
    ASSERT_TRUE(slides[i].title()) << i;
    const auto read = SlideWords::words(*slides[i].title(), 2);
    const auto drawnWords = SlideWords::words(deck[i].title, 2);
    EXPECT_GE(SlideWords::jaccard(read, drawnWords), 0.8) << *slides[i].title() << " vs " << deck[i].title;
    EXPECT_TRUE(fs::exists(job().imageStore.imageURL(id, slides[i].imageFile()))) << i;
  }
  EXPECT_EQ(std::get<SlideExtractionOutcome>(run(id, video)), SlideExtractionOutcome::upToDate(10));
  // A touched file is read again.
  const struct timeval times[2] = {{1'800'000'000, 0}, {1'800'000'000, 0}};
  ASSERT_EQ(::utimes(video.c_str(), times), 0);
  EXPECT_EQ(std::get<SlideExtractionOutcome>(run(id, video)), SlideExtractionOutcome::extracted(10));
}

TEST_F(SlideExtractionVideoTest, ASlideBuiltBulletByBulletAndShownAgainIsOneSlide) {
  // Slide A gains a bullet every 8 s, slide B follows, then A is shown again in full.
  const std::vector<std::string> bullets = {"Revenue grew in every region", "Margins held steady this year",
                                            "Hiring stays within the plan"};
  std::string filters;
  auto slideA = [&](double from, double to, std::size_t shown) {
    filters += (filters.empty() ? "" : ",") + drawn("Quarterly Revenue Review", boldFont, 46, 80, 60, from, to);
    for (std::size_t b = 0; b < shown; ++b)
      filters += "," + drawn(bullets[b], font, 32, 110, 200 + 70 * static_cast<int>(b), from, to);
    filters += "," + drawn("1 / 2", font, 24, 860, 490, from, to);
  };
  slideA(0, 8, 1);
  slideA(8, 16, 2);
  slideA(16, 24, 3);
  filters += "," + drawn("Product Roadmap Launch", boldFont, 46, 80, 60, 24, 40) + "," +
             drawn("Beta opens in March", font, 32, 110, 200, 24, 40) + "," +
             drawn("General release in June", font, 32, 110, 270, 24, 40) + "," + drawn("2 / 2", font, 24, 860, 490, 24, 40);
  slideA(40, 56, 3);
  const auto video = folder / "build.mp4";
  ASSERT_TRUE(makeVideo(video, "color=c=white:s=960x540:r=5", filters, 56));
  const auto id = addRecording();
  const auto result = run(id, video);
  ASSERT_TRUE(std::holds_alternative<SlideExtractionOutcome>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<SlideExtractionOutcome>(result), SlideExtractionOutcome::extracted(2));
  const auto slides = database->slides(id);
  ASSERT_EQ(slides.size(), 2u);
  EXPECT_EQ(slides[0].appearances().size(), 2u) << "built up, then shown again";
  EXPECT_NE(slides[0].ocrText().find("Hiring stays"), std::string::npos) << "the fullest build stands for it";
}

TEST_F(SlideExtractionVideoTest, AMeetingWindowGivesKeyScreensOfItsDocumentAndConsole) {
  // A meeting window: letterbox bars, a control toolbar, a webcam-like tile of noise, and the
  // shared screen showing a document for 30 s and then a console with an ID.
  std::string document;
  const char* const paragraphs[] = {"Migration plan for the billing service", "Step one moves the invoices table",
                                    "Step two switches the readers over", "Step three retires the old cluster",
                                    "Rollback keeps the old cluster warm", "Owners review the plan on Friday",
                                    "Costs stay inside the current budget", "Questions go to the platform team"};
  for (int i = 0; i < 8; ++i)
    document += drawn(paragraphs[i], font, 22, 120, 90 + 40 * i, 0, 30) + ",";
  std::string console = "drawbox=x=100:y=70:w=620:h=360:color=0x1e1e1e:t=fill:enable='between(t,30,60)',";
  const char* const commands[] = {"$ az login --tenant contoso", "Tenant ID 3f2504e0-4f89-11d3-9a0c-0305e82c3301",
                                  "$ az account show --output table", "Subscription Production West Europe",
                                  "$ kubectl get pods -n billing"};
  for (int i = 0; i < 5; ++i)
    console += drawn(commands[i], font, 20, 120, 100 + 45 * i, 30, 60, "white") + ",";
  const std::string filters =
      "[0:v]drawbox=x=0:y=0:w=960:h=40:color=black:t=fill,drawbox=x=0:y=500:w=960:h=40:color=black:t=fill,"
      "drawbox=x=0:y=450:w=960:h=50:color=0x2b2b2b:t=fill,"
      "drawbox=x=400:y=462:w=26:h=26:color=white:t=fill,drawbox=x=450:y=462:w=26:h=26:color=0xd03030:t=fill,"
      "drawbox=x=500:y=462:w=26:h=26:color=white:t=fill," +
      document + console + "null[base];[1:v]geq=random(1)*255:128:128[tile];[base][tile]overlay=x=770:y=60";
  const auto video = folder / "meeting.mp4";
  ASSERT_TRUE(murmory::testing::runFfmpeg({"-f", "lavfi", "-i", "color=c=0xf4f4f4:s=960x540:r=5", "-f", "lavfi", "-i",
                                           "nullsrc=s=160x90:r=5", "-filter_complex", filters, "-t", "60", "-c:v",
                                           "libx264", "-pix_fmt", "yuv420p", "-g", "10", video.string()}));
  const auto id = addRecording();
  std::vector<std::string> trace;
  auto theJob = job();
  theJob.trace = [&](const std::string& line) { trace.push_back(line); };
  std::variant<SlideExtractionOutcome, std::string> result;
  murmory::testing::runOnMain(
      [&]() -> asio::awaitable<void> {
        auto running = theJob.run(id, video, false);
        result = co_await std::move(running);
      },
      std::chrono::minutes(5));
  ASSERT_TRUE(std::holds_alternative<SlideExtractionOutcome>(result));
  EXPECT_TRUE(database->slides(id).empty());
  const auto screens = database->screenCaptures(id);
  ASSERT_FALSE(screens.empty());
  // Both are windows: neither shows code or a web address, the document has 8 lines (a document
  // needs more than 60 or scrolling) and the console's commands carry no code marker.
  bool consoleFeatured = false, documentSeen = false;
  for (const auto& s : screens) {
    if (s.ocrText().find("3f2504e0") != std::string::npos) {
      consoleFeatured = s.featured();
      EXPECT_EQ(s.kind(), "window") << s.ocrText();
    }
    if (s.ocrText().find("billing service") != std::string::npos) {
      documentSeen = true;
      EXPECT_EQ(s.kind(), "window") << s.ocrText();
    }
    EXPECT_TRUE(fs::exists(theJob.screenImageStore.imageURL(id, s.imageFile())));
  }
  EXPECT_TRUE(consoleFeatured);
  EXPECT_TRUE(documentSeen);
  EXPECT_FALSE(trace.empty());
}

TEST_F(SlideExtractionVideoTest, NoiseAloneGivesNothing) {
  const auto video = folder / "noise.mp4";
  ASSERT_TRUE(makeVideo(video, "nullsrc=s=960x540:r=5", "geq=random(1)*255:128:128", 30));
  const auto id = addRecording();
  const auto result = run(id, video);
  ASSERT_TRUE(std::holds_alternative<SlideExtractionOutcome>(result)) << std::get<std::string>(result);
  const auto outcome = std::get<SlideExtractionOutcome>(result);
  EXPECT_EQ(outcome.which, SlideExtractionOutcome::Case::noSlides);
  EXPECT_TRUE(database->slides(id).empty());
  EXPECT_TRUE(database->screenCaptures(id).empty());
}

TEST_F(SlideExtractionVideoTest, FilesThatAreNoVideo) {
  const auto id = addRecording();
  ::mkfifo((folder / "fifo.mp4").c_str(), 0600);
  fs::create_directory(folder / "folder.mp4");
  std::ofstream(folder / "empty.mp4").close();
  std::ofstream(folder / "text.mp4") << "not a video at all";
  fs::create_symlink(folder / "loop-b.mp4", folder / "loop-a.mp4");
  fs::create_symlink(folder / "loop-a.mp4", folder / "loop-b.mp4");
  struct Case {
    const char* name;
    std::variant<SlideExtractionOutcome, std::string> result;
  } cases[] = {
      {"fifo.mp4", SlideExtractionOutcome::videoNotAvailable()},
      {"folder.mp4", SlideExtractionOutcome::videoNotAvailable()},
      {"loop-a.mp4", SlideExtractionOutcome::videoNotAvailable()},
      {"empty.mp4", std::string("unreadableVideo")},
      {"text.mp4", std::string("unreadableVideo")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(id, folder / c.name), c.result) << c.name;
    if (std::holds_alternative<std::string>(c.result)) {
      const auto state = database->slideExtractionState(id);
      ASSERT_TRUE(state) << c.name;
      EXPECT_EQ(state->phase, db::SlideExtractionPhase::failed) << c.name;
    }
  }
}

// Five slides of a word or two under the header, footer and company line that every slide of the
// deck carries: each new slide moves the means of one or two blocks only, and most of each slide's
// words are those lines. Each slide is its own, with its own words and the time it was shown, at a
// window larger than the frame (scaled down by the decoder) and at a quarter of it.
TEST_F(SlideExtractionVideoTest, SlidesSharingAHeaderAndFooterStayApartAtTheirTimes) {
  const char* const titles[] = {"Revenue", "Hiring", "Copper", "Warehouse", "Juniper"};
  const char* const notes[] = {"Grew", "Twelve", "Prices", "7103", "Beta"};
  for (const std::string size : {"2400x1350", "960x540"}) {
    SCOPED_TRACE(size);
    const double k = std::stoi(size) / 960.0;
    auto px = [&](int v) { return std::to_string(static_cast<int>(v * k)); };
    auto at = [&](const std::string& text, const char* fontFile, int fontSize, int x, int y, double from, double to) {
      return "drawtext=fontfile=" + std::string(fontFile) + ":text='" + text + "':fontsize=" + px(fontSize) +
             ":fontcolor=black:x=" + px(x) + ":y=" + px(y) + ":enable='between(t," + std::to_string(from) + "," +
             std::to_string(to) + ")'";
    };
    std::string filters = at("Larkwell Quarterly Business Review", font, 18, 20, 12, 0, 80) + "," +
                          at("Confidential internal use only", font, 18, 20, 510, 0, 80) + "," +
                          at("Larkwell Systems Inc", font, 18, 700, 510, 0, 80);
    for (int i = 0; i < 5; ++i) {
      const double from = i * 15, to = (i + 1) * 15 - 0.01;
      filters += "," + at(titles[i], boldFont, 46, 80, 80, from, to) + "," + at(notes[i], font, 32, 110, 200, from, to);
    }
    const auto video = folder / ("deck-" + size + ".mp4");
    ASSERT_TRUE(makeVideo(video, "color=c=white:s=" + size + ":r=5", filters, 75));
    const auto id = addRecording();
    const auto result = run(id, video);
    ASSERT_TRUE(std::holds_alternative<SlideExtractionOutcome>(result)) << std::get<std::string>(result);
    EXPECT_EQ(std::get<SlideExtractionOutcome>(result), SlideExtractionOutcome::extracted(5));
    const auto slides = database->slides(id);
    ASSERT_EQ(slides.size(), 5u);
    for (std::size_t i = 0; i < slides.size(); ++i) {
      const auto words = SlideWords::words(slides[i].ocrText(), 2);
      EXPECT_TRUE(words.contains(SlideWords::words(titles[i], 2).begin()->c_str())) << slides[i].ocrText();
      EXPECT_TRUE(words.contains(SlideWords::words(notes[i], 2).begin()->c_str())) << slides[i].ocrText();
      // Sampled every 2 s: found at the first sample that shows it.
      EXPECT_GE(slides[i].firstTimeMs(), static_cast<std::int64_t>(i) * 15000) << i;
      EXPECT_LE(slides[i].firstTimeMs(), static_cast<std::int64_t>(i) * 15000 + 2500) << i;
    }
  }
}


// A deck whose third slide is a picture without words (a photo-like texture, which the recognizer
// reads as short scraps): it is a slide of its own with its picture, and the scraps are in no slide
// and no key screen, so a search never finds them.
TEST_F(SlideExtractionVideoTest, APictureOnlySlideIsASlideAndItsScrapsAreNotWords) {
  const char* const titles[] = {"Quarterly Revenue Review", "Hiring Plan Engineering", "", "Product Roadmap Launch",
                                "Budget Forecast Spending"};
  const char* const notes[] = {"Revenue grew in every region", "Twelve new engineers", "", "Beta opens in March",
                               "Cloud costs are flat"};
  const double each = 12;
  std::string filters = "[0:v]";
  for (int i = 0; i < 5; ++i) {
    const double from = i * each, to = (i + 1) * each - 0.01;
    if (i == 2) continue;
    filters += drawn(titles[i], boldFont, 46, 80, 60, from, to) + "," + drawn(notes[i], font, 32, 110, 200, from, to) +
               ",";
  }
  // A still texture: smooth shading under a fine pseudo-random grain, in colour.
  filters +=
      "null[base];[1:v]geq=lum='128+60*sin(X/19)*cos(Y/13)+mod(X*7919+Y*104729\\,61)-30':cb='128+50*sin(Y/29)':"
      "cr='128+50*cos(X/31)'[photo];[base][photo]overlay=x=120:y=70:enable='between(t," +
      std::to_string(2 * each) + "," + std::to_string(3 * each - 0.01) + ")'";
  const auto video = folder / "pictured.mp4";
  ASSERT_TRUE(murmory::testing::runFfmpeg({"-f", "lavfi", "-i", "color=c=white:s=960x540:r=5", "-f", "lavfi", "-i",
                                           "color=c=black:s=720x400:r=5", "-filter_complex", filters, "-t",
                                           std::to_string(5 * each), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g",
                                           "10", video.string()}));
  const auto id = addRecording();
  std::vector<std::string> trace;
  auto theJob = job();
  theJob.trace = [&](const std::string& line) { trace.push_back(line); };
  std::variant<SlideExtractionOutcome, std::string> result;
  murmory::testing::runOnMain(
      [&]() -> asio::awaitable<void> {
        auto running = theJob.run(id, video, false);
        result = co_await std::move(running);
      },
      std::chrono::minutes(5));
  std::string said;
  for (const auto& line : trace) said += line + "\n";
  ASSERT_TRUE(std::holds_alternative<SlideExtractionOutcome>(result)) << said;
  const auto slides = database->slides(id);
  ASSERT_EQ(slides.size(), 5u) << said;
  SlideWords::WordSet drawnWords;
  for (int i = 0; i < 5; ++i) {
    const auto w = SlideWords::words(std::string(titles[i]) + " " + notes[i], 2);
    drawnWords.insert(w.begin(), w.end());
  }
  for (std::size_t i = 0; i < slides.size(); ++i) {
    EXPECT_GE(slides[i].firstTimeMs(), static_cast<std::int64_t>(i * each * 1000)) << i;
    EXPECT_LE(slides[i].firstTimeMs(), static_cast<std::int64_t>(i * each * 1000) + 2500) << i;
    EXPECT_TRUE(fs::exists(theJob.imageStore.imageURL(id, slides[i].imageFile()))) << i;
  }
  EXPECT_TRUE(SlideWords::words(slides[2].ocrText(), 1).empty()) << slides[2].ocrText();
  for (const auto& screen : database->screenCaptures(id))
    for (const auto& word : SlideWords::words(screen.ocrText(), 1))
      EXPECT_TRUE(drawnWords.contains(word)) << "a key screen holds \"" << word << "\" in: " << screen.ocrText();
}

// Decks whose slides change between the 2 s samples, at times drawn from a fixed seed across the
// whole step: each slide is dated at the first picture that shows it (within a second), not at the
// first sample after it, at a window larger than the frame and at a small one.
TEST_F(SlideExtractionVideoTest, SlidesChangingBetweenSamplesAreDatedWhenFirstShown) {
  std::mt19937 random(20261231);
  const auto& words = murmory::testing::deckWordList();
  auto word = [&] { return words[random() % words.size()]; };
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{2400, 1350}, {960, 540}}) {
    auto deck = whiteDeck("between-" + std::to_string(w), w, h);
    const auto px = scaledFrom1080(h);
    std::int64_t t = 0;
    for (int s = 0; s < 7; ++s) {
      murmory::testing::DeckShowing showing;
      showing.slide = s + 1;
      showing.lines = {{word() + " " + word(), px(84), px(90), px(210)},
                       {word() + " " + word() + " " + std::to_string(10 + s), px(52), px(130), px(400)}};
      showing.startMs = t;
      // 6 to 10 s (long enough to be read), ending anywhere within a sampling step.
      showing.endMs = t + 6000 + static_cast<std::int64_t>(random() % 4000);
      t = showing.endMs;
      deck.showings.push_back(showing);
    }
    SCOPED_TRACE(deck.name);
    const auto score = extracted(deck);
    const auto misses = listed(score);
    EXPECT_EQ(score.slides, 7) << misses;
    EXPECT_EQ(score.foundWithinSecond, score.slides) << misses;
    EXPECT_EQ(score.falseShownAgain, 0) << misses;
  }
}

// Quick decks: slides shown 3 to 5 s, at times drawn from a fixed seed, so that many hold one
// sample or two of the 2 s grid, each found within a second of its first showing; a frame caught
// between two slides (400 ms of another picture, on a sample) is no slide of its own.
TEST_F(SlideExtractionVideoTest, SlidesShownThreeToFiveSecondsAreFoundAndAFlickerIsNot) {
  std::mt19937 random(20261232);
  const auto& words = murmory::testing::deckWordList();
  auto word = [&] { return words[random() % words.size()]; };
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1920, 1080}, {960, 540}}) {
    auto deck = whiteDeck("quick-" + std::to_string(w), w, h);
    const auto px = scaledFrom1080(h);
    auto slide = [&](int n) {
      return std::vector<murmory::testing::DeckLine>{{word() + " " + word(), px(84), px(90), px(210)},
                                                     {word() + " " + word() + " " + std::to_string(10 + n), px(52),
                                                      px(130), px(400)}};
    };
    std::int64_t t = 0;
    int slides = 0;
    for (int s = 0; s < 10; ++s) {
      murmory::testing::DeckShowing showing;
      showing.slide = ++slides;
      showing.lines = slide(s);
      showing.startMs = t;
      // The first and last 8 s; between them 3 to 5 s, ending anywhere within a sampling step.
      const bool outer = s == 0 || s == 9;
      showing.endMs = t + (outer ? 8000 : 3000 + static_cast<std::int64_t>(random() % 2000));
      if (s == 5) {
        // A flicker over the sample nearest its end: this slide ends early.
        const std::int64_t sample = (showing.endMs / 2000 + 1) * 2000;
        showing.endMs = sample - 200;
        deck.showings.push_back(showing);
        murmory::testing::DeckShowing flicker;
        flicker.slide = 100;
        flicker.lines = slide(50);
        flicker.startMs = showing.endMs;
        flicker.endMs = sample + 200;
        deck.showings.push_back(flicker);
        t = flicker.endMs;
        continue;
      }
      t = showing.endMs;
      deck.showings.push_back(showing);
    }
    SCOPED_TRACE(deck.name);
    const auto score = extracted(deck);
    const auto misses = listed(score);
    EXPECT_EQ(score.slides, 10) << misses;
    EXPECT_EQ(score.foundWithinSecond, score.slides) << misses;
    EXPECT_EQ(score.falseShownAgain, 0) << misses;
    const auto stored = database->slides(lastRecording);
    std::string texts;
    for (const auto& s : stored) texts += s.ocrText() + "\n";
    EXPECT_EQ(stored.size(), 10u) << texts;
  }
}

// Decks of one template whose slides differ by one word of a small title ("east" then "west"),
// drawn from a fixed seed at two window sizes: the strokes of one letter or two move fewer cells of
// the ink map than a cut needs, yet each is a slide of its own, found at its time, and the later
// showing of one is told as that slide shown again, not as the slide it replaced.
TEST_F(SlideExtractionVideoTest, ATitleWordReplacedInSmallTypeIsASlideOfItsOwn) {
  std::mt19937 random(20261233);
  const auto& words = murmory::testing::deckWordList();
  auto word = [&] { return words[random() % words.size()]; };
  const char* const regions[] = {"north", "south", "east", "west", "central"};
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{960, 540}, {1280, 720}}) {
    auto deck = whiteDeck("replaced-" + std::to_string(w), w, h);
    const auto px = scaledFrom1080(h);
    deck.template_ = {{word() + " " + word() + " systems quarterly review", px(26), px(40), px(48)},
                      {"confidential internal use only", px(24), px(40), h - px(30)}};
    auto slide = [&](const std::string& region) {
      return std::vector<murmory::testing::DeckLine>{
          {word() + " integration plan " + region, px(60), px(90), px(210)},
          {word() + " " + word() + " " + std::to_string(10 + random() % 90), px(44), px(130), px(380)}};
    };
    // Each region's next one differs by a letter or two ("east" then "west").
    const int first = static_cast<int>(random() % 5), second = static_cast<int>(random() % 5);
    const auto a = slide(regions[first]);
    auto aNext = a;
    aNext.front().text = aNext.front().text.substr(0, aNext.front().text.rfind(' ') + 1) + regions[(first + 1) % 5];
    const auto c = slide(regions[second]);
    auto cNext = c;
    cNext.front().text = cNext.front().text.substr(0, cNext.front().text.rfind(' ') + 1) + regions[(second + 1) % 5];
    const std::vector<std::pair<int, std::vector<murmory::testing::DeckLine>>> order = {
        {1, a}, {2, aNext}, {3, slide("")}, {2, aNext}, {4, c}, {5, cNext}, {6, slide("")}};
    std::int64_t t = 0;
    for (const auto& [number, lines] : order) {
      murmory::testing::DeckShowing showing;
      showing.slide = number;
      showing.lines = lines;
      showing.startMs = t;
      showing.endMs = t + 7000 + static_cast<std::int64_t>(random() % 4000);
      t = showing.endMs;
      deck.showings.push_back(showing);
    }
    SCOPED_TRACE(deck.name);
    const auto score = extracted(deck);
    const auto misses = listed(score);
    EXPECT_EQ(score.slides, 6) << misses;
    EXPECT_EQ(score.foundWithinSecond, score.slides) << misses;
    EXPECT_EQ(score.falseShownAgain, 0) << misses;
    const auto stored = database->slides(lastRecording);
    std::string texts;
    for (const auto& s : stored) texts += s.ocrText() + "\n";
    EXPECT_EQ(stored.size(), 6u) << texts;
  }
}

// A mouse pointer moved over a slide's text and page between samples, a few times a slide, moves
// about as few cells of the ink map as a word replaced in small type: each slide stays one slide
// with one showing, found at its time.
TEST_F(SlideExtractionVideoTest, APointerMovedOverASlideIsNoSlideOfItsOwn) {
  std::mt19937 random(20261234);
  const auto& words = murmory::testing::deckWordList();
  auto word = [&] { return words[random() % words.size()]; };
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{960, 540}, {1920, 1080}}) {
    auto deck = whiteDeck("pointer-" + std::to_string(w), w, h);
    const auto px = scaledFrom1080(h);
    std::int64_t t = 0;
    for (int s = 0; s < 4; ++s) {
      const std::vector<murmory::testing::DeckLine> lines = {
          {word() + " integration plan", px(60), px(90), px(210)},
          {word() + " " + word() + " " + std::to_string(10 + s), px(44), px(130), px(380)},
          {word() + " " + word(), px(44), px(130), px(500)}};
      // Four places a slide, each held 3 to 5 s: on the title, on a body line, on the page.
      for (int place = 0; place < 4; ++place) {
        murmory::testing::DeckShowing showing;
        showing.slide = s + 1;
        showing.lines = lines;
        const int row = std::vector<int>{px(180), px(350), px(470), px(700)}[random() % 4];
        showing.pointer = cv::Point(px(100) + static_cast<int>(random() % static_cast<unsigned>(px(900))), row);
        showing.startMs = t;
        showing.endMs = t + 3000 + static_cast<std::int64_t>(random() % 2000);
        t = showing.endMs;
        deck.showings.push_back(showing);
      }
    }
    SCOPED_TRACE(deck.name);
    const auto score = extracted(deck);
    const auto misses = listed(score);
    EXPECT_EQ(score.slides, 4) << misses;
    EXPECT_EQ(score.foundWithinSecond, score.slides) << misses;
    EXPECT_EQ(score.falseShownAgain, 0) << misses;
    const auto stored = database->slides(lastRecording);
    std::string texts;
    for (const auto& s : stored) texts += s.ocrText() + " @" + std::to_string(s.firstTimeMs()) + "\n";
    EXPECT_EQ(stored.size(), 4u) << texts;
  }
}

// A slide with a video playing in part of it, shown 3 to 5 s between still slides at times drawn
// from a fixed seed, so that it holds one sample or two of the 2 s grid: the change between its
// samples lies in the playing region alone, and the pictures right after a sample move there. It
// is a slide of its own, found within a second of its first showing.
TEST_F(SlideExtractionVideoTest, AQuickSlideWithAVideoPlayingInItIsASlide) {
  std::mt19937 random(20261235);
  const auto& words = murmory::testing::deckWordList();
  auto word = [&] { return words[random() % words.size()]; };
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1920, 1080}, {960, 540}}) {
    auto deck = whiteDeck("video-" + std::to_string(w), w, h);
    const auto px = scaledFrom1080(h);
    std::int64_t t = 0;
    for (int s = 0; s < 9; ++s) {
      murmory::testing::DeckShowing showing;
      showing.slide = s + 1;
      showing.lines = {{word() + " " + word(), px(84), px(90), px(210)},
                       {word() + " " + word() + " " + std::to_string(10 + s), px(52), px(130), px(400)}};
      showing.video = s % 2 == 1;
      showing.startMs = t;
      showing.endMs = t + (showing.video ? 3000 + static_cast<std::int64_t>(random() % 2000)
                                         : 6000 + static_cast<std::int64_t>(random() % 3000));
      t = showing.endMs;
      deck.showings.push_back(showing);
    }
    SCOPED_TRACE(deck.name);
    const auto score = extracted(deck);
    const auto misses = listed(score);
    EXPECT_EQ(score.slides, 9) << misses;
    EXPECT_EQ(score.foundWithinSecond, score.slides) << misses;
    EXPECT_EQ(score.falseShownAgain, 0) << misses;
  }
}

// The words around a video playing in a slide are read, as on its still neighbours: on decks with
// a tinted title band at two window sizes, the slide's title, line and footer are found by search.
TEST_F(SlideExtractionVideoTest, TheWordsAroundAVideoPlayingInASlideAreRead) {
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{960, 540}, {1920, 1080}}) {
    murmory::testing::GeneratedDeck deck;
    deck.name = "video-words-" + std::to_string(w);
    deck.width = w;
    deck.height = h;
    deck.theme = {{235, 245, 250}, {60, 40, 30}, {60, 130, 200}, false};
    deck.titleBand = true;
    const double k = h / 1080.0;
    auto px = [&](int v) { return static_cast<int>(v * k); };
    deck.template_ = {{"confidential internal use only", px(24), px(40), h - px(30)}};
    const std::vector<std::pair<std::string, std::string>> slides = {
        {"timber integration plan", "owners confirm dates 12"},
        {"growth integration plan south", "feedback summary 46"},
        {"harbor integration plan", "budget travel 73"},
        {"copper integration plan", "pricing summit 58"}};
    std::int64_t t = 0;
    for (std::size_t s = 0; s < slides.size(); ++s) {
      murmory::testing::DeckShowing showing;
      showing.slide = static_cast<int>(s) + 1;
      showing.lines = {{slides[s].first, px(60), px(90), px(210)}, {slides[s].second, px(60), px(130), px(380)},
                       {std::to_string(s + 1) + " / 4", px(24), w - px(160), h - px(30)}};
      showing.video = s == 1;
      showing.startMs = t;
      showing.endMs = t + (showing.video ? 20000 : 15000);
      t = showing.endMs;
      deck.showings.push_back(showing);
    }
    SCOPED_TRACE(deck.name);
    const auto score = extracted(deck);
    const auto misses = listed(score);
    EXPECT_EQ(score.foundWithinSecond, 4) << misses;
    EXPECT_EQ(score.wordsFound, score.words) << misses;
    const auto stored = database->slides(lastRecording);
    ASSERT_EQ(stored.size(), 4u);
    const auto read = SlideWords::words(stored[1].ocrText(), 2);
    for (const auto& word : SlideWords::words(slides[1].first + " " + slides[1].second, 2))
      EXPECT_TRUE(read.contains(word)) << word << " in " << stored[1].ocrText();
  }
}

// A dark deck drawn from a fixed seed whose slide with a playing video ends a few hundred ms after
// its last sample: the pictures after that sample show the next slide, so where the video plays is
// read after an earlier sample of the slide, and its words are read around the video.
TEST_F(SlideExtractionVideoTest, TheWordsAroundAVideoAreReadWhenItsSlideEndsJustAfterASample) {
  auto deck = murmory::testing::generateDecks(20261231, 8, 17)[4];
  deck.showings.resize(4);
  ASSERT_TRUE(deck.theme.dark);
  ASSERT_TRUE(deck.showings[2].video);
  SCOPED_TRACE(deck.name);
  const auto score = extracted(deck);
  const auto misses = listed(score);
  EXPECT_EQ(score.foundWithinSecond, score.slides) << misses;
  EXPECT_EQ(score.wordsFound, score.words) << misses;
}

// A slice of the generated-deck benchmark's corpus (a fixed seed): two light decks and two dark ones
// of one template each, at several window sizes, with slides of 3 to 60 s, titles that differ by
// one word, builds and a playing video, filmed whole with their headers and footers. None of their
// slides is told as another shown again; most are in the slide list within one sampling step of
// their first showing, and most words of 24 px or more are held by a slide or key screen shown at
// their time. (The goal, every slide and every such word, is the
// benchmark's; where this slice still falls short is listed on failure.)
TEST_F(SlideExtractionVideoTest, GeneratedDecksGiveTheirSlidesAtTheirTimes) {
  std::vector<murmory::testing::GeneratedDeck> decks;
  int light = 0, dark = 0;
  for (auto& deck : murmory::testing::generateDecks(7, 12, 6))
    if ((deck.theme.dark ? dark : light)++ < 2) decks.push_back(std::move(deck));
  ASSERT_EQ(decks.size(), 4u);
  murmory::testing::DeckScore total;
  for (const auto& deck : decks) {
    SCOPED_TRACE(deck.name);
    const auto score = extracted(deck);
    EXPECT_EQ(score.falseShownAgain, 0) << listed(score);
    total += score;
  }
  const auto misses = listed(total);
  EXPECT_GE(total.foundWithinStep * 5, total.slides * 3) << total.foundWithinStep << " of " << total.slides << "\n" << misses;
  EXPECT_GE(total.wordsFound * 10, total.words * 7) << total.wordsFound << " of " << total.words;
}

}  // namespace
}  // namespace murmory::ai
