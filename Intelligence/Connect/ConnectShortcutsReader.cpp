#include "Intelligence/Connect/ConnectShortcutsReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "Platform/TimeUtil.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

using platform::unicode::lowercased;
using platform::unicode::trim;

}  // namespace

std::string_view rawValue(ConnectActionItemFilter filter) {
  switch (filter) {
    case ConnectActionItemFilter::open: return "open";
    case ConnectActionItemFilter::done: return "done";
    case ConnectActionItemFilter::all: return "all";
  }
  return "all";
}

std::optional<ConnectActionItemFilter> connectActionItemFilter(std::string_view text) {
  for (auto f : {ConnectActionItemFilter::open, ConnectActionItemFilter::done, ConnectActionItemFilter::all}) {
    if (rawValue(f) == text) return f;
  }
  return std::nullopt;
}

std::string ConnectTranscriptText::clock(double seconds) {
  if (!std::isfinite(seconds)) return "00:00";
  double floored = std::floor(seconds);
  // Past the 64-bit range the clock stops at its largest value rather than overflow.
  std::int64_t t = floored <= 0 ? 0 : floored >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(floored);
  std::int64_t minutes = (t % 3600) / 60;
  std::int64_t secs = t % 60;
  if (t >= 3600) return fmt::format("{}:{:02}:{:02}", t / 3600, minutes, secs);
  return fmt::format("{:02}:{:02}", minutes, secs);
}

std::string ConnectTranscriptText::line(const ConnectTranscriptSegment& segment) {
  std::string speaker = trim(segment.speaker);
  std::string out = "[" + clock(segment.startSeconds) + "]";
  out += speaker.empty() ? " " : " " + speaker + ": ";
  return out + trim(segment.text);
}

std::string ConnectTranscriptText::text(const std::vector<ConnectTranscriptSegment>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += "\n";
    out += line(segments[i]);
  }
  return out;
}

std::vector<ConnectRecordingSummary> ConnectShortcutsReader::findRecordings(const std::optional<std::string>& query,
                                                                            int limit) const {
  int n = std::clamp(limit, 1, maxFindResults);
  return service_->listRecordings(query, std::nullopt, std::nullopt, n, 0).items;
}

std::vector<ConnectRecordingSummary> ConnectShortcutsReader::suggestedRecordings() const {
  return findRecordings(std::nullopt, suggestedCount);
}

ConnectRecordingSummary ConnectShortcutsReader::latestRecording() const {
  auto list = findRecordings(std::nullopt, 1);
  if (list.empty()) throw ConnectShortcutsError::noRecordings();
  return list.front();
}

std::vector<ConnectSpotlightItem> ConnectShortcutsReader::recordingListings(const std::vector<std::int64_t>& ids) const {
  std::vector<ConnectSpotlightItem> items;
  for (auto id : ids) {
    try {
      if (auto item = service_->recordingListing(id)) items.push_back(*item);
    } catch (const db::DatabaseError&) {
      // A recording that can't be read now is left out; the others are still answered.
    }
  }
  return items;
}

std::vector<ConnectRecordingSummary> ConnectShortcutsReader::allRecordings() const {
  std::vector<ConnectRecordingSummary> result;
  std::int64_t offset = 0;
  for (;;) {
    auto page = service_->listRecordings(std::nullopt, std::nullopt, std::nullopt, 100, offset);
    result.insert(result.end(), page.items.begin(), page.items.end());
    if (!page.nextOffset || *page.nextOffset <= offset) return result;
    offset = *page.nextOffset;
  }
}

std::string ConnectShortcutsReader::summaryText(std::int64_t recordingId) const {
  auto detail = service_->recording(recordingId);
  if (!detail) throw ConnectShortcutsError::recordingNotFound();
  std::string summary = trim(detail->summaryMarkdown.value_or(""));
  if (!summary.empty()) return summary;
  return "\u201C" + detail->recording.title + "\u201D has no summary yet.";
}

std::string ConnectShortcutsReader::transcriptText(std::int64_t recordingId) const {
  std::vector<ConnectTranscriptSegment> segments;
  std::string title;
  std::int64_t offset = 0;
  try {
    for (;;) {
      auto page = service_->transcript(recordingId, std::nullopt, std::nullopt, offset, 500);
      segments.insert(segments.end(), page.segments.begin(), page.segments.end());
      title = page.recordingTitle;
      if (!page.nextOffset || *page.nextOffset <= offset) break;
      offset = *page.nextOffset;
    }
  } catch (const ConnectError& error) {
    if (error.code() == ConnectErrorCode::notFound) throw ConnectShortcutsError::recordingNotFound();
    throw;
  }
  if (segments.empty()) return "\u201C" + title + "\u201D has no transcript yet.";
  return ConnectTranscriptText::text(segments);
}

std::vector<std::string> ConnectShortcutsReader::actionItems(std::optional<std::int64_t> recordingId,
                                                             ConnectActionItemFilter filter) const {
  std::vector<std::string> lines;
  if (recordingId) {
    auto detail = service_->recording(*recordingId);
    if (!detail) throw ConnectShortcutsError::recordingNotFound();
    for (const auto& item : detail->actionItems) {
      std::string status = lowercased(item.status);
      if (filter == ConnectActionItemFilter::open && status != "open") continue;
      if (filter == ConnectActionItemFilter::done && status != "done") continue;
      lines.push_back(line(item, filter, false));
    }
    return lines;
  }
  std::optional<std::string> status;
  if (filter != ConnectActionItemFilter::all) status = std::string(rawValue(filter));
  for (const auto& item : service_->actionItems(status)) lines.push_back(line(item, filter, true));
  return lines;
}

std::string ConnectShortcutsReader::line(const ConnectActionItem& item, ConnectActionItemFilter filter,
                                         bool withMeeting) {
  std::string out = trim(item.text);
  std::string status = lowercased(item.status);
  if (filter == ConnectActionItemFilter::all && status != "open") out = "[" + status + "] " + out;
  if (item.owner) {
    std::string owner = trim(*item.owner);
    if (!owner.empty()) out += " \u00B7 " + owner;
  }
  if (item.due) {
    std::string due = trim(*item.due);
    if (!due.empty()) out += " \u00B7 due " + due;
  }
  if (withMeeting) out += " (" + item.recordingTitle + ")";
  return out;
}

std::optional<std::chrono::system_clock::time_point> ConnectShortcutsReader::date(const ConnectRecordingSummary& summary) {
  return platform::parseISO8601(summary.date);
}

}  // namespace murmory::ai
