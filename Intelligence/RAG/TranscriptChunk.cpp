#include "Intelligence/RAG/TranscriptChunk.h"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

#include "Intelligence/RAG/CheckedCount.h"
#include "Platform/RandomId.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;

namespace {

TranscriptChunk halfOf(const TranscriptChunk& whole, std::vector<TranscriptChunk::Line> lines, std::int64_t tokens) {
  auto half = TranscriptChunk::ofLines(platform::randomUUID(), whole.recordingId, std::move(lines), tokens);
  half.topic = whole.topic;
  half.topicIndex = whole.topicIndex;
  return half;
}

}  // namespace

TranscriptChunk TranscriptChunk::freeText(std::string id, std::int64_t recordingId, double startTime, double endTime,
                                          std::string text, std::vector<std::int64_t> segmentIds,
                                          std::int64_t estimatedTokens) {
  TranscriptChunk chunk;
  chunk.id = std::move(id);
  chunk.recordingId = recordingId;
  chunk.startTime = startTime;
  chunk.endTime = endTime;
  chunk.text = text;
  chunk.segmentIds = std::move(segmentIds);
  chunk.estimatedTokens = estimatedTokens;
  chunk.lines.push_back(Line{std::nullopt, startTime, endTime, std::move(text)});
  return chunk;
}

TranscriptChunk TranscriptChunk::ofLines(std::string id, std::int64_t recordingId, std::vector<Line> lines,
                                         std::int64_t estimatedTokens) {
  if (lines.empty()) throw std::invalid_argument("A transcript chunk needs at least one line");
  TranscriptChunk chunk;
  chunk.id = std::move(id);
  chunk.recordingId = recordingId;
  chunk.startTime = lines.front().startTime;
  chunk.endTime = lines.back().endTime;
  std::size_t size = 0;
  for (const auto& line : lines) size += line.text.size();
  chunk.text.reserve(size);
  for (const auto& line : lines) {
    chunk.text += line.text;
    if (line.segmentId) chunk.segmentIds.push_back(*line.segmentId);
  }
  chunk.estimatedTokens = estimatedTokens;
  chunk.lines = std::move(lines);
  return chunk;
}

std::string TranscriptChunk::formatTime(double seconds) {
  // By hand rather than through a format string: every line of a long meeting is stamped with it.
  std::int64_t t = checkedCount(seconds);
  char buffer[40];
  char* end = buffer + sizeof buffer;
  auto twoDigits = [](char* at, std::int64_t value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
    return at + 2;
  };
  char* at = std::to_chars(buffer, end, t < 3600 ? t / 60 : t / 3600).ptr;
  if (t >= 3600) {
    *at++ = ':';
    at = twoDigits(at, t % 3600 / 60);
  }
  *at++ = ':';
  at = twoDigits(at, t % 60);
  return std::string(buffer, at);
}

std::string TranscriptChunk::timeWindow() const { return formatTime(startTime) + " - " + formatTime(endTime); }

std::optional<std::pair<TranscriptChunk, TranscriptChunk>> TranscriptChunk::split() const {
  if (lines.empty()) return std::nullopt;
  std::vector<Line> first;
  std::vector<Line> second;
  if (lines.size() >= 2) {
    std::vector<std::size_t> counts;
    std::size_t total = 0;
    for (const auto& line : lines) {
      counts.push_back(unicode::characterCount(line.text));
      total += counts.back();
    }
    std::size_t running = 0;
    std::size_t k = 0;
    while (k < lines.size()) {
      running += counts[k];
      ++k;
      if (2 * running >= total) break;
    }
    std::size_t cut = std::min(k, lines.size() - 1);
    first.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(cut));
    second.assign(lines.begin() + static_cast<std::ptrdiff_t>(cut), lines.end());
  } else {
    const Line& line = lines.front();
    auto bounds = unicode::characterBoundaries(line.text);
    std::size_t n = bounds.size() - 1;
    if (n < 2) return std::nullopt;
    std::size_t mid = n / 2;
    std::size_t cutAt = mid;
    auto isSpace = [&](std::size_t position) {
      return bounds[position + 1] - bounds[position] == 1 && line.text[bounds[position]] == ' ';
    };
    for (std::size_t d = 0; d <= n / 4; ++d) {
      if (mid >= d && mid - d > 0 && isSpace(mid - d)) {
        cutAt = mid - d;
        break;
      }
      if (mid + d < n && isSpace(mid + d)) {
        cutAt = mid + d;
        break;
      }
    }
    first.push_back(Line{line.segmentId, line.startTime, line.endTime, line.text.substr(0, bounds[cutAt])});
    second.push_back(Line{line.segmentId, line.startTime, line.endTime, line.text.substr(bounds[cutAt])});
  }
  std::size_t c = 0;
  for (const auto& line : first) c += unicode::characterCount(line.text);
  std::size_t textCount = std::max<std::size_t>(unicode::characterCount(text), 1);
  // In 128-bit arithmetic: a huge estimate times a long text stays exact.
  auto firstTokens = static_cast<std::int64_t>(static_cast<__int128>(estimatedTokens) * static_cast<__int128>(c) /
                                               static_cast<__int128>(textCount));
  auto a = halfOf(*this, std::move(first), firstTokens);
  auto b = halfOf(*this, std::move(second), estimatedTokens - firstTokens);
  return std::make_pair(std::move(a), std::move(b));
}

}  // namespace murmory::ai
