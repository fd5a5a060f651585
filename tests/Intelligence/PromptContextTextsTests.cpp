#include <gtest/gtest.h>

#include "Intelligence/RAG/RecordingNoteLines.h"
#include "Intelligence/RAG/ScreenContextLines.h"
#include "Intelligence/RAG/TranscriptAgent.h"

namespace murmory::ai {
namespace {

TEST(TranscriptAgentTexts, LeftOutNoteNamesOneOrSeveralParts) {
  EXPECT_EQ(TranscriptAgent::leftOutNote({}), std::nullopt);
  EXPECT_EQ(TranscriptAgent::leftOutNote({"10:00-20:00"}),
            "Left out: 10:00-20:00. The model couldn't process that part of the meeting.");
  EXPECT_EQ(TranscriptAgent::leftOutNote({"0:00-5:00", "1:00:00-1:05:00"}),
            "Left out: 0:00-5:00, 1:00:00-1:05:00. The model couldn't process those parts of the meeting.");
}

TEST(TranscriptAgentTexts, WholeTranscriptInstructionsNameTheRecordingUnescaped) {
  EXPECT_EQ(TranscriptAgent::baseFullTranscriptSystemPrompt("Q3 \"plan\""),
            "You are an intelligent meeting assistant with access to the complete transcript of a recording.\n"
            "\n"
            "Recording: \"Q3 \"plan\"\"\n"
            "\n"
            "You have the FULL transcript below. Use it to answer the user's question or request.\n"
            "You can:\n"
            "- Summarize the meeting (if asked)\n"
            "- Extract action items or tasks (if asked)\n"
            "- Identify topics discussed (if asked)\n"
            "- Answer specific questions about what was said\n"
            "- Quote specific speakers and timestamps when relevant\n"
            "- Provide any analysis the user requests\n"
            "\n"
            "Be helpful, accurate, and base your response on the transcript content.\n"
            "If something isn't in the transcript, say so.\n"
            "Lines marked \"(Your note)\" are the user's own notes, taken during the meeting: treat what they point "
            "out as important and give it weight.\n"
            "Lines from \"Slide\" are the text of slides shown on screen at that moment, not something said.");
}

TEST(ScreenContextLinesTexts, GuidanceOnlyWhenTheContextHoldsScreenLines) {
  const std::string screen = "[00:12] Screen: Screen 1: ssh deploy@10.0.0.1";
  const std::string guidance(ScreenContextLines::promptGuidance);
  EXPECT_EQ(ScreenContextLines::guided(std::string("Summarize."), screen), "Summarize.\n" + guidance);
  EXPECT_EQ(ScreenContextLines::guided(std::nullopt, screen), guidance);
  EXPECT_EQ(ScreenContextLines::guided(std::string("Summarize."), "[00:12] Ann: hello"), "Summarize.");
  EXPECT_EQ(ScreenContextLines::guided(std::nullopt, "[00:12] Ann: hello"), std::nullopt);
}

TEST(RecordingNoteLinesTexts, ANoteIsANegativeIdUnderTheNoteSpeaker) {
  db::TranscriptSegment note;
  note.id = -3;
  note.speaker = "(Your note)";
  EXPECT_TRUE(RecordingNoteLines::isNote(note));
  note.id = 3;
  EXPECT_FALSE(RecordingNoteLines::isNote(note));
  note.id = -3;
  note.speaker = "(Your note) ";
  EXPECT_FALSE(RecordingNoteLines::isNote(note));
}

}  // namespace
}  // namespace murmory::ai
