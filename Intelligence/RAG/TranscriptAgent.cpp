#include "Intelligence/RAG/TranscriptAgent.h"

#include "Intelligence/RAG/RecordingNoteLines.h"
#include "Intelligence/RAG/SlideContextLines.h"

namespace murmory::ai {

std::optional<std::string> TranscriptAgent::leftOutNote(const std::vector<std::string>& timeWindows) {
  if (timeWindows.empty()) return std::nullopt;
  std::string note(leftOutPrefix);
  for (std::size_t i = 0; i < timeWindows.size(); ++i) {
    if (i > 0) note += ", ";
    note += timeWindows[i];
  }
  note += ". The model couldn't process ";
  note += timeWindows.size() == 1 ? "that part" : "those parts";
  note += " of the meeting.";
  return note;
}

std::string TranscriptAgent::baseFullTranscriptSystemPrompt(std::string_view recordingTitle) {
  std::string prompt =
      "You are an intelligent meeting assistant with access to the complete transcript of a recording.\n"
      "\n"
      "Recording: \"";
  prompt += recordingTitle;
  prompt +=
      "\"\n"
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
      "If something isn't in the transcript, say so.\n";
  prompt += RecordingNoteLines::promptGuidance;
  prompt += '\n';
  prompt += SlideContextLines::promptGuidance;
  return prompt;
}

}  // namespace murmory::ai
