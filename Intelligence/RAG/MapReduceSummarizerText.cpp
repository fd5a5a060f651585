// The summarizer's prompts and pure text functions.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Database/TopicTitle.h"
#include "Intelligence/ActionItems/ActionItemParser.h"
#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/MapReduceSummarizer.h"
#include "Intelligence/RAG/RecordingNoteLines.h"
#include "Intelligence/RAG/SlideContextLines.h"
#include "Intelligence/RAG/TranscriptAgent.h"
#include "Intelligence/RAG/ResponseProcessor.h"
#include "Platform/Concurrency.h"
#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;

namespace {

const std::string& notesAndSlides() {
  static const std::string text =
      std::string(RecordingNoteLines::promptGuidance) + " " + std::string(SlideContextLines::promptGuidance);
  return text;
}

bool isHorizontalSpace(char32_t c) { return unicode::isWhitespace(c) && !unicode::isNewline(c); }

// Trims horizontal white space (spaces, tabs, other space separators) from both ends.
std::string trimHorizontal(std::string_view text) {
  auto points = unicode::toCodePoints(text);
  std::size_t b = 0, e = points.size();
  while (b < e && isHorizontalSpace(points[b])) ++b;
  while (e > b && isHorizontalSpace(points[e - 1])) --e;
  if (b == 0 && e == points.size()) return std::string(text);
  return unicode::fromCodePoints(std::u32string_view(points).substr(b, e - b));
}

std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator = '\n') {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (auto line : splitKeepingEmpty(text))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The lower-cased words of a text, in order: runs of letters and numeric characters.
std::vector<std::string> wordList(std::string_view text) {
  std::vector<std::string> words;
  std::u32string current;
  for (char32_t c : unicode::toCodePoints(unicode::lowercased(text))) {
    if (unicode::isLetter(c) || u_isdigit(static_cast<UChar32>(c)) || unicode::isAlphanumeric(c)) {
      current += c;
    } else if (!current.empty()) {
      words.push_back(unicode::fromCodePoints(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(unicode::fromCodePoints(current));
  return words;
}

bool isNumeric(char32_t c) {
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

const std::string& MapReduceSummarizer::genericMapSystemPrompt() {
  static const std::string prompt =
      "You are a meeting transcript analyzer. The transcript text is provided as context. Summarize the key "
      "information from the transcript. Be thorough but concise. " +
      notesAndSlides();
  return prompt;
}

const std::string& MapReduceSummarizer::rollingSystemPrompt() {
  static const std::string prompt =
      "You summarize a long meeting one part at a time, in order. You write a short bullet for each point that "
      "matters, never a bullet for each line of the transcript. " +
      notesAndSlides();
  return prompt;
}

const std::string& MapReduceSummarizer::rollingActionItemsSystemPrompt() {
  static const std::string prompt =
      "You look for action items in one part of a long meeting, in order. An action item is a task someone "
      "explicitly promised, was asked or agreed to do after the meeting. Most parts have none, and then the right "
      "answer is the single word NONE. Never turn something that was only described, explained or discussed into a "
      "task. " +
      notesAndSlides();
  return prompt;
}

const GenerationParameters& MapReduceSummarizer::topicScanParameters() {
  static const GenerationParameters parameters = [] {
    GenerationParameters p;
    p.maxTokens = 256;
    p.temperature = 0.1f;
    p.topP = 0.5f;
    p.includeUserContext = false;
    return p;
  }();
  return parameters;
}

const GenerationParameters& MapReduceSummarizer::topicNameParameters() {
  static const GenerationParameters parameters = [] {
    GenerationParameters p;
    p.maxTokens = 24;
    p.temperature = 0.2f;
    p.topP = 0.5f;
    p.includeUserContext = false;
    return p;
  }();
  return parameters;
}

std::string MapReduceSummarizer::windowPrompt(const TranscriptChunk& window, LLMGenerationTask task,
                                              const std::string& query, const std::string& earlier,
                                              const std::string& lead, const std::string& focus) {
  std::string range = window.timeWindow();
  if (task == LLMGenerationTask::actionItems) {
    std::string text = "List the action items in this part of the meeting (" + range +
                       "), if there are any. Most parts have none: answer NONE unless someone explicitly promised, "
                       "asked for or agreed to a task.\n" +
                       query;
    if (!earlier.empty())
      text += "\n\nAction items already found in earlier parts. Don't list them again, and don't add more just "
              "because the list is short:\n" +
              earlier;
    if (!lead.empty())
      text += "\n\nHow the part before this one ended, already covered. Use it only to understand this part; don't "
              "list action items from it:\n" +
              lead;
    return text;
  }
  std::string text = "Summarize this part of the meeting (" + range;
  if (window.topic) text += ", about \"" + *window.topic + "\"";
  text +=
      ") in short bullet points: what was discussed, what was decided, and who will do what, with names. Combine "
      "related lines into one point. Leave out greetings, small talk, acknowledgements and goodbyes. Don't go "
      "through the transcript line by line.";
  if (!focus.empty()) text += "\n\nAlso: " + focus;
  if (!earlier.empty()) text += "\n\nNotes on the earlier parts, for context only. Don't repeat them:\n" + earlier;
  if (!lead.empty())
    text += "\n\nHow the part before this one ended, already covered. Use it only to understand this part; don't "
            "write notes on it:\n" +
            lead;
  return text;
}

std::string MapReduceSummarizer::topicScanPrompt(std::int64_t firstLine, std::int64_t lastLine) {
  return "These are lines " + std::to_string(firstLine) + " to " + std::to_string(lastLine) +
         " of a meeting transcript. Each starts with its line number in brackets and is shortened to its first "
         "words.\nList the line numbers where the meeting moves on to a new topic or agenda item, one per line: the "
         "line number, a colon, then a name of two to five plain words for the subject discussed, not a person and "
         "not a single word. Write the name itself, with no brackets, quotes or markup. Mark only real changes of "
         "subject, not every new speaker. Line 1 starts the first topic, so name it too.\nGood: \"Sign-in email "
         "matching\", \"Estimate and delivery dates\".\nBad: \"Talvina work\", \"so\", \"Part 1\". No other text.";
}

std::string MapReduceSummarizer::combine(const std::vector<ChunkSummary>& summaries) {
  std::string text;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += "=== Section " + std::to_string(i + 1) + " (" + summaries[i].timeWindow + ") ===\n" +
            summaries[i].summary;
  }
  return text;
}

std::string MapReduceSummarizer::unmerged(const std::vector<ChunkSummary>& summaries) {
  std::string text;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i > 0) text += "\n\n";
    text += summaries[i].summary;
  }
  return text;
}

std::optional<std::string> MapReduceSummarizer::bulletText(std::string_view line) {
  for (std::string_view marker : {std::string_view("- "), std::string_view("* "), std::string_view("\u2022 ")})
    if (startsWith(line, marker)) return trimHorizontal(line.substr(marker.size()));
  auto points = unicode::toCodePoints(line);
  std::size_t run = 0;
  while (run < points.size() && isNumeric(points[run])) ++run;
  if (run == 0) return std::nullopt;
  if (run + 1 < points.size() && (points[run] == U'.' || points[run] == U')') && points[run + 1] == U' ')
    return trimHorizontal(unicode::fromCodePoints(std::u32string_view(points).substr(run + 2)));
  return std::nullopt;
}

std::vector<std::string> MapReduceSummarizer::actionItemLines(const std::vector<std::string>& texts) {
  ActionItemLines lines;
  for (const auto& answer : texts) lines.add(answer);
  return lines.lines();
}

void MapReduceSummarizer::ActionItemLines::add(std::string_view answer) {
  std::string cleaned = ResponseProcessor::formatResponse(answer);
  for (auto raw : nonEmptyLines(cleaned)) {
    std::string line = trimHorizontal(raw);
    auto item = bulletText(line);
    if (!item) continue;
    auto parsed = ActionItemParser::parseLine(*item);
    if (!parsed) continue;
    if (!keys_.insert(parsed->matchKey).second) continue;
    lines_.push_back("- " + *item);
  }
}

std::string MapReduceSummarizer::removingRepeats(std::string_view text, const std::vector<std::string>& earlier,
                                                 double similarity) {
  RepeatFilter filter;
  for (const auto& item : earlier) filter.add(item);
  return filter.filter(text, similarity);
}

void MapReduceSummarizer::RepeatFilter::add(std::string_view note) {
  for (auto line : nonEmptyLines(note)) {
    auto words = wordList(line);
    std::set<std::string> set(words.begin(), words.end());
    if (set.size() > 4) {
      const auto index = static_cast<std::uint32_t>(setSizes_.size());
      setSizes_.push_back(static_cast<std::uint32_t>(set.size()));
      for (const auto& word : set) {
        auto [it, added] = wordIds_.try_emplace(word, static_cast<std::uint32_t>(setsWithWord_.size()));
        if (added) setsWithWord_.emplace_back();
        setsWithWord_[it->second].push_back(index);
      }
    }
    if (words.size() >= 2 && words.size() <= 4) shortKeys_.insert(join(words, " "));
  }
}

std::string MapReduceSummarizer::RepeatFilter::filter(std::string_view text, double similarity) const {
  auto isRepeat = [similarity](std::size_t common, std::size_t earlierSize, std::size_t size) {
    std::size_t all = earlierSize + size - common;
    return static_cast<double>(common) / static_cast<double>(all) >= similarity;
  };
  // Word sets of this text's own kept lines, which later lines of the text are compared with too.
  std::vector<std::set<std::string>> ownSets;
  std::unordered_set<std::string> ownKeys;
  std::vector<std::uint32_t> common;  // words shared with each earlier set, for the line at hand
  std::vector<std::uint32_t> touched;
  auto repeatsEarlier = [&](const std::set<std::string>& set) {
    if (setSizes_.empty()) return false;
    if (common.empty()) common.assign(setSizes_.size(), 0);
    touched.clear();
    for (const auto& word : set) {
      auto id = wordIds_.find(word);
      if (id == wordIds_.end()) continue;
      for (auto index : setsWithWord_[id->second])
        if (common[index]++ == 0) touched.push_back(index);
    }
    bool repeat = false;
    for (auto index : touched) {
      if (!repeat && isRepeat(common[index], setSizes_[index], set.size())) repeat = true;
      common[index] = 0;
    }
    // A set sharing no word has an index of 0.
    if (!repeat && touched.size() < setSizes_.size()) repeat = isRepeat(0, 1, set.size());
    return repeat;
  };

  std::vector<std::string> kept;
  for (auto line : splitKeepingEmpty(text)) {
    std::string normalized = trimHorizontal(line);
    auto b = normalized.find_first_not_of("#*_ ");
    normalized = b == std::string::npos ? std::string() : normalized.substr(b, normalized.find_last_not_of("#*_ ") - b + 1);
    normalized = unicode::lowercased(normalized);
    if (endsWith(normalized, "(continued)")) continue;
    bool titleLine = startsWith(normalized, "meeting transcript notes") || startsWith(normalized, "meeting notes") ||
                     startsWith(normalized, "transcript notes") || startsWith(normalized, "notes on this part");
    if (titleLine && unicode::characterCount(normalized) < 80) continue;
    auto words = wordList(line);
    if (words.size() >= 2 && words.size() <= 4) {
      std::string key = join(words, " ");
      if (shortKeys_.count(key) > 0 || !ownKeys.insert(std::move(key)).second) continue;
    }
    std::set<std::string> set(words.begin(), words.end());
    if (set.size() >= 5) {
      bool repeat = repeatsEarlier(set);
      for (std::size_t i = 0; !repeat && i < ownSets.size(); ++i) {
        std::size_t shared = 0;
        for (const auto& w : set) shared += ownSets[i].count(w);
        repeat = isRepeat(shared, ownSets[i].size(), set.size());
      }
      if (repeat) continue;
      ownSets.push_back(std::move(set));
    }
    kept.emplace_back(line);
  }
  while (!kept.empty()) {
    std::string last = trimHorizontal(kept.back());
    bool drop = last.empty() || startsWith(last, "#") || endsWith(last, ":") ||
                (last.size() >= 2 && startsWith(last, "**") && endsWith(last, "**"));
    if (!drop) break;
    kept.pop_back();
  }
  return unicode::trim(join(kept, "\n"));
}

std::string MapReduceSummarizer::demotingHeadings(std::string_view text) {
  std::vector<std::string> lines;
  for (auto line : splitKeepingEmpty(text)) {
    std::string trimmed = trimHorizontal(line);
    if (!startsWith(trimmed, "#")) {
      lines.emplace_back(line);
      continue;
    }
    std::string rest = trimHorizontal(trimmed.substr(trimmed.find_first_not_of('#') == std::string::npos
                                                         ? trimmed.size()
                                                         : trimmed.find_first_not_of('#')));
    lines.push_back(rest.empty() ? std::string() : "**" + rest + "**");
  }
  return join(lines, "\n");
}

std::string MapReduceSummarizer::droppingCutOffLine(std::string_view text) {
  std::string trimmed = unicode::trim(text);
  auto lines = splitKeepingEmpty(trimmed);
  if (lines.size() < 2) return std::string(text);
  auto last = unicode::toCodePoints(trimHorizontal(lines.back()));
  static const std::u32string closing = U".!?)\"'\u201D\u2019:*`";
  if (!last.empty() && closing.find(last.back()) != std::u32string::npos) return std::string(text);
  lines.pop_back();
  std::vector<std::string> kept(lines.begin(), lines.end());
  return unicode::trim(join(kept, "\n"));
}

bool MapReduceSummarizer::isCancellation(const std::exception_ptr& error) { return platform::isCancellation(error); }

bool MapReduceSummarizer::stopsTheRun(const std::exception_ptr& error) {
  if (!error) return false;
  if (isCancellation(error)) return true;
  try {
    std::rethrow_exception(error);
  } catch (const AppleFoundationModelBackendError& e) {
    using Code = AppleFoundationModelBackendError::Code;
    return e.code() == Code::unavailable || e.code() == Code::assetsUnavailable || e.code() == Code::rateLimited;
  } catch (const LLMError& e) {
    return e.code() == LLMErrorCode::modelNotLoaded;
  } catch (const SummarizationError& e) {
    return e.code() == SummarizationErrorCode::runTimedOut;
  } catch (...) {
    // Not one of the kinds above: the held failure is decided on below.
  }
  return false;
}

std::vector<std::pair<std::int64_t, std::string>> MapReduceSummarizer::topicMarks(std::string_view text) {
  static const platform::IcuRegex pattern(R"(^[\s\-*•]*\[?(\d+)\]?\s*[:.)\-–—]\s*(.+)$)");
  std::vector<std::pair<std::int64_t, std::string>> marks;
  if (!pattern.valid()) return marks;
  std::string cleaned = ResponseProcessor::formatResponse(text);
  for (auto line : nonEmptyLines(cleaned)) {
    auto match = pattern.firstMatch(line);
    if (!match || !match->groups[0] || !match->groups[1]) continue;
    auto digits = line.substr(match->groups[0]->begin, match->groups[0]->end - match->groups[0]->begin);
    std::int64_t number = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) continue;
    auto name = db::TopicTitle::clean(
        line.substr(match->groups[1]->begin, match->groups[1]->end - match->groups[1]->begin), 60);
    if (!name || !db::TopicTitle::isMeaningful(*name, 2)) continue;
    marks.emplace_back(number, *name);
  }
  return marks;
}

std::optional<std::string> MapReduceSummarizer::topicHeading(const std::vector<TranscriptChunk>& chunks) {
  if (chunks.empty()) return std::nullopt;
  std::string first = chunks.front().timeWindow();
  std::string last = chunks.back().timeWindow();
  std::string start = first.substr(0, first.find(" - "));
  auto at = last.rfind(" - ");
  std::string end = at == std::string::npos ? std::string() : last.substr(at + 3);
  std::string heading = start + " - " + end;
  if (chunks.front().topic)
    if (auto title = db::TopicTitle::clean(*chunks.front().topic, 60)) heading += " \u00B7 " + *title;
  return heading;
}

std::optional<SummaryDocument::Section> MapReduceSummarizer::topicSection(const std::vector<TranscriptChunk>& chunks,
                                                                          const std::vector<std::string>& notes) {
  auto heading = topicHeading(chunks);
  if (!heading || notes.empty()) return std::nullopt;
  std::string body = demotingHeadings(ResponseProcessor::formatResponse(join(notes, "\n")));
  if (body.empty()) return std::nullopt;
  return SummaryDocument::Section{*heading, body};
}

std::vector<std::pair<std::size_t, std::size_t>> MapReduceSummarizer::topicGroups(
    const std::vector<TranscriptChunk>& windows) {
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (!groups.empty() && windows[i].topicIndex && windows[i - 1].topicIndex &&
        *windows[i].topicIndex == *windows[i - 1].topicIndex) {
      groups.back().second = i + 1;
    } else {
      groups.emplace_back(i, i + 1);
    }
  }
  return groups;
}

std::string MapReduceSummarizer::topicNameAnswer(std::string_view reply) {
  static const platform::IcuRegex label(R"((?i)^\W*(?:topic|subject|name|title|heading)(?:\s+name)?\W*:\s*)");
  std::string cleaned = ResponseProcessor::formatResponse(reply);
  for (auto raw : nonEmptyLines(cleaned)) {
    auto b = raw.find_first_not_of(" \t");
    if (b == std::string_view::npos) continue;
    std::string line(raw.substr(b, raw.find_last_not_of(" \t") - b + 1));
    if (auto m = label.firstMatch(line); m && m->whole.begin == 0) return line.substr(m->whole.end);
    return line;
  }
  return {};
}

namespace {

// White space as the scan splits words; ASCII answered without a property look-up.
bool isSpace(UChar32 c) {
  if (c >= 0 && c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return unicode::isWhitespace(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
}

}  // namespace

std::string MapReduceSummarizer::scanLine(std::int64_t number, const db::TranscriptSegment& segment,
                                          std::int64_t words) {
  std::string line;
  line.reserve(segment.speaker.size() + segment.text.size() + 26);
  appendScanLine(line, number, segment, words);
  return line;
}

void MapReduceSummarizer::appendScanLine(std::string& line, std::int64_t number, const db::TranscriptSegment& segment,
                                         std::int64_t words) {
  line += '[';
  char digits[24];
  line.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
  line += "] ";
  line += segment.speaker;
  line += ": ";
  // Words are copied as byte ranges of the sanitized text: a scan reads every segment.
  const bool wellFormed = unicode::isValidUtf8(segment.text);
  const std::string repaired = wellFormed ? std::string() : unicode::sanitizeUtf8(segment.text);
  const std::string_view valid = wellFormed ? std::string_view(segment.text) : std::string_view(repaired);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto length = static_cast<std::int64_t>(valid.size());
  std::int64_t taken = 0;
  constexpr std::int64_t noWord = -1;
  std::int64_t wordStart = noWord;
  auto flush = [&](std::int64_t end) {
    if (wordStart == noWord) return;
    if (taken < words) {
      if (taken > 0) line += ' ';
      line.append(valid.substr(static_cast<std::size_t>(wordStart), static_cast<std::size_t>(end - wordStart)));
      ++taken;
    }
    wordStart = noWord;
  };
  for (std::int64_t i = 0; i < length;) {
    const std::int64_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (isSpace(c)) {
      flush(at);
      if (taken >= words) break;
    } else if (wordStart == noWord) {
      wordStart = at;
    }
  }
  flush(length);
  line += '\n';
}

std::string MapReduceSummarizer::withoutLabel(const std::string& line) {
  // The label is "^\[[^\]]*\]\s*[^:\n]*:\s*". Every topic line goes through here, so it is matched by
  // hand; only white space beyond ASCII, where the regex's own notion of space decides, goes to it.
  const auto regex = [&line] {
    static const platform::IcuRegex label(R"(^\[[^\]]*\]\s*[^:\n]*:\s*)");
    if (auto m = label.firstMatch(line)) return line.substr(0, m->whole.begin) + line.substr(m->whole.end);
    return line;
  };
  const auto isAsciiSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  // Skips ASCII white space; false when a non-ASCII character might be white space too.
  const auto skipSpaces = [&](std::size_t& i) {
    while (i < line.size() && isAsciiSpace(line[i])) ++i;
    return i == line.size() || static_cast<unsigned char>(line[i]) < 0x80;
  };
  if (line.empty() || line[0] != '[') return line;
  const auto close = line.find(']', 1);
  if (close == std::string::npos) return line;
  std::size_t i = close + 1;
  if (!skipSpaces(i)) return regex();
  const auto colon = line.find_first_of(":\n", i);
  if (colon == std::string::npos || line[colon] == '\n') return line;
  std::size_t end = colon + 1;
  if (!skipSpaces(end)) return regex();
  return line.substr(end);
}

}  // namespace murmory::ai
