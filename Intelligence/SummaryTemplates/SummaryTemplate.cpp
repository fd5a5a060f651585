#include "Intelligence/SummaryTemplates/SummaryTemplate.h"

#include <algorithm>
#include <set>

#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;

namespace {

// The whitespace-and-newline set: space separators, tab, and the line-break characters.
bool isBlank(char32_t c) { return unicode::isWhitespace(c); }
bool isHorizontalBlank(char32_t c) { return unicode::isWhitespace(c) && !unicode::isNewline(c); }

template <class Pred>
std::string trimWith(std::string_view text, Pred pred) {
  auto points = unicode::toCodePoints(text);
  std::size_t b = 0, e = points.size();
  while (b < e && pred(points[b])) ++b;
  while (e > b && pred(points[e - 1])) --e;
  return unicode::fromCodePoints(std::u32string_view(points).substr(b, e - b));
}

std::string cleanLine(std::string_view text, std::size_t limit) {
  std::string joined;
  std::u32string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += unicode::fromCodePoints(piece);
    piece.clear();
  };
  for (char32_t c : unicode::toCodePoints(unicode::sanitizeUtf8(text))) {
    if (isBlank(c)) {
      flush();
    } else {
      piece += c;
    }
  }
  flush();
  return trimWith(unicode::prefixCharacters(joined, limit), isHorizontalBlank);
}

SummaryTemplate builtInTemplate(std::string id, std::string_view name, std::string_view instructions,
                                std::vector<std::string> sections, std::vector<std::string> keywords) {
  std::optional<SummaryTemplate::MatchRules> rules;
  if (!keywords.empty()) rules = SummaryTemplate::MatchRules{std::move(keywords), {}};
  return SummaryTemplate(std::move(id), name, instructions, sections, rules);
}

}  // namespace

SummaryTemplate::SummaryTemplate(std::string id, std::string_view name, std::string_view instructions,
                                 const std::vector<std::string>& sections, const std::optional<MatchRules>& match)
    : id_(std::move(id)),
      name_(cleanLine(name, maxNameLength)),
      instructions_(unicode::trim(unicode::prefixCharacters(unicode::trim(unicode::sanitizeUtf8(instructions)),
                                                            maxInstructionsLength))),
      sections_(cleanHeadings(sections)),
      match_(cleanMatch(match)) {
  if (name_.empty()) name_ = std::string(untitledName);
}

bool SummaryTemplate::isReservedHeading(std::string_view heading) { return unicode::lowercased(heading) == "timeline"; }

std::vector<std::string> SummaryTemplate::cleanHeadings(const std::vector<std::string>& headings) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& heading : headings) {
    std::string stripped;
    for (char c : heading)
      if (c != '#' && c != '*' && c != ':') stripped += c;
    std::string cleaned = cleanLine(stripped, maxHeadingLength);
    if (cleaned.empty() || isReservedHeading(cleaned)) continue;
    if (!seen.insert(unicode::lowercased(cleaned)).second) continue;
    kept.push_back(std::move(cleaned));
    if (kept.size() == maxSections) break;
  }
  return kept;
}

std::optional<SummaryTemplate::MatchRules> SummaryTemplate::cleanMatch(const std::optional<MatchRules>& rules) {
  if (!rules) return std::nullopt;
  MatchRules cleaned;
  std::set<std::string> seen;
  for (const auto& keyword : rules->keywords) {
    if (cleaned.keywords.size() == maxKeywords) break;
    std::string k = cleanLine(keyword, maxKeywordLength);
    if (unicode::characterCount(k) < minKeywordLength) continue;
    if (!seen.insert(unicode::lowercased(k)).second) continue;
    cleaned.keywords.push_back(std::move(k));
  }
  for (const auto& platform : rules->platforms) {
    std::string p = unicode::lowercased(trimWith(unicode::sanitizeUtf8(platform), isHorizontalBlank));
    if ((p == "zoom" || p == "teams" || p == "meet") &&
        std::find(cleaned.platforms.begin(), cleaned.platforms.end(), p) == cleaned.platforms.end())
      cleaned.platforms.push_back(std::move(p));
  }
  if (cleaned.isEmpty()) return std::nullopt;
  return cleaned;
}

std::vector<std::string> SummaryTemplate::keywordsFromList(std::string_view text) {
  std::vector<std::string> keywords;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string piece = unicode::trim(text.substr(start, end - start));
    if (!piece.empty()) keywords.push_back(std::move(piece));
    if (end == text.size()) break;
    start = end + 1;
  }
  return keywords;
}

const std::vector<SummaryTemplate>& SummaryTemplate::builtIns() {
  static const std::vector<SummaryTemplate> templates = [] {
    std::vector<SummaryTemplate> list{
        builtInTemplate("builtin.default", "Default", "", {}, {}),
        builtInTemplate("builtin.oneOnOne", "1:1",
                        "This is a one-to-one meeting. Keep each person's updates, feedback and concerns with their "
                        "name.",
                        {"Updates", "Feedback", "Concerns", "Agreed Next Steps"},
                        {"1:1", "1-1", "1-on-1", "1on1", "one on one", "one-on-one"}),
        builtInTemplate("builtin.standup", "Standup",
                        "This is a standup. Group what each person did, will do next and is blocked on, by name. "
                        "Keep it brief.",
                        {"Done", "Doing Next", "Blockers"}, {"standup", "stand-up", "daily scrum", "scrum"}),
        builtInTemplate("builtin.sales", "Sales / Customer",
                        "This is a call with a customer or prospect. Note their needs, objections, any pricing or "
                        "terms discussed, and what was agreed.",
                        {"Customer Needs", "Objections", "Pricing & Terms", "Next Steps"},
                        {"sales", "discovery call", "customer call", "client call", "prospect", "product demo"}),
        builtInTemplate("builtin.interview", "Interview",
                        "This is a job interview. Record what the candidate said about their background and work. Do "
                        "not rate or recommend the candidate.",
                        {"Candidate Background", "Strengths", "Concerns", "Follow-ups"},
                        {"interview", "interviews", "interviewing", "candidate", "screening", "technical round",
                         "hr round", "panel round", "final round"}),
        builtInTemplate("builtin.lecture", "Lecture / Webinar",
                        "This is a lecture or webinar. Explain the main ideas plainly, with the examples given.",
                        {"Key Concepts", "Examples", "Questions Raised"}, {"lecture", "webinar", "seminar", "keynote"}),
    };
    for (auto& t : list) t.isBuiltIn_ = true;
    return list;
  }();
  return templates;
}

const SummaryTemplate& SummaryTemplate::defaultTemplate() { return builtIns().front(); }

std::optional<SummaryTemplate> SummaryTemplate::builtIn(std::string_view id) {
  for (const auto& t : builtIns())
    if (t.id_ == id) return t;
  return std::nullopt;
}

SummaryTemplate SummaryTemplate::duplicated(std::string id, std::string_view name) const {
  return SummaryTemplate(std::move(id), name, instructions_, sections_, match_);
}

nlohmann::json SummaryTemplate::toJson() const {
  nlohmann::json json{{"id", id_}, {"name", name_}, {"instructions", instructions_}, {"sections", sections_}};
  if (match_) json["match"] = {{"keywords", match_->keywords}, {"platforms", match_->platforms}};
  return json;
}

SummaryTemplate SummaryTemplate::fromJson(const nlohmann::json& json) {
  auto optionalString = [&](const char* key) -> std::string {
    if (!json.contains(key) || json.at(key).is_null()) return {};
    return json.at(key).get<std::string>();
  };
  std::string id = json.at("id").get<std::string>();
  std::vector<std::string> sections;
  if (json.contains("sections") && !json.at("sections").is_null())
    sections = json.at("sections").get<std::vector<std::string>>();
  std::optional<MatchRules> match;
  if (json.contains("match") && !json.at("match").is_null()) {
    const auto& m = json.at("match");
    match = MatchRules{m.at("keywords").get<std::vector<std::string>>(),
                       m.at("platforms").get<std::vector<std::string>>()};
  }
  // Ids are outside text too: kept as given, but never as ill-formed UTF-8.
  return SummaryTemplate(unicode::sanitizeUtf8(id), optionalString("name"), optionalString("instructions"), sections,
                         match);
}

}  // namespace murmory::ai
