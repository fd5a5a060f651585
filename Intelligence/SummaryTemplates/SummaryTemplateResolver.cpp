#include "Intelligence/SummaryTemplates/SummaryTemplateResolver.h"

#include <algorithm>
#include <memory>

#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;

namespace {

// Every character literal: \x{...} escapes cannot be misread, whatever the keyword holds.
std::string escaped(const std::u32string& word) {
  std::string pattern;
  char buffer[16];
  for (char32_t c : word) {
    std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(c));
    pattern += buffer;
  }
  return pattern;
}

std::optional<std::string> keywordPattern(const std::string& keyword) {
  std::vector<std::u32string> words;
  std::u32string current;
  for (char32_t c : unicode::toCodePoints(keyword)) {
    if (unicode::isWhitespace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  if (words.empty()) return std::nullopt;
  std::string pattern = "(?<![\\p{L}\\p{N}])";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) pattern += "\\s+";
    pattern += escaped(words[i]);
  }
  return pattern + "(?![\\p{L}\\p{N}])";
}

}  // namespace

bool SummaryTemplateResolver::matches(const SummaryTemplate& summaryTemplate, const SummaryMeetingContext& context) {
  if (summaryTemplate.isDefault() || !summaryTemplate.match()) return false;
  const auto& rules = *summaryTemplate.match();
  if (context.meetingPlatform) {
    std::string platform = unicode::lowercased(*context.meetingPlatform);
    if (!platform.empty() && std::find(rules.platforms.begin(), rules.platforms.end(), platform) != rules.platforms.end())
      return true;
  }
  std::vector<std::string> texts;
  if (!context.title.empty()) texts.push_back(context.title);
  if (context.calendarEventTitle && !context.calendarEventTitle->empty()) texts.push_back(*context.calendarEventTitle);
  for (const auto& keyword : rules.keywords) {
    auto pattern = keywordPattern(keyword);
    if (!pattern) continue;
    platform::IcuRegex::Options options;
    options.caseInsensitive = true;
    platform::IcuRegex regex(*pattern, options);
    for (const auto& text : texts)
      if (regex.search(text)) return true;
  }
  return false;
}

std::optional<SummaryTemplate> SummaryTemplateResolver::firstMatch(const SummaryMeetingContext& context,
                                                                   const SummaryTemplateStore& store) {
  for (const auto& t : store.customTemplates())
    if (matches(t, context)) return t;
  for (const auto& t : SummaryTemplate::builtIns())
    if (matches(t, context)) return t;
  return std::nullopt;
}

SummaryTemplate SummaryTemplateResolver::resolve(const std::optional<std::string>& explicitId,
                                                 const std::optional<SummaryMeetingContext>& context,
                                                 const SummaryTemplateStore& store) {
  if (explicitId) {
    if (auto builtIn = SummaryTemplate::builtIn(*explicitId)) return *builtIn;
    for (const auto& t : store.customTemplates())
      if (t.id() == *explicitId) return t;
  }
  if (context && store.isAutoMatchEnabled())
    if (auto found = firstMatch(*context, store)) return *found;
  if (auto found = store.templateWithId(store.defaultTemplateID())) return *found;
  return SummaryTemplate::defaultTemplate();
}

}  // namespace murmory::ai
