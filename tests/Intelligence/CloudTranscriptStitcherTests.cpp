#include <gtest/gtest.h>

#include "Intelligence/CloudTranscriptStitcher.h"

namespace murmory::ai {
namespace {

using Word = CloudTimedSegment::Word;

// A segment of words " w" spaced one per second from `start`, relative to its chunk.
CloudTimedSegment spoken(double start, std::vector<std::string> words) {
  CloudTimedSegment s;
  s.start = start;
  double t = start;
  for (auto& w : words) {
    s.words.push_back({" " + w, t, t + 0.8});
    s.text += (s.text.empty() ? "" : " ") + w;
    t += 1;
  }
  s.end = t - 0.2;
  return s;
}

std::string allText(const std::vector<CloudTimedSegment>& segments) {
  std::string out;
  for (const auto& s : segments) out += (out.empty() ? "" : "|") + s.text;
  return out;
}

TEST(CloudTranscriptStitcherTest, OneChunkIsMovedAndClampedIntoItself) {
  CloudTimedSegment s{-1, 50, "hello", {{"hello", 2, 80}}};
  const auto out = CloudTranscriptStitcher::stitch({{100, 160, false, {s}}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].start, 100);
  EXPECT_EQ(out[0].end, 150);
  EXPECT_EQ(out[0].words[0].start, 102);
  EXPECT_EQ(out[0].words[0].end, 160);
}

TEST(CloudTranscriptStitcherTest, WordsSharedInTheOverlapAreKeptOnce) {
  // Chunk 1 ends at 60; chunk 2 starts at 55. Both heard "we ship on friday" at 55..59.
  CloudChunkTranscript first{0, 60, false, {spoken(50, {"so", "then", "well", "now", "ok", "we", "ship", "on", "friday"})}};
  CloudChunkTranscript second{55, 120, true, {spoken(0, {"we", "ship", "on", "friday", "and", "then", "more"})}};
  const auto out = CloudTranscriptStitcher::stitch({first, second});
  EXPECT_EQ(allText(out), "so then well now ok we ship on friday|and then more");
}

TEST(CloudTranscriptStitcherTest, KeysIgnoreCaseAndAccentsButNotApostrophes) {
  CloudChunkTranscript first{0, 60, false, {spoken(55, {"le", "Café", "ouvert"})}};
  CloudChunkTranscript second{55, 120, true, {spoken(0, {"le", "cafe", "ouvert", "demain"})}};
  // Matched, the split falls before the run: the later chunk's copy stays. Unmatched, the
  // overlap would split at its middle ("le Café ouvert|demain").
  EXPECT_EQ(allText(CloudTranscriptStitcher::stitch({first, second})), "le cafe ouvert demain");
  CloudTranscriptStitcher::SharedWord a{0, 0, 1, "don t", 1};
  CloudTranscriptStitcher::SharedWord b{0, 0, 1, "dont", 1};
  EXPECT_FALSE(CloudTranscriptStitcher::longestSharedRun({a}, {b}, 5));
}

TEST(CloudTranscriptStitcherTest, ASingleSharedWordIsNotTrustedTheOverlapSplitsAtItsMiddle) {
  CloudChunkTranscript first{0, 60, false, {spoken(54, {"alpha", "beta", "gamma", "delta", "eps"})}};
  CloudChunkTranscript second{56, 120, true, {spoken(0, {"gamma", "x", "y", "z"})}};
  // Overlap 56..60, middle 58: the earlier side keeps words whose middle is before it.
  const auto out = CloudTranscriptStitcher::stitch({first, second});
  EXPECT_EQ(allText(out), "alpha beta gamma delta|y z");
}

TEST(CloudTranscriptStitcherTest, AnEmptyLaterChunkStillTrimsTheEarlierSide) {
  CloudChunkTranscript first{0, 60, false, {spoken(54, {"a1", "b1", "c1", "d1", "e1"})}};
  CloudChunkTranscript second{56, 120, true, {}};
  EXPECT_EQ(allText(CloudTranscriptStitcher::stitch({first, second})), "a1 b1 c1 d1");
}

TEST(CloudTranscriptStitcherTest, SegmentsWithoutWordsAreCutByTheirSyntheticTimes) {
  CloudChunkTranscript first{0, 60, false, {{58, 60, "gone words", {}}}};
  CloudChunkTranscript second{55, 120, true, {{0, 4, "kept text here", {}}}};
  const auto out = CloudTranscriptStitcher::stitch({first, second});
  // Synthetic times: "gone words" lies past the overlap's middle; of the later side only "here".
  EXPECT_EQ(allText(out), "here");
  EXPECT_TRUE(out[0].words.empty());
}

TEST(CloudTranscriptStitcherTest, RebuiltTextIsTheKeptWordsAsSentTrimmed) {
  CloudTimedSegment s{0, 3, " see you soon", {{" see", 0, 1}, {" you", 1, 2}, {" soon", 2, 3}}};
  const auto words = CloudTranscriptStitcher::timedWords(s);
  const auto rebuilt = CloudTranscriptStitcher::rebuild(s, words, {2});
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->text, "see you");
  EXPECT_EQ(rebuilt->end, 2);
  EXPECT_FALSE(CloudTranscriptStitcher::rebuild(s, words, {0, 1, 2}));
}

TEST(CloudTranscriptStitcherTest, TheSplitPrefersSegmentBoundariesThenTheMiddle) {
  using SW = CloudTranscriptStitcher::SharedWord;
  // Four shared words; the earlier side's segment boundary lies before the third.
  std::vector<SW> previous = {{0, 0, 2, "a", 1}, {0, 1, 2, "b", 2}, {1, 0, 2, "c", 3}, {1, 1, 2, "d", 4}};
  std::vector<SW> next = {{0, 0, 4, "a", 1}, {0, 1, 4, "b", 2}, {0, 2, 4, "c", 3}, {0, 3, 4, "d", 4}};
  const auto run = CloudTranscriptStitcher::longestSharedRun(previous, next, 1);
  ASSERT_TRUE(run);
  EXPECT_EQ(*run, (CloudTranscriptStitcher::Match{0, 0, 4}));
  // k = 4 cuts no segment on either side.
  EXPECT_EQ(CloudTranscriptStitcher::splitPoint(*run, previous, next), 4u);
}

}  // namespace
}  // namespace murmory::ai
