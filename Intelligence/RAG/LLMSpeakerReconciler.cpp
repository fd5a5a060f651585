#include "Intelligence/RAG/LLMSpeakerReconciler.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "Platform/Unicode.h"

namespace murmory::ai {

using Segment = LLMSpeakerReconciler::Segment;
using Speaker = LLMSpeakerReconciler::Speaker;
using Json = nlohmann::json;
namespace unicode = platform::unicode;

namespace {

constexpr std::size_t chunkSize = 40;
constexpr std::size_t lookBack = 4;
constexpr double bleedWindow = 1.0;
constexpr double bleedSimilarity = 0.65;

std::string lower(std::string_view text) { return unicode::lowercased(text); }

bool equalIgnoringCase(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::string joined(const std::vector<std::string>& parts, std::string_view separator, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += separator;
    out += parts[i];
  }
  return out;
}

bool userMatches(std::string_view label, const std::vector<std::string>& userNames) {
  if (userNames.empty()) return false;
  if (equalIgnoringCase(label, "you")) return true;
  return std::any_of(userNames.begin(), userNames.end(),
                     [&](const std::string& name) { return equalIgnoringCase(label, name); });
}

bool isTrackZero(const Segment& segment) {
  return segment.speaker.kind == Speaker::Kind::user || segment.speaker.kind == Speaker::Kind::unknown;
}

Segment withSpeaker(const Segment& segment, Speaker speaker) {
  Segment out;
  out.start = segment.start;
  out.end = segment.end;
  out.text = segment.text;
  out.confidence = segment.confidence;
  out.speaker = std::move(speaker);
  return out;
}

double textSimilarity(std::string_view a, std::string_view b) {
  auto words = [](std::string_view text) {
    std::set<std::string> set;
    const auto points = unicode::toCodePoints(lower(text));
    std::u32string word;
    auto flush = [&] {
      if (!word.empty()) {
        auto utf8 = unicode::fromCodePoints(word);
        if (unicode::characterCount(utf8) > 2) set.insert(std::move(utf8));
        word.clear();
      }
    };
    for (char32_t c : points) {
      if (unicode::isWhitespace(c) || unicode::isNewline(c)) {
        flush();
      } else {
        word.push_back(c);
      }
    }
    flush();
    return set;
  };
  const auto wa = words(a), wb = words(b);
  if (wa.empty() || wb.empty()) return 0;
  std::size_t shared = 0;
  for (const auto& w : wa) shared += wb.contains(w) ? 1 : 0;
  return static_cast<double>(shared) / static_cast<double>(std::max(wa.size(), wb.size()));
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Trim; strip a surrounding code fence.
std::string cleanedReply(std::string_view reply) {
  std::string text = unicode::trim(reply);
  if (startsWith(text, "```")) {
    const auto newline = text.find('\n');
    if (newline != std::string::npos) text.erase(0, newline + 1);
    const auto fence = text.rfind("```");
    if (fence != std::string::npos) text.erase(fence);
    text = unicode::trim(text);
  }
  return text;
}

// From the first opening through the last closing character; none when they stand the wrong way
// round; the whole text without both.
std::optional<std::string> cutTo(const std::string& text, char open, char close, bool& found) {
  const auto first = text.find(open);
  const auto last = text.rfind(close);
  found = first != std::string::npos && last != std::string::npos;
  if (!found) return text;
  if (last < first) return std::nullopt;
  return text.substr(first, last - first + 1);
}

Json parsed(const std::string& text) { return Json::parse(text, nullptr, false); }

// A JSON number with a whole value that fits a signed 64-bit integer.
std::optional<std::int64_t> wholeInteger(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!std::isfinite(v) || v != std::trunc(v) || std::abs(v) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

const Json* firstPresent(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const auto found = object.find(key);
    if (found != object.end()) return &*found;
  }
  return nullptr;
}

std::optional<std::int64_t> integerAt(const Json& object, std::initializer_list<const char*> keys) {
  const Json* value = firstPresent(object, keys);
  return value ? wholeInteger(*value) : std::nullopt;
}

std::optional<std::string> labelAt(const Json& object, std::initializer_list<const char*> keys) {
  const Json* value = firstPresent(object, keys);
  if (!value || !value->is_string()) return std::nullopt;
  auto text = value->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

bool isListOfObjects(const Json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_object(); });
}

std::optional<std::int64_t> decimalInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string LLMSpeakerReconciler::label(const Speaker& speaker) {
  switch (speaker.kind) {
    case Speaker::Kind::remote: return "Speaker " + std::to_string(speaker.index + 1);
    case Speaker::Kind::custom: return speaker.name;
    case Speaker::Kind::user: return "You";
    case Speaker::Kind::unknown: return "Unknown";
  }
  return "Unknown";
}

std::vector<Segment> LLMSpeakerReconciler::filterAcousticBleed(const std::vector<Segment>& segments) {
  if (segments.size() < 2) return segments;
  std::vector<Segment> out;
  out.reserve(segments.size());
  for (const auto& segment : segments) {
    if (segment.speaker.kind != Speaker::Kind::user) {
      out.push_back(segment);
      continue;
    }
    bool bleed = false;
    const std::size_t from = out.size() - std::min(lookBack, out.size());
    for (std::size_t i = from; i < out.size() && !bleed; ++i) {
      const auto& candidate = out[i];
      if (candidate.speaker.kind == Speaker::Kind::user) continue;
      bleed = std::abs(segment.start - candidate.start) < bleedWindow &&
              textSimilarity(segment.text, candidate.text) > bleedSimilarity;
    }
    if (!bleed) out.push_back(segment);
  }
  return out;
}

std::string LLMSpeakerReconciler::buildEarlyDialogueSnippet(const std::vector<Segment>& segments, std::size_t maxTurns,
                                                            std::size_t maxChars) {
  std::string out;
  std::size_t total = 0;
  bool first = true;
  for (std::size_t i = 0; i < std::min(maxTurns, segments.size()); ++i) {
    const std::string line = "[" + label(segments[i].speaker) + "]: " + segments[i].text;
    const std::size_t length = unicode::characterCount(line);
    if (total + length > maxChars) break;
    if (!first) out += "\n";
    out += line;
    first = false;
    total += length + 1;
  }
  return out;
}

std::string LLMSpeakerReconciler::userInstructions(const std::vector<std::string>& userNames) {
  if (userNames.empty()) return "The speaker 'You' is the person recording.";
  std::string text = "The speaker 'You' is the user, " + userNames.front();
  if (userNames.size() >= 2) text += " (also called " + joined(userNames, ", ", 1) + ")";
  text += ".";
  text += "\nWhen another speaker says " + joined(userNames, ", ") +
          ", they are talking TO 'You'. Never assign any of these names to a 'Speaker N': " + joined(userNames, ", ") +
          ".";
  return text;
}

std::map<std::string, std::string> LLMSpeakerReconciler::parseNameMappingJSON(std::string_view reply) {
  std::map<std::string, std::string> mapping;
  bool found = false;
  const auto text = cutTo(cleanedReply(reply), '{', '}', found);
  if (!text) return mapping;
  const Json json = parsed(*text);
  if (!json.is_object()) return mapping;
  for (const auto& [name, value] : json.items()) {
    if (!value.is_string()) continue;
    const auto& raw = value.get_ref<const std::string&>();
    if (raw.empty() || equalIgnoringCase(raw, "unknown")) continue;
    mapping[name] = unicode::trim(raw);
  }
  return mapping;
}

std::map<std::string, std::string> LLMSpeakerReconciler::filterNameMapping(
    const std::map<std::string, std::string>& mapping, const std::vector<std::string>& userNames) {
  std::map<std::string, std::string> out;
  for (const auto& [labelText, name] : mapping) {
    const auto lowerLabel = lower(labelText);
    if (lowerLabel == "you" || lowerLabel == "unknown" || lower(name) == "you") continue;
    if (!userNames.empty() && userMatches(name, userNames)) continue;
    out.emplace(labelText, name);
  }
  return out;
}

std::string LLMSpeakerReconciler::micSpeakerLabel(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  if (pieces.size() == 2 && equalIgnoringCase(pieces[0], "speaker") && decimalInteger(pieces[1]))
    return "Mic speaker " + std::string(pieces[1]);
  return std::string(text);
}

std::map<std::int64_t, Speaker> LLMSpeakerReconciler::parseTrackZeroSeparationJSON(
    std::string_view reply, const std::vector<std::int64_t>& expectedIndices, const std::vector<std::string>& userNames) {
  std::map<std::int64_t, Speaker> result;
  auto allYou = [&] {
    std::map<std::int64_t, Speaker> you;
    for (auto index : expectedIndices) you[index] = Speaker::user();
    return you;
  };
  if (expectedIndices.empty()) return result;
  const auto [lowest, highest] = std::minmax_element(expectedIndices.begin(), expectedIndices.end());
  const std::int64_t first = *lowest, last = *highest;

  const auto cleaned = cleanedReply(reply);
  // A reply that opens with a list is cut to the list: cut to braces first, a list of turn
  // objects would lose its brackets and no longer parse.
  bool found = false;
  const auto firstBrace = cleaned.find('{'), firstBracket = cleaned.find('[');
  const bool listFirst = firstBracket != std::string::npos && (firstBrace == std::string::npos || firstBracket < firstBrace);
  auto text = listFirst ? cutTo(cleaned, '[', ']', found) : cutTo(cleaned, '{', '}', found);
  if (text && !found) text = cutTo(cleaned, '[', ']', found);

  std::map<std::int64_t, std::string> table;
  std::vector<std::string> otherLabels;  // labels of turns that lie wholly outside the chunk's span
  auto addTurn = [&](const Json& turn) {
    const auto start = integerAt(turn, {"from", "start_index", "start", "id", "index"});
    const auto labelText = labelAt(turn, {"speaker", "name", "speaker_name", "speaker_label"});
    if (!start || !labelText) return;
    const auto end = integerAt(turn, {"to", "end_index", "end"}).value_or(*start);
    // Model-given ranges are walked only inside the span the prompt showed.
    const std::int64_t from = std::max(std::min(*start, end), first);
    const std::int64_t to = std::min(std::max(*start, end), last);
    const auto trimmed = unicode::trim(*labelText);
    if (from > to) {
      otherLabels.push_back(trimmed);
      return;
    }
    for (std::int64_t i = from; i <= to; ++i) table[i] = trimmed;
  };

  if (text) {
    const Json json = parsed(*text);
    if (json.is_object()) {
      bool multi = true;
      if (const auto flag = json.find("multi_speaker"); flag != json.end() && flag->is_boolean()) {
        multi = flag->get<bool>();
      } else if (const auto flag2 = json.find("is_multi_speaker"); flag2 != json.end() && flag2->is_boolean()) {
        multi = flag2->get<bool>();
      } else if (flag != json.end() && flag->is_string()) {
        multi = equalIgnoringCase(flag->get<std::string>(), "true");
      } else if (flag2 != json.end() && flag2->is_string()) {
        multi = equalIgnoringCase(flag2->get<std::string>(), "true");
      }
      if (!multi) return allYou();
      const Json* turns = firstPresent(json, {"turns", "speaker_turns", "dialogue_turns"});
      const Json* segments = firstPresent(json, {"segments", "speaker_segments"});
      const Json* mapping = firstPresent(json, {"speaker_mapping", "mapping", "speakers"});
      if (turns && isListOfObjects(*turns)) {
        for (const auto& turn : *turns) addTurn(turn);
      } else if (segments && isListOfObjects(*segments)) {
        for (const auto& segment : *segments) {
          const auto index = integerAt(segment, {"id", "index", "segment_id"});
          const auto labelText = labelAt(segment, {"speaker", "name", "speaker_name"});
          if (index && labelText) table[*index] = unicode::trim(*labelText);
        }
      } else if (mapping && mapping->is_object()) {
        for (const auto& [key, value] : mapping->items()) {
          const auto index = decimalInteger(key);
          if (!index || !value.is_string() || value.get_ref<const std::string&>().empty()) continue;
          table[*index] = unicode::trim(value.get_ref<const std::string&>());
        }
      }
    } else if (json.is_array()) {
      for (const auto& turn : json)
        if (turn.is_object()) addTurn(turn);
    }
  }

  auto normalized = [&](const std::string& text) {
    if (equalIgnoringCase(text, "you")) return std::string("You");
    if (!userNames.empty() && userMatches(text, userNames)) return std::string("You");
    return micSpeakerLabel(text);
  };
  std::set<std::string> distinct;
  for (auto& [index, text] : table) {
    text = normalized(text);
    distinct.insert(lower(text));
  }
  for (const auto& text : otherLabels) distinct.insert(lower(normalized(text)));
  if (distinct.size() < 2) return allYou();

  Speaker current = Speaker::custom("Mic speaker 1");
  for (auto index : expectedIndices) {
    const auto entry = table.find(index);
    if (entry != table.end() && !entry->second.empty())
      current = equalIgnoringCase(entry->second, "you") ? Speaker::user() : Speaker::custom(entry->second);
    result[index] = current;
  }
  return result;
}

SpeakerReconcilerModel::Request LLMSpeakerReconciler::trackZeroRequest(const std::vector<Segment>& segments,
                                                                       const std::vector<std::int64_t>& chunk,
                                                                       const MeetingContext& context) {
  const std::int64_t first = chunk.front(), last = chunk.back();
  const std::set<std::int64_t> inChunk(chunk.begin(), chunk.end());
  std::string lines;
  for (std::int64_t i = first; i <= last; ++i) {
    const auto& segment = segments[static_cast<std::size_t>(i)];
    if (i > first) lines += "\n";
    if (inChunk.contains(i)) {
      lines += "[" + std::to_string(i) + "] " + segment.text;
    } else {
      lines += "[" + std::to_string(i) + "] [" + label(segment.speaker) + "]: " + segment.text;
    }
  }
  const std::string hints =
      context.attendeeHints.empty() ? "" : "Known participants: " + joined(context.attendeeHints, ", ") + ".\n";
  const std::string owner = context.userNames.empty()
                                ? ""
                                : "\nThe microphone owner is " + context.userNames.front() +
                                      ". Label their turns \"You\". A line that addresses " +
                                      joined(context.userNames, " or ") + " is spoken by someone else.";
  const auto F = std::to_string(first), L = std::to_string(last);
  SpeakerReconcilerModel::Request request;
  request.systemPrompt =
      "You are an expert conversation analyst.\nAnalyze the numbered transcript segments from an audio recording.\n"
      "Determine if there is only ONE speaker or MORE THAN ONE speaker:\n\n1. SINGLE SPEAKER:\nIf only ONE person is "
      "speaking (monologue, solo voice memo, personal notes, presentation, or single-speaker talk):\nReturn JSON:\n"
      "{\"multi_speaker\": false}\n\n2. MULTIPLE SPEAKERS:\nIf TWO OR MORE distinct people are speaking (dialogue, "
      "conversation, back-and-forth discussion, interview, TV show, podcast):\nReturn JSON:\n{\n  \"multi_speaker\": "
      "true,\n  \"turns\": [\n    {\"from\": " +
      F + ", \"to\": " + std::to_string(std::min(last, first + 2)) +
      ", \"speaker\": \"You\"},\n    {\"from\": " + std::to_string(std::min(last, first + 3)) + ", \"to\": " + L +
      ", \"speaker\": \"Mic speaker 1\"}\n  ]\n}\n\nRules for multiple speakers:\n- \"from\" and \"to\" are segment "
      "numbers (inclusive). Group consecutive segments spoken by the same speaker.\n- Cover every numbered segment "
      "from " +
      F + " to " + L +
      " without gaps.\n- If a speaker's name or character name is clearly mentioned in dialogue (e.g., \"Captain\", "
      "\"Sarah\"), use that name.\n- Otherwise, use \"You\" for the host/user and \"Mic speaker 1\", \"Mic speaker "
      "2\", etc. for the others.\n- Do NOT label everyone as \"You\" when multiple distinct people are talking.\n- "
      "Return valid JSON only, with no markdown formatting." +
      owner;
  request.prompt = "Recording Title: \"" + context.title + "\"\n" + hints + "\nSegments to analyze:\n" + lines;
  return request;
}

SpeakerReconcilerModel::Request LLMSpeakerReconciler::nameRequest(std::string_view snippet,
                                                                  const MeetingContext& context) {
  const std::string hints =
      context.attendeeHints.empty() ? "" : "Possible participants: " + joined(context.attendeeHints, ", ") + ".";
  SpeakerReconcilerModel::Request request;
  request.systemPrompt =
      "You are an expert conversation analyst.\nIdentify the real names of the participants labeled 'Speaker 1', "
      "'Speaker 2', etc. from the dialogue cues (such as direct greetings 'Hey Sarah', 'Thanks Alex', "
      "self-introductions 'This is David', or meeting context).\n" +
      userInstructions(context.userNames) + "\nMeeting title: \"" + context.title + "\"\n" + hints +
      "\n\nRules:\n1. Only assign a real name if there is clear conversational evidence or direct address.\n2. Do NOT "
      "guess names for speakers if there is no evidence.\n3. Output ONLY valid JSON in this exact structure:\n"
      "{\"Speaker 1\": \"Sarah\", \"Speaker 2\": \"David\"}\nIf no names can be identified with confidence, return "
      "empty JSON: {}";
  request.prompt = "Meeting dialogue excerpt:\n" + std::string(snippet);
  return request;
}

asio::awaitable<std::optional<std::string>> LLMSpeakerReconciler::replyTo(const SpeakerReconcilerModel::Request& request,
                                                                          SpeakerReconcilerModel& model,
                                                                          const char* failureLog) const {
  std::string reply;
  std::string failure;
  try {
    auto stream = model.directGenerate(request);
    while (auto piece = co_await stream->next()) {
      reply += *piece;
      if (reply.size() > maxReplyBytes) {
        // An endless or runaway reply is no answer; dropping the stream stops the generation.
        logger_.error("Reply too long; ignoring it after {} bytes", reply.size());
        co_return std::nullopt;
      }
    }
  } catch (const std::exception& error) {
    failure = platform::failure(error).text;
  }
  // A cancelled reconciling is not a failed reply to fall back from: it ends here.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    throw asio::system_error(asio::error::operation_aborted);
  if (!failure.empty()) {
    logger_.error(failureLog, platform::pub(failure));
    co_return std::string();  // the caller's fallback for a failed request
  }
  co_return reply;
}

asio::awaitable<std::vector<Segment>> LLMSpeakerReconciler::reconcileTrackZeroSpeakers(
    const std::vector<Segment>& input, const MeetingContext& context, SpeakerReconcilerModel& model) const {
  // Arguments are taken by reference (g++ 12 mishandles parameter temporaries across a suspension).
  std::vector<Segment> segments = input;
  if (context.microphoneIsUser) co_return segments;
  if (segments.size() < 2) {
    if (segments.size() == 1 && isTrackZero(segments[0])) segments[0] = withSpeaker(segments[0], Speaker::user());
    co_return segments;
  }
  std::vector<std::int64_t> indices;
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (isTrackZero(segments[i])) indices.push_back(static_cast<std::int64_t>(i));
  if (indices.empty()) co_return segments;
  if (indices.size() == 1) {
    auto& only = segments[static_cast<std::size_t>(indices[0])];
    only = withSpeaker(only, Speaker::user());
    co_return segments;
  }
  for (std::size_t begin = 0; begin < indices.size(); begin += chunkSize) {
    const std::vector<std::int64_t> chunk(indices.begin() + static_cast<std::ptrdiff_t>(begin),
                                          indices.begin() + static_cast<std::ptrdiff_t>(std::min(begin + chunkSize, indices.size())));
    const auto request = trackZeroRequest(segments, chunk, context);
    const auto reply = co_await replyTo(request, model, "Track 0 speaker separation failed: {}. Falling back to 'You'");
    // A failed or oversized reply parses to nothing: every line of the chunk is the user's.
    const auto separation = parseTrackZeroSeparationJSON(reply.value_or(""), chunk, context.userNames);
    for (const auto& [index, speaker] : separation) {
      auto& segment = segments[static_cast<std::size_t>(index)];
      segment = withSpeaker(segment, speaker);
    }
  }
  co_return segments;
}

asio::awaitable<std::vector<Segment>> LLMSpeakerReconciler::reconcile(const std::vector<Segment>& segments,
                                                                      const MeetingContext& context,
                                                                      SpeakerReconcilerModel& model) const {
  if (segments.empty()) co_return std::vector<Segment>{};
  const auto filtered = filterAcousticBleed(segments);
  auto working = co_await reconcileTrackZeroSpeakers(filtered, context, model);
  const auto snippet = buildEarlyDialogueSnippet(working, 25, 2500);
  if (snippet.empty()) co_return working;

  const auto request = nameRequest(snippet, context);
  const auto reply = co_await replyTo(request, model, "Speaker name resolution failed: {}");
  auto mapping = filterNameMapping(parseNameMappingJSON(reply.value_or("")), context.userNames);
  for (const auto& fixed : context.fixedSpeakerNames) mapping.erase(fixed);
  if (mapping.empty()) co_return working;
  std::string described;
  for (const auto& [from, to] : mapping) described += (described.empty() ? "" : ", ") + from + " -> " + to;
  logger_.info("Applying resolved speaker name mappings: {}", described);
  for (auto& segment : working) {
    const auto found = mapping.find(label(segment.speaker));
    if (found == mapping.end() || found->second.empty()) continue;
    segment.speaker = Speaker::custom(found->second);
    segment.nameSource = TranscriptionEngine::NameSource::llm;
    segment.voiceProfileId.reset();
    segment.voiceCluster.reset();
  }
  co_return working;
}

}  // namespace murmory::ai
