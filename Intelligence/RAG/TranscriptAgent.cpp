#include "Intelligence/RAG/TranscriptAgent.h"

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

}  // namespace murmory::ai
