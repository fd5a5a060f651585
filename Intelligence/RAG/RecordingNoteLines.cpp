#include "Intelligence/RAG/RecordingNoteLines.h"

#include <algorithm>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/RAG/SlideContextLines.h"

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

std::string RecordingNoteLines::screenshot(const std::optional<std::string>& ocrText) {
  const std::string valid = keytext::valid(ocrText.value_or(""));
  std::string text = keytext::joined(keytext::splitWhitespace(valid), " ");
  if (text.empty()) return "[screenshot]";
  const auto characters = keytext::characters(text);
  if (characters.size() > maxScreenshotTextLength) {
    std::size_t keep = maxScreenshotTextLength;
    for (std::size_t i = maxScreenshotTextLength; i-- > 0;) {
      if (characters[i] == " ") {
        if (i > maxScreenshotTextLength / 2) keep = i;
        break;
      }
    }
    std::string cut;
    for (std::size_t i = 0; i < keep; ++i) cut += characters[i];
    text = cut + "\u2026";
  }
  return "[screenshot: " + text + "]";
}

std::string RecordingNoteLines::text(const db::RecordingNoteRow& note) {
  std::vector<std::string> parts;
  std::string written = flattened(note.text);
  if (!written.empty()) parts.push_back(std::move(written));
  for (const auto& image : note.images) parts.push_back(screenshot(image.ocrText));
  if (parts.empty()) return std::string(markerText);
  return keytext::joined(parts, " ");
}

std::vector<db::TranscriptSegment> RecordingNoteLines::merging(const std::vector<db::RecordingNoteRow>& notes,
                                                               const std::vector<db::TranscriptSegment>& segments,
                                                               std::int64_t transcriptId) {
  if (notes.empty()) return segments;
  std::vector<const db::RecordingNoteRow*> ordered;
  for (const auto& note : notes) ordered.push_back(&note);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    if (a->timestamp != b->timestamp) return a->timestamp < b->timestamp;
    return a->id < b->id;
  });
  std::vector<db::TranscriptSegment> lines;
  for (const auto* note : ordered) {
    // Only a positive note id gives a line id in the notes' range.
    if (note->id <= 0) continue;
    lines.push_back(SlideContextLines::segment(-note->id, transcriptId, note->timestamp, text(*note), noteSpeaker));
  }
  return SlideContextLines::mergedByTime(lines, segments);
}

}  // namespace murmory::ai
