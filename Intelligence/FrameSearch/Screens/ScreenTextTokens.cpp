#include "Intelligence/FrameSearch/Screens/ScreenTextTokens.h"

#include <map>
#include <memory>
#include <mutex>

#include "Intelligence/FrameSearch/Screens/KeyText.h"

namespace murmory::ai {

namespace {

// Each pattern names a literal character that every match holds, so that most recognised lines
// (plain sentences) are passed over without a search.
platform::IcuRegex::Options holding(std::string oneOf, bool caseInsensitive = false) {
  platform::IcuRegex::Options options;
  options.caseInsensitive = caseInsensitive;
  options.mustHoldOneOf = std::move(oneOf);
  return options;
}

bool isJoiner(std::string_view c) { return c == "-" || c == "_" || c == "." || c == "@"; }

std::string escaped(std::string_view phrase) {
  static constexpr std::string_view meta = "\\^$.|?*+()[]{}-/";
  std::string out;
  for (char c : phrase) {
    if (meta.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The whole-word pattern of an error phrase, compiled once per phrase and kept: the phrases come
// from the configuration, so there are few of them, and each text is searched for every one.
const platform::IcuRegex& errorPhrase(const std::string& phrase) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<platform::IcuRegex>> compiled;
  std::lock_guard<std::mutex> guard(lock);
  auto& expression = compiled[phrase];
  if (!expression) expression = std::make_unique<platform::IcuRegex>("\\b" + escaped(phrase) + "\\b");
  return *expression;
}

}  // namespace

std::set<std::string> ScreenWords::tokens(std::string_view text, std::int64_t minimumLength) {
  std::set<std::string> words;
  const std::string lowered = keytext::lower(keytext::valid(text));
  std::vector<std::string_view> current;
  auto finish = [&] {
    std::size_t begin = 0, end = current.size();
    while (begin < end && isJoiner(current[begin])) ++begin;
    while (end > begin && isJoiner(current[end - 1])) --end;
    if (end > begin && static_cast<std::int64_t>(end - begin) >= minimumLength) {
      std::string word;
      for (std::size_t i = begin; i < end; ++i) word += current[i];
      words.insert(std::move(word));
    }
    current.clear();
  };
  for (auto c : keytext::characters(lowered)) {
    const char32_t cp = keytext::firstCodePoint(c);
    if (keytext::isLetter(cp) || keytext::isNumeric(cp) || isJoiner(c)) {
      current.push_back(c);
    } else {
      finish();
    }
  }
  finish();
  return words;
}

const platform::IcuRegex& ScreenTextTokens::guid() {
  static const platform::IcuRegex r("\\b[0-9a-z]{8}-[0-9a-z]{4}-[0-9a-z]{4}-[0-9a-z]{4}-[0-9a-z]{12}\\b",
                                    holding("-", true));
  return r;
}
const platform::IcuRegex& ScreenTextTokens::command() {
  static const platform::IcuRegex r("\\b[A-Z][a-z]+-[A-Z][A-Za-z]{2,}\\b", holding("-"));
  return r;
}
const platform::IcuRegex& ScreenTextTokens::email() {
  static const platform::IcuRegex r("\\b[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*\\.[A-Za-z]{2,}\\b",
                                    holding("@"));
  return r;
}
const platform::IcuRegex& ScreenTextTokens::url() {
  static const platform::IcuRegex r("\\b(https?://|www\\.)\\S+", holding(":.", true));
  return r;
}
const platform::IcuRegex& ScreenTextTokens::domain() {
  static const platform::IcuRegex r(
      "\\b[a-z0-9-]+(\\.[a-z0-9-]+)*\\.(com|in|io|net|org|dev|app|co|ai|us|uk|cloud|microsoft)\\b",
      holding(".", true));
  return r;
}

std::vector<std::string> ScreenTextTokens::matches(const platform::IcuRegex& expression, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& m : expression.findAll(text)) {
    if (m.whole.end > text.size() || m.whole.begin > m.whole.end) continue;
    out.emplace_back(text.substr(m.whole.begin, m.whole.end - m.whole.begin));
  }
  return out;
}

std::set<ScreenTextTokens::Token> ScreenTextTokens::highValueTokens(std::string_view text,
                                                                    const std::vector<std::string>& errorPhrases) {
  std::set<Token> tokens;
  const std::pair<const platform::IcuRegex*, Token::Kind> kinds[] = {
      {&guid(), Token::Kind::guid}, {&command(), Token::Kind::command},
      {&email(), Token::Kind::email}, {&url(), Token::Kind::url}};
  for (const auto& [pattern, kind] : kinds) {
    for (const auto& m : matches(*pattern, text)) tokens.insert(Token{kind, keytext::lower(m)});
  }
  std::string found;
  for (const auto& t : tokens) {
    if (!found.empty()) found += ' ';
    found += t.text;
  }
  for (const auto& m : matches(domain(), text)) {
    auto lowered = keytext::lower(m);
    if (!keytext::contains(found, lowered)) tokens.insert(Token{Token::Kind::domain, std::move(lowered)});
  }
  if (!errorPhrases.empty()) {
    const std::string lowered = keytext::lower(text);
    for (const auto& phrase : errorPhrases) {
      if (errorPhrase(phrase).search(lowered)) tokens.insert(Token{Token::Kind::error, phrase});
    }
  }
  return tokens;
}

bool ScreenTextTokens::isWebAddress(std::string_view line) {
  if (url().search(line)) return true;
  if (keytext::splitSpaces(line).size() > 3) return false;
  if (!domain().search(line)) return false;
  return keytext::contains(line, "/");
}

}  // namespace murmory::ai
