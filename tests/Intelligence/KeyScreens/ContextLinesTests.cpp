// Notes, slides, featured screens and key details as timed lines among a transcript's segments:
// their texts, ids and times, the token budget, the order at equal times, and masking for models
// that do not run on this machine.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <cmath>
#include <limits>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/RAG/RecordingNoteLines.h"
#include "Intelligence/RAG/ScreenContextLines.h"
#include "Intelligence/RAG/SlideContextLines.h"
#include "support/MainLoop.h"

namespace murmory::ai {
namespace {

using Segments = std::vector<db::TranscriptSegment>;
constexpr std::int64_t k40 = std::int64_t{1} << 40;
constexpr std::int64_t k41 = std::int64_t{1} << 41;
constexpr std::int64_t k42 = std::int64_t{1} << 42;

// Tokens are blank-separated words. Every count is kept, and a count that starts while another is
// still running is noted: each one yields to the loop before it answers.
struct Counter {
  std::vector<std::string> texts;
  int running = 0;
  bool overlapped = false;
  ContextTokenCounter counter() {
    return [this](const std::string& text) -> asio::awaitable<std::int64_t> {
      texts.push_back(text);
      overlapped = overlapped || running > 0;
      ++running;
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      --running;
      co_return static_cast<std::int64_t>(keytext::splitSpaces(text).size());
    };
  }
};

template <class T>
T run(std::function<asio::awaitable<T>()> work) {
  T result{};
  murmory::testing::runOnMain([&]() -> asio::awaitable<void> { result = co_await work(); });
  return result;
}

db::TranscriptSegment spoken(std::int64_t id, double start, std::string text = "said") {
  db::TranscriptSegment s;
  s.id = id;
  s.startTime = start;
  s.endTime = start + 1;
  s.text = std::move(text);
  s.speaker = "Ann";
  return s;
}

db::StoredSlide slide(std::int64_t id, int ordinal, std::int64_t ms, std::optional<std::string> title, std::string ocr) {
  db::StoredSlide s;
  s.id = id;
  s.record.ordinal = ordinal;
  s.record.firstTimeMs = ms;
  s.record.title = std::move(title);
  s.record.ocrText = std::move(ocr);
  return s;
}

db::StoredScreenCapture screen(std::int64_t id, int ordinal, std::int64_t ms, std::optional<std::string> title,
                               std::string ocr, std::string fresh = "", bool featured = true, double score = 0.5,
                               std::optional<std::string> label = std::nullopt) {
  db::StoredScreenCapture c;
  c.id = id;
  c.record.ordinal = ordinal;
  c.record.firstTimeMs = ms;
  c.record.title = std::move(title);
  c.record.ocrText = std::move(ocr);
  c.record.newText = std::move(fresh);
  c.record.featured = featured;
  c.record.score = score;
  c.record.label = std::move(label);
  return c;
}

db::StoredKeyDetail detail(std::int64_t id, std::string name, std::string value, std::string kind = "identifier",
                           std::string source = "screen", std::int64_t ms = 0, int sourceOrdinal = 1) {
  db::StoredKeyDetail d;
  d.id = id;
  d.record.name = std::move(name);
  d.record.value = std::move(value);
  d.record.kind = std::move(kind);
  d.record.source = std::move(source);
  d.record.firstTimeMs = ms;
  d.record.sourceOrdinal = sourceOrdinal;
  return d;
}

std::vector<std::string> texts(const Segments& segments) {
  std::vector<std::string> out;
  for (const auto& s : segments) out.push_back(s.speaker + "|" + s.text);
  return out;
}

TEST(SlideContextLines, BudgetFromContextAndTranscript) {
  const auto& standard = SlideContextConfiguration::standard;
  EXPECT_EQ(standard.budget(4096, 10000), (SlideTextBudget{409, 2500}));
  EXPECT_EQ(standard.budget(4096, 1000), (SlideTextBudget{409, 1024}));
  EXPECT_EQ(standard.budget(32000, 200000), (SlideTextBudget{3200, 50000}));
  EXPECT_EQ(standard.budget(-5, 1000).lineTokens, 0);
}

TEST(SlideContextLines, TextsBodiesAndDrafts) {
  EXPECT_EQ(SlideContextLines::text(3, "", ""), "Slide 3");
  EXPECT_EQ(SlideContextLines::text(3, "Roadmap", ""), "Slide 3: Roadmap");
  EXPECT_EQ(SlideContextLines::text(3, "", "Q1 / Q2"), "Slide 3 \u2014 Q1 / Q2");
  EXPECT_EQ(SlideContextLines::text(3, "Roadmap", "Q1 / Q2"), "Slide 3: Roadmap \u2014 Q1 / Q2");
  EXPECT_EQ(SlideContextLines::body(" Roadmap \nQ1\n\n Roadmap\nQ2", "Roadmap"), "Q1 / Roadmap / Q2");

  const auto drafts = SlideContextLines::drafts(
      {slide(7, 2, 5000, "Q3 plan\nSummary", "Q3 plan / Summary\nBody"), slide(8, 1, 5000, std::nullopt, ""),
       slide(9, 3, -9000, std::nullopt, "x"), slide(std::numeric_limits<std::int64_t>::max(), 4, 0, std::nullopt, "")},
      NAN);
  ASSERT_EQ(drafts.size(), 3u);  // the last id cannot be placed in the slides' range
  EXPECT_EQ(drafts[0].ordinal, 3);
  EXPECT_EQ(drafts[0].time, 0.0);  // negative time raised to 0
  EXPECT_EQ(drafts[1].ordinal, 1);  // equal times in ordinal order
  EXPECT_EQ(drafts[2].id, -(7 + k40));
  EXPECT_EQ(drafts[2].title, "Q3 plan / Summary");
  EXPECT_EQ(drafts[2].time, 5.0);
  EXPECT_EQ(SlideContextLines::drafts({slide(1, 1, 1000, std::nullopt, "")}, 2.5)[0].time, 3.5);
}

TEST(SlideContextLines, BudgetedLinesHeadersTitlesAndBodies) {
  using Draft = SlideContextLines::Draft;
  auto lines = [](std::vector<Draft> drafts, SlideTextBudget budget) {
    Counter counter;
    auto counted = counter.counter();
    auto result = run<std::vector<SlideContextLines::Line>>(
        [&]() -> asio::awaitable<std::vector<SlideContextLines::Line>> {
          co_return co_await SlideContextLines::budgetedLines(drafts, budget, counted);
        });
    EXPECT_FALSE(counter.overlapped);
    std::vector<std::string> out;
    for (auto& [draft, line] : result) out.push_back(line);
    return std::make_pair(out, counter.texts.size());
  };
  // No budget: nothing counted.
  EXPECT_EQ(lines({{-1, 4, 0, "", ""}}, {0, 100}), std::make_pair(std::vector<std::string>{}, std::size_t{0}));
  // A bare header within the line limit; one over it gives no line.
  EXPECT_EQ(lines({{-1, 4, 0, "", ""}}, {2, 100}).first, std::vector<std::string>{"Slide 4"});
  EXPECT_TRUE(lines({{-1, 4, 0, "", ""}}, {1, 100}).first.empty());
  // A title too long for the line: cut at a word boundary, ending in "…".
  EXPECT_EQ(lines({{-1, 1, 0, "alpha beta gamma delta", ""}}, {4, 100}).first,
            std::vector<std::string>{"Slide 1: alpha beta\u2026"});
  // Headers that reach the total: headers only, stopping at the first that would pass it.
  EXPECT_EQ(lines({{-1, 1, 0, "one two", "body text"}, {-2, 2, 0, "three four five six", "b"}, {-3, 3, 0, "", "c"}},
                  {10, 6})
                .first,
            (std::vector<std::string>{"Slide 1: one two"}));
  // Room for bodies: each slide gets its share; a long body is fitted.
  const auto fitted = lines({{-1, 1, 0, "T", "a b c d e f g h i j"}, {-2, 2, 0, "", "x y"}}, {10, 12}).first;
  ASSERT_EQ(fitted.size(), 2u);
  EXPECT_TRUE(fitted[0].starts_with("Slide 1: T \u2014 a b"));
  EXPECT_TRUE(fitted[0].ends_with("\u2026"));
  EXPECT_EQ(fitted[1], "Slide 2 \u2014 x y");
}

TEST(SlideContextLines, MergingPlacesLinesAfterSegmentsOfEqualTime) {
  Counter counter;
  auto counted = counter.counter();
  const Segments segments = {spoken(1, 0), spoken(2, 5), spoken(3, 9)};
  const std::vector<db::StoredSlide> noSlides;
  const auto none = run<Segments>([&]() -> asio::awaitable<Segments> {
    co_return co_await SlideContextLines::merging(noSlides, segments, 1, 0, SlideTextBudget{100, 100}, counted);
  });
  EXPECT_EQ(none, segments);
  EXPECT_TRUE(counter.texts.empty());
  const std::vector<db::StoredSlide> slides = {slide(1, 1, 5000, "Roadmap", ""), slide(2, 2, 20000, std::nullopt, "")};
  const auto merged = run<Segments>([&]() -> asio::awaitable<Segments> {
    co_return co_await SlideContextLines::merging(slides, segments, 77, 0, SlideTextBudget{100, 100}, counted);
  });
  EXPECT_EQ(texts(merged), (std::vector<std::string>{"Ann|said", "Ann|said", "Slide|Slide 1: Roadmap", "Ann|said",
                                                     "Slide|Slide 2"}));
  EXPECT_EQ(merged[2].id, -(1 + k40));
  EXPECT_EQ(merged[2].transcriptId, 77);
  EXPECT_EQ(merged[2].startTime, merged[2].endTime);
  EXPECT_EQ(merged[2].confidence, 1.0f);
  EXPECT_TRUE(SlideContextLines::isSlide(merged[2]));
  auto positive = merged[2];
  positive.id = 5;
  EXPECT_FALSE(SlideContextLines::isSlide(positive));
}

TEST(ScreenContextLines, DraftsOfKeyDetailsAndFeaturedScreens) {
  EXPECT_EQ(ScreenContextLines::text(4, "Title", "body"), "Screen 4 (Title): body");
  EXPECT_EQ(ScreenContextLines::text(4, "", ""), "Screen 4");
  const auto details = ScreenContextLines::drafts(
      {detail(1, "Tenant ID", "abc\n def", "identifier", "screen", 9000, 3), detail(2, "From slide", "v", "identifier", "slide"),
       detail(3, "Blank", " \n ", "identifier"), detail(4, "", "value", "identifier", "screen", 1000)},
      0.0);
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].title, "Key detail \u2013 detail");
  EXPECT_EQ(details[1].id, -(1 + k42));
  EXPECT_EQ(details[1].ordinal, 3);
  EXPECT_EQ(details[1].body, "abc / def");
  EXPECT_EQ(details[1].score, 2.0);

  const auto screens = ScreenContextLines::drafts(
      {screen(1, 1, 0, "Stored", "Label line\nStored\nkept", "", true, NAN, "Label line"),
       screen(2, 2, 0, std::nullopt, "hidden", "", false), screen(3, 3, 0, std::nullopt, " \n "),
       screen(4, 4, 1000, "Shown", "old", " new one \n", true, 0.4, "")},
      -5.0);
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].id, -(1 + k41));
  EXPECT_EQ(screens[0].title, "Label line");
  EXPECT_EQ(screens[0].body, "kept");  // both the label and the stored title left out
  EXPECT_EQ(screens[0].score, 0.0);
  EXPECT_EQ(screens[0].time, 0.0);
  EXPECT_EQ(screens[1].title, "Shown");  // an empty label falls back to the title
  EXPECT_EQ(screens[1].body, "new one");
}

TEST(ScreenContextLines, BudgetedLinesGoByScoreAndComeBackInInputOrder) {
  using Draft = ScreenContextLines::Draft;
  auto lines = [](std::vector<Draft> drafts, std::int64_t line, std::int64_t total) {
    Counter counter;
    auto counted = counter.counter();
    auto result = run<std::vector<ScreenContextLines::Line>>(
        [&]() -> asio::awaitable<std::vector<ScreenContextLines::Line>> {
          co_return co_await ScreenContextLines::budgetedLines(drafts, line, total, counted);
        });
    EXPECT_FALSE(counter.overlapped);
    std::vector<std::string> out;
    for (auto& [draft, text] : result) out.push_back(text);
    return std::make_pair(out, counter.texts.size());
  };
  EXPECT_EQ(lines({{-1, 1, 0, "T", "b", 1}}, 0, 10).second, 0u);
  EXPECT_EQ(lines({{-1, 1, 0, "T", "b", 1}}, 10, 0).second, 0u);
  // The higher score takes the budget first; the lines keep the input order.
  EXPECT_EQ(lines({{-1, 1, 0, "", "a b c", 0.1}, {-2, 2, 0, "", "d e", 2.0}, {-3, 3, 0, "", "f", 0.5}}, 10, 8).first,
            (std::vector<std::string>{"Screen 2: d e", "Screen 3: f"}));
  // A header that cannot fit is skipped and the pass goes on; a header-only line for no body.
  EXPECT_EQ(lines({{-1, 1, 0, "", "x", 2.0}, {-2, 2, 0, "Title", "", 1.0}}, 3, 10).first,
            (std::vector<std::string>{"Screen 1: x", "Screen 2 (Title)"}));
  EXPECT_EQ(lines({{-1, 1, 0, "", "x", 2.0}, {-2, 2, 0, "", "", 1.0}}, 1, 10).first, std::vector<std::string>{});
  // A body that cannot fit even shortened drops the candidate, though its header would fit.
  EXPECT_TRUE(lines({{-1, 1, 0, "", "abcdefgh", 1.0}}, 2, 10).first.empty());
  // A title cut to fit keeps the header within the allowance.
  EXPECT_EQ(lines({{-1, 1, 0, "alpha beta gamma", "", 1.0}}, 3, 10).first,
            std::vector<std::string>{"Screen 1 (alpha\u2026)"});
}

TEST(VisualContextLines, SlidesFirstThenScreensAtEqualTimes) {
  const Segments segments = {spoken(1, 0), spoken(2, 10)};
  Counter counter;
  auto counted = counter.counter();
  const std::vector<db::StoredSlide> noSlides;
  const std::vector<db::StoredScreenCapture> notFeatured = {screen(1, 1, 0, "t", "b", "", false)};
  const std::vector<db::StoredKeyDetail> fromSlides = {detail(1, "n", "v", "identifier", "slide")};
  const auto unchanged = run<Segments>([&]() -> asio::awaitable<Segments> {
    co_return co_await VisualContextLines::merging(noSlides, notFeatured, fromSlides, segments, 1, 0,
                                                   SlideTextBudget{100, 100}, counted, true);
  });
  EXPECT_EQ(unchanged, segments);
  EXPECT_TRUE(counter.texts.empty());

  const std::vector<db::StoredSlide> slides = {slide(5, 1, 10000, "Plan", "")};
  const std::vector<db::StoredScreenCapture> screens = {screen(6, 2, 10000, "Console", "ok")};
  const std::vector<db::StoredKeyDetail> details = {detail(7, "Tenant ID", "abc", "identifier", "screen", 10000, 2)};
  const auto merged = run<Segments>([&]() -> asio::awaitable<Segments> {
    co_return co_await VisualContextLines::merging(slides, screens, details, segments, 1, 0, SlideTextBudget{100, 100},
                                                   counted, true);
  });
  EXPECT_EQ(texts(merged), (std::vector<std::string>{"Ann|said", "Ann|said", "Slide|Slide 1: Plan",
                                                     "Screen|Screen 2 (Key detail \u2013 Tenant ID): abc",
                                                     "Screen|Screen 2 (Console): ok"}));
  EXPECT_TRUE(ScreenContextLines::isScreen(merged[3]));
  EXPECT_FALSE(ScreenContextLines::isScreen(merged[2]));
  EXPECT_FALSE(counter.overlapped);

  // Slides that take the whole total leave nothing for screens.
  const std::vector<db::StoredSlide> early = {slide(5, 1, 0, "Plan", "")};
  const std::vector<db::StoredScreenCapture> earlyScreens = {screen(6, 2, 0, "Console", "ok")};
  const std::vector<db::StoredKeyDetail> noDetails;
  const Segments noSegments;
  const auto full = run<Segments>([&]() -> asio::awaitable<Segments> {
    co_return co_await VisualContextLines::merging(early, earlyScreens, noDetails, noSegments, 1, 0,
                                                   SlideTextBudget{10, 3}, counted, true);
  });
  EXPECT_EQ(texts(full), std::vector<std::string>{"Slide|Slide 1: Plan"});
}

TEST(VisualContextLines, SecretsAreMaskedOnlyWhenTheModelIsElsewhere) {
  const std::string secret = "Zx9Qw8Er7Ty6Ui5Op4As";
  const std::vector<db::StoredKeyDetail> details = {detail(1, "Client Secret", secret, "credential"),
                                                    detail(2, "Tenant ID", "contoso-tenant", "identifier")};
  const std::vector<db::StoredScreenCapture> screens = {
      screen(3, 1, 1000, "Portal", "Client Secret: " + secret + "\ntoken Ab3dEf6hIj9kLm2NoP4qRs7T here")};
  const std::vector<db::StoredSlide> slides = {slide(4, 1, 2000, std::nullopt, "copy " + secret)};
  auto merged = [&](bool local) {
    Counter counter;
    auto counted = counter.counter();
    return texts(run<Segments>([&]() -> asio::awaitable<Segments> {
      const Segments none;
      co_return co_await VisualContextLines::merging(slides, screens, details, none, 1, 0, SlideTextBudget{1000, 1000},
                                                     counted, local);
    }));
  };
  const auto remote = merged(false);
  EXPECT_EQ(remote, (std::vector<std::string>{"Screen|Screen 1 (Key detail \u2013 Client Secret): [hidden]",
                                              "Screen|Screen 1 (Key detail \u2013 Tenant ID): contoso-tenant",
                                              "Screen|Screen 1 (Portal): Client Secret: [hidden] / token [hidden] here",
                                              "Slide|Slide 1 \u2014 copy [hidden]"}));
  const auto local = merged(true);
  EXPECT_NE(local[0].find(secret), std::string::npos);
  EXPECT_NE(local[2].find("Ab3dEf6hIj9kLm2NoP4qRs7T"), std::string::npos);
}

TEST(ScreenContextLines, GuidanceNeedsTheFormattedMarker) {
  const std::string guidance(ScreenContextLines::promptGuidance);
  EXPECT_EQ(ScreenContextLines::guided(std::string("P"), "[00:01] Screen: Screen 4 (T): b"), "P\n" + guidance);
  EXPECT_EQ(ScreenContextLines::guided(std::optional<std::string>(), "[00:01] Screen: Screen 4"), guidance);
  EXPECT_EQ(ScreenContextLines::guided(std::optional<std::string>(), "Screen 4 (T): b"), std::nullopt);
  EXPECT_EQ(SlideContextLines::promptGuidance.size(), 93u);
  EXPECT_EQ(RecordingNoteLines::promptGuidance.size(), 137u);
}

TEST(RecordingNoteLines, LineTextsAndPictureTexts) {
  auto note = [](std::int64_t id, double at, std::string text, std::vector<std::optional<std::string>> pictures = {}) {
    db::RecordingNoteRow row;
    row.id = id;
    row.timestamp = at;
    row.text = std::move(text);
    for (auto& ocr : pictures) {
      db::RecordingNoteImageRow image;
      image.ocrText = std::move(ocr);
      row.images.push_back(image);
    }
    return row;
  };
  EXPECT_EQ(RecordingNoteLines::text(note(1, 0, "Ask about budget")), "Ask about budget");
  EXPECT_EQ(RecordingNoteLines::text(note(1, 0, "Budget\n ask about travel ")), "Budget / ask about travel");
  EXPECT_EQ(RecordingNoteLines::text(note(1, 0, "")), "marked this moment");
  EXPECT_EQ(RecordingNoteLines::text(note(1, 0, " \n\n", {std::nullopt})), "[screenshot]");
  EXPECT_EQ(RecordingNoteLines::text(note(1, 0, "See this", {"Q3 revenue\n$4.2M"})),
            "See this [screenshot: Q3 revenue $4.2M]");

  std::string words;
  while (words.size() < 1000) words += "abcdefg ";
  const auto cut = RecordingNoteLines::screenshot(words);
  EXPECT_EQ(cut, "[screenshot: " + words.substr(0, 599) + "\u2026]");  // cut at the last space before 600
  const std::string solid(601, 'x');
  EXPECT_EQ(RecordingNoteLines::screenshot(solid), "[screenshot: " + std::string(600, 'x') + "\u2026]");

  const Segments segments = {spoken(1, 5), spoken(2, 10)};
  const auto merged = RecordingNoteLines::merging({note(9, 10, "late"), note(3, 10, "early id"), note(4, 1, "first"),
                                                   note(5, 20, "last")},
                                                  segments, 42);
  EXPECT_EQ(texts(merged), (std::vector<std::string>{"(Your note)|first", "Ann|said", "Ann|said",
                                                     "(Your note)|early id", "(Your note)|late", "(Your note)|last"}));
  EXPECT_EQ(merged[0].id, -4);
  EXPECT_TRUE(RecordingNoteLines::isNote(merged[0]));
  EXPECT_EQ(RecordingNoteLines::merging({}, segments, 42), segments);
}

}  // namespace
}  // namespace murmory::ai
