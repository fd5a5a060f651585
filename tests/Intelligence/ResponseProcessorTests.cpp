#include "Intelligence/RAG/ResponseProcessor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CaseNames.h"

namespace murmory::ai {
namespace {

using ::murmory::testing::PrintTo;

struct CleanCase {
  const char* name;
  std::string input;
  std::string expected;
};

class FormatResponseTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(FormatResponseTest, CleansAWholeReply) { EXPECT_EQ(ResponseProcessor::formatResponse(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatResponseTest,
    ::testing::Values(
        CleanCase{"OnlyAReasoningBlock", "<think>plan</think>", ""},
        CleanCase{"BlockThenAnswer", "<THINK>a\nb</Think>\n\nAnswer", "Answer"},
        CleanCase{"UnclosedBlockDropsToTheEnd", "Answer <think>half", "Answer"},
        CleanCase{"StrayClosingTagDropsWhatCameBefore", "noise</think>Answer", "Answer"},
        CleanCase{"SpecialTokens", "<|im_start|>Hi [INST]there[/inst] </s><end_of_turn>", "Hi there"},
        CleanCase{"AssistantPrefix", "Assistant: Hello", "Hello"},
        CleanCase{"AIWithColon", "AI: tools were discussed", "tools were discussed"},
        // A bare role word is the answer's own first word.
        CleanCase{"BareAIWordStays", "AI tools were discussed", "AI tools were discussed"},
        CleanCase{"BareModelWordStays", "Model training slipped a week", "Model training slipped a week"},
        CleanCase{"BareResponseWordStays", "Response times improved", "Response times improved"},
        CleanCase{"PromptEcho", "User: what was said?\nAssistant: The budget.", "The budget."},
        CleanCase{"MarkdownResponseHeader", "### Response\n\nThe budget.", "The budget."},
        CleanCase{"ThinkingStatusLine", "Thinking...\nThe answer", "The answer"},
        CleanCase{"EmphasisedThinking", "*Thinking...*\nThe answer", "The answer"},
        CleanCase{"AnalyzingLine", "_Analyzing 3 sections of the transcript..._\nDone", "Done"},
        // Only a line that is the word alone is a status line.
        CleanCase{"ThinkingAboutStays", "Thinking about the budget, we agreed.", "Thinking about the budget, we agreed."},
        CleanCase{"FourBlankLinesBecomeOne", "a\n\n\n\n\nb", "a\n\nb"},
        CleanCase{"Bullets", "\u2022 one\n\u25E6 two", "- one\n  - two"},
        CleanCase{"ListNumberRunIntoItsText", "1.Item\n2.Next", "1. Item\n2. Next"},
        CleanCase{"IndentedListNumber", "Steps:\n  3.Run it", "Steps:\n  3. Run it"},
        CleanCase{"SpacedListNumberUnchanged", "1. Item", "1. Item"},
        CleanCase{"DecimalUnchanged", "3.14", "3.14"},
        CleanCase{"AddressUnchanged", "10.0.0.1", "10.0.0.1"},
        CleanCase{"HostNameUnchanged", "Host: node1.example", "Host: node1.example"},
        CleanCase{"VersionMidLineUnchanged", "Use version 2.5beta now", "Use version 2.5beta now"},
        CleanCase{"TrimmedAtBothEnds", "  \n Answer \n\n", "Answer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResponseProcessorStaticTest, SpecialTokensAreRemovedWithoutTrimming) {
  EXPECT_EQ(ResponseProcessor::stripSpecialTokens(" a<|eot_id|> <S>b "), " a b ");
  EXPECT_EQ(ResponseProcessor::stripSpecialTokens("<|>"), "<|>");  // needs a character between the bars
}

TEST(ResponseProcessorStaticTest, ThinkingPatternsOnlyWhenAKeywordOccurs) {
  EXPECT_EQ(ResponseProcessor::stripThinkingPatterns("*Processing*\nok"), "ok");
  EXPECT_EQ(ResponseProcessor::stripThinkingPatterns("Thinking.."), "");
  EXPECT_EQ(ResponseProcessor::stripThinkingPatterns("*Busy*\nok"), "*Busy*\nok");
}

struct StreamStep {
  std::string piece;
  ProcessedOutput expected;
};

void runStream(ResponseProcessor& processor, const std::vector<StreamStep>& steps, const std::string& flushed) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(processor.processToken(steps[i].piece), steps[i].expected) << "piece " << i << ": " << steps[i].piece;
  }
  EXPECT_EQ(processor.flush(), (ProcessedOutput{flushed, false, std::nullopt}));
}

const ProcessedOutput kNothing{"", false, std::nullopt};
const ProcessedOutput kThinkingStarts{"", true, "Thinking..."};
const ProcessedOutput kStillThinking{"", true, std::nullopt};

TEST(ResponseProcessorStreamTest, AShortReplyIsHeldUntilFlushAndCleanedThere) {
  ResponseProcessor processor;
  runStream(processor, {{"Hi<|eot|>", kNothing}}, "Hi");
}

TEST(ResponseProcessorStreamTest, VisibleTextIsHeldBackTwelveCharacters) {
  ResponseProcessor processor;
  runStream(processor, {{"Hello there, world", {"Hello ", false, std::nullopt}}, {"!", {"t", false, std::nullopt}}},
            "here, world!");
}

TEST(ResponseProcessorStreamTest, HoldBackCountsUserPerceivedCharacters) {
  ResponseProcessor processor;
  // Thirteen characters, the first a letter with a combining accent (three bytes).
  EXPECT_EQ(processor.processToken("e\u0301abcdefghijkl"), (ProcessedOutput{"e\u0301", false, std::nullopt}));
}

TEST(ResponseProcessorStreamTest, ATagSplitAcrossPiecesOpensABlock) {
  ResponseProcessor processor;
  runStream(processor, {{"<thi", kNothing}, {"nk>reason</think>Hello", kNothing}}, "Hello");
}

TEST(ResponseProcessorStreamTest, AStreamThatBeginsWithABlockReportsTheStatusOnce) {
  ResponseProcessor processor;
  runStream(processor,
            {{"<think>", kThinkingStarts},
             {"step one", kStillThinking},
             {"step two", kStillThinking},
             {"</think>The answer is long enough", kNothing},
             {".", {"The answer is ", false, std::nullopt}}},
            "long enough.");
}

TEST(ResponseProcessorStreamTest, TextBeforeAnOpeningTagIsShownAndTheStatusFollows) {
  ResponseProcessor processor;
  runStream(processor, {{"Sure <think>", {"Sure ", false, std::nullopt}}, {"hmm", kThinkingStarts}, {"more", kStillThinking}},
            "");
}

TEST(ResponseProcessorStreamTest, AWholeBlockInOnePieceKeepsTheTextBeforeIt) {
  ResponseProcessor processor;
  runStream(processor, {{"Sure <think>x</think>Hello", {"Sure ", false, std::nullopt}}}, "Hello");
}

TEST(ResponseProcessorStreamTest, ReflectionClosingTagInNormalStateIsText) {
  ResponseProcessor processor;
  runStream(processor, {{"a</reflection>", {"a<", false, std::nullopt}}}, "/reflection>");
}

TEST(ResponseProcessorStreamTest, TagsInAnyLetterCase) {
  ResponseProcessor processor;
  runStream(processor, {{"<THINK>", kThinkingStarts}, {"x</Think>", kNothing}}, "");
}

TEST(ResponseProcessorStreamTest, AStreamEndingInsideABlockShowsNothing) {
  ResponseProcessor processor;
  runStream(processor, {{"<reasoning>", kThinkingStarts}, {"never shown", kStillThinking}}, "");
  EXPECT_EQ(processor.state(), ResponseProcessor::State::normal);
}

TEST(ResponseProcessorStreamTest, SpecialTokensPassWhileStreaming) {
  ResponseProcessor processor;
  runStream(processor, {{"<|im_end|> and some more text", {"<|im_end|> and so", false, std::nullopt}}},
            "me more text");
}

TEST(ResponseProcessorStreamTest, ALongBlockKeepsOnlyAClosingTagsWorthAndStillCloses) {
  ResponseProcessor processor;
  EXPECT_EQ(processor.processToken("<think>"), kThinkingStarts);
  const std::string reasoning(4096, 'r');
  for (int i = 0; i < 200; ++i) EXPECT_EQ(processor.processToken(reasoning), kStillThinking);
  // A closing tag cut into pieces is still found.
  EXPECT_EQ(processor.processToken("</refl"), kStillThinking);
  EXPECT_EQ(processor.processToken("ection>"), kNothing);
  EXPECT_EQ(processor.flush(), kNothing);
}

TEST(ResponseProcessorStreamTest, ResetStartsOver) {
  ResponseProcessor processor;
  processor.processToken("<think>");
  processor.reset();
  EXPECT_EQ(processor.state(), ResponseProcessor::State::normal);
  EXPECT_EQ(processor.processToken("<think>"), kThinkingStarts);
}

}  // namespace
}  // namespace murmory::ai
