#pragma once
// Turns a recording's transcript segments into chunks small enough for one model request: by size,
// with a tail of each chunk repeated at the head of the next, or by topic, never across a topic.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Database/RecordingRecords.h"
#include "Intelligence/RAG/TranscriptChunk.h"

namespace murmory::ai {

struct ChunkingConfig {
  std::int64_t maxTokens = 0;
  std::int64_t overlapTokens = 0;
  double tokensPerCharacter = 0;
};

class TranscriptChunker {
 public:
  // "[m:ss] Speaker: text\n", or "[m:ss] (Your note) text\n" for a note; always valid UTF-8.
  static std::string line(const db::TranscriptSegment& segment);
  static std::int64_t estimateTokens(std::string_view text, const ChunkingConfig& config);

  static std::vector<TranscriptChunk> chunk(const std::vector<db::TranscriptSegment>& segments,
                                            std::int64_t recordingId, const ChunkingConfig& config);
  // `topics` maps the index of the line where a topic begins to its name.
  static std::vector<TranscriptChunk> chunk(const std::vector<db::TranscriptSegment>& segments,
                                            std::int64_t recordingId, const ChunkingConfig& config,
                                            const std::map<std::int64_t, std::string>& topics,
                                            std::int64_t minimumTopicTokens);
};

}  // namespace murmory::ai
