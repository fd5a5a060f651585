#include "MCPHelper/Message.h"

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

std::optional<json> parseMessage(std::string_view line, int maxDepth) {
  if (!nestingWithin(line, maxDepth)) return std::nullopt;
  json value = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<json> parseEnvelope(std::string_view line) {
  // Depth counts the containers already open: 0 for the top-level value, 1 for its members.
  json::parser_callback_t keepShallow = [](int depth, json::parse_event_t event, json&) {
    bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    return !(opens && depth >= 2);
  };
  json value = json::parse(line.begin(), line.end(), keepShallow, /*allow_exceptions=*/false);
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
