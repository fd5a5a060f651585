#pragma once
// The text that stands for a whole recording (its title, its summary or else the start of its
// transcript, its action items), and the recordings the background pass must still embed. Pure.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Database/RecordingRecords.h"

namespace murmory::ai {

namespace RecordingEmbeddingText {

// A summary placeholder ("[No summary ...") and an empty summary are not usable.
bool usableSummary(const std::optional<std::string>& summary);
bool usableActionItems(const std::optional<std::string>& actionItems);
// The title; the usable summary, else the transcript's first 500 characters; the usable action items;
// joined by line feeds.
std::string make(const std::string& title, const std::optional<std::string>& summary,
                 const std::optional<std::string>& actionItems, const std::optional<std::string>& transcript);

}  // namespace RecordingEmbeddingText

namespace RecordingEmbeddingBackfill {

// The transcribed recordings not in `embedded`, in the given order.
std::vector<std::int64_t> recordingsToEmbed(const std::vector<db::Recording>& recordings,
                                            const std::set<std::int64_t>& embedded);

}  // namespace RecordingEmbeddingBackfill

}  // namespace murmory::ai
