// Name spelling comparison and the consolidation of a video's name sightings into people.
#include <gtest/gtest.h>

#include "Intelligence/MeetingRoster/Video/VideoRosterConsolidator.h"

namespace murmory::ai {
namespace {

using Source = VideoNameSighting::Source;

VideoRosterConsolidator consolidator() {
  return {VideoRosterConsolidator::Tuning::standard, MeetingRosterConfiguration::standard};
}

VideoNameSighting at(std::string raw, double time, Source source = Source::panel, double x = 0.7, double y = 0.2) {
  return {std::move(raw), time, cv::Rect2d(x, y, 0.1, 0.02), source};
}

// Readings of one name every second from `from` to `to`.
void seen(std::vector<VideoNameSighting>& out, const std::string& raw, double from, double to,
          Source source = Source::panel, double y = 0.2) {
  for (double t = from; t <= to; t += 1) out.push_back(at(raw, t, source, 0.7, y));
}

TEST(NameSpellingTest, EditDistanceAndMarks) {
  using C = VideoRosterConsolidator;
  EXPECT_EQ(C::editDistance("", "abc"), 3u);
  EXPECT_EQ(C::editDistance("same", "same"), 0u);
  EXPECT_EQ(C::editDistance("\u00e9", "e\u0301"), 0u);
  EXPECT_EQ(C::withoutLeadingMarkKey("sp sample"), "sp sample");
  EXPECT_EQ(C::withoutLeadingMarkKey("sp sample person"), "sample person");
  EXPECT_EQ(C::withoutLeadingMarkKey("de la cruz"), "la cruz");
  EXPECT_FALSE(C::differsInOneLongWord("sample persons", "sample personz"));
  EXPECT_TRUE(C::differsInOneLongWord("ann sample persons", "ann sample personz"));
  EXPECT_FALSE(C::differsInOneLongWord("ann sampl persons", "ann sampx personz"));
  EXPECT_FALSE(C::differsInOneLongWord("ann large fives", "ann large fivez"));
}

TEST(NameSpellingTest, CloseReadings) {
  using C = VideoRosterConsolidator;
  EXPECT_FALSE(C::closeReadings("samplename", "samplename"));  // one word
  EXPECT_FALSE(C::closeReadings("ann lee", "ann lee"));        // under ten letters
  EXPECT_TRUE(C::closeReadings("jonathan samplewood", "jonathan samp"));  // last word cut
  EXPECT_FALSE(C::closeReadings("annika samplewood", "annikx samplewood"));  // six-letter first word misread
  EXPECT_FALSE(C::closeReadings("samplewoodx persontonne", "samplewoxyx persontoxye"));  // 2 + 2 edits
  EXPECT_TRUE(C::closeReadings("samplewood persontonne", "samplewoxd persontonne"));
}

TEST(NameSpellingTest, LooselyTheNameSameSpellingAndSelf) {
  const auto c = consolidator();
  EXPECT_FALSE(c.looselyTheName("Samantha", "Samanta"));
  EXPECT_FALSE(c.looselyTheName("Dana Cole", "Mark Cole"));
  EXPECT_FALSE(c.looselyTheName("Dana Lee", "Dana Lex"));
  EXPECT_TRUE(c.looselyTheName("Dana Whitford", "Dana Whi"));
  EXPECT_FALSE(c.looselyTheName("Dana Whitford", "Dana Wh"));
  EXPECT_TRUE(c.sameSpelling("SP Sample Person", "Sample Person"));
  EXPECT_FALSE(c.sameSpelling("Sample", "Sample Person"));  // the prefix rule needs a space
  EXPECT_TRUE(c.sameSpelling("Sample Pe", "Sample Person"));
  EXPECT_FALSE(c.isSelfName("Dana Cole", std::string("   ")));
  EXPECT_FALSE(c.isSelfName("Dana Cole", std::nullopt));
  EXPECT_TRUE(c.isSelfName("Dana Cole", std::string(" Dana Cole ")));
}

TEST(NameSpellingTest, ListedName) {
  const auto c = consolidator();
  EXPECT_EQ(c.listedName("Dana Colé", {"Ed Park", "Dana Cole"}), "Dana Cole");
  EXPECT_EQ(c.listedName("Zed Qwerty", {"Ed Park", "Dana Cole"}), std::nullopt);
  EXPECT_EQ(c.listedName("Abcd", {"Abce", "Abcf"}), std::nullopt);  // a tie
  EXPECT_EQ(c.listedName("Dana", {}), std::nullopt);
}

TEST(VideoRosterConsolidatorTest, EmptyAndRejectedInput) {
  const auto c = consolidator();
  EXPECT_EQ(c.consolidate({}, std::nullopt), VideoRosterConsolidator::Result{});
  EXPECT_EQ(c.consolidate({at("Participants (3)", 0), at("Mute", 5)}, std::nullopt).nameByKey.size(), 0u);
}

TEST(VideoRosterConsolidatorTest, SteadinessThresholdFollowsTheSpan) {
  const auto c = consolidator();
  // All at one instant: threshold 0, every name passes.
  auto r = c.consolidate({at("Dana Cole", 3), at("Ed Park", 3, Source::panel, 0.7, 0.3)}, std::nullopt);
  EXPECT_EQ(r.nameByKey.size(), 2u);
  // A 10-second video asks 4 seconds of steadiness; a name read once is dropped.
  std::vector<VideoNameSighting> s;
  seen(s, "Dana Cole", 0, 10);
  seen(s, "Ed Park", 0, 3, Source::panel, 0.3);
  s.push_back(at("Flo Grey", 5, Source::panel, 0.7, 0.4));
  r = c.consolidate(s, std::nullopt);
  EXPECT_EQ(r.nameByKey, (std::map<std::string, std::string>{{"dana cole", "Dana Cole"}}));
  EXPECT_EQ(c.longestTrack({at("A B", 0), at("A B", 12)}), 0);
  EXPECT_EQ(c.longestTrack({at("A B", 0), at("A B", 5, Source::panel, 0.72)}), 0);
}

TEST(VideoRosterConsolidatorTest, OneWordLabelsAndLoneNames) {
  const auto c = consolidator();
  std::vector<VideoNameSighting> s;
  seen(s, "Dana", 0, 20, Source::label, 0.5);
  seen(s, "Ed Park", 0, 20, Source::lone, 0.6);
  seen(s, "Flo Grey", 0, 20, Source::panel, 0.3);
  auto r = c.consolidate(s, std::nullopt);
  // Dana is one word seen on tiles only; Ed Park is seen only alone while a panel shows, but as
  // the one steady lone name he may be the user's own tile.
  EXPECT_FALSE(r.nameByKey.contains("dana"));
  EXPECT_TRUE(r.nameByKey.contains("ed park"));
  EXPECT_TRUE(r.nameByKey.contains("flo grey"));
  seen(s, "Gil Hart", 0, 20, Source::lone, 0.7);  // two self-like groups: neither protected
  r = c.consolidate(s, std::nullopt);
  EXPECT_FALSE(r.nameByKey.contains("ed park"));
  EXPECT_FALSE(r.nameByKey.contains("gil hart"));
  r = c.consolidate(s, std::string("Dana"));  // the user by the hint keeps the one-word label
  EXPECT_TRUE(r.nameByKey.contains("dana"));
  EXPECT_EQ(r.selfName, "Dana");
}

TEST(VideoRosterConsolidatorTest, JoinedLabelsAndSpellingMerges) {
  const auto c = consolidator();
  std::vector<VideoNameSighting> s;
  seen(s, "Ann Lee", 0, 20, Source::panel, 0.2);
  seen(s, "Bob Ray", 0, 20, Source::panel, 0.3);
  seen(s, "Ann Lee Bob Ray", 0, 20, Source::label, 0.4);
  seen(s, "Jonathan Smithson", 0, 20, Source::panel, 0.5);
  seen(s, "Jonathan Smlthson", 0, 10, Source::panel, 0.6);
  auto r = c.consolidate(s, std::nullopt);
  EXPECT_FALSE(r.nameByKey.contains("ann lee bob ray"));
  EXPECT_EQ(r.nameByKey.at("jonathan smlthson"), "Jonathan Smithson");
  EXPECT_EQ(r.secondsByName.at("Jonathan Smithson"), 20);  // the merged spelling adds no seconds
  EXPECT_FALSE(r.secondsByName.contains("Jonathan Smlthson"));
  // A longer spelling of a kept person takes over its name.
  s.clear();
  seen(s, "Dana Cole", 0, 20, Source::panel, 0.2);
  seen(s, "Dana Cole Whitford", 0, 10, Source::panel, 0.3);
  r = c.consolidate(s, std::nullopt);
  EXPECT_EQ(r.nameByKey.at("dana cole"), "Dana Cole Whitford");
  EXPECT_EQ(r.secondsByName.at("Dana Cole Whitford"), 20);
}

TEST(VideoRosterConsolidatorTest, DisplaySpellingAndUser) {
  const auto c = consolidator();
  std::vector<VideoNameSighting> s{at("Dana cole", 0), at("Dana Cole", 0)};
  EXPECT_EQ(c.consolidate(s, std::nullopt).nameByKey.at("dana cole"), "Dana Cole");  // equal counts: string order
  s = {at("Ed Park (me)", 0), at("Flo Grey", 0, Source::panel, 0.7, 0.3)};
  auto r = c.consolidate(s, std::nullopt);
  EXPECT_EQ(r.selfName, "Ed Park");
  EXPECT_EQ(c.consolidate({at("Flo Grey", 0)}, std::string(" ")).selfName, std::nullopt);
  // A hint matching two people merges both into the user.
  s.clear();
  seen(s, "Dana Whitford", 0, 10, Source::panel, 0.2);
  seen(s, "Dana Whi", 0, 5, Source::panel, 0.5);
  r = VideoRosterConsolidator({9, 0.4, 11, 0.012, 0.012, 40, 0.8}, MeetingRosterConfiguration::standard)
          .consolidate(s, std::string("Dana Whitford"));
  EXPECT_EQ(r.selfName, "Dana Whitford");
  EXPECT_EQ(r.nameByKey.at("dana whi"), "Dana Whitford");
  EXPECT_EQ(r.secondsByName.at("Dana Whitford"), 15);
  EXPECT_FALSE(r.secondsByName.contains("Dana Whi"));
}

}  // namespace
}  // namespace murmory::ai
