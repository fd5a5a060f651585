// Reading a model's key-detail answers, the naming rules, and the rules' own choice.
#include <algorithm>
#include <charconv>
#include <numeric>
#include <set>

#include "Intelligence/FrameSearch/Screens/KeyDetailExtractor.h"
#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/FrameSearch/Screens/ScreenKeyReveals.h"
#include "Intelligence/RAG/ResponseProcessor.h"
#include "Platform/IcuRegex.h"

namespace murmory::ai {

using Candidate = KeyDetailCandidates::Candidate;
using Source = KeyDetailCandidates::Source;

namespace {

std::string_view trimmedOf(std::string_view text, const std::vector<std::string_view>& set) {
  return keytext::trimSet(text, set);
}

// Steps 2 to 4 of name checking: runs of white space as one space, quotes and marks trimmed,
// trailing full stops removed.
std::string cleaned(std::string_view text) {
  static const platform::IcuRegex spaces("\\s+");
  static const std::vector<std::string_view> edges = {"\"", "'", "\u201C", "\u201D", "\u2018", "\u2019", "*", "_", " "};
  std::string s = spaces.replaceAll(text, " ");
  std::string_view t = trimmedOf(s, edges);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return std::string(t);
}

bool isKindOrStop(std::string_view word) {
  static const std::string_view stop[] = {"the",  "for", "and",  "with", "from", "this", "that", "used",
                                          "use",  "you", "your", "its",  "into", "via",  "not"};
  return std::find(std::begin(stop), std::end(stop), word) != std::end(stop);
}

}  // namespace

std::vector<std::string> KeyDetailExtractor::fields(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto bar = text.find('|', start);
    const auto piece = keytext::trimSpaces(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return out;
}

std::optional<std::string> KeyDetailExtractor::validatedName(std::string_view name) const {
  std::string withoutTicks;
  for (char c : name) {
    if (c != '`') withoutTicks += c;
  }
  std::string s = cleaned(keytext::valid(withoutTicks));
  const auto words = keytext::splitSpaces(s);
  if (words.empty() || static_cast<std::int64_t>(words.size()) > configuration.maximumNameWords) return std::nullopt;
  if (static_cast<std::int64_t>(keytext::length(s)) > configuration.maximumNameCharacters) return std::nullopt;
  const std::string lowered = keytext::lower(s);
  if (lowered == "none" || lowered == "unknown" || lowered == "n/a") return std::nullopt;
  return s;
}

std::string KeyDetailExtractor::validatedWhy(std::string_view why) const {
  std::string s = cleaned(keytext::valid(why));
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(0, configuration.maximumWhyCharacters));
  if (keytext::length(s) > limit) {
    s = std::string(keytext::trimSpaces(keytext::prefix(s, limit))) + "\u2026";
  }
  return s;
}

std::optional<KeyDetailExtractor::Parsed> KeyDetailExtractor::parse(std::string_view answer) const {
  static const platform::IcuRegex numbered("^#?\\s*\\[?(\\d{1,3})\\]?\\s*(\\||:|\\.|\\)|-|\u2013)");
  static const std::vector<std::string_view> addedEdges = {"\"", "'", "`", "\u201C", "\u201D", "\u2018", "\u2019", " "};
  const std::string formatted = ResponseProcessor::formatResponse(keytext::valid(answer));
  Parsed parsed;
  for (auto raw : keytext::splitLineBreaks(formatted)) {
    std::string line = keytext::replacedAll(keytext::trimSpaces(raw), "**", "");
    std::string_view l = keytext::trimSpaces(line);
    while (!l.empty()) {
      if (l.front() == '-' || l.front() == '*') {
        l = keytext::trimSpaces(l.substr(1));
      } else if (keytext::startsWith(l, "\u2022")) {
        l = keytext::trimSpaces(l.substr(std::string_view("\u2022").size()));
      } else {
        break;
      }
    }
    if (l.empty()) continue;
    if (l.front() == '+') {
      const auto f = fields(l.substr(1));
      if (f.size() < 3) continue;
      std::string text(trimmedOf(f.back(), addedEdges));
      if (static_cast<std::int64_t>(keytext::length(text)) < configuration.minimumAddedLength) continue;
      parsed.additions.push_back(Addition{parseKeyDetailCategory(f[0]), validatedName(f[1]), std::move(text)});
      continue;
    }
    const auto m = numbered.firstMatch(l);
    if (!m || m->whole.begin != 0 || !m->groups[0]) continue;
    const auto digits = l.substr(m->groups[0]->begin, m->groups[0]->end - m->groups[0]->begin);
    int number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) continue;
    const auto f = fields(l.substr(m->whole.end));
    Item item;
    item.number = number;
    if (!f.empty()) item.category = parseKeyDetailCategory(f[0]);
    if (f.size() >= 2) {
      item.name = validatedName(f[1]);
      item.rawName = f[1];
    }
    if (f.size() >= 3) {
      std::vector<std::string> rest(f.begin() + 2, f.end());
      item.why = validatedWhy(keytext::joined(rest, " "));
    }
    parsed.items.push_back(std::move(item));
  }
  if (!parsed.items.empty() || !parsed.additions.empty()) return parsed;
  std::string whole = keytext::lower(keytext::trimWhitespaceAndNewlines(formatted));
  std::string_view w = whole;
  while (!w.empty() && (w.front() == '.' || w.front() == '!')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '.' || w.back() == '!')) w.remove_suffix(1);
  if (w == "none" || w == "nothing" || w == "no details") return Parsed{};
  return std::nullopt;
}

int KeyDetailExtractor::resolvedIndex(const Item& item, const std::vector<int>& among,
                                      const std::vector<Candidate>& candidates) {
  static const platform::IcuRegex hyphenated("^[A-Z][a-z]+-[A-Z][A-Za-z]{2,}");
  const std::string nameText = item.name ? *item.name : item.rawName;
  const std::string t = ScreenKeyReveals::fold(nameText + " " + item.why);
  auto quotes = [&](int index) -> std::size_t {
    const std::string v = ScreenKeyReveals::fold(candidates[static_cast<std::size_t>(index)].value);
    const auto chars = keytext::characters(v);
    const std::size_t headLength = std::min<std::size_t>(16, chars.size());
    if (headLength < 8) return 0;
    auto prefixBytes = [&](std::size_t n) {
      const auto& last = chars[n - 1];
      return std::string_view(v).substr(0, static_cast<std::size_t>(last.data() + last.size() - v.data()));
    };
    if (!keytext::contains(t, prefixBytes(headLength))) return 0;
    std::size_t q = headLength;
    while (q < chars.size() && keytext::contains(t, prefixBytes(q + 1))) ++q;
    return q;
  };
  const int e = item.number - 1;
  const std::size_t own = quotes(e);
  int best = -1;
  std::size_t bestQuote = 0;
  for (int index : among) {
    const std::size_t q = quotes(index);
    if (q == 0) continue;
    if (best < 0 || q > bestQuote || (q == bestQuote && index < best)) {
      best = index;
      bestQuote = q;
    }
  }
  if (best >= 0 && bestQuote > own + 4) return best;
  if (own > 0) return e;
  if (auto m = hyphenated.firstMatch(nameText); m && m->whole.begin == 0) {
    const auto matched = std::string_view(nameText).substr(0, m->whole.end);
    if (!keytext::startsWith(candidates[static_cast<std::size_t>(e)].value, matched)) return -1;
  }
  return e;
}

std::vector<std::string> KeyDetailExtractor::contentWords(std::string_view text) {
  static const platform::IcuRegex camel("([a-z])([A-Z])");
  const std::string lowered = keytext::lower(camel.replaceAll(keytext::valid(text), "$1 $2"));
  std::set<std::string> stems;
  std::string current;
  auto finish = [&] {
    if (current.empty()) return;
    const std::size_t n = keytext::length(current);
    if ((n >= 3 || current == "id") && !isKindOrStop(current)) stems.insert(keytext::prefix(current, 5));
    current.clear();
  };
  for (auto c : keytext::characters(lowered)) {
    const char32_t cp = keytext::firstCodePoint(c);
    if (keytext::isLetter(cp) || keytext::isNumeric(cp)) {
      current += c;
    } else {
      finish();
    }
  }
  finish();
  return {stems.begin(), stems.end()};
}

std::vector<std::string> KeyDetailExtractor::kindWords(KeyDetailKind kind) {
  std::vector<std::string_view> words;
  switch (kind) {
    case KeyDetailKind::credential:
    case KeyDetailKind::secret: words = {"secret", "key", "password", "token", "credential", "passcode"}; break;
    case KeyDetailKind::identifier:
    case KeyDetailKind::guid: words = {"id", "identifier", "guid", "uuid"}; break;
    case KeyDetailKind::command: words = {"command", "cmdlet", "script", "powershell", "shell"}; break;
    case KeyDetailKind::url: words = {"link", "url", "page", "portal", "site", "website", "console"}; break;
    case KeyDetailKind::email: words = {"email", "mailbox", "address", "account", "inbox"}; break;
    case KeyDetailKind::domain: words = {"domain", "site", "website", "tenant"}; break;
    case KeyDetailKind::added: break;
  }
  std::set<std::string> stems;
  for (auto w : words) stems.insert(keytext::prefix(w, 5));
  return {stems.begin(), stems.end()};
}

bool KeyDetailExtractor::isRelated(std::string_view name, const Candidate& candidate, std::string_view sourceTitle) {
  const auto n = contentWords(name);
  if (n.empty()) return false;
  std::vector<std::string> parts{candidate.label, candidate.value, std::string(sourceTitle), candidate.said};
  parts.insert(parts.end(), candidate.context.begin(), candidate.context.end());
  auto w = contentWords(keytext::joined(parts, " "));
  const auto k = kindWords(candidate.kind);
  w.insert(w.end(), k.begin(), k.end());
  std::sort(w.begin(), w.end());
  return std::any_of(n.begin(), n.end(), [&](const std::string& stem) { return std::binary_search(w.begin(), w.end(), stem); });
}

bool KeyDetailExtractor::repeatsValue(std::string_view name, const Candidate& candidate) {
  static const platform::IcuRegex option("\\s-[A-Za-z]");
  const std::string fn = ScreenKeyReveals::fold(name);
  const std::string fv = ScreenKeyReveals::fold(candidate.value);
  if (fn == fv) return true;
  if (keytext::length(fn) >= 8 && keytext::contains(fv, fn)) return true;
  if (keytext::length(fv) >= 8 && keytext::contains(fn, fv)) return true;
  if (keytext::contains(name, "@") || keytext::contains(name, "://")) return true;
  return option.search(name);
}

std::string KeyDetailExtractor::plainName(const Candidate& candidate) {
  const auto label = keytext::trimSpaces(candidate.label);
  if (!label.empty()) return std::string(label);
  if (candidate.kind == KeyDetailKind::command) {
    const auto words = keytext::splitSpaces(candidate.value);
    return words.empty() ? "Command" : std::string(words[0]);
  }
  return std::string(ai::plainName(candidate.kind));
}

std::vector<std::string> KeyDetailExtractor::foldedCharacters(std::string_view text) {
  std::vector<std::string> out;
  for (auto c : keytext::characters(text)) {
    const std::string folded = ScreenKeyReveals::fold(c);
    const auto chars = keytext::characters(folded);
    out.emplace_back(chars.empty() ? c : chars[0]);
  }
  return out;
}

std::optional<std::pair<std::string, Source>> KeyDetailExtractor::verified(std::string_view text,
                                                                           const std::vector<Source>& sources) const {
  const std::string validText = keytext::valid(text);
  const std::string_view trimmed = keytext::trimSpaces(validText);
  if (static_cast<std::int64_t>(keytext::length(trimmed)) < configuration.minimumAddedLength) return std::nullopt;
  for (const auto& source : sources) {
    if (keytext::contains(source.ocrText, trimmed)) return std::make_pair(std::string(trimmed), source);
  }
  const auto wanted = foldedCharacters(trimmed);
  const std::size_t n = wanted.size();
  for (const auto& source : sources) {
    for (const auto& line : KeyDetailCandidates::lines(source.ocrText)) {
      const auto chars = keytext::characters(line);
      if (chars.size() < n) continue;
      // Each character of the line is folded once, whatever the number of start positions.
      std::vector<std::string> folded;
      folded.reserve(chars.size());
      for (auto c : chars) {
        const std::string f = ScreenKeyReveals::fold(c);
        const auto fc = keytext::characters(f);
        folded.emplace_back(fc.empty() ? c : fc[0]);
      }
      for (std::size_t p = 0; p + n <= chars.size(); ++p) {
        if (!std::equal(wanted.begin(), wanted.end(), folded.begin() + static_cast<std::ptrdiff_t>(p))) continue;
        const auto from = static_cast<std::size_t>(chars[p].data() - line.data());
        const auto& last = chars[p + n - 1];
        const auto to = static_cast<std::size_t>(last.data() + last.size() - line.data());
        return std::make_pair(line.substr(from, to - from), source);
      }
    }
  }
  return std::nullopt;
}

std::vector<KeyDetailExtractor::Pick> KeyDetailExtractor::annotated(const std::vector<Pick>& picks,
                                                                    const std::vector<Candidate>& candidates) {
  std::vector<std::string> foldedValues;
  for (const auto& c : candidates) foldedValues.push_back(ScreenKeyReveals::fold(c.value));
  std::vector<Pick> out = picks;
  for (auto& pick : out) {
    const std::string f = ScreenKeyReveals::fold(pick.value);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (foldedValues[i] == f) {
        pick.score = candidates[i].score;
        pick.needsCheck = candidates[i].needsCheck;
        break;
      }
    }
  }
  return out;
}

std::vector<KeyDetailExtractor::Pick> KeyDetailExtractor::fallbackPicks(const std::vector<Candidate>& candidates,
                                                                        const std::vector<Source>& sources) const {
  std::vector<const Candidate*> kept;
  for (const auto& c : candidates) {
    if (c.score < configuration.fallbackMinimumScore || c.isTemplate) continue;
    if (c.kind == KeyDetailKind::command &&
        static_cast<std::int64_t>(c.sourceIndexes.size()) < configuration.fallbackCommandMinimumSources)
      continue;
    kept.push_back(&c);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Candidate* a, const Candidate* b) { return a->score > b->score; });
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(0, configuration.fallbackMaximumDetails));
  if (kept.size() > limit) kept.resize(limit);
  std::vector<Pick> picks;
  for (const Candidate* c : kept) {
    Pick pick;
    pick.category = defaultCategory(c->kind);
    pick.name = plainName(*c);
    pick.value = c->value;
    pick.kind = c->kind;
    pick.source = sources.at(static_cast<std::size_t>(c->sourceIndex));
    pick.aiNamed = false;
    pick.score = c->score;
    pick.needsCheck = c->needsCheck;
    picks.push_back(std::move(pick));
  }
  return picks;
}

std::vector<KeyDetailExtractor::Pick> KeyDetailExtractor::capped(const std::vector<Pick>& picks) const {
  std::vector<Pick> out;
  for (KeyDetailCategory category : allKeyDetailCategories) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < picks.size(); ++i) {
      if (picks[i].category == category) positions.push_back(i);
    }
    const auto found = configuration.maximumPerCategory.find(category);
    const std::int64_t limit =
        found != configuration.maximumPerCategory.end() ? found->second : configuration.fallbackMaximumDetails;
    auto ranked = positions;
    std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
      const bool la = isLabelledKey(picks[a].kind), lb = isLabelledKey(picks[b].kind);
      if (la != lb) return la;
      if (picks[a].score != picks[b].score) return picks[a].score > picks[b].score;
      return a < b;
    });
    ranked.resize(std::min(ranked.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, limit))));
    std::sort(ranked.begin(), ranked.end());
    for (std::size_t i : ranked) out.push_back(picks[i]);
  }
  return out;
}

std::vector<db::KeyDetailRecord> KeyDetailExtractor::records(const std::vector<Pick>& picks) {
  auto categoryPosition = [](KeyDetailCategory c) {
    return std::find(std::begin(allKeyDetailCategories), std::end(allKeyDetailCategories), c) -
           std::begin(allKeyDetailCategories);
  };
  std::vector<std::size_t> order(picks.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto ca = categoryPosition(picks[a].category), cb = categoryPosition(picks[b].category);
    if (ca != cb) return ca < cb;
    return picks[a].source.firstTimeMs < picks[b].source.firstTimeMs;
  });
  std::vector<db::KeyDetailRecord> out;
  int ordinal = 0;
  for (std::size_t i : order) {
    const Pick& p = picks[i];
    db::KeyDetailRecord r;
    r.ordinal = ++ordinal;
    r.category = std::string(rawValue(p.category));
    r.name = p.name;
    r.why = p.why;
    r.value = p.value;
    r.kind = std::string(rawValue(p.kind));
    r.source = p.source.kind == KeyDetail::Source::slide ? "slide" : "screen";
    r.sourceId = p.source.id;
    r.sourceOrdinal = p.source.ordinal;
    r.firstTimeMs = p.source.firstTimeMs;
    r.appearances = p.source.appearances;
    r.aiNamed = p.aiNamed;
    r.needsCheck = p.needsCheck;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace murmory::ai
