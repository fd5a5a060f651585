// Reading one source's recognised lines for labelled values, commands, secrets and addresses.
#include <algorithm>
#include <set>

#include "Intelligence/FrameSearch/Screens/KeyDetailCandidates.h"
#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/FrameSearch/Screens/ScreenKeyReveals.h"
#include "Intelligence/FrameSearch/Screens/ScreenTextTokens.h"
#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

bool isAddressCharacter(char32_t c) {
  static constexpr std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
  return c < 0x80 && allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::vector<KeyDetailCandidates::Reading> KeyDetailCandidates::readings(const std::vector<std::string>& lines) const {
  static const platform::IcuRegex placeholder("[<\u00AB\u2039][A-Za-z][A-Za-z0-9 _-]*[>\u00BB\u203A]");
  std::vector<Reading> out;
  std::set<std::string> seen;
  std::set<std::string> claimed;
  std::set<int> commandLines;
  const int n = static_cast<int>(lines.size());

  auto add = [&](KeyDetailKind kind, std::string_view label, std::string_view value, int lineIndex,
                 bool isTemplate = false) {
    const std::string_view trimmed = keytext::trimSpaces(value);
    if (trimmed.empty()) return;
    std::string key = std::string(rawValue(family(kind))) + "|" + ScreenKeyReveals::fold(trimmed);
    if (!seen.insert(std::move(key)).second) return;
    out.push_back(Reading{kind, std::string(label), std::string(trimmed), lineIndex, isTemplate, false});
  };

  // Labelled values, on one line or with the label alone on the line before.
  for (int i = 0; i < n; ++i) {
    for (const auto& [label, value] : ScreenKeyReveals::labelledPairs(lines[i], keyConfiguration)) {
      add(isCredentialLabel(label) ? KeyDetailKind::credential : KeyDetailKind::identifier, label, value, i);
      claimed.insert(ScreenKeyReveals::fold(value));
    }
    if (i + 1 < n) {
      const std::string both = lines[i] + "\n" + lines[i + 1];
      for (const auto& [label, value] : ScreenKeyReveals::labelledPairs(both, keyConfiguration)) {
        std::string folded = ScreenKeyReveals::fold(value);
        if (claimed.count(folded) > 0 || keytext::contains(lines[i + 1], label)) continue;
        add(isCredentialLabel(label) ? KeyDetailKind::credential : KeyDetailKind::identifier, label, value, i + 1);
        claimed.insert(std::move(folded));
      }
    }
  }

  // Commands, with their continuation lines.
  for (int p = 0; p < n;) {
    auto found = command(p, lines);
    if (!found) {
      ++p;
      continue;
    }
    const auto& [text, last] = *found;
    add(KeyDetailKind::command, "", text, p, placeholder.search(text));
    for (int q = p; q <= last; ++q) commandLines.insert(q);
    p = last + 1;
  }

  for (int i = 0; i < n; ++i) {
    const std::string& line = lines[i];
    for (const auto& token : ScreenKeyReveals::secretTokens(line, keyConfiguration)) {
      const std::string folded = ScreenKeyReveals::fold(token);
      const bool isClaimed = std::any_of(claimed.begin(), claimed.end(), [&](const std::string& c) {
        return ScreenKeyReveals::same(c, folded, keyConfiguration);
      });
      if (!isClaimed) add(KeyDetailKind::secret, "", token, i);
    }
    const auto urls = ScreenTextTokens::matches(ScreenTextTokens::url(), line);
    std::vector<std::string> trimmedURLs;
    for (const auto& m : urls) trimmedURLs.push_back(trimmedAddress(m));
    for (std::size_t k = 0; k < urls.size(); ++k) {
      const std::string& a = trimmedURLs[k];
      if (static_cast<std::int64_t>(keytext::length(a)) < configuration.minimumAddressLength) continue;
      if (!isWellFormedURL(urls[k], a)) continue;
      add(KeyDetailKind::url, addressLabel(a, line), a, i);
    }
    const auto emails = ScreenTextTokens::matches(ScreenTextTokens::email(), line);
    for (const auto& m : emails) {
      if (static_cast<std::int64_t>(keytext::length(m)) < configuration.minimumAddressLength) continue;
      add(KeyDetailKind::email, addressLabel(m, line), m, i);
    }
    if (commandLines.count(i) == 0) {
      for (const auto& g : ScreenTextTokens::matches(ScreenTextTokens::guid(), line)) {
        if (claimed.count(ScreenKeyReveals::fold(g)) > 0) continue;
        add(KeyDetailKind::guid, "", g, i);
      }
    }
    std::vector<std::string> coveredParts = trimmedURLs;
    coveredParts.insert(coveredParts.end(), emails.begin(), emails.end());
    const std::string covered = keytext::lower(keytext::joined(coveredParts, " "));
    for (const auto& d : ScreenTextTokens::matches(ScreenTextTokens::domain(), line)) {
      if (static_cast<std::int64_t>(keytext::length(d)) < configuration.minimumAddressLength) continue;
      const std::string lowered = keytext::lower(d);
      if (keytext::contains(covered, lowered)) continue;
      if (std::find(configuration.ignoredDomains.begin(), configuration.ignoredDomains.end(), lowered) !=
          configuration.ignoredDomains.end())
        continue;
      add(KeyDetailKind::domain, "", d, i);
    }
  }

  // Long lists of addresses of one kind.
  for (KeyDetailKind kind : {KeyDetailKind::url, KeyDetailKind::email, KeyDetailKind::domain}) {
    const auto count = std::count_if(out.begin(), out.end(), [&](const Reading& r) { return r.kind == kind; });
    if (count >= 1 && count >= configuration.listMinimumAddresses) {
      for (auto& r : out) {
        if (r.kind == kind) r.inList = true;
      }
    }
  }
  return out;
}

std::optional<std::pair<std::string, int>> KeyDetailCandidates::command(int start,
                                                                        const std::vector<std::string>& lines) const {
  if (start < 0 || start >= static_cast<int>(lines.size())) return std::nullopt;
  auto first = commandStart(lines[start]);
  if (!first) return std::nullopt;
  std::string text = std::move(*first);
  int last = start;
  for (int j = start + 1; j < static_cast<int>(lines.size()); ++j) {
    if (last - start >= configuration.maximumContinuationLines) break;
    const auto kind = continuation(text);
    if (!kind) break;
    if (static_cast<std::int64_t>(keytext::length(text)) >= configuration.maximumCommandLength) break;
    const std::string_view next = keytext::trimSpaces(lines[j]);
    if (next.empty() || commandStart(next)) break;
    if (static_cast<std::int64_t>(keytext::splitSpaces(next).size()) > configuration.maximumContinuationWords) break;
    if (*kind == Continuation::openQuote && !keytext::contains(next, "\"")) break;
    if (!text.empty() && (text.back() == '`' || text.back() == '\\')) {
      text.pop_back();
      text = std::string(keytext::trimSpaces(text));
    }
    text += ' ';
    text += next;
    last = j;
  }
  const auto length = static_cast<std::int64_t>(keytext::length(text));
  if (length < configuration.minimumCommandLength || length > configuration.maximumCommandLength) return std::nullopt;
  return std::make_pair(std::move(text), last);
}

std::optional<std::string> KeyDetailCandidates::commandStart(std::string_view line) const {
  static const platform::IcuRegex powerShellPrompt("^PS [^>]{0,80}>\\s*");
  static const platform::IcuRegex cmdlet("^[A-Z][a-z]+-[A-Z][A-Za-z]{2,}(\\s|$)");
  std::string text = powerShellPrompt.replaceAll(keytext::trimSpaces(line), "");
  if (keytext::startsWith(text, "$ ") || keytext::startsWith(text, "> ") || keytext::startsWith(text, "% ")) {
    text = std::string(keytext::trimSpaces(std::string_view(text).substr(2)));
  }
  if (text.empty()) return std::nullopt;
  if (cmdlet.search(text)) {
    const std::string verb = text.substr(0, text.find('-'));
    if (configuration.commandVerbs.count(verb) > 0) return text;
  }
  const std::string lowered = keytext::lower(text);
  for (const auto& prefix : configuration.commandPrefixes) {
    if (keytext::startsWith(lowered, prefix)) {
      if (keytext::splitSpaces(text).size() > 1 && !readsAsSentence(text)) return text;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<KeyDetailCandidates::Continuation> KeyDetailCandidates::continuation(std::string_view command) const {
  if (keytext::endsWith(command, "`") || keytext::endsWith(command, "\\") || keytext::endsWith(command, " |"))
    return Continuation::explicitMark;
  const auto words = keytext::splitSpaces(command);
  if (words.size() > 1 && words.back().front() == '-' && keytext::length(words.back()) >= 2)
    return Continuation::trailingOption;
  if (std::count(command.begin(), command.end(), '"') % 2 == 1) return Continuation::openQuote;
  return std::nullopt;
}

bool KeyDetailCandidates::isCredentialLabel(std::string_view label) {
  std::string letters;
  const std::string lowered = keytext::lower(keytext::valid(label));
  for (auto c : keytext::characters(lowered)) {
    if (keytext::isLetter(keytext::firstCodePoint(c))) letters += c;
  }
  for (std::string_view end : {"secret", "key", "token", "password", "connectionstring", "thumbprint"}) {
    if (keytext::endsWith(letters, end)) return true;
  }
  return false;
}

bool KeyDetailCandidates::readsAsSentence(std::string_view text) {
  const std::string lowered = keytext::lower(text);
  const auto words = keytext::splitSpaces(lowered);
  if (words.size() < 2) return false;
  for (std::string_view w : {"is", "are", "was", "will", "can", "and", "the", "to"}) {
    if (words[1] == w) return true;
  }
  return false;
}

std::string KeyDetailCandidates::trimmedAddress(std::string_view address) {
  static const std::string_view trailing[] = {".", ",", ";", ":", "!", "?", ")", "]", "}", ">", "|", "\"", "'",
                                              "\u00BB", "\u201D", "\u2019", "\u2026"};
  std::string_view s = address;
  while (!s.empty()) {
    bool removed = false;
    for (auto t : trailing) {
      if (keytext::endsWith(s, t)) {
        s.remove_suffix(t.size());
        removed = true;
        break;
      }
    }
    if (!removed) break;
  }
  return std::string(s);
}

bool KeyDetailCandidates::hasHost(std::string_view address) {
  static const platform::IcuRegex scheme("^(?i)(https?://)");
  const std::string rest = scheme.replaceAll(address, "");
  std::string_view host;
  std::size_t start = 0;
  while (start < rest.size()) {
    const auto end = rest.find_first_of("/#?", start);
    const auto stop = end == std::string::npos ? rest.size() : end;
    if (stop > start) {
      host = std::string_view(rest).substr(start, stop - start);
      break;
    }
    start = stop + 1;
  }
  return keytext::contains(host, ".") && !keytext::endsWith(host, ".");
}

bool KeyDetailCandidates::isWellFormedURL(std::string_view raw, std::string_view trimmed) {
  if (!hasHost(trimmed)) return false;
  if (keytext::contains(raw, "...") || keytext::contains(raw, "\u2026")) return false;
  for (char32_t c : platform::unicode::toCodePoints(trimmed)) {
    if (!isAddressCharacter(c)) return false;
  }
  return true;
}

std::string KeyDetailCandidates::addressLabel(std::string_view address, std::string_view line) {
  static const platform::IcuRegex lastSeparator(
      "(?:[.,;|\u2192\u203A\u2022]\\s|\u2192|\u203A|\u2022)(?!.*(?:[.,;|\u2192\u203A\u2022]\\s|\u2192|\u203A|\u2022))");
  const auto at = line.find(address);
  if (address.empty() || at == std::string_view::npos) return {};
  std::string_view before = keytext::trimSpaces(line.substr(0, at));
  if (before.empty()) return {};
  if (keytext::endsWith(before, ":") || keytext::endsWith(before, "-")) {
    before.remove_suffix(1);
  } else if (keytext::endsWith(before, "\u2013")) {
    before.remove_suffix(std::string_view("\u2013").size());
  } else {
    return {};
  }
  std::string rest(before);
  if (auto m = lastSeparator.firstMatch(rest)) rest = rest.substr(m->whole.end);
  static const std::vector<std::string_view> edges = {" ", "\u2022", "*", "\u00B7", "-"};
  const std::string_view trimmed = keytext::trimSet(rest, edges);
  const auto words = keytext::splitSpaces(trimmed);
  if (words.empty() || words.size() > 3) return {};
  for (auto c : keytext::characters(trimmed)) {
    const char32_t cp = keytext::firstCodePoint(c);
    if (!(keytext::isLetter(cp) || c == " " || c == "(" || c == ")")) return {};
  }
  return std::string(trimmed);
}

}  // namespace murmory::ai
