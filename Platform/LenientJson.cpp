#include "Platform/LenientJson.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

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

  // Whether the key at `at`, not the first on its line, follows a member of the file's own on that
  // line (one that starts the line at `column`, whose value ended at `lastRead`) and a comma.
  // The brace's own line (`open`) holds the file's members as far as they are read on it.
  bool followsMemberOnItsLine(std::size_t at, std::size_t lastRead, std::size_t column, std::size_t open) const {
    std::size_t i = at;
    while (i > 0 && isSpace(s_[i - 1]) && s_[i - 1] != '\n') --i;
    if (i == 0 || s_[i - 1] != ',') return false;
    const std::size_t newline = s_.rfind('\n', at);
    const std::size_t lineStart = newline == npos ? 0 : newline + 1;
    if (lastRead == npos || lastRead < lineStart || lastRead > at) return false;
    std::size_t first = lineStart;
    while (first < s_.size() && (s_[first] == ' ' || s_[first] == '\t')) ++first;
    return (s_[first] == '"' && first - lineStart == column) || first == open;
  }
  // Whether only a comma or a closing brace (and, with `wholeLine`, nothing else on the line)
  // follows `at`.
  bool memberEndsAfter(std::size_t at, bool wholeLine) const {
    for (; at < s_.size() && s_[at] != '\n'; ++at) {
      const char c = s_[at];
      if (c == ',' || c == '}') {
        if (!wholeLine) return true;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return false;
      }
    }
    return true;
  }
  // Whether a value ending at `at` ends as a member does: its line ends, or a comma follows, or the
  // file's closing brace and nothing more.
  bool endsAsMember(std::size_t at) const {
    while (at < s_.size() && (s_[at] == ' ' || s_[at] == '\t' || s_[at] == '\r')) ++at;
    if (at == s_.size() || s_[at] == '\n' || s_[at] == ',') return true;
    return s_[at] == '}' && onlySpaceAfter(at + 1);
  }
  // Whether the bracketed value opening at `start` closes (at `end`) on a later line that starts a
  // key at `column`: its last line is one of the file's members.
  bool closesOnMemberLine(std::size_t start, std::size_t end, std::size_t column) const {
    const std::size_t newline = s_.rfind('\n', end - 1);
    if (newline == npos || newline < start) return false;
    std::size_t k = newline + 1;
    while (k < end && (s_[k] == ' ' || s_[k] == '\t')) ++k;
    return k < end && s_[k] == '"' && k - newline - 1 == column && keyStarts(k);
  }
  bool onlySpaceAfter(std::size_t at) const {
    while (at < s_.size() && isSpace(s_[at])) ++at;
    return at == s_.size();
  }

  // The column of the file's own members, the first one starting at `first` in `firstColumn` (none
  // when it does not start its line, and then none): that one's, unless the lines starting with
  // keys inside no record (as the brackets pair) say its line was indented by mistake: a column
  // further left is the file's where more of them start lines there (two at least) than at the
  // first one's; never one further right, where a record's members stand. A first line indented too little
  // then costs the members after it (they read as lost, and are told); a record's column taken for
  // the file's would read its members as the file's own, which is worse.
  //
  // Where the first member cannot be read at all (`firstIsKey` false: a broken key, a stray word),
  // its line tells nothing, and the column is the leftmost that two such lines start at (a line
  // moved left by an edit stands alone there), else the leftmost one does.
  std::optional<std::size_t> memberColumn(std::size_t first, std::optional<std::size_t> firstColumn, bool firstIsKey = true) const {
    // Lines that start with a key inside no record, as the brackets before them pair, by column.
    std::map<std::size_t, int> keysAt;
    int depth = 1;
    for (std::size_t i = first; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '"') {
        // No text holds a line break: a quote that does not close on its line is a stray (or the
        // other of a pair whose first went, as in `IService.config": {`), and the brackets after
        // it count.
        const std::size_t end = stringEnd(i);
        const std::size_t newline = s_.find('\n', i);
        if (end != npos && (newline == npos || end < newline)) i = end - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // A close with nothing open but the file is a stray: the file's own lines go on after it.
        depth = std::max(depth - 1, 1);
      } else if (c == '\n' && depth == 1) {
        std::size_t key = i + 1;
        while (key < s_.size() && (s_[key] == ' ' || s_[key] == '\t')) ++key;
        if (key < s_.size() && s_[key] == '"' && keyStarts(key)) ++keysAt[key - i - 1];
      }
    }
    // A first member that does not start its line, or cannot be read at all: the lines inside no
    // record tell the column, the leftmost they start at (for one that cannot be read, the
    // leftmost that two of them start at, a line moved left by an edit standing alone), where that
    // is no further right than where that member stands on its line (one more where it follows
    // the brace at the line's start, as in `{"a": 1,`); further right they may be a record's
    // opened on that line, and none is the file's. Without such lines there is none.
    if (!firstIsKey || !firstColumn) {
      if (keysAt.empty()) return std::nullopt;
      const std::size_t newline = s_.rfind('\n', first);
      const std::size_t lineStart = newline == npos ? 0 : newline + 1;
      std::size_t lineFirst = lineStart;
      while (lineFirst < first && (s_[lineFirst] == ' ' || s_[lineFirst] == '\t')) ++lineFirst;
      // Where it stands: on the brace's line its place, else its line's indentation.
      const std::size_t onItsLine = s_[lineFirst] != '{' ? lineFirst - lineStart
                                                         : first - lineStart + (first == lineStart + 1 && lineFirst == lineStart ? 1 : 0);
      if (!firstIsKey) {
        for (const auto& [at, count] : keysAt)
          if (count >= 2 && at <= onItsLine) return at;
      }
      return std::min(keysAt.begin()->first, onItsLine);
    }
    const int atFirst = keysAt.contains(*firstColumn) ? keysAt.at(*firstColumn) : 0;
    for (const auto& [at, count] : keysAt) {
      if (at >= *firstColumn) break;
      if (count >= 2 && count > atFirst) return at;
    }
    return firstColumn;
  }

  // Whether a key starts at `at`: a string that reads whole, then a colon.
  bool keyStarts(std::size_t at) const {
    const std::size_t end = stringEnd(at);
    if (end == npos || json::parse(s_.substr(at, end - at), nullptr, false).is_discarded()) return false;
    std::size_t i = end;
    while (i < s_.size() && isSpace(s_[i])) ++i;
    return i < s_.size() && s_[i] == ':';
  }

  // Where the reading goes on after a record opening at `at` that does not read whole: the next
  // line that starts a member at `column`, unless the record is the first member (`first`: its
  // line alone set the column) and its own members start lines at that column too (its bracket
  // ends a line starting there, and the two lines after start keys there; one may only have
  // moved): then they cannot be told from the file's, and the reading goes on only after a line
  // that closes it there or further left. Always past `at`; npos for nowhere.
  std::size_t afterRecord(std::size_t at, std::size_t column, bool first) const {
    const std::size_t lineEnd = s_.find('\n', at);
    if (lineEnd == npos) return npos;
    std::size_t i = at + 1;
    while (i < lineEnd && isSpace(s_[i])) ++i;
    // The first non-blank of the line starting at `lineStart`, and whether it starts a key at `column`.
    auto firstOfLine = [&](std::size_t lineStart) {
      std::size_t k = lineStart;
      while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
      return k;
    };
    auto keyAtColumn = [&](std::size_t lineStart) {
      const std::size_t k = firstOfLine(lineStart);
      return k < s_.size() && s_[k] == '"' && k - lineStart == column && keyStarts(k);
    };
    const std::size_t lineStart = at == 0 ? 0 : s_.rfind('\n', at - 1) + 1;  // npos + 1 is the text's start
    const std::size_t second = s_.find('\n', lineEnd + 1);
    if (first && s_[at] == '{' && i == lineEnd && firstOfLine(lineStart) - lineStart == column && keyAtColumn(lineEnd + 1) && second != npos &&
        keyAtColumn(second + 1)) {
      for (std::size_t newline = lineEnd; newline != npos; newline = s_.find('\n', newline + 1)) {
        const std::size_t k = firstOfLine(newline + 1);
        if (k < s_.size() && (s_[k] == '}' || s_[k] == ']') && k - newline - 1 <= column) return memberLine(k, s_.size(), column);
      }
      return npos;
    }
    return memberLine(at, s_.size(), column);
  }

  // The first line after the one holding `from` (and starting before `to`) that starts with a key
  // at `column`: a member of the file's own, never one of a record inside it, which stands further
  // right. Always past `from`.
  std::size_t memberLine(std::size_t from, std::size_t to, std::size_t column) const {
    for (std::size_t at = from;;) {
      const std::size_t newline = s_.find('\n', at);
      if (newline == npos || newline >= to) return npos;
      std::size_t i = newline + 1;
      while (i < to && (s_[i] == ' ' || s_[i] == '\t')) ++i;
      if (i < to && s_[i] == '"' && i - newline - 1 == column && keyStarts(i)) return i;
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
  const std::size_t open = in.p++;
  bool firstSeen = false;
  std::optional<std::size_t> column;  // of the members' keys, when the first one starts its line
  // Goes on at the next line after `from` that starts a member, or ends the reading (the text
  // cannot be told apart without a column). Every turn of the loop below moves on by at least a
  // byte: this always goes past `from`, which is never before where the turn began.
  auto skipTo = [&](std::size_t next) {
    for (std::size_t i = in.p; i < std::min(next, in.size()); ++i)
      if (!isSpace(text[i]) && text[i] != ',') found.lostText = true;
    in.p = std::min(next, in.size());
  };
  auto resyncFrom = [&](std::size_t from) {
    found.lostText = true;
    if (!firstSeen) {
      firstSeen = true;
      column = in.memberColumn(from, std::nullopt, false);
    }
    skipTo(column ? in.memberLine(from, in.size(), *column) : npos);
  };
  auto lose = [&](const std::string& key) {
    found.values.erase(key);
    if (std::find(found.lostKeys.begin(), found.lostKeys.end(), key) == found.lostKeys.end()) found.lostKeys.push_back(key);
  };
  bool closed = false;
  std::size_t lastRead = npos;  // where the last value read ended
  // Keys read twice with different values: which one is the user's cannot be told.
  std::set<std::string> conflicting;
  for (;;) {
    in.skipSpace();
    if (in.atEnd()) break;
    const std::size_t begin = in.p;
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
      resyncFrom(begin);  // more after the end: a brace too many, or members after it
      continue;
    }
    if (c != '"') {
      resyncFrom(begin);
      continue;
    }
    const std::optional<std::size_t> keyColumn = in.leadingColumn(begin);
    const bool firstMember = !firstSeen;
    if (!firstSeen) {
      firstSeen = true;
      column = in.memberColumn(begin, keyColumn);
    } else if (column && (keyColumn ? *keyColumn > *column : !in.followsMemberOnItsLine(begin, lastRead, *column, open))) {
      // A key further right than the file's own starts a line of a record whose opening was lost
      // or closed too early: it is not one of the file's. Where the file's own start lines, one
      // that does not is theirs only after a member of theirs on its line and a comma.
      resyncFrom(begin);
      continue;
    }
    const std::size_t keyEnd = in.stringEnd(begin);
    json key = keyEnd == npos ? json() : json::parse(text.substr(begin, keyEnd - begin), nullptr, false);
    if (!key.is_string()) {
      resyncFrom(begin);
      continue;
    }
    const std::string name = key.get<std::string>();
    in.p = keyEnd;
    in.skipSpace();
    if (in.atEnd() || in.here() != ':') {
      lose(name);
      resyncFrom(begin);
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
    const bool bracketed = text[start] == '{' || text[start] == '[';
    if (end == npos) {
      lose(name);
      if (bracketed && column) {
        found.lostText = true;
        skipTo(in.afterRecord(start, *column, firstMember));
      } else {
        resyncFrom(start);
      }
      continue;
    }
    json value = json::parse(text.substr(start, end - start), nullptr, false);
    // A value that spans a line starting a member as the file's own do has swallowed members (a
    // bracket or a quote left open, which only the file's own closing brace, or a stray one after
    // a later member, pairs): it is lost, and they are read on their own. A record that reads
    // whole and ends as a member does before the file's end, on a line of its own, only has a
    // member set further left.
    if (column && (bracketed || text[start] == '"') &&
        (value.is_discarded() || in.onlySpaceAfter(end) || !in.endsAsMember(end) ||
         (bracketed && in.closesOnMemberLine(start, end, *column)))) {
      if (const std::size_t member = in.memberLine(start, end, *column); member != npos) {
        lose(name);
        found.lostText = true;
        skipTo(bracketed ? in.afterRecord(start, *column, firstMember) : member);
        continue;
      }
    }
    // A word that runs to the end of the text may have been cut short ("30" as "3").
    if (end == in.size() && !bracketed && text[start] != '"') {
      lose(name);
      found.lostText = true;
      break;
    }
    in.p = end;
    if (value.is_discarded()) {
      lose(name);
      // Where brackets that do not pair end is no member's boundary: what follows them may be
      // the rest of the record, which is not the file's own. Nor is a broken word's, unless a
      // member's end follows it (where members start lines, the end of its line).
      if (bracketed || !in.memberEndsAfter(end, column.has_value())) {
        if (!column) {
          skipTo(npos);
        } else {
          skipTo(bracketed ? in.afterRecord(start, *column, firstMember) : in.memberLine(start, in.size(), *column));
        }
      }
      continue;
    }
    if (value.is_string()) {
      // A key in place of the value: the value was lost, and this is a member of a record.
      std::size_t after = end;
      while (after < in.size() && isSpace(text[after])) ++after;
      if (after < in.size() && text[after] == ':') {
        lose(name);
        resyncFrom(start);
        continue;
      }
    }
    lastRead = end;
    if (conflicting.contains(name)) continue;
    if (auto earlier = found.values.find(name); earlier != found.values.end() && *earlier != value) {
      conflicting.insert(name);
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
