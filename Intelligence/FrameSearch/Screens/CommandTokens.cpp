#include "Intelligence/FrameSearch/Screens/CommandTokens.h"

#include <algorithm>
#include <cmath>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/FrameSearch/Screens/ScreenKeyReveals.h"
#include "Platform/IcuRegex.h"

namespace murmory::ai {

namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

template <class Seq>
std::size_t distance(const Seq& a, const Seq& b, std::size_t limit) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    std::size_t smallest = current[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      current[j] = std::min({previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1), previous[j] + 1, current[j - 1] + 1});
      smallest = std::min(smallest, current[j]);
    }
    if (smallest > limit) return smallest;
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::size_t allowedEdits(std::size_t m, std::size_t n, double share) {
  const double k = share * static_cast<double>(std::max(m, n));
  const auto truncated = std::isfinite(k) && k > 0 ? static_cast<std::size_t>(std::min(k, 1e12)) : 0;
  return std::max<std::size_t>(1, truncated);
}

bool isOption(std::string_view token) { return token.size() >= 2 && token.front() == '-'; }

}  // namespace

CommandTokens::Tokens CommandTokens::tokens(std::string_view command) {
  static const platform::IcuRegex outside("[^a-z0-9\\-_/:@$~=+ .]");
  static const platform::IcuRegex looseDash("(^|\\s)-\\s+");
  std::string text = keytext::lower(keytext::valid(command));
  text = outside.replaceAll(text, " ");
  text = ScreenKeyReveals::fold(text);
  std::replace(text.begin(), text.end(), '.', ' ');
  text = looseDash.replaceAll(text, "$1-");
  Tokens out;
  for (auto piece : keytext::splitWhitespace(text)) out.emplace_back(piece);
  return out;
}

std::size_t CommandTokens::editDistance(std::string_view a, std::string_view b, std::size_t limit) {
  if (isAscii(a) && isAscii(b)) return distance(a, b, limit);
  return distance(keytext::characters(a), keytext::characters(b), limit);
}

bool CommandTokens::sameWord(std::string_view a, std::string_view b, double mismatchShare) {
  if (a == b) return true;
  const std::size_t m = keytext::length(a), n = keytext::length(b);
  if (m < 6 || n < 6) return false;
  const std::size_t k = allowedEdits(m, n, mismatchShare);
  if ((m > n ? m - n : n - m) > k) return false;
  return editDistance(a, b, k) <= k;
}

bool CommandTokens::same(const Tokens& a, const Tokens& b, double mismatchShare) {
  if (a.empty()) return false;
  auto allSame = [&](const Tokens& x, const Tokens& y) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameWord(x[i], y[i], mismatchShare)) return false;
    }
    return true;
  };
  if (a.size() == b.size()) return allSame(a, b);
  const Tokens& longer = a.size() > b.size() ? a : b;
  const Tokens& shorter = a.size() > b.size() ? b : a;
  if (longer.size() != shorter.size() + 1) return false;
  for (std::size_t skip = 0; skip + 1 < longer.size(); ++skip) {
    if (!isOption(longer[skip])) continue;
    bool agree = true;
    for (std::size_t i = 0, j = 0; i < shorter.size(); ++i, ++j) {
      if (j == skip) ++j;
      if (!sameWord(longer[j], shorter[i], mismatchShare)) {
        agree = false;
        break;
      }
    }
    if (agree) return true;
  }
  return false;
}

bool CommandTokens::isCut(const Tokens& a, const Tokens& of, double mismatchShare) {
  if (a.empty() || of.size() < a.size()) return false;
  for (std::size_t i = 0; i + 1 < a.size(); ++i) {
    if (!sameWord(a[i], of[i], mismatchShare)) return false;
  }
  const std::string& last = a.back();
  const std::string& other = of[a.size() - 1];
  if (sameWord(last, other, mismatchShare)) return of.size() > a.size();
  return keytext::length(last) >= 2 && keytext::startsWith(other, last) && keytext::length(last) < keytext::length(other);
}

bool CommandTokens::isScrap(const Tokens& a, const Tokens& of, double mismatchShare) {
  if (a.size() < 2 || a.size() >= of.size()) return false;
  if (a.front() != of.front()) return false;
  if (2 * a.size() < of.size()) return false;
  std::size_t next = 0;
  for (const auto& t : a) {
    bool found = false;
    while (next < of.size()) {
      const auto& u = of[next++];
      if (t == u || sameWord(t, u, mismatchShare) || (keytext::length(t) >= 2 && keytext::startsWith(u, t))) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool CommandTokens::isNearCopy(const Tokens& a, const Tokens& of, double mismatchShare) {
  if (a.empty() || a.size() != of.size()) return false;
  if (a == of) return false;
  bool fragment = false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& t = a[i];
    const auto& u = of[i];
    if (sameWord(t, u, mismatchShare)) continue;
    const std::size_t lt = keytext::length(t), lu = keytext::length(u);
    if (!fragment && lt >= 3 && lt < lu && (keytext::endsWith(u, t) || keytext::startsWith(u, t))) {
      fragment = true;
      continue;
    }
    return false;
  }
  return fragment;
}

}  // namespace murmory::ai
