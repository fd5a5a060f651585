// The long-meeting summarizer's pure pieces: chunks and their halves, the chunker, the summary
// document and its Markdown, the closing-section reply reader and the text functions.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Database/TopicStore.h"
#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/ClosingSections.h"
#include "Intelligence/RAG/LongMeetingTypes.h"
#include "Intelligence/RAG/MapReduceSummarizer.h"
#include "Intelligence/RAG/SummaryDocument.h"
#include "Intelligence/RAG/TranscriptChunker.h"
#include "Platform/Unicode.h"

namespace murmory::ai {
namespace {

TranscriptChunk::Line line(std::string text, std::int64_t id = 1, double start = 0, double end = 1) {
  return {id, start, end, std::move(text)};
}

db::TranscriptSegment segment(std::int64_t id, double start, std::string text, std::string speaker = "Dana") {
  db::TranscriptSegment s;
  s.id = id;
  s.startTime = start;
  s.endTime = start + 1;
  s.text = std::move(text);
  s.speaker = std::move(speaker);
  return s;
}

TEST(TranscriptChunkTest, SplitsLinesWhereTwiceTheRunningCountReachesTheTotal) {
  struct Case {
    std::vector<std::size_t> lengths;
    std::size_t firstHalfLines;
  };
  for (const Case& c : std::vector<Case>{{{10, 30}, 1}, {{30, 10}, 1}, {{10, 10, 10}, 2}, {{1, 1}, 1}}) {
    std::vector<TranscriptChunk::Line> lines;
    for (std::size_t i = 0; i < c.lengths.size(); ++i)
      lines.push_back(line(std::string(c.lengths[i], 'a'), static_cast<std::int64_t>(i), double(i), double(i) + 1));
    auto chunk = TranscriptChunk::ofLines("X", 7, lines, 100);
    chunk.topic = "Budget";
    chunk.topicIndex = 2;
    auto halves = chunk.split();
    ASSERT_TRUE(halves);
    EXPECT_EQ(halves->first.lines.size(), c.firstHalfLines);
    EXPECT_EQ(halves->first.estimatedTokens + halves->second.estimatedTokens, 100);
    EXPECT_NE(halves->first.id, chunk.id);
    EXPECT_NE(halves->first.id, halves->second.id);
    EXPECT_EQ(halves->second.topic, "Budget");
    EXPECT_EQ(halves->second.topicIndex, 2);
  }
}

TEST(TranscriptChunkTest, SplitsOneLineAtTheSpaceNearestTheMiddleOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::string first;
    std::string second;
  };
  for (const Case& c : std::vector<Case>{
           {"abcde fghij", "abcde", " fghij"},
           {"abcdef", "abc", "def"},
           // Combining marks and emoji stay whole.
           {"e\u0301e\u0301e\u0301e\u0301", "e\u0301e\u0301", "e\u0301e\u0301"},
           {"\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD", "\U0001F44D\U0001F3FD", "\U0001F44D\U0001F3FD"},
       }) {
    auto chunk = TranscriptChunk::ofLines("X", 1, {line(c.text, 4, 2, 3)}, 7);
    auto halves = chunk.split();
    ASSERT_TRUE(halves) << c.text;
    EXPECT_EQ(halves->first.text, c.first);
    EXPECT_EQ(halves->second.text, c.second);
    EXPECT_EQ(halves->second.lines.front().segmentId, 4);
    EXPECT_TRUE(platform::unicode::isValidUtf8(halves->first.text));
  }
  EXPECT_FALSE(TranscriptChunk::ofLines("X", 1, {line("a")}, 1).split());
  EXPECT_FALSE(TranscriptChunk::ofLines("X", 1, {line("")}, 1).split());
  EXPECT_FALSE(TranscriptChunk::ofLines("X", 1, {line("\U0001F44D\U0001F3FD")}, 1).split());
}

TEST(TranscriptChunkTest, TokenEstimatesOfHalvesAddUp) {
  auto chunk = TranscriptChunk::ofLines("X", 1, {line(std::string(10, 'a')), line(std::string(30, 'b'))}, 100);
  auto halves = chunk.split();
  EXPECT_EQ(halves->first.estimatedTokens, 25);
  EXPECT_EQ(halves->second.estimatedTokens, 75);
  auto small = TranscriptChunk::ofLines("X", 1, {line("a"), line("bb")}, 7).split();
  EXPECT_EQ(small->first.estimatedTokens, 2);
  EXPECT_EQ(small->second.estimatedTokens, 5);
  auto free = TranscriptChunk::freeText("F", 1, 0, 5, "hello world", {3, 4}, 4);
  EXPECT_EQ(free.lines.size(), 1u);
  auto freeHalves = free.split();
  EXPECT_TRUE(freeHalves->first.segmentIds.empty());
}

TEST(TranscriptChunkTest, TimeLabelsTruncateAndSurviveBadTimes) {
  struct Case {
    double start, end;
    std::string label;
  };
  for (const Case& c : std::vector<Case>{{0, 299, "0:00 - 4:59"},
                                         {3570, 3723, "59:30 - 1:02:03"},
                                         {59.9, 3600, "0:59 - 1:00:00"},
                                         {std::nan(""), -5, "0:00 - 0:00"},
                                         {1e300, std::numeric_limits<double>::infinity(), "305419896:36:16 - 0:00"}}) {
    auto chunk = TranscriptChunk::freeText("X", 1, c.start, c.end, "t", {}, 1);
    EXPECT_EQ(chunk.timeWindow(), c.label);
  }
}

TEST(TranscriptChunkerTest, WritesSpeakerAndNoteLines) {
  EXPECT_EQ(TranscriptChunker::line(segment(1, 125.4, "Hello")), "[2:05] Dana: Hello\n");
  EXPECT_EQ(TranscriptChunker::line(segment(-3, 125.4, "Hello", "(Your note)")), "[2:05] (Your note) Hello\n");
  EXPECT_EQ(TranscriptChunker::line(segment(7, 125.4, "Hello", "(Your note)")), "[2:05] (Your note): Hello\n");
  EXPECT_TRUE(platform::unicode::isValidUtf8(TranscriptChunker::line(segment(1, 0, "bad \xff\xfe bytes"))));
  ChunkingConfig config{10, 0, 0.25};
  EXPECT_EQ(TranscriptChunker::estimateTokens(std::string(21, 'x'), config), 6);
  config.tokensPerCharacter = std::nan("");
  EXPECT_EQ(TranscriptChunker::estimateTokens("abc", config), 0);
}

TEST(TranscriptChunkerTest, LinesCountTheWholeTextOnce) {
  // Pieces whose characters join code points (accents, emoji sequences, flags, conjuncts, CR LF),
  // pieces that join what follows them, and bad bytes: every line's count adds up to the text's.
  const std::vector<std::string> pieces{"a", " ", "e\u0301", "\U0001F469\u200D\U0001F4BB", "\U0001F1E9\U0001F1EA",
                                        "\u0915\u094D\u0937", "\u200D", "\u0301", "\r", "\n", "\r\n", "\xff",
                                        "\xe2\x82", "\U0001F1E9"};
  std::mt19937 random(7);
  std::vector<db::TranscriptSegment> segments;
  for (int i = 0; i < 300; ++i) {
    std::string text, speaker;
    for (auto k = random() % 8; k > 0; --k) text += pieces[random() % pieces.size()];
    for (auto k = random() % 3; k > 0; --k) speaker += pieces[random() % pieces.size()];
    segments.push_back(segment(i % 5 == 0 ? -i : i, i * 0.5, text, i % 5 == 0 ? "(Your note)" : speaker));
  }
  auto lines = TranscriptChunker::lines(segments);
  std::string whole;
  for (const auto& s : segments) whole += TranscriptChunker::line(s);
  EXPECT_EQ(lines.text(), whole);
  EXPECT_EQ(lines.totalCharacters, platform::unicode::characterCount(whole));
  ASSERT_EQ(lines.lines.size(), segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(lines.characters[i], platform::unicode::characterCount(lines.lines[i].text)) << i;
    EXPECT_EQ(lines.lines[i].segmentId, segments[i].id);
  }
}

// Segments whose formatted lines cost exactly the given tokens at one token per character.
std::vector<db::TranscriptSegment> segmentsCosting(const std::vector<int>& costs) {
  std::vector<db::TranscriptSegment> segments;
  for (std::size_t i = 0; i < costs.size(); ++i) {
    // "[0:0i] D: " is 10 characters, plus the newline.
    auto s = segment(static_cast<std::int64_t>(i), static_cast<double>(i), std::string(costs[i] - 11, 'x'), "D");
    segments.push_back(s);
  }
  return segments;
}

std::vector<std::vector<std::int64_t>> idsOf(const std::vector<TranscriptChunk>& chunks) {
  std::vector<std::vector<std::int64_t>> ids;
  for (const auto& c : chunks) ids.push_back(c.segmentIds);
  return ids;
}

TEST(TranscriptChunkerTest, SizeModeRepeatsTheOverlapUnlessItCannotFit) {
  ChunkingConfig config{40, 16, 1.0};
  EXPECT_EQ(idsOf(TranscriptChunker::chunk(segmentsCosting({16, 16, 16, 16}), 1, config)),
            (std::vector<std::vector<std::int64_t>>{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(idsOf(TranscriptChunker::chunk(segmentsCosting({16, 16, 32}), 1, config)),
            (std::vector<std::vector<std::int64_t>>{{0, 1}, {2}}));
  auto big = TranscriptChunker::chunk(segmentsCosting({60}), 1, config);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big.front().estimatedTokens, 60);
  EXPECT_TRUE(TranscriptChunker::chunk({}, 1, config).empty());
  EXPECT_TRUE(TranscriptChunker::chunk({}, 1, config, {{0, "A"}}, 5).empty());
}

TEST(TranscriptChunkerTest, TopicModeMergesSmallTopicsAndCutsEvenPieces) {
  ChunkingConfig config{100, 0, 1.0};
  auto nine = segmentsCosting(std::vector<int>(9, 20));
  auto chunks = TranscriptChunker::chunk(nine, 1, config, {{0, "Intro"}, {3, "Budget"}, {9, "Ignored"}}, 0);
  ASSERT_EQ(chunks.size(), 3u);  // 60 tokens, then 120 cut in two of 60
  EXPECT_EQ(chunks[0].topic, "Intro");
  EXPECT_EQ(chunks[0].topicIndex, 0);
  EXPECT_EQ(chunks[1].topic, "Budget");
  EXPECT_EQ(chunks[2].topicIndex, 1);

  // Topics of 20, 80 and 30 tokens with a minimum of 50: one topic named by the second.
  auto merged = TranscriptChunker::chunk(segmentsCosting({20, 40, 40, 30}), 1, config,
                                         {{0, "A"}, {1, "B"}, {3, "C"}}, 50);
  for (const auto& c : merged) {
    EXPECT_EQ(c.topic, "B");
    EXPECT_EQ(c.topicIndex, 0);
  }
  // 252 tokens under a 100 limit: three pieces of at most 84.
  auto pieces = TranscriptChunker::chunk(segmentsCosting(std::vector<int>(6, 42)), 1, config, {{0, "T"}}, 0);
  ASSERT_EQ(pieces.size(), 3u);
  for (const auto& p : pieces) EXPECT_LE(p.estimatedTokens, 84);
}

TEST(SummaryDocumentTest, OrdersStandardClosingSectionsUntilACustomOneArrives) {
  SummaryDocument doc;
  doc.add(SummaryPart::closing({"Outcomes & Next Steps", "o"}));
  doc.add(SummaryPart::closing({"Overview", "a"}));
  doc.add(SummaryPart::closing({"Overview", "b"}));
  doc.add(SummaryPart::closing({"Risks", "r"}));
  doc.add(SummaryPart::closing({"Key Decisions", "k"}));
  std::vector<std::string> headings;
  for (const auto& s : doc.closing()) headings.push_back(s.heading);
  EXPECT_EQ(headings, (std::vector<std::string>{"Overview", "Outcomes & Next Steps", "Risks", "Key Decisions"}));
  EXPECT_EQ(doc.closing().front().body, "b");
  doc.leftOutNote = "Left out: 1:00 - 2:00.";
  doc.add(SummaryPart::restart());
  EXPECT_TRUE(doc.isEmpty());
  EXPECT_TRUE(doc.leftOutNote);
}

TEST(SummaryDocumentTest, MarkdownReadsBackThroughBothParsers) {
  SummaryDocument doc({{"Overview", "A"}}, {{"0:00 - 5:00 \u00B7 Budget review", "x"}, {"5:00 - 9:30", "y"}},
                      "Left out: 9:30 - 10:00. The model couldn't process that part of the meeting.");
  std::string md = doc.markdown();
  EXPECT_EQ(md,
            "## Overview\n\nA\n\n## Timeline\n\n**0:00 - 5:00 \u00B7 Budget review**\nx\n\n**5:00 - 9:30**\ny\n\n"
            "Left out: 9:30 - 10:00. The model couldn't process that part of the meeting.");
  auto parsed = SummaryDocument::parse(md, false);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->closing(), doc.closing());
  ASSERT_EQ(parsed->topics().size(), 2u);
  EXPECT_EQ(parsed->topics()[1].body, "y");
  EXPECT_EQ(parsed->leftOutNote, doc.leftOutNote);
  auto topics = db::TopicTimelineParser::parse(md);
  ASSERT_EQ(topics.size(), 2u);
  EXPECT_EQ(topics[0].title, "Budget review");
  EXPECT_EQ(topics[1].endTime, 570);
}

TEST(SummaryDocumentTest, ParseModes) {
  EXPECT_FALSE(SummaryDocument::parse("## Risks\n\n- r", false));
  EXPECT_TRUE(SummaryDocument::parse("## Risks\n\n- r", true));
  EXPECT_FALSE(SummaryDocument::parse("Intro\n## Risks\n- r", true));
  EXPECT_TRUE(SummaryDocument::parse("Intro\n## Overview\n- r", false));
  EXPECT_FALSE(SummaryDocument::parse("Left out: 1:00 - 2:00.", true));
  auto withH3 = SummaryDocument::parse("## Overview\n### Decisions\nx", false);
  EXPECT_EQ(withH3->closing().front().body, "### Decisions\nx");
  for (auto [body, none] : std::vector<std::pair<std::string, bool>>{
           {"None.", true}, {"- None", true}, {"**None**", true}, {"none\n", true}, {"None yet", false},
           {"None of the above applies", false}, {"\tNone", false}})
    EXPECT_EQ((SummaryDocument::Section{"h", body}.saysNone()), none) << body;
}

TEST(ClosingSectionsTest, RecognisesHeadingLines) {
  const auto& aliases = ClosingSpec::standard().aliases;
  for (std::string l : {"## Overview", "**Overview**", "#Overview", "1. Overview", "2) Overview", "Overview:",
                        "__OVERVIEW__"}) {
    auto h = ClosingSections::headingLine(l, aliases);
    ASSERT_TRUE(h) << l;
    EXPECT_EQ(h->first, "Overview");
  }
  for (std::string l : {"- Overview", "* Overview", "Overview of the budget", "12 Overview", ""})
    EXPECT_FALSE(ClosingSections::headingLine(l, aliases)) << l;
  auto rest = ClosingSections::headingLine("3. Outcomes and next steps: none yet", aliases);
  EXPECT_EQ(*rest, (std::pair<std::string, std::string>{"Outcomes & Next Steps", "none yet"}));
  EXPECT_EQ(ClosingSections::headingLine("**Key Decisions:** None", aliases)->second, "None");
  ClosingSpec custom({"Risks & Blockers", "Q&A: Follow-ups"}, "  Be brief. \n");
  EXPECT_EQ(custom.instructions, "Be brief.");
  EXPECT_TRUE(ClosingSections::headingLine("RISKS AND BLOCKERS", custom.aliases));
  EXPECT_FALSE(ClosingSections::headingLine("Q&A: Follow-ups", custom.aliases));
}

TEST(ClosingSectionsTest, ParsesRepliesAndListsMissingHeadings) {
  auto parsed = ClosingSections::parse(
      "Intro text\n## Overview\n- a\n## Overview\n- b\n## Key Decisions\nNone.", ClosingSpec::standard());
  ASSERT_EQ(parsed.sections.size(), 1u);
  EXPECT_EQ(parsed.sections[0].second, "- a\n- b");
  EXPECT_EQ(parsed.missing, (std::vector<std::string>{"Outcomes & Next Steps"}));
  auto later = ClosingSections::parse("## Overview\n## Key Decisions\n- x\n## Overview\n- y", ClosingSpec::standard());
  ASSERT_EQ(later.sections.size(), 2u);
  EXPECT_EQ(later.sections[1], (std::pair<std::string, std::string>{"Overview", "- y"}));
  ClosingSpec one({"Risks"}, "");
  EXPECT_NE(ClosingSections::prompt(one, "").find("exactly one section,"), std::string::npos);
  ClosingSpec two({"Risks", "Summary"}, "");
  EXPECT_NE(ClosingSections::prompt(two, "").find("exactly two sections,"), std::string::npos);
  ClosingSpec standardAlso(SummaryDocument::closingHeadings(), "Use short sentences.");
  auto prompt = ClosingSections::prompt(standardAlso, "");
  EXPECT_EQ(prompt.substr(prompt.size() - 42), "No other text.\n\nAlso: Use short sentences.");
}

TEST(SummaryTextTest, DroppingCutOffLine) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"- one.\n- two is unfin", "- one."},
           {"  - one.\n- two.\n", "  - one.\n- two.\n"},
           {"unfinished", "unfinished"},
           {"  - one\n- two words\n\n", "- one"},
           {"- a\n- b\u2019", "- a\n- b\u2019"},
           {"- a\n- b\u00A0\u00A0", "- a"},
           {"- a\n- b)\u3000", "- a\n- b)\u3000"},
       })
    EXPECT_EQ(MapReduceSummarizer::droppingCutOffLine(c.in), c.out) << c.in;
}

TEST(SummaryTextTest, DemotingHeadingsAndBullets) {
  EXPECT_EQ(MapReduceSummarizer::demotingHeadings("### Decisions\n###\nplain # not\n  ## Key  \n#launch"),
            "**Decisions**\n\nplain # not\n**Key**\n**launch**");
  struct Case {
    std::string line;
    std::optional<std::string> text;
  };
  for (const Case& c : std::vector<Case>{{"- a task", "a task"},
                                         {"*   spaced", "spaced"},
                                         {"\u2022 dot", "dot"},
                                         {"12. numbered", "numbered"},
                                         {"3) paren", "paren"},
                                         {"\u0663. arabic", "arabic"},
                                         {"12 text", std::nullopt},
                                         {"12.text", std::nullopt},
                                         {"-text", std::nullopt},
                                         {"A sentence.", std::nullopt}})
    EXPECT_EQ(MapReduceSummarizer::bulletText(c.line), c.text) << c.line;
}

TEST(SummaryTextTest, ActionItemLinesKeepTheFirstWording) {
  auto lines = MapReduceSummarizer::actionItemLines(
      {"- Dana: send the deck\nDana will call Bo", "1. Dana: Send the deck!\n- Bo: book the room"});
  EXPECT_EQ(lines, (std::vector<std::string>{"- Dana: send the deck", "- Bo: book the room"}));
  EXPECT_TRUE(MapReduceSummarizer::actionItemLines({"NONE", "- None", ""}).empty());
}

TEST(SummaryTextTest, RemovingRepeats) {
  std::string earlier = "- The team agreed to ship the beta on Friday next week";
  auto out = MapReduceSummarizer::removingRepeats(
      "## Notes on this part\n- the team agreed to ship the beta on friday next week\n- Budget review\n- Budget "
      "review\n- Marketing will prepare three new launch videos today\n\n- Risks (continued)\n**Next:**\n\n",
      {earlier}, 0.6);
  EXPECT_EQ(out, "- Budget review\n- Marketing will prepare three new launch videos today");
  EXPECT_EQ(MapReduceSummarizer::removingRepeats("- alpha beta gamma delta epsilon zeta eta",
                                                 {"- alpha beta gamma one two three four"}, 0.6),
            "- alpha beta gamma delta epsilon zeta eta");
  std::string longTitle = "Meeting notes " + std::string(80, 'x');
  EXPECT_EQ(MapReduceSummarizer::removingRepeats(longTitle, {}, 0.6), longTitle);
}

TEST(SummaryTextTest, RepeatsAtTheSimilarityBoundary) {
  const std::string earlier = "- alpha beta gamma delta epsilon zeta eta theta";
  struct Case {
    std::string line;
    double similarity;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{
           {"- alpha beta gamma delta epsilon zeta one two", 0.6, false},  // 6 of 10
           {"- alpha beta gamma delta epsilon one two three", 0.6, true},  // 5 of 11
           {"- one two three four five", 0.0, false},                      // shares nothing, index 0
           {"- one two three four five", 0.1, true},
           {"- alpha beta gamma delta epsilon zeta eta theta", std::nan(""), true}}) {
    auto out = MapReduceSummarizer::removingRepeats(c.line, {earlier}, c.similarity);
    EXPECT_EQ(out == c.line, c.kept) << c.line << " at " << c.similarity;
  }
  // Shared words are counted afresh for every line: a line sharing 4 of 12 words does not hide the
  // earlier note from the copy after it.
  EXPECT_EQ(MapReduceSummarizer::removingRepeats(
                "- alpha beta gamma delta one two three four\n- alpha beta gamma delta epsilon zeta eta theta",
                {earlier}, 0.6),
            "- alpha beta gamma delta one two three four");
}

// Notes as a topic run meets them, from a small vocabulary so that lines and action items repeat.
std::string generatedNote(std::mt19937& random, bool actionItems) {
  static const std::vector<std::string> words{"budget", "launch", "dana", "bo", "ship", "beta", "friday",
                                              "review", "deck", "send", "the", "plan", "caf\u00e9"};
  static const std::vector<std::string> marks{"- ", "* ", "1. ", "## ", "", "**", "\u2022 ", "2) "};
  static const std::vector<std::string> owners{"Dana", "Bo", "Kai"};
  static const std::vector<std::string> tasks{"send the deck", "book the room", "review the budget",
                                              "Send the deck!", "ship the beta"};
  if (actionItems && random() % 3 == 0) return "NONE";
  std::string text;
  for (auto lines = random() % 7; lines > 0; --lines) {
    std::string line = marks[random() % marks.size()];
    if (actionItems || random() % 4 == 0) {
      line += owners[random() % owners.size()] + ": " + tasks[random() % tasks.size()];
    } else {
      for (auto n = 1 + random() % 8; n > 0; --n) line += words[random() % words.size()] + (n > 1 ? " " : "");
      if (random() % 9 == 0) line += " (continued)";
      if (random() % 11 == 0) line += ":";
      if (line.rfind("**", 0) == 0) line += "**";
    }
    text += line + (random() % 5 == 0 ? "\n\n" : "\n");
  }
  return text;
}

TEST(SummaryTextTest, KeptUpNotesMatchTheWholeRecompute) {
  // A topic run keeps the earlier notes' repeat sets and action-item lines as notes arrive; what it
  // gets must be what reading all earlier notes again gives.
  for (double similarity : {0.0, 0.3, 0.6, 1.0}) {
    std::mt19937 random(11);
    MapReduceSummarizer::RepeatFilter filter;
    MapReduceSummarizer::ActionItemLines kept;
    std::vector<std::string> notes, answers;
    int changed = 0;
    for (int i = 0; i < 120; ++i) {
      auto text = generatedNote(random, false);
      auto whole = MapReduceSummarizer::removingRepeats(text, notes, similarity);
      ASSERT_EQ(filter.filter(text, similarity), whole) << i << " at " << similarity;
      if (whole != platform::unicode::trim(text)) ++changed;
      filter.add(whole);
      notes.push_back(whole);
      answers.push_back(generatedNote(random, true));
      kept.add(answers.back());
      ASSERT_EQ(kept.lines(), MapReduceSummarizer::actionItemLines(answers)) << i;
    }
    EXPECT_GT(changed, 30) << similarity;
    EXPECT_GE(kept.lines().size(), 5u);
  }
}

TEST(SummaryTextTest, TopicScanPromptAndMarks) {
  auto prompt = MapReduceSummarizer::topicScanPrompt(1, 120);
  EXPECT_EQ(prompt.rfind("These are lines 1 to 120 of a meeting transcript.", 0), 0u);
  EXPECT_EQ(prompt.size() - std::string("These are lines 1 to 120").size(), 608u);
  auto marks = MapReduceSummarizer::topicMarks(
      "12: Budget review\n[12]: Budget review\n- 12. Budget review\n\u2022 12 \u2013 Budget review\n12) Budget "
      "review\n12 Budget review\nLine 12: Budget review\n12: Budget\n99999999999999999999: Big number line");
  ASSERT_EQ(marks.size(), 5u);
  for (const auto& [n, name] : marks) {
    EXPECT_EQ(n, 12);
    EXPECT_EQ(name, "Budget review");
  }
}

TEST(SummaryTextTest, TopicHeadingsGroupsAndErrorsThatEndRuns) {
  auto a = TranscriptChunk::freeText("a", 1, 0, 750, "x", {}, 1);
  auto b = TranscriptChunk::freeText("b", 1, 750, 1500, "y", {}, 1);
  EXPECT_EQ(MapReduceSummarizer::topicHeading({a, b}), "0:00 - 25:00");
  a.topic = "Budget review";
  EXPECT_EQ(MapReduceSummarizer::topicHeading({a}), "0:00 - 12:30 \u00B7 Budget review");
  EXPECT_FALSE(MapReduceSummarizer::topicHeading({}));
  EXPECT_FALSE(MapReduceSummarizer::topicSection({a}, {"  \n"}));
  EXPECT_EQ(MapReduceSummarizer::topicSection({a}, {"## Plan", "- x"})->body, "**Plan**\n- x");

  std::vector<TranscriptChunk> windows;
  for (auto index : std::vector<std::optional<std::int64_t>>{0, 0, std::nullopt, 1, 1, 0}) {
    windows.push_back(a);
    windows.back().topicIndex = index;
  }
  EXPECT_EQ(MapReduceSummarizer::topicGroups(windows),
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {2, 3}, {3, 5}, {5, 6}}));

  using E = AppleFoundationModelBackendError;
  auto stops = [](auto e) { return MapReduceSummarizer::stopsTheRun(std::make_exception_ptr(e)); };
  EXPECT_TRUE(stops(asio::system_error(asio::error::operation_aborted)));
  EXPECT_TRUE(stops(E::of(E::Code::rateLimited)));
  EXPECT_TRUE(stops(LLMError::modelNotLoaded()));
  EXPECT_TRUE(stops(SummarizationError::runTimedOut()));
  EXPECT_FALSE(stops(E::of(E::Code::contextWindowExceeded)));
  EXPECT_FALSE(stops(LLMError::networkError("down")));
}

TEST(SummaryTextTest, TopicNameAnswersAndScanLines) {
  EXPECT_EQ(MapReduceSummarizer::topicNameAnswer("Topic: Beta release date"), "Beta release date");
  EXPECT_EQ(MapReduceSummarizer::topicNameAnswer("Title name: Support ticket backlog"), "Support ticket backlog");
  EXPECT_EQ(MapReduceSummarizer::topicNameAnswer("\n\n  Sign-in email matching\nmore"), "Sign-in email matching");
  auto s = segment(11, 0, "  so the   beta ships on Friday unless QA finds something big again", "Speaker 2");
  EXPECT_EQ(MapReduceSummarizer::scanLine(12, s, 10),
            "[12] Speaker 2: so the beta ships on Friday unless QA finds something\n");
  struct Case {
    std::string text;
    std::int64_t words;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {"caf\u00e9\u00a0na\u00efve\u3000\U0001F600\tend", 10, "[1] D: caf\u00e9 na\u00efve \U0001F600 end\n"},
           {"bad \xff bytes", 10, "[1] D: bad \uFFFD bytes\n"},
           {"one two three", 2, "[1] D: one two\n"},
           {"one two", 0, "[1] D: \n"},
           {"\n \n", 3, "[1] D: \n"}})
    EXPECT_EQ(MapReduceSummarizer::scanLine(1, segment(1, 0, c.text, "D"), c.words), c.line) << c.text;
  // The label "[time] Speaker: " comes off; white space on either side may be any Unicode space.
  for (const auto& [line, said] : std::vector<std::pair<std::string, std::string>>{
           {"[1:00] Dana: hello there", "hello there"},
           {"[1:00]\n\nDana:  \thi", "hi"},
           {"[1:00] Dana:", ""},
           {"[a]b]: x", "x"},
           {"[1:00]\u00a0Dana:\u3000hi", "hi"},
           {"[1:00] \u00c9lodie: salut", "salut"},
           {"[1:00] Dana says hi\nBen: x", "[1:00] Dana says hi\nBen: x"},
           {"[1:00] Dana", "[1:00] Dana"},
           {"[1:00 Dana: hi", "[1:00 Dana: hi"},
           {"said [1:00] Dana: hi", "said [1:00] Dana: hi"},
           {"", ""}})
    EXPECT_EQ(MapReduceSummarizer::withoutLabel(line), said) << line;
}

TEST(LongMeetingTypesTest, WantsAreBitSets) {
  LongMeetingWants both{LongMeetingWants::summary, LongMeetingWants::actionItems};
  EXPECT_EQ(both.rawValue, 3);
  EXPECT_TRUE(LongMeetingWants{}.isEmpty());
  LongMeetingWants two(2L);
  EXPECT_TRUE(two.contains(LongMeetingWants::actionItems));
  EXPECT_FALSE(two.contains(LongMeetingWants::summary));
  LongMeetingWants s = LongMeetingWants::summary;
  EXPECT_FALSE(s.insert(LongMeetingWants::summary));
  EXPECT_FALSE(s.remove(LongMeetingWants::actionItems));
  EXPECT_EQ(s, LongMeetingWants::summary);
}

}  // namespace
}  // namespace murmory::ai
