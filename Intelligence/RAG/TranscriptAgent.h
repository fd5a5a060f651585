#pragma once
// The transcript agent's texts that other parts of the system read without running the agent: the note
// naming the parts of a meeting a long-meeting run had to leave out, and the instructions of a request
// that hands the model a whole transcript.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::ai {

class TranscriptAgent {
 public:
  static constexpr std::string_view leftOutPrefix = "Left out: ";

  // nullopt for no windows; otherwise "Left out: <labels joined by ", ">. The model couldn't process
  // that part|those parts of the meeting."
  static std::optional<std::string> leftOutNote(const std::vector<std::string>& timeWindows);

  // The system prompt of a request over a whole transcript, naming the recording; the title is
  // inserted as it is.
  static std::string baseFullTranscriptSystemPrompt(std::string_view recordingTitle);
};

}  // namespace murmory::ai
