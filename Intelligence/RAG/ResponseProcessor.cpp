#include "Intelligence/RAG/ResponseProcessor.h"

#include <array>
#include <utility>

#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

using platform::IcuRegex;
namespace unicode = platform::unicode;

constexpr std::array<std::string_view, 4> kOpeningTags = {"<think>", "<thought>", "<reasoning>", "<reflection>"};
constexpr std::array<std::string_view, 4> kClosingTags = {"</think>", "</thought>", "</reasoning>", "</reflection>"};
// "</reflection>" is not a stray closing tag in the normal state.
constexpr std::size_t kStrayClosingTags = 3;
// The longest opening tag: visible text is held back this long in case a tag begins there.
constexpr std::size_t kHoldBackCharacters = 12;
// The longest closing tag; inside a block only a tail shorter than this can begin one.
constexpr std::size_t kLongestClosingTag = 13;
const std::string kThinkingStatus = "Thinking...";

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// First occurrence of an ASCII tag in `text`, ignoring letter case.
std::optional<std::size_t> findTag(std::string_view text, std::string_view tag) {
  if (tag.size() > text.size()) return std::nullopt;
  for (std::size_t i = 0; i + tag.size() <= text.size(); ++i) {
    if (text[i] != '<') continue;
    std::size_t k = 1;
    while (k < tag.size() && asciiLower(text[i + k]) == tag[k]) ++k;
    if (k == tag.size()) return i;
  }
  return std::nullopt;
}

struct TagHit {
  std::size_t position;
  std::size_t length;
};

// The first tag of the list (in list order) that occurs anywhere in `text`.
template <std::size_t N>
std::optional<TagHit> firstListedTag(std::string_view text, const std::array<std::string_view, N>& tags,
                                     std::size_t count = N) {
  for (std::size_t i = 0; i < count; ++i) {
    if (auto p = findTag(text, tags[i])) return TagHit{*p, tags[i].size()};
  }
  return std::nullopt;
}

// The earliest opening tag of any kind before `limit`.
std::optional<std::size_t> earliestOpeningTagBefore(std::string_view text, std::size_t limit) {
  std::optional<std::size_t> earliest;
  for (auto tag : kOpeningTags) {
    if (auto p = findTag(text.substr(0, limit), tag); p && (!earliest || *p < *earliest)) earliest = p;
  }
  return earliest;
}

IcuRegex::Options sensitive() { return IcuRegex::Options{}; }
IcuRegex::Options insensitive() {
  IcuRegex::Options options;
  options.caseInsensitive = true;
  return options;
}

struct Patterns {
  IcuRegex specialTokens[4] = {
      IcuRegex(R"(<\|[^>]+?\|>)", sensitive()),
      IcuRegex(R"(\[/?(INST|SYS|AVAILABLE_TOOLS)\])", insensitive()),
      IcuRegex(R"(</?[sS]>)", sensitive()),
      IcuRegex(R"(<(start|end)_of_turn>)", insensitive()),
  };
  IcuRegex matchedThinkingPairs[4] = {
      IcuRegex(R"(<think>[\s\S]*?</think>)", insensitive()),
      IcuRegex(R"(<thought>[\s\S]*?</thought>)", insensitive()),
      IcuRegex(R"(<reasoning>[\s\S]*?</reasoning>)", insensitive()),
      IcuRegex(R"(<reflection>[\s\S]*?</reflection>)", insensitive()),
  };
  IcuRegex promptEcho{
      R"(^(?:Human|User|Instruction|System|### Human|### User|### Instruction):[\s\S]*?(?:Assistant|Response|### Assistant|### Response):\s*)",
      insensitive()};
  // A role word goes only with its colon: "AI tools were discussed" keeps its first word.
  IcuRegex rolePrefix{R"(^(?:Assistant|AI|Model|Response):\s*)", insensitive()};
  IcuRegex markdownHeader{R"(^###\s*(?:Assistant|Response)\s*\n+)", insensitive()};
  IcuRegex thinkingPatterns[7] = {
      IcuRegex(R"(\*Thinking\.{0,3}\*\s*\n*)", insensitive()),
      IcuRegex(R"(_Thinking\.{0,3}_\s*\n*)", insensitive()),
      // Only a line that is the word alone (up to three dots): "Thinking about the budget" stays.
      IcuRegex(R"(^Thinking\.{0,3}[ \t]*(?:\n\s*|$))", insensitive()),
      IcuRegex(R"(\*Analyzing \d+ sections of the transcript\.{0,3}\*\s*\n*)", insensitive()),
      IcuRegex(R"(_Analyzing \d+ sections of the transcript\.{0,3}_\s*\n*)", insensitive()),
      IcuRegex(R"(\*Processing\.{0,3}\*\s*\n*)", insensitive()),
      IcuRegex(R"(_Processing\.{0,3}_\s*\n*)", insensitive()),
  };
  IcuRegex excessiveWhitespace{R"(\n{3,})", sensitive()};
  // Only a list number that starts a line (after any indentation) and runs into its text:
  // "1.Item" becomes "1. Item", while "3.14", "10.0.0.1" and "node1.example" stay as written.
  IcuRegex numberedList{R"(^([ \t]*[0-9]+)\.([^\s0-9]))", [] {
                          IcuRegex::Options options;
                          options.multiline = true;
                          return options;
                        }()};
};

// Compiled once per process, on first use; magic statics make racing first uses safe.
const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

std::string replaceEvery(std::string_view text, std::string_view target, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t p = text.find(target); p != std::string_view::npos; p = text.find(target, start)) {
    out.append(text.substr(start, p - start));
    out.append(with);
    start = p + target.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

void ResponseProcessor::reset() {
  std::lock_guard lock(mutex_);
  state_ = State::normal;
  buffer_.clear();
  hasEmittedThinkingStatus_ = false;
}

ResponseProcessor::State ResponseProcessor::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

ProcessedOutput ResponseProcessor::processToken(std::string_view piece) {
  std::lock_guard lock(mutex_);
  buffer_.append(piece);

  if (state_ == State::thinking) {
    if (auto hit = firstListedTag(buffer_, kClosingTags)) {
      buffer_.erase(0, hit->position + hit->length);
      state_ = State::normal;
      return {"", false, std::nullopt};
    }
    // The reasoning itself is never shown: keep only what may begin a closing tag.
    const std::size_t lt = buffer_.rfind('<');
    if (lt != std::string::npos && buffer_.size() - lt < kLongestClosingTag) {
      buffer_.erase(0, lt);
    } else {
      buffer_.clear();
    }
    if (!hasEmittedThinkingStatus_) {
      hasEmittedThinkingStatus_ = true;
      return {"", true, kThinkingStatus};
    }
    return {"", true, std::nullopt};
  }

  if (auto hit = firstListedTag(buffer_, kClosingTags, kStrayClosingTags)) {
    const std::size_t after = hit->position + hit->length;
    // A whole block in the buffer: the visible text before it is released, the block dropped.
    if (auto open = earliestOpeningTagBefore(buffer_, hit->position); open && *open > 0) {
      std::string before = buffer_.substr(0, *open);
      buffer_.erase(0, after);
      return {std::move(before), false, std::nullopt};
    }
    buffer_.erase(0, after);
    return {"", false, std::nullopt};
  }

  if (auto hit = firstListedTag(buffer_, kOpeningTags)) {
    std::string before = buffer_.substr(0, hit->position);
    buffer_.erase(0, hit->position);
    state_ = State::thinking;
    if (!before.empty()) {
      hasEmittedThinkingStatus_ = false;
      return {std::move(before), false, std::nullopt};
    }
    hasEmittedThinkingStatus_ = true;
    return {"", true, kThinkingStatus};
  }

  const std::size_t characters = unicode::characterCount(buffer_);
  if (characters <= kHoldBackCharacters) return {"", false, std::nullopt};
  std::string shown = unicode::prefixCharacters(buffer_, characters - kHoldBackCharacters);
  buffer_.erase(0, shown.size());
  return {std::move(shown), false, std::nullopt};
}

ProcessedOutput ResponseProcessor::flush() {
  std::lock_guard lock(mutex_);
  std::string taken = std::exchange(buffer_, {});
  if (state_ == State::thinking) {
    state_ = State::normal;
    return {"", false, std::nullopt};
  }
  return {stripSpecialTokens(taken), false, std::nullopt};
}

std::string ResponseProcessor::stripSpecialTokens(std::string_view text) {
  std::string out(text);
  for (const auto& regex : patterns().specialTokens) out = regex.replaceAll(out, "");
  return out;
}

std::string ResponseProcessor::stripThinkingAndReasoning(std::string_view text) {
  std::string out(text);
  for (const auto& regex : patterns().matchedThinkingPairs) out = regex.replaceAll(out, "");
  for (auto tag : kClosingTags) {
    if (auto p = findTag(out, tag)) out.erase(0, *p + tag.size());
  }
  for (auto tag : kOpeningTags) {
    if (auto p = findTag(out, tag)) out.erase(*p);
  }
  return out;
}

std::string ResponseProcessor::stripPromptEchoesAndRoles(std::string_view text) {
  std::string out(text);
  for (const IcuRegex* regex : {&patterns().promptEcho, &patterns().rolePrefix, &patterns().markdownHeader}) {
    if (auto match = regex->firstMatch(out); match && match->whole.begin == 0) out.erase(0, match->whole.end);
  }
  return out;
}

std::string ResponseProcessor::stripThinkingPatterns(std::string_view text) {
  const std::string lower = unicode::lowercased(text);
  if (lower.find("thinking") == std::string::npos && lower.find("analyzing") == std::string::npos &&
      lower.find("processing") == std::string::npos) {
    return std::string(text);
  }
  std::string out(text);
  for (const auto& regex : patterns().thinkingPatterns) out = regex.replaceAll(out, "");
  return out;
}

std::string ResponseProcessor::formatResponse(std::string_view text) {
  std::string out = stripThinkingAndReasoning(text);
  out = stripSpecialTokens(out);
  out = stripPromptEchoesAndRoles(out);
  out = stripThinkingPatterns(out);
  out = patterns().excessiveWhitespace.replaceAll(out, "\n\n");
  out = unicode::trim(out);
  out = replaceEvery(out, "\u2022", "-");
  out = replaceEvery(out, "\u25E6", "  -");
  out = patterns().numberedList.replaceAll(out, "$1. $2");
  return out;
}

}  // namespace murmory::ai
