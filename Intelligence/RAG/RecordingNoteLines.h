#pragma once
// The user's own notes as they ride among a recording's transcript segments.
#include <string>
#include <string_view>
#include <vector>

#include "Database/RecordingRecords.h"

namespace murmory::ai {

class RecordingNoteLines {
 public:
  static constexpr std::string_view noteSpeaker = "(Your note)";
  // How the model is to weigh the notes among the transcript's lines.
  static constexpr std::string_view promptGuidance =
      "Lines marked \"(Your note)\" are the user's own notes, taken during the meeting: treat what they point out "
      "as important and give it weight.";

  // A note is carried as a segment with a negative id under the note speaker.
  static bool isNote(const db::TranscriptSegment& segment) { return segment.id < 0 && segment.speaker == noteSpeaker; }

  // One line: the text's lines trimmed of spaces and tabs, empty ones dropped, joined with " / ".
  static std::string flattened(std::string_view text);
};

}  // namespace murmory::ai
