#include "Intelligence/LiveRecap/LiveRecapBuffer.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "Platform/Unicode.h"

namespace murmory::ai {
namespace unicode = platform::unicode;

std::string_view rawValue(LiveRecapTrack track) { return track == LiveRecapTrack::you ? "you" : "remote"; }

std::optional<LiveRecapTrack> liveRecapTrack(std::string_view raw) {
  if (raw == "you") return LiveRecapTrack::you;
  if (raw == "remote") return LiveRecapTrack::remote;
  return std::nullopt;
}

std::string_view label(LiveRecapTrack track) { return track == LiveRecapTrack::you ? "You" : "Remote"; }

std::string LiveRecapLine::labelled() const { return std::string(label(track)) + ": " + text; }

LiveRecapBuffer::LiveRecapBuffer(const LiveRecapConfiguration& configuration)
    : retention_(configuration.bufferRetention), maxLineCharacters_(configuration.maxLineCharacters) {}

bool LiveRecapBuffer::append(const LiveRecapLine& line) {
  std::string text = unicode::sanitizeUtf8(unicode::trim(line.text));
  if (text.empty()) return false;
  const auto bounds = unicode::characterBoundaries(text);
  const auto count = static_cast<std::int64_t>(bounds.size()) - 1;
  const auto keep = std::max<std::int64_t>(maxLineCharacters_, 0);
  if (count > keep) text = text.substr(bounds[static_cast<std::size_t>(count - keep)]);
  lines_.push_back({line.track, line.start, std::move(text)});
  trim(line.start);
  return true;
}

void LiveRecapBuffer::trim(double now) {
  const double cutoff = now - retention_;
  std::erase_if(lines_, [&](const LiveRecapLine& l) { return l.start < cutoff; });
}

std::vector<LiveRecapLine> LiveRecapBuffer::lines(double inLast, std::optional<double> now) const {
  const auto reference = now ? now : newestStart();
  std::vector<LiveRecapLine> result;
  if (!reference) return result;
  const double cutoff = *reference - inLast;
  for (const auto& l : lines_) {
    if (l.start >= cutoff) result.push_back(l);
  }
  return result;
}

std::optional<double> LiveRecapBuffer::newestStart() const {
  std::optional<double> newest;
  for (const auto& l : lines_) {
    if (!newest || l.start > *newest) newest = l.start;
  }
  return newest;
}

std::vector<LiveRecapLine> LiveRecapBuffer::lastLines(std::int64_t count) const {
  if (count < 1) return {};
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(count), lines_.size());
  return {lines_.end() - static_cast<std::ptrdiff_t>(n), lines_.end()};
}

std::string LiveRecapBuffer::text(double inLast, std::optional<double> now) const {
  std::string joined;
  for (const auto& l : lines(inLast, now)) {
    if (!joined.empty()) joined += '\n';
    joined += l.labelled();
  }
  return joined;
}

std::int64_t LiveRecapBuffer::characters(double after) const {
  std::int64_t total = 0;
  for (const auto& l : lines_) {
    if (l.start > after) total += static_cast<std::int64_t>(unicode::characterCount(l.text));
  }
  return total;
}

LiveRecapBuffer::Counts LiveRecapBuffer::counts() const {
  Counts c;
  c.lines = static_cast<std::int64_t>(lines_.size());
  for (const auto& l : lines_) c.characters += static_cast<std::int64_t>(unicode::characterCount(l.text));
  return c;
}

void LiveRecapBuffer::removeLines(const std::function<bool(const LiveRecapLine&)>& predicate) {
  std::erase_if(lines_, predicate);
}

namespace LiveRecapEchoFilter {

namespace {

bool isLetterOrNumber(const std::string& character) {
  const auto points = unicode::toCodePoints(character);
  return !points.empty() && (unicode::isLetter(points[0]) || unicode::isNumeric(points[0]));
}

using Trigrams = std::map<std::string, std::int64_t>;

Trigrams trigrams(std::string_view normalizedText) {
  const auto chars = unicode::characters(normalizedText);
  Trigrams result;
  if (chars.size() < 3) {
    result[std::string(normalizedText)] = 1;
    return result;
  }
  for (std::size_t i = 0; i + 2 < chars.size(); ++i) ++result[chars[i] + chars[i + 1] + chars[i + 2]];
  return result;
}

std::int64_t total(const Trigrams& t) {
  std::int64_t sum = 0;
  for (const auto& [_, n] : t) sum += n;
  return sum;
}

}  // namespace

std::string normalized(std::string_view text) {
  std::string out;
  bool separator = true;
  for (const auto& c : unicode::characters(unicode::lowercased(text))) {
    if (isLetterOrNumber(c)) {
      out += c;
      separator = false;
    } else if (!separator) {
      out += ' ';
      separator = true;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

double similarity(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 0;
  if (a == b) return 1;
  const auto ta = trigrams(a);
  const auto tb = trigrams(b);
  std::int64_t shared = 0;
  for (const auto& [gram, n] : ta) {
    if (auto it = tb.find(gram); it != tb.end()) shared += std::min(n, it->second);
  }
  const auto sa = static_cast<double>(total(ta));
  const auto sb = static_cast<double>(total(tb));
  const double dice = 2.0 * static_cast<double>(shared) / (sa + sb);
  const double containment = static_cast<double>(shared) / sa;
  return std::max(dice, containment);
}

bool isEcho(const LiveRecapLine& line, const std::vector<LiveRecapLine>& recent, const LiveRecapConfiguration& configuration) {
  if (line.track != LiveRecapTrack::you) return false;
  const auto n = normalized(line.text);
  if (static_cast<std::int64_t>(unicode::characterCount(n)) < configuration.echoMinCharacters) return false;
  for (const auto& other : recent) {
    if (other.track != LiveRecapTrack::remote) continue;
    if (!(std::abs(other.start - line.start) <= configuration.echoWindowSeconds)) continue;
    if (similarity(n, normalized(other.text)) >= configuration.echoSimilarityThreshold) return true;
  }
  return false;
}

}  // namespace LiveRecapEchoFilter

}  // namespace murmory::ai
