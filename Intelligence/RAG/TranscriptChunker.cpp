#include "Intelligence/RAG/TranscriptChunker.h"

#include <algorithm>

#include "Intelligence/RAG/CheckedCount.h"
#include "Intelligence/RAG/RandomUUID.h"
#include "Intelligence/RAG/RecordingNoteLines.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;

namespace {

struct Measured {
  TranscriptChunk::Line line;
  std::int64_t tokens = 0;
};

std::vector<Measured> measure(const std::vector<db::TranscriptSegment>& segments, const ChunkingConfig& config) {
  std::vector<Measured> measured;
  measured.reserve(segments.size());
  for (const auto& segment : segments) {
    std::string text = TranscriptChunker::line(segment);
    std::int64_t tokens = TranscriptChunker::estimateTokens(text, config);
    measured.push_back({TranscriptChunk::Line{segment.id, segment.startTime, segment.endTime, std::move(text)}, tokens});
  }
  return measured;
}

TranscriptChunk close(std::int64_t recordingId, const std::vector<Measured>& lines, std::size_t from, std::size_t to,
                      std::int64_t tokens) {
  std::vector<TranscriptChunk::Line> taken;
  taken.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) taken.push_back(lines[i].line);
  return TranscriptChunk::ofLines(randomUUID(), recordingId, std::move(taken), tokens);
}

}  // namespace

std::string TranscriptChunker::line(const db::TranscriptSegment& segment) {
  std::string text = "[" + TranscriptChunk::formatTime(segment.startTime) + "] ";
  if (RecordingNoteLines::isNote(segment)) {
    text += std::string(RecordingNoteLines::noteSpeaker) + " " + segment.text;
  } else {
    text += segment.speaker + ": " + segment.text;
  }
  text += '\n';
  return unicode::isValidUtf8(text) ? text : unicode::sanitizeUtf8(text);
}

std::int64_t TranscriptChunker::estimateTokens(std::string_view text, const ChunkingConfig& config) {
  return checkedCeil(static_cast<double>(unicode::characterCount(text)) * config.tokensPerCharacter);
}

std::vector<TranscriptChunk> TranscriptChunker::chunk(const std::vector<db::TranscriptSegment>& segments,
                                                      std::int64_t recordingId, const ChunkingConfig& config) {
  std::vector<TranscriptChunk> chunks;
  if (segments.empty()) return chunks;
  auto lines = measure(segments, config);
  // The current list is the index range [from, to) of `lines`: overlap lines are always the tail
  // of the list just closed, so ranges of indices suffice.
  std::size_t from = 0;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::int64_t cost = lines[i].tokens;
    if (i > from && total + cost > config.maxTokens) {
      chunks.push_back(close(recordingId, lines, from, i, total));
      std::size_t start = i;
      std::int64_t overlap = 0;
      while (start > from && overlap + lines[start - 1].tokens <= config.overlapTokens) {
        overlap += lines[start - 1].tokens;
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
  chunks.push_back(close(recordingId, lines, from, lines.size(), total));
  return chunks;
}

std::vector<TranscriptChunk> TranscriptChunker::chunk(const std::vector<db::TranscriptSegment>& segments,
                                                      std::int64_t recordingId, const ChunkingConfig& config,
                                                      const std::map<std::int64_t, std::string>& topics,
                                                      std::int64_t minimumTopicTokens) {
  std::vector<TranscriptChunk> chunks;
  if (segments.empty()) return chunks;
  auto lines = measure(segments, config);
  const auto count = static_cast<std::int64_t>(lines.size());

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
    for (auto i = range.start; i < range.end; ++i) sum += lines[static_cast<std::size_t>(i)].tokens;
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
    std::int64_t pieces = std::max<std::int64_t>((total + limit - 1) / limit, 1);
    std::int64_t target = (total + pieces - 1) / pieces;
    auto from = static_cast<std::size_t>(range.start);
    std::int64_t sum = lines[from].tokens;
    for (auto j = static_cast<std::size_t>(range.start) + 1; j <= static_cast<std::size_t>(range.end); ++j) {
      if (j == static_cast<std::size_t>(range.end) || sum + lines[j].tokens > target) {
        auto piece = close(recordingId, lines, from, j, sum);
        piece.topic = range.name;
        piece.topicIndex = static_cast<std::int64_t>(t);
        chunks.push_back(std::move(piece));
        if (j == static_cast<std::size_t>(range.end)) break;
        from = j;
        sum = lines[j].tokens;
      } else {
        sum += lines[j].tokens;
      }
    }
  }
  return chunks;
}

}  // namespace murmory::ai
