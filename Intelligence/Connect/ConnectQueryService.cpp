#include "Intelligence/Connect/ConnectQueryService.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <string_view>
#include <system_error>

#include "Database/PendingVideoMux.h"
#include "Database/CalendarEventLinkStore.h"
#include "Database/FrameIndexRecords.h"
#include "Database/MeetingRosterStore.h"
#include "Database/ActionItemStore.h"
#include "Database/RecordingNoteStore.h"
#include "Database/SearchStore.h"
#include "Database/TopicStore.h"
#include "Intelligence/Connect/ConnectImageEncoder.h"
#include "Intelligence/Connect/RecordingDeepLink.h"
#include "Intelligence/FrameSearch/Screens/KeyDetail.h"
#include "Intelligence/FrameSearch/Screens/ScreenCapture.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

using platform::pub;
using Recording = db::DatabaseManager::Recording;

const platform::Logger& logger() {
  static const platform::Logger log("Connect");
  return log;
}

std::int64_t clampLimit(std::int64_t limit, std::int64_t most) { return std::clamp<std::int64_t>(limit, 1, most); }

std::int64_t elapsedMilliseconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Milliseconds of the video clock as seconds of the recording: the lead plus the time, a negative
// time counting as 0.
double recordingSeconds(double lead, std::int64_t videoMs) {
  return lead + (videoMs >= 0 ? static_cast<double>(videoMs) / 1000.0 : 0.0);
}

std::vector<ConnectTimeRange> ranges(double lead, const std::vector<db::DatabaseManager::SlideAppearance>& spans) {
  std::vector<ConnectTimeRange> out;
  out.reserve(spans.size());
  for (const auto& span : spans) out.push_back({recordingSeconds(lead, span.startMs), recordingSeconds(lead, span.endMs)});
  return out;
}

// A part of an answer that can't be read leaves that part out rather than the whole answer.
template <class Fn>
auto softly(Fn fn, decltype(fn()) fallback) -> decltype(fn()) {
  try {
    return fn();
  } catch (...) {
    logger().error("A part of a recording couldn't be read; answering without it: {}",
                   platform::failure(std::current_exception()));
    return fallback;
  }
}

}  // namespace

ConnectQueryService::ConnectQueryService(std::shared_ptr<db::DatabaseManager> database, SlideImageStore slideImages,
                                         std::shared_ptr<const VideoFileInspecting> inspector,
                                         std::shared_ptr<ConnectSemanticSearching> semanticSearch,
                                         std::shared_ptr<ConnectVideoProvider> videoProvider)
    : database_(std::move(database)),
      slideImages_(std::move(slideImages)),
      screenImages_(slideImages_.sibling(SlideImageStore::Folder::screens)),
      inspector_(std::move(inspector)),
      semanticSearch_(std::move(semanticSearch)),
      videoProvider_(std::move(videoProvider)) {}

std::shared_ptr<ConnectSemanticSearching> ConnectQueryService::semanticSearch() const {
  std::lock_guard lock(providersMutex_);
  return semanticSearch_;
}

std::shared_ptr<ConnectVideoProvider> ConnectQueryService::videoProvider() const {
  std::lock_guard lock(providersMutex_);
  return videoProvider_;
}

void ConnectQueryService::setSemanticSearch(std::shared_ptr<ConnectSemanticSearching> provider) {
  std::lock_guard lock(providersMutex_);
  semanticSearch_ = std::move(provider);
}

void ConnectQueryService::setVideoProvider(std::shared_ptr<ConnectVideoProvider> provider) {
  std::lock_guard lock(providersMutex_);
  videoProvider_ = std::move(provider);
}

std::string ConnectQueryService::deepLink(std::int64_t recordingId, double seconds) {
  return RecordingDeepLink::text(recordingId, seconds);
}

std::string ConnectQueryService::dateText(Date date) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  return text + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

std::vector<ConnectAttendee> ConnectQueryService::attendees(const std::string& json) {
  Json parsed = Json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  for (const auto& element : parsed) {
    if (!element.is_object()) return {};
  }
  std::vector<ConnectAttendee> out;
  auto text = [](const Json& object, const char* key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  for (const auto& object : parsed) {
    auto kind = object.find("kind");
    if (kind != object.end() && kind->is_string()) {
      const auto& k = kind->get_ref<const std::string&>();
      if (k != "person" && k != "unknown") continue;
    }
    ConnectAttendee attendee{text(object, "name"), text(object, "email")};
    if (!attendee.name && !attendee.email) continue;
    out.push_back(std::move(attendee));
  }
  return out;
}

std::optional<Recording> ConnectQueryService::findRecording(std::int64_t id) { return database_->findRecording(id); }

Recording ConnectQueryService::requireRecording(std::int64_t id) {
  auto recording = findRecording(id);
  if (!recording) throw ConnectError::notFound(fmt::format("Recording {}", id));
  return *recording;
}

ConnectRecordingSummary ConnectQueryService::summary(const Recording& recording, const std::set<std::int64_t>& slideIds) {
  ConnectRecordingSummary item;
  item.id = recording.id;
  item.title = recording.title;
  item.date = dateText(recording.date);
  item.durationSeconds = recording.duration;
  item.appName = recording.appName;
  item.platform = softly([&] { return database_->recordingMeetingInfo(recording.id).meetingPlatform; },
                         std::optional<std::string>());
  std::error_code ec;
  item.hasVideo = std::filesystem::exists(db::PendingVideoMux::videoURL(recording.fileURL), ec);
  item.hasTranscript = recording.hasTranscript;
  item.hasSlides = slideIds.count(recording.id) > 0;
  auto roster = softly([&] { return database_->meetingRoster(recording.id); },
                       std::optional<db::DatabaseManager::MeetingRosterRecord>());
  if (roster) {
    for (const auto& participant : roster->participants) item.participants.push_back(participant.name);
  }
  if (item.participants.empty()) {
    auto event = softly([&] { return database_->recordingCalendarEvent(recording.id); },
                        std::optional<db::DatabaseManager::RecordingCalendarEvent>());
    if (event) {
      for (const auto& attendee : attendees(event->attendeesJSON)) {
        if (attendee.name) {
          item.participants.push_back(*attendee.name);
        } else if (attendee.email) {
          item.participants.push_back(*attendee.email);
        }
      }
    }
  }
  item.deepLink = deepLink(recording.id, 0);
  return item;
}

std::vector<Recording> ConnectQueryService::rank(const std::vector<Recording>& recordings, const std::string& query) {
  int limit = static_cast<int>(std::clamp<std::size_t>(recordings.empty() ? 1 : recordings.size(), 1, INT_MAX));
  std::map<std::int64_t, double> sums;
  for (const auto& hit : database_->searchRecordingsMetadata(query, limit)) sums[hit.recording.id] += hit.score;
  auto keyword = database_->keywordSearchRecordings(query, limit);
  double m = static_cast<double>(keyword.size());
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    sums[keyword[i].recordingId] += 5.0 * (1.0 - static_cast<double>(i) / m);
  }
  for (const auto& hit : database_->unindexedRecordingMatchCounts(query, 10)) {
    sums[hit.recordingId] += std::min(hit.matchCount, 10) * 5.0 / 10.0;
  }
  std::vector<Recording> kept;
  for (const auto& recording : recordings) {
    if (sums.count(recording.id)) kept.push_back(recording);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](const Recording& a, const Recording& b) {
    double sa = sums[a.id];
    double sb = sums[b.id];
    if (sa != sb) return sa > sb;
    return a.date > b.date;
  });
  return kept;
}

ConnectPage<ConnectRecordingSummary> ConnectQueryService::listRecordings(const std::optional<std::string>& query,
                                                                         std::optional<Date> since,
                                                                         std::optional<Date> until, std::int64_t limit,
                                                                         std::int64_t offset) {
  auto began = std::chrono::steady_clock::now();
  if (offset < 0) throw ConnectError::invalidArgument("offset must be 0 or more");
  if (since && until && *since > *until) throw ConnectError::invalidArgument("since must be before until");
  std::int64_t pageSize = clampLimit(limit, maxRecordingPage);
  std::vector<Recording> list;
  for (auto& recording : database_->getAllRecordings()) {
    if (since && recording.date < *since) continue;
    if (until && recording.date > *until) continue;
    list.push_back(std::move(recording));
  }
  std::string trimmed = platform::unicode::trim(query.value_or(""));
  if (!trimmed.empty()) list = rank(list, trimmed);

  ConnectPage<ConnectRecordingSummary> page;
  page.total = static_cast<std::int64_t>(list.size());
  page.offset = offset;
  auto slideIds = softly([&] { return database_->recordingIdsWithSlides(); }, std::set<std::int64_t>());
  for (std::int64_t i = offset; i < page.total && static_cast<std::int64_t>(page.items.size()) < pageSize; ++i) {
    page.items.push_back(summary(list[static_cast<std::size_t>(i)], slideIds));
  }
  logger().info("listRecordings: {} of {} in {} ms", pub(page.items.size()), pub(page.total),
                pub(elapsedMilliseconds(began)));
  std::int64_t next = offset + static_cast<std::int64_t>(page.items.size());
  if (next < page.total) page.nextOffset = next;
  return page;
}

std::optional<ConnectSpotlightItem> ConnectQueryService::recordingListing(std::int64_t id) {
  auto recording = findRecording(id);
  if (!recording) return std::nullopt;
  auto info = softly([&] { return std::optional(database_->recordingMeetingInfo(id)); },
                     std::optional<db::DatabaseManager::RecordingMeetingInfo>());
  ConnectSpotlightItem item;
  item.id = recording->id;
  item.title = recording->title;
  item.date = recording->date;
  item.durationSeconds = recording->duration;
  item.platform = info && info->meetingPlatform ? info->meetingPlatform : recording->appName;
  return item;
}

std::optional<ConnectRecordingDetail> ConnectQueryService::recording(std::int64_t id) {
  auto recording = findRecording(id);
  if (!recording) return std::nullopt;
  auto slideIds = softly([&] { return database_->recordingIdsWithSlides(); }, std::set<std::int64_t>());
  ConnectRecordingDetail detail;
  detail.recording = summary(*recording, slideIds);
  detail.summaryMarkdown = recording->summary;
  for (const auto& topic : softly([&] { return database_->topics(id); }, {})) {
    detail.topics.push_back({topic.ordinal, topic.title, topic.startTime, topic.endTime, deepLink(id, topic.startTime)});
  }
  std::string date = dateText(recording->date);
  for (const auto& item : softly([&] { return database_->actionItems(id); }, {})) {
    detail.actionItems.push_back({item.id, id, recording->title, date, item.text, item.owner, item.due, item.status,
                                  deepLink(id, 0)});
  }
  for (const auto& note : softly([&] { return database_->recordingNotes(id); }, {})) {
    detail.notes.push_back({note.timestamp, note.text, static_cast<std::int64_t>(note.images.size()),
                            deepLink(id, note.timestamp)});
  }
  auto roster = softly([&] { return database_->meetingRoster(id); },
                       std::optional<db::DatabaseManager::MeetingRosterRecord>());
  if (roster) {
    for (const auto& p : roster->participants) detail.participants.push_back({p.name, p.role, p.isSelf});
  }
  auto event = softly([&] { return database_->recordingCalendarEvent(id); },
                      std::optional<db::DatabaseManager::RecordingCalendarEvent>());
  if (event) {
    detail.calendarEvent =
        ConnectCalendarEvent{event->title, dateText(event->occurrenceStart), event->organizer, attendees(event->attendeesJSON)};
  }
  if (slideIds.count(id)) {
    detail.slideCount = softly([&] { return static_cast<std::int64_t>(database_->slides(id).size()); }, 0);
  }
  detail.screenCount = softly([&] { return static_cast<std::int64_t>(database_->screenCaptures(id).size()); }, 0);
  logger().info("recording {}: {} topics, {} items, {} notes", pub(id), pub(detail.topics.size()),
                pub(detail.actionItems.size()), pub(detail.notes.size()));
  return detail;
}

ConnectTranscriptPage ConnectQueryService::transcript(std::int64_t id, std::optional<double> start,
                                                      std::optional<double> end, std::int64_t offset,
                                                      std::int64_t limit) {
  if (offset < 0) throw ConnectError::invalidArgument("offset must be 0 or more");
  if (start && (!std::isfinite(*start) || *start < 0)) {
    throw ConnectError::invalidArgument("start must be 0 or more seconds");
  }
  if (end && (!std::isfinite(*end) || *end < 0)) throw ConnectError::invalidArgument("end must be 0 or more seconds");
  if (start && end && *end < *start) throw ConnectError::invalidArgument("start must be before end");
  std::int64_t pageSize = clampLimit(limit, maxTranscriptPage);
  auto recording = requireRecording(id);

  ConnectTranscriptPage page;
  page.recordingId = id;
  page.recordingTitle = recording.title;
  page.offset = offset;
  auto transcript = database_->getTranscript(id);
  if (!transcript) {
    page.deepLink = deepLink(id, 0);
    return page;
  }
  std::vector<db::DatabaseManager::TranscriptSegment> lines;
  if (!start && !end) {
    page.totalSegments = database_->getSegmentCount(transcript->id);
    // The database pages with int: an offset past its range can only be past the end.
    if (offset <= INT_MAX) {
      lines = database_->getSegmentsPaginated(transcript->id, static_cast<int>(pageSize), static_cast<int>(offset));
    }
  } else {
    double lo = start.value_or(0);
    double hi = end.value_or(INFINITY);
    std::vector<db::DatabaseManager::TranscriptSegment> kept;
    for (auto& segment : database_->getSegments(transcript->id)) {
      if (segment.endTime >= lo && segment.startTime <= hi) kept.push_back(std::move(segment));
    }
    page.totalSegments = static_cast<std::int64_t>(kept.size());
    for (std::int64_t i = offset; i < page.totalSegments && static_cast<std::int64_t>(lines.size()) < pageSize; ++i) {
      lines.push_back(std::move(kept[static_cast<std::size_t>(i)]));
    }
  }
  for (const auto& line : lines) page.segments.push_back({line.startTime, line.endTime, line.speaker, line.text});
  std::int64_t next = offset + static_cast<std::int64_t>(page.segments.size());
  if (!page.segments.empty() && next < page.totalSegments) page.nextOffset = next;
  page.deepLink = deepLink(id, !page.segments.empty() ? page.segments.front().startSeconds : start.value_or(0));
  return page;
}

std::vector<ConnectTranscriptHit> ConnectQueryService::searchTranscripts(const std::string& query,
                                                                         std::optional<std::int64_t> recordingId,
                                                                         std::int64_t limit, ConnectSearchMode mode) {
  std::string trimmed = platform::unicode::trim(query);
  if (trimmed.empty()) throw ConnectError::invalidArgument("query is empty");
  int count = static_cast<int>(clampLimit(limit, maxSearchResults));
  if (recordingId) requireRecording(*recordingId);

  std::map<std::int64_t, std::optional<Recording>> cache;
  auto lookUp = [&](std::int64_t id) -> const std::optional<Recording>& {
    auto it = cache.find(id);
    if (it != cache.end()) return it->second;
    std::optional<Recording> found = softly([&] { return findRecording(id); }, std::optional<Recording>());
    return cache.emplace(id, std::move(found)).first->second;
  };
  std::vector<ConnectTranscriptHit> hits;

  if (mode == ConnectSearchMode::semantic) {
    if (auto provider = semanticSearch()) {
      std::optional<std::vector<ConnectSemanticMatch>> matches;
      try {
        matches = provider->search(trimmed, recordingId, count);
      } catch (...) {
        logger().info("searchTranscripts: semantic search unavailable, answering with keywords");
      }
      if (matches) {
        if (static_cast<int>(matches->size()) > count) matches->resize(static_cast<std::size_t>(count));
        for (const auto& match : *matches) {
          const auto& recording = lookUp(match.recordingId);
          if (!recording) continue;
          hits.push_back({match.recordingId, recording->title, dateText(recording->date), match.startSeconds,
                          match.endSeconds, match.speaker, match.text, ConnectSearchMode::semantic, match.score,
                          deepLink(match.recordingId, match.startSeconds)});
        }
        logger().info("searchTranscripts: {} semantic hits", pub(hits.size()));
        return hits;
      }
    }
  }

  // The rules of the application's own search: a word of a script written without spaces is looked
  // for inside the text, every word first and then any of them; lines holding more of the query's
  // words come first.
  std::vector<std::string> words;
  for (std::size_t at = 0; at < trimmed.size();) {
    const std::size_t from = trimmed.find_first_not_of(" \t\r\n", at);
    if (from == std::string::npos) break;
    const std::size_t to = std::min(trimmed.find_first_of(" \t\r\n", from), trimmed.size());
    words.push_back(trimmed.substr(from, to - from));
    at = to;
  }
  const bool spaceless = std::any_of(words.begin(), words.end(), [](const std::string& word) {
    const auto letters = platform::unicode::toCodePoints(word);
    return std::any_of(letters.begin(), letters.end(), platform::unicode::isOfScriptWithoutSpaces);
  });
  std::vector<db::DatabaseManager::SegmentSearchHit> rows;
  if (spaceless) {
    constexpr std::size_t mostParts = 8;
    if (words.size() > mostParts) words.resize(mostParts);
    const int asked = recordingId ? db::DatabaseManager::maxSearchLimit : count;
    std::set<std::int64_t> seen;
    const auto take = [&](const std::vector<std::string>& parts) {
      for (auto& hit : database_->searchSegmentSubstringMoments(parts, asked, asked)) {
        if ((recordingId && hit.recordingId != *recordingId) || static_cast<int>(rows.size()) >= count ||
            !seen.insert(hit.segmentId).second) {
          continue;
        }
        std::string text;
        for (std::size_t at = 0; at < hit.markedSnippet.size();) {
          const std::string_view rest = std::string_view(hit.markedSnippet).substr(at);
          if (rest.starts_with("\xEE\x80\x80") || rest.starts_with("\xEE\x80\x81")) {
            at += 3;
          } else {
            text += hit.markedSnippet[at++];
          }
        }
        rows.push_back({std::move(text), hit.speaker.empty() ? std::nullopt : std::optional(hit.speaker), hit.startTime,
                        hit.recordingId, hit.endTime, hit.segmentId});
      }
    };
    take(words);
    for (std::size_t k = 0; words.size() > 1 && k < words.size() && static_cast<int>(rows.size()) < count; ++k) take({words[k]});
  } else {
    rows = database_->searchTranscriptSegments(trimmed, recordingId, count);
    if (static_cast<int>(rows.size()) < count) {
      auto more = database_->searchTranscriptSegmentsUnindexed(trimmed, recordingId, count - static_cast<int>(rows.size()));
      rows.insert(rows.end(), more.begin(), more.end());
    }
  }
  const auto held = [&](const std::string& text) {
    return std::count_if(words.begin(), words.end(),
                         [&](const std::string& word) { return platform::unicode::foldedContains(text, word); });
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return held(a.text) > held(b.text); });
  for (const auto& row : rows) {
    const auto& recording = lookUp(row.recordingId);
    if (!recording) continue;
    hits.push_back({row.recordingId, recording->title, dateText(recording->date), row.startTime, row.endTime,
                    row.speaker, row.text, ConnectSearchMode::keyword, std::nullopt,
                    deepLink(row.recordingId, row.startTime)});
  }
  logger().info("searchTranscripts: {} keyword hits", pub(hits.size()));
  return hits;
}

std::vector<ConnectActionItem> ConnectQueryService::actionItems(const std::optional<std::string>& status) {
  std::optional<std::set<std::string>> filter;
  if (status) {
    std::string lower = platform::unicode::lowercased(*status);
    if (lower != "open" && lower != "done" && lower != "dismissed") {
      throw ConnectError::invalidArgument("status must be open, done or dismissed");
    }
    filter = std::set<std::string>{lower};
  }
  std::vector<ConnectActionItem> items;
  for (const auto& row : database_->allActionItemsWithMeetings(filter)) {
    items.push_back({row.item.id, row.item.recordingId, row.recordingTitle, dateText(row.recordingDate), row.item.text,
                     row.item.owner, row.item.due, row.item.status, deepLink(row.item.recordingId, 0)});
  }
  return items;
}

double ConnectQueryService::audioLead(std::int64_t recordingId) {
  auto lead = softly([&] { return database_->recordingMeetingInfo(recordingId).audioLeadTime; }, std::optional<double>());
  return lead && std::isfinite(*lead) && *lead > 0 ? *lead : 0.0;
}

std::vector<ConnectSlide> ConnectQueryService::slides(std::int64_t recordingId) {
  requireRecording(recordingId);
  double lead = audioLead(recordingId);
  std::vector<ConnectSlide> out;
  for (const auto& slide : database_->slides(recordingId)) {
    const auto& r = slide.record;
    double first = recordingSeconds(lead, r.firstTimeMs);
    out.push_back({r.ordinal, r.title, r.ocrText, first, ranges(lead, r.appearances), deepLink(recordingId, first)});
  }
  return out;
}

std::vector<ConnectScreen> ConnectQueryService::screens(std::int64_t recordingId, bool all) {
  requireRecording(recordingId);
  double lead = audioLead(recordingId);
  std::vector<ConnectScreen> out;
  for (const auto& screen : ScreenCaptures::load(recordingId, *database_, screenImages_)) {
    if (!all && !screen.featured) continue;
    double first = recordingSeconds(lead, screen.firstTimeMs);
    out.push_back({screen.ordinal, screen.displayTitle(), screen.ocrText, screen.newText, screen.featured,
                   std::round(screen.score * 100.0) / 100.0, first, ranges(lead, screen.appearances),
                   deepLink(recordingId, first)});
  }
  return out;
}

std::vector<ConnectKeyDetail> ConnectQueryService::keyDetails(std::int64_t recordingId) {
  requireRecording(recordingId);
  double lead = audioLead(recordingId);
  std::vector<ConnectKeyDetail> out;
  for (const auto& detail : KeyDetails::load(recordingId, *database_)) {
    double first = recordingSeconds(lead, detail.firstTimeMs);
    out.push_back({detail.ordinal, std::string(rawValue(detail.category)), detail.name,
                   detail.why.empty() ? std::nullopt : std::optional(detail.why), detail.value, detail.needsCheck,
                   std::string(rawValue(detail.source)), detail.sourceOrdinal, first, deepLink(recordingId, first)});
  }
  return out;
}

std::optional<ConnectQueryService::PictureRow> ConnectQueryService::pictureRow(std::int64_t recordingId,
                                                                               std::int64_t ordinal, bool slide) {
  requireRecording(recordingId);
  if (slide) {
    for (const auto& row : database_->slides(recordingId)) {
      if (row.record.ordinal == ordinal) return PictureRow{recordingId, row.record.imageFile};
    }
  } else {
    for (const auto& row : database_->screenCaptures(recordingId)) {
      if (row.record.ordinal == ordinal) return PictureRow{recordingId, row.record.imageFile};
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> ConnectQueryService::slideImageURL(std::int64_t recordingId, std::int64_t ordinal) {
  auto row = pictureRow(recordingId, ordinal, true);
  if (!row) return std::nullopt;
  auto url = slideImages_.imageURL(recordingId, row->imageFile);
  std::error_code ec;
  if (!std::filesystem::exists(url, ec)) return std::nullopt;
  return url;
}

std::optional<std::filesystem::path> ConnectQueryService::screenImageURL(std::int64_t recordingId, std::int64_t ordinal) {
  auto row = pictureRow(recordingId, ordinal, false);
  if (!row) return std::nullopt;
  auto url = screenImages_.imageURL(recordingId, row->imageFile);
  std::error_code ec;
  if (!std::filesystem::exists(url, ec)) return std::nullopt;
  return url;
}

ConnectImage ConnectQueryService::picture(std::int64_t recordingId, std::int64_t ordinal, int maxPixelSize, bool slide) {
  const char* noun = slide ? "Slide" : "Screen";
  auto url = slide ? slideImageURL(recordingId, ordinal) : screenImageURL(recordingId, ordinal);
  if (!url) throw ConnectError::notFound(fmt::format("{} {} of recording {}", noun, ordinal, recordingId));
  const auto& store = slide ? slideImages_ : screenImages_;
  // Read inside the recording's folder, without following links, whatever the stored name says.
  auto image = ConnectImageEncoder::png(store.rootDirectory, std::to_string(recordingId), url->filename().string(),
                                        maxPixelSize);
  if (!image || url->parent_path() != store.folder(recordingId)) {
    throw ConnectError::notFound(fmt::format("{} {}'s picture", noun, ordinal));
  }
  return *image;
}

ConnectImage ConnectQueryService::slideImage(std::int64_t recordingId, std::int64_t ordinal, int maxPixelSize) {
  return picture(recordingId, ordinal, maxPixelSize, true);
}

ConnectImage ConnectQueryService::screenImage(std::int64_t recordingId, std::int64_t ordinal, int maxPixelSize) {
  return picture(recordingId, ordinal, maxPixelSize, false);
}

std::filesystem::path ConnectQueryService::requireLocalVideo(std::int64_t id) {
  auto recording = requireRecording(id);
  auto video = db::PendingVideoMux::videoURL(recording.fileURL);
  const auto state = inspector_ ? inspector_->state(video).kind : VideoFileState::Kind::missing;
  if (state == VideoFileState::Kind::local) return video;
  // A video that expired or was deleted leaves its alignment with the audio and what was read of
  // it; an audio-only recording has none of them.
  const bool hadVideo = state != VideoFileState::Kind::missing ||
                        softly([&] { return database_->recordingMeetingInfo(id).audioLeadTime.has_value(); }, true) ||
                        softly([&] { return database_->frameIndexState(id).has_value(); }, true) ||
                        softly([&] { return !database_->slides(id).empty(); }, true) ||
                        softly([&] { return !database_->screenCaptures(id).empty(); }, true);
  throw hadVideo ? ConnectError::videoUnavailable() : ConnectError::noVideo();
}

std::vector<ConnectVideoMoment> ConnectQueryService::searchVideo(std::int64_t recordingId, const std::string& query,
                                                                 std::int64_t limit) {
  std::string trimmed = platform::unicode::trim(query);
  if (trimmed.empty()) throw ConnectError::invalidArgument("query is empty");
  int count = static_cast<int>(clampLimit(limit, maxSearchResults));
  auto video = requireLocalVideo(recordingId);
  auto provider = videoProvider();
  if (!provider) throw ConnectError::notReady("Video search is still starting. Try again in a moment.");
  double lead = audioLead(recordingId);
  auto matches = provider->searchVideo(recordingId, video, trimmed, count);
  logger().info("searchVideo {}: {} moments", pub(recordingId), pub(matches.size()));
  std::vector<ConnectVideoMoment> moments;
  for (const auto& match : matches) {
    if (static_cast<int>(moments.size()) >= count) break;
    double start = recordingSeconds(lead, match.videoTimeMs);
    double end = std::max(start, recordingSeconds(lead, match.videoEndTimeMs));
    moments.push_back({start, end, match.reason, match.snippet, match.score, deepLink(recordingId, start)});
  }
  return moments;
}

ConnectImage ConnectQueryService::frameImage(std::int64_t recordingId, double time, int maxPixelSize) {
  if (!std::isfinite(time) || time < 0) throw ConnectError::invalidArgument("time must be 0 or more seconds");
  // Microseconds that don't fit 64 bits have no frame; refuse them before any lookup.
  if (time * 1e6 >= 9.2e18) throw ConnectError::invalidArgument("time must be 0 or more seconds");
  auto video = requireLocalVideo(recordingId);
  auto provider = videoProvider();
  if (!provider) throw ConnectError::notReady("Video frames are still starting. Try again in a moment.");
  double lead = audioLead(recordingId);
  // Counted in whole microseconds: a time given back as a search answered it (lead plus the frame's
  // milliseconds) may come out a hair below that millisecond in binary, and a millisecond early is
  // the frame before.
  const std::int64_t videoUs = std::llround(time * 1e6) - std::llround(std::min(lead, time) * 1e6);
  const std::int64_t timeMs = std::max<std::int64_t>(videoUs, 0) / 1000;
  auto frame = provider->frame(video, timeMs, std::max(maxPixelSize, 1));
  if (!frame) {
    throw ConnectError::notFound(
        fmt::format("A frame at {} s of recording {}", static_cast<std::int64_t>(std::trunc(time)), recordingId));
  }
  return *frame;
}

}  // namespace murmory::ai
