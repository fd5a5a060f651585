#include "MCPHelper/Message.h"

#include "Platform/JsonSurrogates.h"

#include <cmath>
#include <string>

namespace murmory::relay {

bool nestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

namespace {

// The JSON reader on `text` as the application reads its lines: a lone surrogate escape stands for
// U+FFFD instead of failing the text.
json parseJSON(std::string_view text, const json::parser_callback_t& callback = nullptr) {
  const auto replaced = platform::replacingLoneSurrogates(text);
  if (replaced) text = *replaced;
  return json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
}

}  // namespace

std::optional<json> parseMessage(std::string_view line, int maxDepth) {
  if (!nestingWithin(line, maxDepth)) return std::nullopt;
  json value = parseJSON(line);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<json> parseEnvelope(std::string_view line) {
  // Depth counts the containers already open: 0 for the top-level value, 1 for its members.
  json::parser_callback_t keepShallow = [](int depth, json::parse_event_t event, json&) {
    bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    return !(opens && depth >= 2);
  };
  json value = parseJSON(line, keepShallow);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> idKey(const json* id) {
  if (id == nullptr) return std::nullopt;
  if (id->is_string()) return "s:" + id->get<std::string>();
  if (id->is_number_integer()) return "n:" + id->dump();
  if (id->is_number_float()) {
    // Compared by value, as the application compares them: 1.0 answers 1.
    double value = id->get<double>();
    if (std::isfinite(value) && std::trunc(value) == value) {
      if (value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
        return "n:" + std::to_string(static_cast<long long>(value));
      }
      if (value >= 0 && value < 18446744073709551616.0) {
        return "n:" + std::to_string(static_cast<unsigned long long>(value));
      }
    }
    return "n:" + id->dump();
  }
  return std::nullopt;
}

std::string encode(const json& object) {
  try {
    return object.dump();
  } catch (const json::exception&) {
    return "{}";
  }
}

}  // namespace murmory::relay

namespace murmory::relay {

namespace {

class Scanner {
 public:
  Scanner(std::string_view text, int maxDepth) : text_(text), maxDepth_(maxDepth) {}

  std::optional<Envelope> run() {
    Envelope envelope;
    skipSpace();
    if (!take('{')) return std::nullopt;
    skipSpace();
    if (!take('}')) {
      for (;;) {
        skipSpace();
        std::size_t keyStart = at_;
        if (!skipString()) return std::nullopt;
        std::string_view keyToken = text_.substr(keyStart, at_ - keyStart);
        skipSpace();
        if (!take(':')) return std::nullopt;
        skipSpace();
        std::size_t valueStart = at_;
        if (!skipValue(1)) return std::nullopt;
        std::string_view value = text_.substr(valueStart, at_ - valueStart);
        std::string key = decodeKey(keyToken);
        if (key == "id") {
          envelope.id = parseSmall(value);
        } else if (key == "method") {
          envelope.method = parseSmall(value);
        } else if (key == "result") {
          envelope.hasResult = true;
        } else if (key == "error") {
          envelope.hasError = true;
          envelope.error = value;
        } else if (key == "params") {
          envelope.hasParams = true;
        }
        skipSpace();
        if (take(',')) continue;
        if (take('}')) break;
        return std::nullopt;
      }
    }
    skipSpace();
    if (at_ != text_.size()) return std::nullopt;
    return envelope;
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool skipString() {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (at_ >= text_.size()) return false;
        ++at_;
      }
    }
    return false;
  }
  // Skips one value without recursion, so no depth of nesting costs stack; containers deeper than
  // maxDepth (counting the top-level object as 1) fail the scan.
  bool skipValue(int depth) {
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '"') return skipString();
    if (c == '{' || c == '[') {
      int open = 0;
      while (at_ < text_.size()) {
        char d = text_[at_];
        if (d == '"') {
          if (!skipString()) return false;
          continue;
        }
        ++at_;
        if (d == '{' || d == '[') {
          if (depth + open >= maxDepth_ + 1) return false;
          ++open;
        } else if (d == '}' || d == ']') {
          if (--open == 0) return true;
        }
      }
      return false;
    }
    // A number or a literal: the token runs to the next delimiter and is checked when it matters.
    std::size_t start = at_;
    while (at_ < text_.size() && std::string_view(",]} \t\r\n").find(text_[at_]) == std::string_view::npos) ++at_;
    return at_ > start;
  }
  static std::string decodeKey(std::string_view token) {
    if (token.find('\\') == std::string_view::npos) return std::string(token.substr(1, token.size() - 2));
    json key = parseJSON(token);
    return key.is_string() ? key.get<std::string>() : std::string();
  }
  // The id and method are small scalars; anything larger is kept only as "present".
  static json parseSmall(std::string_view value) {
    if (value.size() > 4096) return json::object();
    json parsed = parseJSON(value);
    return parsed.is_discarded() ? json::object() : parsed;
  }

  std::string_view text_;
  int maxDepth_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<Envelope> scanEnvelope(std::string_view line, int maxDepth) {
  // The JSON reader would stop at a NUL byte; the scan refuses it outright.
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  return Scanner(line, maxDepth).run();
}

}  // namespace murmory::relay
