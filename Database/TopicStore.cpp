// The topics of each recording: titled spans of its audio that organise the summary's timeline.
// Every title that enters or leaves the store passes the topic title rules.
#include "Database/TopicStore.h"
#include "Database/RecordingStore.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "Database/Internal/ColumnValues.h"
#include "Database/Internal/StoreTables.h"
#include "Database/TopicTitle.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

using platform::pub;
using platform::sqlite::Transaction;

namespace {

const platform::Logger& logger() {
  static const platform::Logger log("Topics");
  return log;
}

// Trims spaces, tabs and other white space, but not line breaks, at both ends.
std::string trimmedInline(std::string_view text) {
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const auto isInlineSpace = [](UChar32 c) {
    const bool lineBreak = c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
    return u_isUWhiteSpace(c) && !lineBreak;
  };
  int32_t begin = 0, end = u.length();
  while (begin < end && isInlineSpace(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    const int32_t previous = u.moveIndex32(end, -1);
    if (!isInlineSpace(u.char32At(previous))) break;
    end = previous;
  }
  std::string out;
  icu::UnicodeString(u, begin, end - begin).toUTF8String(out);
  return out;
}

// True when the text holds nothing but white space and line breaks.
bool isBlank(std::string_view text) {
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
    if (!u_isUWhiteSpace(u.char32At(i))) return false;
  return true;
}

// "m:ss" or "h:mm:ss" (minutes unbounded in the two-piece form) as seconds.
std::optional<double> seconds(std::string_view clock) {
  std::vector<std::int64_t> pieces;
  std::size_t start = 0;
  while (start <= clock.size()) {
    std::size_t end = clock.find(':', start);
    if (end == std::string_view::npos) end = clock.size();
    const std::string_view piece = clock.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (piece.front() < '0' || piece.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
    pieces.push_back(value);
  }
  std::int64_t total = 0;
  if (pieces.size() == 2) {
    if (pieces[1] >= 60) return std::nullopt;
    if (__builtin_mul_overflow(pieces[0], std::int64_t{60}, &total) || __builtin_add_overflow(total, pieces[1], &total))
      return std::nullopt;
  } else if (pieces.size() == 3) {
    if (pieces[1] >= 60 || pieces[2] >= 60) return std::nullopt;
    if (__builtin_mul_overflow(pieces[0], std::int64_t{3600}, &total) ||
        __builtin_add_overflow(total, pieces[1] * 60 + pieces[2], &total))
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  return static_cast<double>(total);
}

const icu::RegexPattern& headingPattern() {
  static const icu::RegexPattern* pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    auto* p = icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(
            R"(^(\d+(?::\d{1,2}){1,2})\s*[-–—]\s*(\d+(?::\d{1,2}){1,2})(?:\s*·\s*(.*))?$)"),
        0, parseError, status);
    if (U_FAILURE(status)) throw std::logic_error("bad timeline heading pattern");
    return p;
  }();
  return *pattern;
}

std::optional<DatabaseManager::TopicDraft> draftFromHeading(std::string_view heading) {
  const icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(heading.data(), static_cast<int32_t>(heading.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(headingPattern().matcher(u, status));
  if (U_FAILURE(status) || !m || !m->matches(status) || U_FAILURE(status)) return std::nullopt;
  const auto group = [&](int32_t n) -> std::optional<std::string> {
    UErrorCode s = U_ZERO_ERROR;
    if (m->start(n, s) < 0 || U_FAILURE(s)) return std::nullopt;
    std::string out;
    m->group(n, s).toUTF8String(out);
    if (U_FAILURE(s)) return std::nullopt;
    return out;
  };
  const auto startText = group(1);
  const auto endText = group(2);
  if (!startText || !endText) return std::nullopt;
  const auto start = seconds(*startText);
  const auto end = seconds(*endText);
  if (!start || !end || *end < *start) return std::nullopt;
  std::optional<std::string> title;
  if (const auto raw = group(3)) title = TopicTitle::clean(*raw, TopicTitle::maximumLength);
  return DatabaseManager::TopicDraft{title ? *title : TopicTitle::timeRange(*start, *end), *start, *end};
}

void postTopicsDidChange(std::int64_t recordingId) {
  platform::NotificationCenter::defaultCenter().post(std::string(DatabaseManager::topicsDidChange),
                                                     {{"recordingId", recordingId}});
}

}  // namespace

std::vector<DatabaseManager::TopicDraft> TopicTimelineParser::parse(std::string_view summary) {
  std::vector<DatabaseManager::TopicDraft> drafts;
  bool inTimeline = false;
  std::size_t begin = 0;
  while (begin <= summary.size()) {
    std::size_t end = summary.find('\n', begin);
    if (end == std::string_view::npos) end = summary.size();
    const std::string line = trimmedInline(summary.substr(begin, end - begin));
    begin = end + 1;
    if (line.starts_with("## ")) {
      inTimeline = trimmedInline(std::string_view(line).substr(3)) == "Timeline";
      continue;
    }
    if (!inTimeline) continue;
    if (line.starts_with("Left out: ")) {
      inTimeline = false;
      continue;
    }
    if (line.size() > 4 && line.starts_with("**") && line.ends_with("**")) {
      if (auto draft = draftFromHeading(trimmedInline(std::string_view(line).substr(2, line.size() - 4))))
        drafts.push_back(std::move(*draft));
    }
  }
  return drafts;
}

std::string TopicTimelineParser::fallbackTitle(int ordinal) { return "Part " + std::to_string(ordinal + 1); }

namespace {

std::vector<DatabaseManager::StoredTopic> topicsLocked(platform::sqlite::Connection& db, std::int64_t recordingId) {
  auto stmt = db.prepare(
      "SELECT id, ordinal, title, start_time, end_time\n"
      "FROM recording_topics WHERE recording_id = ? ORDER BY ordinal");
  stmt.bind(1, recordingId);
  std::vector<StoredTopic> topics;
  while (stmt.step()) {
    const auto id = column::integer(stmt, 0);
    const auto ordinal = column::integer(stmt, 1);
    const auto title = column::text(stmt, 2);
    const auto start = column::real(stmt, 3);
    const auto end = column::real(stmt, 4);
    if (!id || !ordinal || !title || !start || !end) continue;
    if (*ordinal < std::numeric_limits<int>::min() || *ordinal > std::numeric_limits<int>::max()) continue;
    std::string shown;
    if (auto cleaned = TopicTitle::clean(*title, TopicTitle::maximumLength); cleaned && TopicTitle::isMeaningful(*cleaned, 1)) {
      shown = std::move(*cleaned);
    } else {
      shown = TopicTitle::timeRange(*start, *end);
    }
    topics.push_back({*id, recordingId, static_cast<int>(*ordinal), std::move(shown), *start, *end});
  }
  return topics;
}

}  // namespace

std::vector<DatabaseManager::StoredTopic> TopicStore::topics(std::int64_t forRecording) {
  auto held = lock();
  return topicsLocked(connection(held), forRecording);
}

namespace {

bool replaceTopicsLocked(platform::sqlite::Connection& db, std::int64_t recordingId, const std::vector<TopicDraft>& topics) {
  std::vector<const TopicDraft*> kept;
  for (const auto& topic : topics) {
    if (!std::isfinite(topic.startTime) || !std::isfinite(topic.endTime)) continue;
    if (topic.startTime < 0 || topic.startTime > topic.endTime) continue;
    if (isBlank(topic.title)) continue;
    kept.push_back(&topic);
  }
  bool saved = false;
  {
    Transaction transaction(db);
    if (detail::libraryHasRecording(recordingId, db)) {
      db.prepare("DELETE FROM recording_topics WHERE recording_id = ?").bind(1, recordingId).run();
      auto insert = db.prepare(
          "INSERT INTO recording_topics (recording_id, ordinal, title, start_time, end_time)\n"
          "VALUES (?, ?, ?, ?, ?)");
      for (std::size_t ordinal = 0; ordinal < kept.size(); ++ordinal) {
        const TopicDraft& topic = *kept[ordinal];
        const std::string title =
            TopicTitle::clean(topic.title, TopicTitle::timeRange(topic.startTime, topic.endTime));
        insert.reset();
        insert.bindAll(recordingId, static_cast<std::int64_t>(ordinal), title, topic.startTime, topic.endTime).run();
      }
      saved = true;
    }
    transaction.commit();
  }
  if (saved) {
    logger().info("Topics saved for recording {}: {} topics", pub(recordingId), pub(kept.size()));
  } else {
    logger().info("Topics not saved: recording {} is gone", pub(recordingId));
  }
  return saved;
}

}  // namespace

bool TopicStore::replaceTopics(std::int64_t recordingId, const std::vector<TopicDraft>& topics) {
  bool saved;
  {
    auto held = lock();
    saved = replaceTopicsLocked(connection(held), recordingId, topics);
  }
  if (saved) postTopicsDidChange(recordingId);
  return saved;
}

void TopicStore::deleteTopics(std::int64_t recordingId) {
  auto held = lock();
  Connection& db = connection(held);
  Transaction transaction(db);
  db.prepare("DELETE FROM recording_topics WHERE recording_id = ?").bind(1, recordingId).run();
  transaction.commit();
}

std::vector<DatabaseManager::StoredTopic> TopicStore::backfillTopicsIfNeeded(std::int64_t recordingId) {
  std::vector<StoredTopic> result;
  bool saved = false;
  {
    auto held = lock();
    result = topicsLocked(connection(held), recordingId);
    if (!result.empty()) return result;
    const auto recording = findRecordingLocked(held, recordingId);
    if (!recording) throw DatabaseError(DatabaseErrorCode::notFound);
    if (!recording->summary || recording->summary->empty()) return {};
    const auto drafts = TopicTimelineParser::parse(*recording->summary);
    if (drafts.empty()) return {};
    saved = replaceTopicsLocked(connection(held), recordingId, drafts);
    result = topicsLocked(connection(held), recordingId);
  }
  if (saved) postTopicsDidChange(recordingId);
  return result;
}

}  // namespace murmory::db
