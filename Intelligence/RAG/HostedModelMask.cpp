#include "Intelligence/RAG/HostedModelMask.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_map>
#include <utility>

#include "Intelligence/FrameSearch/Screens/ScreenKeyReveals.h"

namespace murmory::ai {

namespace {

bool isLetterOrDigit(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return u_isalpha(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

bool isLineBreak(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// The folded code points of one letter or digit, as ScreenKeyReveals::fold gives them; ASCII from
// a table made with it once, the rest asked once per thread and code point.
const std::array<char32_t, 128>& asciiFolds() {
  static const std::array<char32_t, 128> ascii = [] {
    std::array<char32_t, 128> table{};
    for (int i = 0; i < 128; ++i) {
      if (!isLetterOrDigit(i)) continue;
      const std::string folded = ScreenKeyReveals::fold(std::string(1, static_cast<char>(i)));
      table[static_cast<std::size_t>(i)] = folded.size() == 1 ? static_cast<unsigned char>(folded[0]) : U'\0';
    }
    return table;
  }();
  return ascii;
}

void appendFolded(UChar32 c, std::u32string& out) {
  if (c < 0x80) {
    if (const char32_t f = asciiFolds()[static_cast<std::size_t>(c)]) out += f;
    return;
  }
  thread_local std::unordered_map<UChar32, std::u32string> known;
  auto at = known.find(c);
  if (at == known.end()) {
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool failed = false;
    U8_APPEND(bytes, length, U8_MAX_LENGTH, c, failed);
    (void)failed;  // a letter or digit always has a UTF-8 form
    const std::string folded = ScreenKeyReveals::fold(std::string_view(bytes, static_cast<std::size_t>(length)));
    std::u32string points;
    for (int32_t i = 0; i < static_cast<int32_t>(folded.size());) {
      UChar32 f;
      U8_NEXT(folded.data(), i, static_cast<int32_t>(folded.size()), f);
      if (f >= 0 && isLetterOrDigit(f)) points += static_cast<char32_t>(f);
    }
    at = known.emplace(c, std::move(points)).first;
  }
  out += at->second;
}

// One folded letter or digit of a text and the bytes it came from. `resumes`: the time and speaker
// label of a new line were passed over just before it.
struct Point {
  char32_t c;
  std::uint32_t begin, end;
  bool resumes;
};

// Where the label that opens a line ends: "[00:12] Bo: ", "[Bo] [00:12] ", "[3] Bo: ", "Bo: ".
// `at` is the line's first byte; returns `at` when the line opens with none.
std::size_t labelEnd(std::string_view text, std::size_t at) {
  std::size_t p = at;
  const auto lineEnd = [&](std::size_t from, std::size_t most) {
    std::size_t q = from;
    while (q < text.size() && q - from < most && text[q] != '\n' && text[q] != '\r') ++q;
    return q;
  };
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  bool any = false;
  while (p < text.size() && text[p] == '[') {
    const std::size_t limit = lineEnd(p, 64);
    const std::size_t close = text.substr(p, limit - p).find(']');
    if (close == std::string_view::npos) break;
    p += close + 1;
    while (p < text.size() && text[p] == ' ') ++p;
    any = true;
  }
  const std::size_t limit = lineEnd(p, 48);
  const auto head = text.substr(p, limit - p);
  const std::size_t colon = head.find(':');
  if (colon != std::string_view::npos && colon > 0 && head.find_first_of("[]") > colon &&
      (colon + 1 == head.size() || head[colon + 1] == ' ')) {
    p += colon + 1;
    any = true;
  }
  return any ? p : at;
}

bool letterOrDigitBefore(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_PREV(text.data(), 0, i, c);
  return c >= 0 && isLetterOrDigit(c);
}

bool letterOrDigitAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  auto i = static_cast<int32_t>(at);
  UChar32 c;
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  return c >= 0 && isLetterOrDigit(c);
}

}  // namespace

// An Aho-Corasick automaton over the folded letters and digits of the values: one pass over a
// text finds every value, whatever their number.
class HostedModelMask::Matcher {
 public:
  using Span = std::pair<std::size_t, std::size_t>;  // bytes [first, second)

  explicit Matcher(const std::vector<std::string>& values) {
    nodes_.emplace_back();
    rootAscii_.fill(-1);
    std::u32string key;
    for (const auto& value : values) {
      key.clear();
      bool lettersOnly = true;
      const auto length = static_cast<int32_t>(value.size());
      for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(value.data(), i, length, c);
        if (c < 0 || !isLetterOrDigit(c)) continue;
        if (!u_isalpha(c)) lettersOnly = false;
        appendFolded(c, key);
      }
      if (key.empty()) continue;
      std::int32_t node = 0;
      for (char32_t c : key) {
        std::int32_t next = child(node, c);
        if (next < 0) {
          next = static_cast<std::int32_t>(nodes_.size());
          nodes_.emplace_back();
          nodes_.back().depth = nodes_[static_cast<std::size_t>(node)].depth + 1;
          addChild(node, c, next);
        }
        node = next;
      }
      Node& end = nodes_[static_cast<std::size_t>(node)];
      const bool wholeWord = key.size() < shortestValueInsideWords || lettersOnly;
      end.value = end.value == Node::none ? (wholeWord ? Node::wholeWord : Node::anywhere)
                                          : (wholeWord && end.value == Node::wholeWord ? Node::wholeWord : Node::anywhere);
    }
    link();
    std::size_t longest = 1;
    for (const auto& node : nodes_) longest = std::max<std::size_t>(longest, node.depth);
    while (ringSize_ < longest) ringSize_ *= 2;
  }

  bool empty() const { return nodes_.size() == 1; }

  // The bytes to hide in `text`, in order and apart. One reading of the text feeds two walks of
  // the automaton: one over every letter and digit, and, from the first line that opens with a
  // label on, one that passes over those labels.
  std::vector<Span> spans(std::string_view text) const {
    std::vector<Span> found;
    Walk all(ringSize_), bridged(ringSize_);
    bool bridging = false, resumes = false;
    std::size_t labelUntil = 0;
    std::u32string folded;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    const auto& ascii = asciiFolds();
    for (int32_t i = 0; i < length;) {
      const int32_t begin = i;
      UChar32 c = bytes[i];
      if (c < 0x80) {
        ++i;
      } else {
        U8_NEXT(bytes, i, length, c);
        if (c < 0) continue;
      }
      if (isLineBreak(c)) {
        const std::size_t end = labelEnd(text, static_cast<std::size_t>(i));
        if (end != static_cast<std::size_t>(i)) {
          if (!bridging) bridged = all;
          bridging = true;
          labelUntil = end;
          resumes = true;
        }
        continue;
      }
      folded.clear();
      if (c < 0x80) {
        if (const char32_t f = ascii[static_cast<std::size_t>(c)]) folded += f;
      } else if (isLetterOrDigit(c)) {
        appendFolded(c, folded);
      }
      for (char32_t f : folded) {
        const Point point{f, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(i), false};
        feed(all, point, text, found);
        if (bridging && static_cast<std::size_t>(begin) >= labelUntil) {
          feed(bridged, Point{f, point.begin, point.end, resumes}, text, found);
          resumes = false;
        }
      }
    }
    std::sort(found.begin(), found.end());
    std::vector<Span> merged;
    for (const auto& span : found) {
      if (!merged.empty() && span.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, span.second);
      } else {
        merged.push_back(span);
      }
    }
    return merged;
  }

 private:
  struct Node {
    enum Value : std::uint8_t { none, wholeWord, anywhere };
    std::vector<std::pair<char32_t, std::int32_t>> next;
    std::int32_t fail = 0;
    std::int32_t output = -1;  // the nearest node on the failure chain that ends a value
    std::uint32_t depth = 0;
    Value value = none;
  };

  std::int32_t child(std::int32_t node, char32_t c) const {
    if (node == 0 && c < 0x80) return rootAscii_[c];
    for (const auto& [key, next] : nodes_[static_cast<std::size_t>(node)].next) {
      if (key == c) return next;
    }
    return -1;
  }
  void addChild(std::int32_t node, char32_t c, std::int32_t next) {
    if (node == 0 && c < 0x80) rootAscii_[c] = next;
    nodes_[static_cast<std::size_t>(node)].next.emplace_back(c, next);
  }

  void link() {
    std::deque<std::int32_t> queue;
    for (const auto& [c, next] : nodes_[0].next) queue.push_back(next);
    while (!queue.empty()) {
      const std::int32_t node = queue.front();
      queue.pop_front();
      for (const auto& [c, next] : nodes_[static_cast<std::size_t>(node)].next) {
        std::int32_t f = nodes_[static_cast<std::size_t>(node)].fail;
        std::int32_t target = child(f, c);
        while (target < 0 && f != 0) {
          f = nodes_[static_cast<std::size_t>(f)].fail;
          target = child(f, c);
        }
        Node& n = nodes_[static_cast<std::size_t>(next)];
        n.fail = target < 0 ? 0 : target;
        const Node& fail = nodes_[static_cast<std::size_t>(n.fail)];
        n.output = fail.value != Node::none ? n.fail : fail.output;
        queue.push_back(next);
      }
    }
  }

  std::int32_t step(std::int32_t node, char32_t c) const {
    for (;;) {
      const std::int32_t next = child(node, c);
      if (next >= 0) return next;
      if (node == 0) return 0;
      node = nodes_[static_cast<std::size_t>(node)].fail;
    }
  }

  // One walk of the automaton: its node, and the last points it read (a ring as long as the
  // longest value, rounded up to a power of two).
  struct Walk {
    explicit Walk(std::size_t size) : ring(size) {}
    std::int32_t node = 0;
    std::size_t read = 0;
    std::vector<Point> ring;
    const Point& at(std::size_t index) const { return ring[index & (ring.size() - 1)]; }
  };

  void feed(Walk& walk, const Point& point, std::string_view text, std::vector<Span>& found) const {
    walk.ring[walk.read & (walk.ring.size() - 1)] = point;
    ++walk.read;
    walk.node = step(walk.node, point.c);
    const Node& here = nodes_[static_cast<std::size_t>(walk.node)];
    // The longest value ending here holds every shorter one that ends here too.
    for (std::int32_t at = here.value != Node::none ? walk.node : here.output; at > 0;
         at = nodes_[static_cast<std::size_t>(at)].output) {
      const Node& end = nodes_[static_cast<std::size_t>(at)];
      const std::size_t first = walk.read - end.depth;
      if (end.value == Node::wholeWord &&
          (letterOrDigitBefore(text, walk.at(first).begin) || letterOrDigitAt(text, point.end))) {
        continue;
      }
      // Each line's part on its own, so that the label passed over stays.
      std::size_t from = first;
      for (std::size_t k = first + 1; k < walk.read; ++k) {
        if (!walk.at(k).resumes) continue;
        found.emplace_back(walk.at(from).begin, walk.at(k - 1).end);
        from = k;
      }
      found.emplace_back(walk.at(from).begin, point.end);
      break;
    }
  }

  std::vector<Node> nodes_;
  std::array<std::int32_t, 128> rootAscii_;
  std::size_t ringSize_ = 1;
};

const std::vector<std::string>& HostedModelMask::hiddenKinds() {
  static const std::vector<std::string> kinds{"credential", "secret"};
  return kinds;
}

bool HostedModelMask::hides(std::string_view kind) {
  const auto& kinds = hiddenKinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

HostedModelMask::HostedModelMask(const std::vector<std::string>& values) {
  auto matcher = std::make_shared<const Matcher>(values);
  if (!matcher->empty()) matcher_ = std::move(matcher);
}

namespace {
std::vector<std::string> hiddenValues(const std::vector<db::StoredKeyDetail>& details) {
  std::vector<std::string> values;
  for (const auto& detail : details) {
    if (HostedModelMask::hides(detail.record.kind)) values.push_back(detail.record.value);
  }
  return values;
}
}  // namespace

HostedModelMask::HostedModelMask(const std::vector<db::StoredKeyDetail>& details)
    : HostedModelMask(hiddenValues(details)) {}

std::string HostedModelMask::operator()(std::string text) const {
  if (!matcher_) return text;
  const auto spans = matcher_->spans(text);
  if (spans.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [first, last] : spans) {
    out.append(text, copied, first - copied);
    out += maskedValue;
    copied = last;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

HostedModelMaskCache::HostedModelMaskCache(Version version, Values values) : state_(std::make_shared<State>()) {
  state_->version = std::move(version);
  state_->values = std::move(values);
}

HostedModelMask HostedModelMaskCache::operator()() const {
  std::lock_guard lock(state_->mutex);
  const auto now = state_->version ? state_->version() : std::nullopt;
  if (now && state_->madeAt == now) return state_->mask;
  state_->mask = HostedModelMask(state_->values());
  state_->madeAt = now;
  return state_->mask;
}

}  // namespace murmory::ai
