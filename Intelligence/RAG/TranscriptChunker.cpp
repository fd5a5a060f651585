#include "Intelligence/RAG/TranscriptChunker.h"

#include <algorithm>
#include <optional>

#include "Intelligence/RAG/CheckedCount.h"
#include "Platform/RandomId.h"
#include "Intelligence/RAG/RecordingNoteLines.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;

namespace {

// A line's token estimate, from its character count.
std::int64_t estimate(std::size_t characters, const ChunkingConfig& config) {
  return checkedCeil(static_cast<double>(characters) * config.tokensPerCharacter);
}

std::vector<std::int64_t> estimates(const TranscriptLines& lines, const ChunkingConfig& config) {
  std::vector<std::int64_t> tokens;
  tokens.reserve(lines.characters.size());
  for (auto characters : lines.characters) tokens.push_back(estimate(characters, config));
  return tokens;
}

// One chunk to be made: the lines [from, to) with their token sum and, when cut by topic, the topic.
struct Piece {
  std::size_t from = 0;
  std::size_t to = 0;
  std::int64_t tokens = 0;
  std::optional<std::string> topic;
  std::optional<std::int64_t> topicIndex;
};

// The chunks of the pieces, in order. Pieces start in increasing order, so a line of one piece is
// held by a later one only when it is at or after that next piece's start (a size chunk's overlap);
// when the caller gives its lines up (`owned`), every other line is moved rather than copied.
std::vector<TranscriptChunk> chunksOf(const std::vector<Piece>& pieces, std::int64_t recordingId,
                                  const std::vector<TranscriptChunk::Line>& lines,
                                  std::vector<TranscriptChunk::Line>* owned) {
  std::vector<TranscriptChunk> chunks;
  chunks.reserve(pieces.size());
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const Piece& piece = pieces[p];
    const std::size_t keptFrom = p + 1 < pieces.size() ? pieces[p + 1].from : piece.to;
    std::vector<TranscriptChunk::Line> taken;
    taken.reserve(piece.to - piece.from);
    for (std::size_t k = piece.from; k < piece.to; ++k) {
      if (owned && k < keptFrom) {
        taken.push_back(std::move((*owned)[k]));
      } else {
        taken.push_back(lines[k]);
      }
    }
    auto chunk = TranscriptChunk::ofLines(platform::randomUUID(), recordingId, std::move(taken), piece.tokens);
    chunk.topic = piece.topic;
    chunk.topicIndex = piece.topicIndex;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

}  // namespace

std::string TranscriptChunker::line(const db::TranscriptSegment& segment) {
  // Built in one buffer: every line of a long meeting passes through here on each reading.
  const std::string time = TranscriptChunk::formatTime(segment.startTime);
  const bool note = RecordingNoteLines::isNote(segment);
  const std::string_view speaker = note ? std::string_view(RecordingNoteLines::noteSpeaker) : segment.speaker;
  std::string text;
  text.reserve(time.size() + speaker.size() + segment.text.size() + 6);
  text += '[';
  text += time;
  text += "] ";
  text += speaker;
  text += note ? " " : ": ";
  text += segment.text;
  text += '\n';
  if (unicode::isValidUtf8(text)) return text;
  return unicode::sanitizeUtf8(text);
}

TranscriptLines TranscriptChunker::lines(const std::vector<db::TranscriptSegment>& segments) {
  TranscriptLines made;
  made.lines.reserve(segments.size());
  made.characters.reserve(segments.size());
  for (const auto& segment : segments) {
    std::string text = line(segment);
    made.characters.push_back(unicode::characterCount(text));
    made.totalCharacters += made.characters.back();
    made.lines.push_back(TranscriptChunk::Line{segment.id, segment.startTime, segment.endTime, std::move(text)});
  }
  return made;
}

std::string TranscriptLines::text() const {
  std::size_t size = 0;
  for (const auto& line : lines) size += line.text.size();
  std::string text;
  text.reserve(size);
  for (const auto& line : lines) text += line.text;
  return text;
}

std::int64_t TranscriptChunker::estimateTokens(std::string_view text, const ChunkingConfig& config) {
  return estimate(unicode::characterCount(text), config);
}

std::vector<TranscriptChunk> TranscriptChunker::chunk(const std::vector<db::TranscriptSegment>& segments,
                                                      std::int64_t recordingId, const ChunkingConfig& config) {
  return chunkLines(lines(segments), recordingId, config);
}

std::vector<TranscriptChunk> TranscriptChunker::chunk(const std::vector<db::TranscriptSegment>& segments,
                                                      std::int64_t recordingId, const ChunkingConfig& config,
                                                      const std::map<std::int64_t, std::string>& topics,
                                                      std::int64_t minimumTopicTokens) {
  return chunkLines(lines(segments), recordingId, config, topics, minimumTopicTokens);
}

namespace {

std::vector<Piece> sizePieces(const TranscriptLines& lines, const ChunkingConfig& config) {
  std::vector<Piece> pieces;
  if (lines.lines.empty()) return pieces;
  const auto tokens = estimates(lines, config);
  // The current list is the index range [from, to) of `lines`: overlap lines are always the tail
  // of the list just closed, so ranges of indices suffice.
  std::size_t from = 0;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::int64_t cost = tokens[i];
    if (i > from && total + cost > config.maxTokens) {
      pieces.push_back(Piece{from, i, total, std::nullopt, std::nullopt});
      std::size_t start = i;
      std::int64_t overlap = 0;
      while (start > from && overlap + tokens[start - 1] <= config.overlapTokens) {
        overlap += tokens[start - 1];
        --start;
      }
      if (overlap + cost > config.maxTokens) {
        from = i;
        total = 0;
      } else {
        from = start;
        total = overlap;
      }
    }
    total += cost;
  }
  pieces.push_back(Piece{from, tokens.size(), total, std::nullopt, std::nullopt});
  return pieces;
}

std::vector<Piece> topicPieces(const TranscriptLines& lines, const ChunkingConfig& config,
                               const std::map<std::int64_t, std::string>& topics, std::int64_t minimumTopicTokens) {
  std::vector<Piece> pieces;
  if (lines.lines.empty()) return pieces;
  const auto tokens = estimates(lines, config);
  const auto count = static_cast<std::int64_t>(tokens.size());

  struct Range {
    std::int64_t start;
    std::int64_t end;
    std::optional<std::string> name;
  };
  std::vector<std::int64_t> starts{0};
  for (const auto& [key, name] : topics)
    if (key >= 1 && key < count) starts.push_back(key);  // the map is ordered
  std::vector<Range> ranges;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    Range range{starts[i], i + 1 < starts.size() ? starts[i + 1] : count, std::nullopt};
    if (auto it = topics.find(starts[i]); it != topics.end()) range.name = it->second;
    ranges.push_back(std::move(range));
  }
  auto tokensOf = [&](const Range& range) {
    std::int64_t sum = 0;
    for (auto i = range.start; i < range.end; ++i) sum += tokens[static_cast<std::size_t>(i)];
    return sum;
  };
  std::size_t i = 0;
  while (ranges.size() > 1 && i < ranges.size()) {
    bool empty = ranges[i].start >= ranges[i].end;
    bool small = tokensOf(ranges[i]) < minimumTopicTokens || (empty && minimumTopicTokens > 0);
    if (!small) {
      ++i;
      continue;
    }
    if (i > 0) {
      ranges[i - 1].end = ranges[i].end;
    } else {
      ranges[1].start = 0;
    }
    ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
  }

  for (std::size_t t = 0; t < ranges.size(); ++t) {
    const Range& range = ranges[t];
    if (range.start >= range.end) continue;
    std::int64_t total = tokensOf(range);
    std::int64_t limit = std::max<std::int64_t>(config.maxTokens, 1);
    std::int64_t parts = std::max<std::int64_t>((total + limit - 1) / limit, 1);
    std::int64_t target = (total + parts - 1) / parts;
    auto from = static_cast<std::size_t>(range.start);
    std::int64_t sum = tokens[from];
    for (auto j = static_cast<std::size_t>(range.start) + 1; j <= static_cast<std::size_t>(range.end); ++j) {
      if (j == static_cast<std::size_t>(range.end) || sum + tokens[j] > target) {
        pieces.push_back(Piece{from, j, sum, range.name, static_cast<std::int64_t>(t)});
        if (j == static_cast<std::size_t>(range.end)) break;
        from = j;
        sum = tokens[j];
      } else {
        sum += tokens[j];
      }
    }
  }
  return pieces;
}

}  // namespace

std::vector<TranscriptChunk> TranscriptChunker::chunkLines(const TranscriptLines& lines, std::int64_t recordingId,
                                                           const ChunkingConfig& config) {
  return chunksOf(sizePieces(lines, config), recordingId, lines.lines, nullptr);
}

std::vector<TranscriptChunk> TranscriptChunker::chunkLines(TranscriptLines&& lines, std::int64_t recordingId,
                                                           const ChunkingConfig& config) {
  return chunksOf(sizePieces(lines, config), recordingId, lines.lines, &lines.lines);
}

std::vector<TranscriptChunk> TranscriptChunker::chunkLines(const TranscriptLines& lines, std::int64_t recordingId,
                                                           const ChunkingConfig& config,
                                                           const std::map<std::int64_t, std::string>& topics,
                                                           std::int64_t minimumTopicTokens) {
  return chunksOf(topicPieces(lines, config, topics, minimumTopicTokens), recordingId, lines.lines, nullptr);
}

std::vector<TranscriptChunk> TranscriptChunker::chunkLines(TranscriptLines&& lines, std::int64_t recordingId,
                                                           const ChunkingConfig& config,
                                                           const std::map<std::int64_t, std::string>& topics,
                                                           std::int64_t minimumTopicTokens) {
  return chunksOf(topicPieces(lines, config, topics, minimumTopicTokens), recordingId, lines.lines, &lines.lines);
}

}  // namespace murmory::ai
