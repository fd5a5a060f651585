#pragma once
// Turns a recording's transcript segments into chunks small enough for one model request: by size,
// with a tail of each chunk repeated at the head of the next, or by topic, never across a topic.
#include <cstddef>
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

// The formatted lines of a transcript with their character counts, made once so that a caller
// who needs the whole text, its character count and the chunks formats and measures each line once.
struct TranscriptLines {
  std::vector<TranscriptChunk::Line> lines;
  std::vector<std::size_t> characters;  // of each line's text
  // Every line ends in a line break, after which a character always ends, so the whole text's
  // character count is the sum of its lines'.
  std::size_t totalCharacters = 0;

  // The lines' texts joined with nothing between them.
  std::string text() const;
};

class TranscriptChunker {
 public:
  // "[m:ss] Speaker: text\n", or "[m:ss] (Your note) text\n" for a note; always valid UTF-8.
  static std::string line(const db::TranscriptSegment& segment);
  static TranscriptLines lines(const std::vector<db::TranscriptSegment>& segments);
  static std::int64_t estimateTokens(std::string_view text, const ChunkingConfig& config);

  static std::vector<TranscriptChunk> chunk(const std::vector<db::TranscriptSegment>& segments,
                                            std::int64_t recordingId, const ChunkingConfig& config);
  // `topics` maps the index of the line where a topic begins to its name.
  static std::vector<TranscriptChunk> chunk(const std::vector<db::TranscriptSegment>& segments,
                                            std::int64_t recordingId, const ChunkingConfig& config,
                                            const std::map<std::int64_t, std::string>& topics,
                                            std::int64_t minimumTopicTokens);
  // The same two, from lines already made with lines(); given up lines are moved into the chunks.
  static std::vector<TranscriptChunk> chunkLines(const TranscriptLines& lines, std::int64_t recordingId,
                                                 const ChunkingConfig& config);
  static std::vector<TranscriptChunk> chunkLines(TranscriptLines&& lines, std::int64_t recordingId,
                                                 const ChunkingConfig& config);
  static std::vector<TranscriptChunk> chunkLines(const TranscriptLines& lines, std::int64_t recordingId,
                                                 const ChunkingConfig& config,
                                                 const std::map<std::int64_t, std::string>& topics,
                                                 std::int64_t minimumTopicTokens);
  static std::vector<TranscriptChunk> chunkLines(TranscriptLines&& lines, std::int64_t recordingId,
                                                 const ChunkingConfig& config,
                                                 const std::map<std::int64_t, std::string>& topics,
                                                 std::int64_t minimumTopicTokens);
};

}  // namespace murmory::ai
