#include "Intelligence/RAG/RecordingEmbeddingText.h"

#include "Platform/Unicode.h"

namespace murmory::ai {

namespace RecordingEmbeddingText {

bool usableSummary(const std::optional<std::string>& summary) {
  return summary && !summary->empty() && !summary->starts_with("[No summary");
}

bool usableActionItems(const std::optional<std::string>& actionItems) {
  return actionItems && !actionItems->empty() && !actionItems->starts_with("[No action");
}

std::string make(const std::string& title, const std::optional<std::string>& summary,
                 const std::optional<std::string>& actionItems, const std::optional<std::string>& transcript) {
  std::string text = title;
  if (usableSummary(summary)) {
    text += "\n" + *summary;
  } else if (transcript) {
    const auto start = platform::unicode::prefixCharacters(*transcript, 500);
    if (!start.empty()) text += "\n" + start;
  }
  if (usableActionItems(actionItems)) text += "\n" + *actionItems;
  return text;
}

}  // namespace RecordingEmbeddingText

namespace RecordingEmbeddingBackfill {

std::vector<std::int64_t> recordingsToEmbed(const std::vector<db::Recording>& recordings,
                                            const std::set<std::int64_t>& embedded) {
  std::vector<std::int64_t> out;
  for (const auto& r : recordings)
    if (r.hasTranscript && !embedded.count(r.id)) out.push_back(r.id);
  return out;
}

}  // namespace RecordingEmbeddingBackfill

}  // namespace murmory::ai
