#include "Platform/LenientJson.h"

#include <algorithm>
#include <optional>

namespace murmory::platform {
using nlohmann::json;

namespace {

constexpr auto npos = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::string_view s_;
  std::size_t p = 0;

  std::size_t size() const { return s_.size(); }
  bool atEnd() const { return p >= s_.size(); }
  char here() const { return s_[p]; }
  void skipSpace() {
    while (p < s_.size() && isSpace(s_[p])) ++p;
  }

  // Past the closing quote of the string opening at `at`; npos when it never closes.
  std::size_t stringEnd(std::size_t at) const {
    for (std::size_t i = at + 1; i < s_.size(); ++i) {
      if (s_[i] == '\\') {
        ++i;
      } else if (s_[i] == '"') {
        return i + 1;
      }
    }
    return npos;
  }

  // Past the value starting at `at`: a string, a bracketed value up to its matching close, or a
  // word up to the next delimiter (empty when `at` holds one); npos when it runs off the end.
  std::size_t valueEnd(std::size_t at) const {
    const char first = s_[at];
    if (first == '"') return stringEnd(at);
    if (first == '{' || first == '[') {
      int depth = 0;
      for (std::size_t i = at; i < s_.size(); ++i) {
        const char c = s_[i];
        if (c == '"') {
          const std::size_t end = stringEnd(i);
          if (end == npos) return npos;
          i = end - 1;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return i + 1;
        }
      }
      return npos;
    }
    std::size_t i = at;
    while (i < s_.size() && !isSpace(s_[i]) && std::string_view(",:{}[]\"").find(s_[i]) == npos) ++i;
    return i;
  }

  // The column of `at` when it is the first non-blank of its line.
  std::optional<std::size_t> leadingColumn(std::size_t at) const {
    const std::size_t newline = at == 0 ? npos : s_.rfind('\n', at - 1);
    const std::size_t lineStart = newline == npos ? 0 : newline + 1;
    for (std::size_t i = lineStart; i < at; ++i) {
      if (s_[i] != ' ' && s_[i] != '\t') return std::nullopt;
    }
    return at - lineStart;
  }

  // The first line after `from` (and before `to`) that starts with a quote at `column`.
  std::size_t memberLine(std::size_t from, std::size_t to, std::size_t column) const {
    for (std::size_t at = from;;) {
      const std::size_t newline = s_.find('\n', at);
      if (newline == npos || newline >= to) return npos;
      std::size_t i = newline + 1;
      while (i < to && (s_[i] == ' ' || s_[i] == '\t')) ++i;
      if (i < to && s_[i] == '"' && i - newline - 1 == column) return i;
      at = newline + 1;
    }
  }
};

}  // namespace

RecoveredObject recoverObject(std::string_view text) {
  RecoveredObject found;
  Reader in(text);
  if (text.starts_with("\xEF\xBB\xBF")) in.p = 3;
  in.skipSpace();
  if (in.atEnd() || in.here() != '{') {
    // Not an object at all: nothing in it can be told apart.
    found.lostText = true;
    return found;
  }
  ++in.p;
  bool firstSeen = false;
  std::optional<std::size_t> column;  // of the members' keys, when the first one starts its line
  auto resync = [&] {
    found.lostText = true;
    if (column && !in.atEnd() && in.here() == '"' && in.leadingColumn(in.p) == column) return;  // a member starts here
    const std::size_t next = column ? in.memberLine(in.p, in.size(), *column) : npos;
    in.p = next == npos ? in.size() : next;
  };
  auto lose = [&](const std::string& key) {
    found.values.erase(key);
    if (std::find(found.lostKeys.begin(), found.lostKeys.end(), key) == found.lostKeys.end()) found.lostKeys.push_back(key);
  };
  bool closed = false;
  for (;;) {
    in.skipSpace();
    if (in.atEnd()) break;
    const char c = in.here();
    if (c == ',') {
      ++in.p;
      continue;
    }
    if (c == '}') {
      ++in.p;
      in.skipSpace();
      if (in.atEnd()) {
        closed = true;
        break;
      }
      resync();  // more after the end: a brace too many, or members after it
      continue;
    }
    if (c != '"') {
      resync();
      continue;
    }
    if (!firstSeen) {
      firstSeen = true;
      column = in.leadingColumn(in.p);
    }
    const std::size_t keyEnd = in.stringEnd(in.p);
    json key = keyEnd == npos ? json() : json::parse(text.substr(in.p, keyEnd - in.p), nullptr, false);
    if (!key.is_string()) {
      if (keyEnd != npos) in.p = keyEnd;
      resync();
      continue;
    }
    const std::string name = key.get<std::string>();
    in.p = keyEnd;
    in.skipSpace();
    if (in.atEnd() || in.here() != ':') {
      lose(name);
      resync();
      continue;
    }
    ++in.p;
    in.skipSpace();
    if (in.atEnd()) {
      lose(name);
      break;
    }
    const std::size_t start = in.p;
    const std::size_t end = in.valueEnd(start);
    if (end == npos) {
      lose(name);
      resync();
      continue;
    }
    // A value that spans a line starting a member as the file's own do has swallowed members
    // (a bracket left open): it is lost, and they are read on their own.
    if (column && (text[start] == '{' || text[start] == '[')) {
      if (const std::size_t member = in.memberLine(start, end, *column); member != npos) {
        lose(name);
        found.lostText = true;
        in.p = member;
        continue;
      }
    }
    json value = json::parse(text.substr(start, end - start), nullptr, false);
    in.p = end;
    if (value.is_discarded()) {
      lose(name);
      continue;
    }
    found.values[name] = std::move(value);
    std::erase(found.lostKeys, name);
  }
  // Cut short: what followed the last member read is unknown.
  if (!closed) found.lostText = true;
  return found;
}

}  // namespace murmory::platform
