#pragma once
// The answers of the Connect query service: plain immutable values that write themselves as JSON
// (camel-case keys, absent fields left out) and read back from it. Each record lists its fields
// once, in `fields`, and the generic writer and reader work from that list.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.h"

namespace murmory::ai {

using Json = nlohmann::json;

enum class ConnectSearchMode { keyword, semantic };
std::string_view rawValue(ConnectSearchMode mode);
std::optional<ConnectSearchMode> connectSearchMode(std::string_view text);  // exact, case-sensitive

enum class ConnectVideoMatchReason { onScreenText, visual, onScreenTextAndVisual };
std::string_view rawValue(ConnectVideoMatchReason reason);
std::optional<ConnectVideoMatchReason> connectVideoMatchReason(std::string_view text);

// A field list is a static template over the record (const or not) and a visitor called as
// v("key", field) for every field in table order.
#define MURMORY_CONNECT_FIELDS(...)      \
  template <class Self, class Visitor>   \
  static void fields(Self& s, Visitor& v) { __VA_ARGS__ }

struct ConnectTimeRange {
  double startSeconds = 0;
  double endSeconds = 0;
  MURMORY_CONNECT_FIELDS(v("startSeconds", s.startSeconds); v("endSeconds", s.endSeconds);)
  bool operator==(const ConnectTimeRange&) const = default;
};

struct ConnectRecordingSummary {
  std::int64_t id = 0;
  std::string title;
  std::string date;
  double durationSeconds = 0;
  std::optional<std::string> appName;
  std::optional<std::string> platform;
  bool hasTranscript = false;
  bool hasVideo = false;
  bool hasSlides = false;
  std::vector<std::string> participants;
  std::string deepLink;
  MURMORY_CONNECT_FIELDS(v("id", s.id); v("title", s.title); v("date", s.date);
                         v("durationSeconds", s.durationSeconds); v("appName", s.appName);
                         v("platform", s.platform); v("hasTranscript", s.hasTranscript);
                         v("hasVideo", s.hasVideo); v("hasSlides", s.hasSlides);
                         v("participants", s.participants); v("deepLink", s.deepLink);)
  bool operator==(const ConnectRecordingSummary&) const = default;
};

template <class Item>
struct ConnectPage {
  std::vector<Item> items;
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::optional<std::int64_t> nextOffset;
  MURMORY_CONNECT_FIELDS(v("items", s.items); v("total", s.total); v("offset", s.offset);
                         v("nextOffset", s.nextOffset);)
  bool operator==(const ConnectPage&) const = default;
};

struct ConnectTopic {
  std::int64_t ordinal = 0;
  std::string title;
  double startSeconds = 0;
  double endSeconds = 0;
  std::string deepLink;
  MURMORY_CONNECT_FIELDS(v("ordinal", s.ordinal); v("title", s.title); v("startSeconds", s.startSeconds);
                         v("endSeconds", s.endSeconds); v("deepLink", s.deepLink);)
  bool operator==(const ConnectTopic&) const = default;
};

struct ConnectActionItem {
  std::int64_t id = 0;
  std::int64_t recordingId = 0;
  std::string recordingTitle;
  std::string recordingDate;
  std::string text;
  std::optional<std::string> owner;
  std::optional<std::string> due;
  std::string status;
  std::string deepLink;
  MURMORY_CONNECT_FIELDS(v("id", s.id); v("recordingId", s.recordingId); v("recordingTitle", s.recordingTitle);
                         v("recordingDate", s.recordingDate); v("text", s.text); v("owner", s.owner);
                         v("due", s.due); v("status", s.status); v("deepLink", s.deepLink);)
  bool operator==(const ConnectActionItem&) const = default;
};

struct ConnectNote {
  double timeSeconds = 0;
  std::string text;
  std::int64_t imageCount = 0;
  std::string deepLink;
  MURMORY_CONNECT_FIELDS(v("timeSeconds", s.timeSeconds); v("text", s.text); v("imageCount", s.imageCount);
                         v("deepLink", s.deepLink);)
  bool operator==(const ConnectNote&) const = default;
};

struct ConnectParticipant {
  std::string name;
  std::string role;
  bool isSelf = false;
  MURMORY_CONNECT_FIELDS(v("name", s.name); v("role", s.role); v("isSelf", s.isSelf);)
  bool operator==(const ConnectParticipant&) const = default;
};

struct ConnectAttendee {
  std::optional<std::string> name;
  std::optional<std::string> email;
  MURMORY_CONNECT_FIELDS(v("name", s.name); v("email", s.email);)
  bool operator==(const ConnectAttendee&) const = default;
};

struct ConnectCalendarEvent {
  std::string title;
  std::string start;
  std::optional<std::string> organizer;
  std::vector<ConnectAttendee> attendees;
  MURMORY_CONNECT_FIELDS(v("title", s.title); v("start", s.start); v("organizer", s.organizer);
                         v("attendees", s.attendees);)
  bool operator==(const ConnectCalendarEvent&) const = default;
};

struct ConnectRecordingDetail {
  ConnectRecordingSummary recording;
  std::optional<std::string> summaryMarkdown;
  std::vector<ConnectTopic> topics;
  std::vector<ConnectActionItem> actionItems;
  std::vector<ConnectNote> notes;
  std::vector<ConnectParticipant> participants;
  std::optional<ConnectCalendarEvent> calendarEvent;
  std::int64_t slideCount = 0;
  std::int64_t screenCount = 0;
  MURMORY_CONNECT_FIELDS(v("recording", s.recording); v("summaryMarkdown", s.summaryMarkdown);
                         v("topics", s.topics); v("actionItems", s.actionItems); v("notes", s.notes);
                         v("participants", s.participants); v("calendarEvent", s.calendarEvent);
                         v("slideCount", s.slideCount); v("screenCount", s.screenCount);)
  bool operator==(const ConnectRecordingDetail&) const = default;
};

struct ConnectTranscriptSegment {
  double startSeconds = 0;
  double endSeconds = 0;
  std::string speaker;
  std::string text;
  MURMORY_CONNECT_FIELDS(v("startSeconds", s.startSeconds); v("endSeconds", s.endSeconds);
                         v("speaker", s.speaker); v("text", s.text);)
  bool operator==(const ConnectTranscriptSegment&) const = default;
};

struct ConnectTranscriptPage {
  std::int64_t recordingId = 0;
  std::string recordingTitle;
  std::vector<ConnectTranscriptSegment> segments;
  std::int64_t totalSegments = 0;
  std::int64_t offset = 0;
  std::optional<std::int64_t> nextOffset;
  std::string deepLink;
  MURMORY_CONNECT_FIELDS(v("recordingId", s.recordingId); v("recordingTitle", s.recordingTitle);
                         v("segments", s.segments); v("totalSegments", s.totalSegments); v("offset", s.offset);
                         v("nextOffset", s.nextOffset); v("deepLink", s.deepLink);)
  bool operator==(const ConnectTranscriptPage&) const = default;
};

struct ConnectTranscriptHit {
  std::int64_t recordingId = 0;
  std::string recordingTitle;
  std::string recordingDate;
  double startSeconds = 0;
  double endSeconds = 0;
  std::optional<std::string> speaker;
  std::string text;
  ConnectSearchMode mode = ConnectSearchMode::keyword;
  std::optional<double> score;
  std::string deepLink;
  MURMORY_CONNECT_FIELDS(v("recordingId", s.recordingId); v("recordingTitle", s.recordingTitle);
                         v("recordingDate", s.recordingDate); v("startSeconds", s.startSeconds);
                         v("endSeconds", s.endSeconds); v("speaker", s.speaker); v("text", s.text);
                         v("mode", s.mode); v("score", s.score); v("deepLink", s.deepLink);)
  bool operator==(const ConnectTranscriptHit&) const = default;
};

// From a semantic-search provider; no JSON form.
struct ConnectSemanticMatch {
  std::int64_t recordingId = 0;
  double startSeconds = 0;
  double endSeconds = 0;
  std::optional<std::string> speaker;
  std::string text;
  double score = 0;
  bool operator==(const ConnectSemanticMatch&) const = default;
};

struct ConnectSlide {
  std::int64_t ordinal = 0;
  std::optional<std::string> title;
  std::string ocrText;
  double firstSeconds = 0;
  std::vector<ConnectTimeRange> appearances;
  std::string deepLink;
  MURMORY_CONNECT_FIELDS(v("ordinal", s.ordinal); v("title", s.title); v("ocrText", s.ocrText);
                         v("firstSeconds", s.firstSeconds); v("appearances", s.appearances);
                         v("deepLink", s.deepLink);)
  bool operator==(const ConnectSlide&) const = default;
};

struct ConnectScreen {
  std::int64_t ordinal = 0;
  std::optional<std::string> title;
  std::string ocrText;
  std::string newText;
  bool featured = false;
  double score = 0;
  double firstSeconds = 0;
  std::vector<ConnectTimeRange> appearances;
  std::string deepLink;
  MURMORY_CONNECT_FIELDS(v("ordinal", s.ordinal); v("title", s.title); v("ocrText", s.ocrText);
                         v("newText", s.newText); v("featured", s.featured); v("score", s.score);
                         v("firstSeconds", s.firstSeconds); v("appearances", s.appearances);
                         v("deepLink", s.deepLink);)
  bool operator==(const ConnectScreen&) const = default;
};

struct ConnectKeyDetail {
  std::int64_t ordinal = 0;
  std::string category;
  std::string name;
  std::optional<std::string> why;
  std::string value;
  bool needsCheck = false;
  std::string source;
  std::int64_t sourceOrdinal = 0;
  double firstSeconds = 0;
  std::string deepLink;
  MURMORY_CONNECT_FIELDS(v("ordinal", s.ordinal); v("category", s.category); v("name", s.name); v("why", s.why);
                         v("value", s.value); v("needsCheck", s.needsCheck); v("source", s.source);
                         v("sourceOrdinal", s.sourceOrdinal); v("firstSeconds", s.firstSeconds);
                         v("deepLink", s.deepLink);)
  bool operator==(const ConnectKeyDetail&) const = default;
};

struct ConnectVideoMoment {
  double startSeconds = 0;
  double endSeconds = 0;
  ConnectVideoMatchReason reason = ConnectVideoMatchReason::onScreenText;
  std::optional<std::string> snippet;
  double score = 0;
  std::string deepLink;
  MURMORY_CONNECT_FIELDS(v("startSeconds", s.startSeconds); v("endSeconds", s.endSeconds); v("reason", s.reason);
                         v("snippet", s.snippet); v("score", s.score); v("deepLink", s.deepLink);)
  bool operator==(const ConnectVideoMoment&) const = default;
};

// From a video provider; no JSON form. Times are milliseconds of the video file.
struct ConnectVideoMatch {
  std::int64_t videoTimeMs = 0;
  std::int64_t videoEndTimeMs = 0;
  ConnectVideoMatchReason reason = ConnectVideoMatchReason::onScreenText;
  std::optional<std::string> snippet;
  double score = 0;
  bool operator==(const ConnectVideoMatch&) const = default;
};

struct ConnectImage {
  std::vector<std::uint8_t> pngData;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string mimeType = "image/png";
  ConnectImage() = default;
  ConnectImage(std::vector<std::uint8_t> png, std::int64_t w, std::int64_t h)
      : pngData(std::move(png)), width(w), height(h) {}
  MURMORY_CONNECT_FIELDS(v("pngData", s.pngData); v("width", s.width); v("height", s.height);
                         v("mimeType", s.mimeType);)
  bool operator==(const ConnectImage&) const = default;
};

// The short item of one recording behind desktop search entries.
struct ConnectSpotlightItem {
  std::int64_t id = 0;
  std::string title;
  std::chrono::system_clock::time_point date;
  double durationSeconds = 0;
  std::optional<std::string> platform;
  bool operator==(const ConnectSpotlightItem&) const = default;
};

// ---- JSON writing and reading, generic over the field lists ----

namespace connectjson {

template <class T>
Json write(const T& value);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
Json writeValue(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                std::is_same_v<T, std::int64_t>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return Json::binary(value);
  } else if constexpr (std::is_enum_v<T>) {
    return Json(std::string(rawValue(value)));
  } else if constexpr (IsVector<T>::value) {
    Json array = Json::array();
    for (const auto& element : value) array.push_back(writeValue(element));
    return array;
  } else {
    return write(value);
  }
}

struct Writer {
  Json& object;
  template <class T>
  void operator()(const char* key, const T& field) {
    if constexpr (IsOptional<T>::value) {
      if (field) object[key] = writeValue(*field);
    } else {
      object[key] = writeValue(field);
    }
  }
};

template <class T>
Json write(const T& value) {
  Json object = Json::object();
  Writer writer{object};
  T::fields(value, writer);
  return object;
}

// Thrown when a record can't be read; the message names the key.
class ReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class T>
T read(const Json& object);

template <class T>
T readValue(const Json& json, const char* key) {
  auto fail = [&]() -> T { throw ReadError(std::string("wrong type or value for key '") + key + "'"); };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!json.is_string()) return fail();
    return json.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!json.is_boolean()) return fail();
    return json.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!json.is_number()) return fail();
    return json.get<double>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (json.is_number_integer()) return json.get<std::int64_t>();
    return fail();
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    if (json.is_binary()) return json.get_binary();
    if (!json.is_array()) return fail();
    std::vector<std::uint8_t> bytes;
    for (const auto& b : json) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return fail();
      bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    return bytes;
  } else if constexpr (std::is_same_v<T, ConnectSearchMode>) {
    if (!json.is_string()) return fail();
    auto mode = connectSearchMode(json.get_ref<const std::string&>());
    return mode ? *mode : fail();
  } else if constexpr (std::is_same_v<T, ConnectVideoMatchReason>) {
    if (!json.is_string()) return fail();
    auto reason = connectVideoMatchReason(json.get_ref<const std::string&>());
    return reason ? *reason : fail();
  } else if constexpr (IsVector<T>::value) {
    if (!json.is_array()) return fail();
    T out;
    for (const auto& element : json) out.push_back(readValue<typename T::value_type>(element, key));
    return out;
  } else {
    if (!json.is_object()) return fail();
    return read<T>(json);
  }
}

struct Reader {
  const Json& object;
  template <class T>
  void operator()(const char* key, T& field) {
    auto it = object.find(key);
    if constexpr (IsOptional<T>::value) {
      if (it == object.end() || it->is_null()) {
        field.reset();
      } else {
        field = readValue<typename T::value_type>(*it, key);
      }
    } else {
      if (it == object.end() || it->is_null()) throw ReadError(std::string("missing key '") + key + "'");
      field = readValue<T>(*it, key);
    }
  }
};

template <class T>
T read(const Json& object) {
  if (!object.is_object()) throw ReadError("expected an object");
  T value{};
  Reader reader{object};
  T::fields(value, reader);
  return value;
}

}  // namespace connectjson

// ---- The service's one error type ----

enum class ConnectErrorCode { notFound, invalidArgument, notReady, videoUnavailable };

class ConnectError : public platform::TypedError<ConnectErrorCode> {
 public:
  static ConnectError notFound(const std::string& subject);
  static ConnectError invalidArgument(const std::string& what);
  static ConnectError notReady(const std::string& message);
  static ConnectError videoUnavailable();
  // The same case, for a recording that never had a video: nothing of one is known (no alignment
  // of its audio with a video, frame index, slide or key screen).
  static ConnectError noVideo();

  // The text the case carries (empty for videoUnavailable and noVideo).
  const std::string& carried() const noexcept { return carried_; }
  // The message for the asker; the same as what().
  std::string message() const { return what(); }
  bool operator==(const ConnectError& other) const { return code() == other.code() && carried_ == other.carried_; }

 private:
  ConnectError(ConnectErrorCode code, std::string carried, const std::string& message)
      : TypedError(code, message), carried_(std::move(carried)) {}
  std::string carried_;
};

}  // namespace murmory::ai
