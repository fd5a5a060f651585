#include "Intelligence/GeminiStructuredResponseParser.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "Intelligence/Transcription/TranscriptQualityValidator.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;
using nlohmann::json;

namespace {

std::string messageOf(GeminiStructuredResponseErrorCode code, const std::string& reason) {
  switch (code) {
    case GeminiStructuredResponseErrorCode::unexpectedFinishReason:
      return "Gemini transcription stopped with finish reason " + reason + ".";
    case GeminiStructuredResponseErrorCode::missingCandidate:
      return "Gemini returned no transcription candidate.";
    case GeminiStructuredResponseErrorCode::missingFinishReason:
      return "Gemini returned a candidate without a finish reason.";
    case GeminiStructuredResponseErrorCode::missingStructuredContent:
      return "Gemini returned no structured transcription content.";
    case GeminiStructuredResponseErrorCode::malformedStructuredContent:
      return "Gemini returned malformed structured transcription content.";
  }
  return {};
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* stringMember(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

bool isArrayOfObjects(const json* value) {
  if (!value || !value->is_array()) return false;
  for (const auto& element : *value) {
    if (!element.is_object()) return false;
  }
  return true;
}

std::optional<double> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The transcript JSON the model is asked for: {"segments": [{start, end, speaker, text}]}, every
// member required and of its type.
std::optional<std::vector<GeminiRelativeSegment>> decodePayload(const std::string& text) {
  const json payload = json::parse(text, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return std::nullopt;
  const json* segments = member(payload, "segments");
  if (!segments || !segments->is_array()) return std::nullopt;
  std::vector<GeminiRelativeSegment> out;
  for (const auto& element : *segments) {
    const json* start = member(element, "start");
    const json* end = member(element, "end");
    const std::string* speaker = stringMember(element, "speaker");
    const std::string* spoken = stringMember(element, "text");
    if (!start || !start->is_number() || !end || !end->is_number() || !speaker || !spoken) return std::nullopt;
    out.push_back({start->get<double>(), end->get<double>(), *speaker, *spoken});
  }
  return out;
}

const json* firstPresent(const json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const json* value = member(object, key)) return value;
  }
  return nullptr;
}

}  // namespace

GeminiStructuredResponseError::GeminiStructuredResponseError(GeminiStructuredResponseErrorCode code, std::string reason)
    : TypedError(code, messageOf(code, reason)), reason_(std::move(reason)) {}

std::optional<double> GeminiStructuredResponseParser::parseTimeOffset(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return std::nullopt;
  std::string text = unicode::trim(value->get<std::string>());
  if (!text.empty() && text.back() == 's') text.pop_back();
  return parseDecimal(text);
}

std::optional<GeminiRelativeSegment> GeminiStructuredResponseParser::segmentFromTranscriptionDict(const json& record) {
  const std::string* rawText = stringMember(record, "text");
  std::string text = rawText ? unicode::trim(*rawText) : std::string();
  if (text.empty()) return std::nullopt;
  std::string speaker = "Speaker 1";
  for (const char* key : {"speakerLabel", "speaker_label", "speaker"}) {
    if (const std::string* s = stringMember(record, key)) {
      speaker = *s;
      break;
    }
  }
  static constexpr std::initializer_list<const char*> startKeys = {"startTime", "start_offset", "start"};
  static constexpr std::initializer_list<const char*> endKeys = {"endTime", "end_offset", "end"};
  auto start = parseTimeOffset(firstPresent(record, startKeys));
  auto end = parseTimeOffset(firstPresent(record, endKeys));
  const json* words = member(record, "words");
  if (!isArrayOfObjects(words)) words = member(record, "word_timestamps");
  if (isArrayOfObjects(words) && !words->empty()) {
    if (!start) start = parseTimeOffset(firstPresent(words->front(), startKeys));
    if (!end) end = parseTimeOffset(firstPresent(words->back(), endKeys));
  }
  if (!start || !end) return std::nullopt;
  return GeminiRelativeSegment{*start, *end, std::move(speaker), std::move(text)};
}

std::vector<GeminiRelativeSegment> GeminiStructuredResponseParser::segmentsFromWords(const std::vector<WordInfo>& words) {
  std::vector<GeminiRelativeSegment> out;
  std::vector<const WordInfo*> group;
  auto close = [&] {
    if (group.empty()) return;
    std::string text;
    for (const auto* word : group) {
      if (!text.empty()) text += ' ';
      text += word->text;
    }
    out.push_back({group.front()->start, group.back()->end, group.front()->speaker, std::move(text)});
    group.clear();
  };
  for (const auto& word : words) {
    if (!group.empty()) {
      const WordInfo& first = *group.front();
      const WordInfo& last = *group.back();
      const bool endsSentence =
          !last.text.empty() && (last.text.back() == '.' || last.text.back() == '?' || last.text.back() == '!');
      if (word.speaker != first.speaker || word.start - last.end >= 1.5 ||
          (endsSentence && last.end - first.start >= 30.0)) {
        close();
      }
    }
    group.push_back(&word);
  }
  close();
  return out;
}

std::optional<std::vector<GeminiRelativeSegment>> GeminiStructuredResponseParser::parseInteractionsResponse(
    const json& object) {
  const json* steps = member(object, "steps");
  if (isArrayOfObjects(steps)) {
    std::vector<GeminiRelativeSegment> out;
    for (const auto& step : *steps) {
      const json* content = member(step, "content");
      if (!isArrayOfObjects(content)) continue;
      for (const auto& item : *content) {
        std::vector<WordInfo> words;
        const json* annotations = member(item, "annotations");
        if (isArrayOfObjects(annotations)) {
          for (const auto& annotation : *annotations) {
            const std::string* type = stringMember(annotation, "type");
            if (!type || *type != "word_info") continue;
            const std::string* rawText = stringMember(annotation, "text");
            if (!rawText) continue;
            std::string text = unicode::trim(*rawText);
            const auto start = parseTimeOffset(member(annotation, "start_offset"));
            auto end = parseTimeOffset(member(annotation, "end_offset"));
            if (text.empty() || !start || !end) continue;
            if (*end < *start) end = start;
            const std::string* speaker = stringMember(annotation, "speaker");
            words.push_back({std::move(text), *start, *end, speaker ? *speaker : "Speaker 1"});
          }
        }
        if (!words.empty()) {
          for (auto& segment : segmentsFromWords(words)) out.push_back(std::move(segment));
          continue;
        }
        const json* record = member(item, "audioTranscription");
        if (!record || !record->is_object()) record = member(item, "audio_transcription");
        if (record && record->is_object()) {
          if (auto segment = segmentFromTranscriptionDict(*record)) out.push_back(std::move(*segment));
          continue;
        }
        if (auto segment = segmentFromTranscriptionDict(item)) {
          out.push_back(std::move(*segment));
          continue;
        }
        if (const std::string* text = stringMember(item, "text")) {
          if (auto decoded = decodePayload(*text)) {
            for (auto& segment : *decoded) out.push_back(std::move(segment));
          }
        }
      }
    }
    return out;
  }
  if (const std::string* outputText = stringMember(object, "output_text")) return decodePayload(*outputText);
  return std::nullopt;
}

std::vector<GeminiRelativeSegment> GeminiStructuredResponseParser::parse(std::string_view body) {
  using Code = GeminiStructuredResponseErrorCode;
  const json object = json::parse(body, nullptr, false);
  if (object.is_discarded() || !object.is_object()) throw GeminiStructuredResponseError(Code::missingCandidate);
  const std::string* kind = stringMember(object, "object");
  if (member(object, "steps") || (kind && *kind == "interaction")) {
    if (auto segments = parseInteractionsResponse(object)) return std::move(*segments);
  }
  const json* candidates = member(object, "candidates");
  if (isArrayOfObjects(candidates) && !candidates->empty()) {
    const json& candidate = candidates->front();
    const std::string* finishReason = stringMember(candidate, "finishReason");
    if (!finishReason) throw GeminiStructuredResponseError(Code::missingFinishReason);
    if (*finishReason != "STOP") throw GeminiStructuredResponseError(Code::unexpectedFinishReason, *finishReason);
    const json* content = member(candidate, "content");
    const json* parts = content && content->is_object() ? member(*content, "parts") : nullptr;
    if (!isArrayOfObjects(parts)) throw GeminiStructuredResponseError(Code::missingStructuredContent);
    std::vector<GeminiRelativeSegment> fromRecords;
    for (const auto& part : *parts) {
      const json* record = member(part, "audioTranscription");
      if (!record || !record->is_object()) record = member(part, "audio_transcription");
      if (record && record->is_object()) {
        if (auto segment = segmentFromTranscriptionDict(*record)) fromRecords.push_back(std::move(*segment));
      }
    }
    if (!fromRecords.empty()) return fromRecords;
    for (const auto& part : *parts) {
      if (const std::string* text = stringMember(part, "text")) {
        if (auto decoded = decodePayload(*text)) return std::move(*decoded);
        throw GeminiStructuredResponseError(Code::malformedStructuredContent);
      }
    }
    throw GeminiStructuredResponseError(Code::missingStructuredContent);
  }
  const std::string* status = stringMember(object, "status");
  if (status && unicode::lowercased(*status) == "completed") return {};
  throw GeminiStructuredResponseError(Code::missingCandidate);
}

std::optional<std::string> GeminiStructuredResponseParser::apiErrorMessage(std::string_view body) {
  const json object = json::parse(body, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  const json* error = member(object, "error");
  if (!error || !error->is_object()) return std::nullopt;
  const std::string* message = stringMember(*error, "message");
  if (!message) return std::nullopt;
  return unicode::prefixCharacters(*message, 300);
}

std::vector<GeminiRelativeSegment> GeminiTimestampSanitizer::sanitize(const std::vector<GeminiRelativeSegment>& segments,
                                                                      double duration) {
  if (!(duration > 0) || !std::isfinite(duration)) throw TranscriptQualityError::noUsableSegments();
  std::vector<GeminiRelativeSegment> kept;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if (!std::isfinite(s.start) || !std::isfinite(s.end) || s.start < 0 || !(s.start < s.end)) {
      throw TranscriptQualityError::invalidTimestamp(static_cast<std::int64_t>(i));
    }
    if (s.start < duration && s.end - duration <= 5.0) {
      GeminiRelativeSegment clamped = s;
      clamped.end = std::min(s.end, duration);
      kept.push_back(std::move(clamped));
    }
  }
  if (kept.empty()) throw TranscriptQualityError::noUsableSegments();
  return kept;
}

std::optional<std::int64_t> GeminiSpeakerLabel::remoteIndex(std::string_view label) {
  const std::string lowered = unicode::lowercased(unicode::trim(label));
  std::string digits;
  bool nonAscii = false;
  for (char32_t c : unicode::toCodePoints(lowered)) {
    if (!unicode::isDigit(c)) continue;
    if (c >= U'0' && c <= U'9') {
      digits.push_back(static_cast<char>(c));
    } else {
      nonAscii = true;
    }
  }
  std::optional<std::int64_t> number;
  if (!digits.empty() && !nonAscii) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc() && end == digits.data() + digits.size()) number = value;
  }
  if (lowered.rfind("spk", 0) == 0) return number.value_or(0);
  if (lowered.find("speaker") != std::string::npos) return number ? std::max<std::int64_t>(*number - 1, 0) : 0;
  return std::nullopt;
}

}  // namespace murmory::ai
