#include "Intelligence/RAG/RecordingNoteLines.h"

#include "Intelligence/FrameSearch/Screens/KeyText.h"

namespace murmory::ai {

std::string RecordingNoteLines::flattened(std::string_view text) {
  const std::string validText = keytext::valid(text);
  std::vector<std::string_view> pieces;
  for (auto piece : keytext::splitLineBreaks(validText)) {
    auto trimmed = keytext::trimSpaces(piece);
    if (!trimmed.empty()) pieces.push_back(trimmed);
  }
  return keytext::joined(pieces, " / ");
}

}  // namespace murmory::ai
