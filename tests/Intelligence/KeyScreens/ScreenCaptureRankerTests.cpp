// Scores and featuring of key screens, and the extra places for screens that reveal keys.
#include <gtest/gtest.h>

#include <cmath>

#include "Intelligence/FrameSearch/Screens/ScreenCaptureRanker.h"
#include "Intelligence/FrameSearch/Screens/ScreenTextTokens.h"

namespace murmory::ai {
namespace {

using Ranker = ScreenCaptureRanker;
const ScreenCaptureConfiguration kStandard = ScreenCaptureConfiguration::standard();
const Ranker kRanker{kStandard};

std::string tokens(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) text += (i > first ? " " : "") + std::string("tok") + char('a' + i / 26) + char('a' + i % 26);
  return text;
}

Ranker::Item item(std::int64_t firstMs, double seconds, std::string ocr, std::string fresh) {
  return {firstMs, {{firstMs, firstMs + static_cast<std::int64_t>(seconds * 1000)}}, std::move(ocr), std::move(fresh)};
}

TEST(ScreenCaptureRanker, StemsAndSpokenWords) {
  const std::vector<std::pair<std::string, std::string>> stems = {
      {"deployments", "deployment"}, {"running", "runn"}, {"boxes", "boxe"}, {"notes", "note"}, {"wishes", "wish"},
      {"fixed", "fixed"}, {"sing", "sing"}, {"things", "thing"}, {"12345", "12345"}, {"uses", "uses"}, {"indexes", "index"}, {"cats", "cats"}};
  for (const auto& [w, s] : stems) EXPECT_EQ(Ranker::stem(w), s) << w;
  EXPECT_EQ(Ranker::spokenWords("API key, rotated"), (std::set<std::string>{"api", "key", "apikey", "keyrotat", "rotat"}));
  EXPECT_EQ(Ranker::stopWords().size(), 47u);
}

TEST(ScreenCaptureRanker, SignalsOfOneCaptureWithoutTranscript) {
  EXPECT_TRUE(kRanker.rank({}, {}, 0.0, 0).empty());
  const auto r = kRanker.rank({item(0, 90, tokens(0, 15), tokens(0, 15))}, {}, std::nullopt, 60000);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].novelty, 1.0);
  EXPECT_DOUBLE_EQ(r[0].dwell, 1.0);
  EXPECT_FALSE(r[0].talkedAbout);
  EXPECT_NEAR(r[0].score, (0.35 + 0.2) / 0.75, 1e-12);
  EXPECT_TRUE(r[0].featured);
  const auto still = kRanker.rank({item(0, 0, tokens(0, 15), "")}, {}, std::nullopt, 60000);
  EXPECT_EQ(still[0].novelty, 0.0);
  EXPECT_EQ(still[0].dwell, 0.0);
}

TEST(ScreenCaptureRanker, ARepeatedCaptureHasNoNoveltyAndAnIdentifierCountsOnce) {
  const std::string id = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  const auto r = kRanker.rank({item(0, 10, tokens(0, 5) + "\n" + id, tokens(0, 5) + "\n" + id),
                               item(600000, 10, tokens(0, 5) + "\n" + id, tokens(0, 5) + "\n" + id)},
                              {}, std::nullopt, 60000);
  EXPECT_EQ(r[1].novelty, 0.0);
  EXPECT_NEAR(r[0].highValue, 1.0 / 3, 1e-12);
  EXPECT_EQ(r[1].highValue, 0.0);
  const auto errors = kRanker.rank({item(0, 10, "Access denied here", "Access denied here"),
                                    item(600000, 10, "Access denied here", "Access denied here")},
                                   {}, std::nullopt, 60000);
  EXPECT_GT(errors[1].highValue, 0.0);  // errors are never remembered
}

TEST(ScreenCaptureRanker, AddressPointsAreCapped) {
  const auto r = kRanker.rank({item(0, 10, "", "ann@example.com bob@example.com portal.contoso.net")}, {}, std::nullopt, 0);
  EXPECT_NEAR(r[0].highValue, 1.0 / 3, 1e-12);
}

TEST(ScreenCaptureRanker, TalkedAboutThroughStemsInsideTheWindowOnly) {
  const auto capture = item(60000, 10, "Deployment checklist owners", "Deployment checklist owners");
  const std::vector<Ranker::TranscriptLine> near = {{50, 55, "we went through the deployments"}};
  const auto r = kRanker.rank({capture}, near, 0.0, 600000);
  ASSERT_TRUE(r[0].talkedAbout);
  EXPECT_GT(*r[0].talkedAbout, 0.0);
  EXPECT_EQ(r[0].talkedAboutWords, std::vector<std::string>{"deployment"});
  // The lead moves the window on the transcript's clock.
  const auto late = kRanker.rank({capture}, near, 200.0, 600000);
  EXPECT_EQ(late[0].talkedAbout, 0.0);
  EXPECT_LT(late[0].score, r[0].score);
  // Equal weights are listed by the word.
  const auto both = kRanker.rank({capture}, {{50, 55, "owners and the checklist"}}, 0.0, 600000);
  EXPECT_EQ(both[0].talkedAboutWords, (std::vector<std::string>{"checklist", "owners"}));
}

TEST(ScreenCaptureRanker, SamePageTooCloseAndSameWindow) {
  // A repeat ten minutes later shows the same page.
  const auto page = kRanker.rank({item(0, 90, tokens(0, 10), tokens(0, 10)), item(600000, 90, tokens(0, 10), "")},
                                 {}, std::nullopt, 1200000);
  EXPECT_TRUE(page[0].featured);
  EXPECT_EQ(page[1].notFeaturedBecause, Ranker::NotFeatured(Ranker::SamePage{0, 1.0}));

  // 30 s later, three of ten tokens shared: similar enough to be too close unless its new text
  // is mostly new.
  const std::string later = tokens(0, 3) + " " + tokens(50, 7);
  const auto close = kRanker.rank({item(0, 90, tokens(0, 10), tokens(0, 10)),
                                   item(30000, 90, later, tokens(0, 3) + " " + tokens(50, 2))},
                                  {}, std::nullopt, 1200000);
  ASSERT_TRUE(close[1].notFeaturedBecause);
  EXPECT_EQ(close[1].notFeaturedBecause->index(), 1u);
  EXPECT_NEAR(std::get<Ranker::TooClose>(*close[1].notFeaturedBecause).similarity, 3.0 / 17, 1e-12);
  const auto spread = kRanker.rank({item(0, 90, tokens(0, 10), tokens(0, 10)), item(30000, 90, later, later)}, {},
                                   std::nullopt, 1200000);
  EXPECT_TRUE(spread[1].featured);
  // Mostly new text that still holds most of the window's words: the same window.
  const std::string window = tokens(0, 6) + " " + tokens(50, 6);
  const auto same = kRanker.rank({item(0, 90, tokens(0, 10), tokens(0, 10)),
                                  item(100000, 90, window, tokens(50, 3))},
                                 {}, std::nullopt, 1200000);
  ASSERT_TRUE(same[1].notFeaturedBecause);
  EXPECT_EQ(std::get<Ranker::SameWindow>(*same[1].notFeaturedBecause).as, 0u);
}

TEST(ScreenCaptureRanker, FeaturedCountThenTheHigherScoreUpToTheLimit) {
  // Ten minutes: five featured at 0.2, then up to seven at 0.6. Every capture here scores between.
  std::vector<Ranker::Item> items;
  for (int i = 0; i < 8; ++i) items.push_back(item(i * 400000, 30, tokens(i * 10, 10), tokens(i * 10, 3)));
  const auto r = kRanker.rank(items, {}, std::nullopt, 600000);
  int featured = 0;
  for (const auto& ranking : r) {
    EXPECT_GT(ranking.score, 0.2);
    EXPECT_LT(ranking.score, 0.6);
    featured += ranking.featured;
    if (!ranking.featured) {
      EXPECT_FALSE(ranking.notFeaturedBecause);
    }
  }
  EXPECT_EQ(featured, 5);
  // Captures of equal score are taken in time order.
  EXPECT_TRUE(r[0].featured);
  EXPECT_FALSE(r[7].featured);
}

// Captures that only show a labelled key, with `seconds` on screen: scores between 0.1 and 0.2,
// so that the regular selection features none of them.
Ranker::Item keyScreen(std::int64_t firstMs, double seconds, const std::string& value, const std::string& extra = "") {
  return item(firstMs, seconds, "Client Secret: " + value + extra, "");
}

TEST(ScreenKeyRevealFeaturing, GroupsOfOneKeySetFeatureTheLongestShown) {
  const std::string key = "Xy7~Qm2.Lk9_Pz4-Rt";
  auto r = kRanker.rank({keyScreen(0, 10, key), keyScreen(100000, 20, key, "\nother words")}, {}, std::nullopt, 0);
  ASSERT_GE(r[0].score, 0.1);
  ASSERT_LT(r[1].score, 0.2);
  EXPECT_EQ(r[0].keyReveals, 1);
  EXPECT_TRUE(r[1].featured && r[1].featuredForKeys);
  EXPECT_FALSE(r[0].featured);
  EXPECT_EQ(r[0].notFeaturedBecause, Ranker::NotFeatured(Ranker::SameKeys{1}));
  r = kRanker.rank({keyScreen(0, 10, key), keyScreen(100000, 10, key)}, {}, std::nullopt, 0);
  EXPECT_TRUE(r[0].featuredForKeys);
  EXPECT_EQ(r[1].notFeaturedBecause, Ranker::NotFeatured(Ranker::SameKeys{0}));
  // Read slightly differently by recognition: still one value.
  r = kRanker.rank({keyScreen(0, 10, key), keyScreen(100000, 10, "Xy7~QmZ.Lk9_Pz4-Rt")}, {}, std::nullopt, 0);
  EXPECT_EQ(r[1].notFeaturedBecause, Ranker::NotFeatured(Ranker::SameKeys{0}));
}

TEST(ScreenKeyRevealFeaturing, AtMostThreeExtraAndNoneUnderTheScore) {
  const std::vector<std::string> keys = {"Xy7~Qm2.Lk9_Pz4-Rt", "Bc4^Hn8.Ws1_Jd6-Gf", "Tu3~Ze5.Oa2_Vk7-Ny",
                                         "Pm9^Rb1.Cx6_Eh3-Lw"};
  std::vector<Ranker::Item> items;
  for (std::size_t i = 0; i < keys.size(); ++i) items.push_back(keyScreen(static_cast<std::int64_t>(i) * 100000, 10, keys[i]));
  items.push_back(keyScreen(900000, 1, "Qa8~Wd2.Gh5_Mn1-Zx"));  // too short on screen: score under 0.1
  const auto r = kRanker.rank(items, {}, std::nullopt, 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r[i].featuredForKeys) << i;
  EXPECT_FALSE(r[3].featured);
  EXPECT_EQ(r[3].notFeaturedBecause, Ranker::NotFeatured(Ranker::SameKeys{}));
  EXPECT_LT(r[4].score, 0.1);
  EXPECT_FALSE(r[4].featured);
  EXPECT_FALSE(r[4].notFeaturedBecause);
  EXPECT_EQ(r[4].keyReveals, 1);
}

TEST(ScreenKeyRevealFeaturing, AKeyShownByAFeaturedCaptureOwnsItsRepeats) {
  const std::string key = "Xy7~Qm2.Lk9_Pz4-Rt";
  const std::string text = tokens(0, 10) + "\nClient Secret: " + key;
  // The repeat is passed over as the same page, then told which capture showed its key first.
  const auto r = kRanker.rank({item(0, 90, text, text), item(600000, 90, text, "")}, {}, std::nullopt, 1200000);
  EXPECT_TRUE(r[0].featured);
  EXPECT_FALSE(r[0].featuredForKeys);
  EXPECT_EQ(r[1].notFeaturedBecause, Ranker::NotFeatured(Ranker::SameKeys{0}));
  // No key anywhere: nothing changes.
  const auto none = kRanker.rank({item(0, 90, tokens(0, 10), tokens(0, 10))}, {}, std::nullopt, 0);
  EXPECT_EQ(none[0].keyReveals, 0);
}

}  // namespace
}  // namespace murmory::ai

namespace murmory::ai {
namespace {

TEST(ScreenTextTokens, TokensOfSeveralLinesAreThoseOfTheWholeText) {
  using Kind = ScreenTextTokens::Token::Kind;
  const auto tokens = ScreenTextTokens::highValueTokens(
      "Open https://Portal.contoso.com/setup\nthen portal.contoso.com\r\nand ann@example.com\nsee docs.example.org",
      {"error"});
  EXPECT_EQ(tokens, (std::set<ScreenTextTokens::Token>{{Kind::email, "ann@example.com"},
                                                      {Kind::url, "https://portal.contoso.com/setup"},
                                                      {Kind::domain, "docs.example.org"}}));
}

}  // namespace
}  // namespace murmory::ai
