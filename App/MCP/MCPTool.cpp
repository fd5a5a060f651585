#include "App/MCP/MCPTool.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "Platform/TimeUtil.h"
#include "Platform/Unicode.h"

namespace murmory::app {

namespace {

// Spaces and tabs at both ends (Unicode space separators and tab), line breaks kept.
std::string trimSpacesAndTabs(const std::string& text) {
  auto points = platform::unicode::toCodePoints(text);
  auto isBlank = [](char32_t c) {
    return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
  };
  std::size_t start = 0;
  std::size_t end = points.size();
  while (start < end && isBlank(points[start])) ++start;
  while (end > start && isBlank(points[end - 1])) --end;
  return platform::unicode::fromCodePoints(std::u32string_view(points).substr(start, end - start));
}

bool hasNonFinite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (hasNonFinite(element)) return true;
    }
  }
  return false;
}

std::optional<std::chrono::system_clock::time_point> localStartOfDay(int year, int month, int day) {
  std::tm noon{};
  noon.tm_year = year - 1900;
  noon.tm_mon = month - 1;
  noon.tm_mday = day;
  noon.tm_hour = 12;
  noon.tm_isdst = -1;
  std::tm check = noon;
  if (std::mktime(&check) == -1 || check.tm_year != year - 1900 || check.tm_mon != month - 1 || check.tm_mday != day) {
    return std::nullopt;
  }
  std::tm midnight{};
  midnight.tm_year = year - 1900;
  midnight.tm_mon = month - 1;
  midnight.tm_mday = day;
  midnight.tm_isdst = -1;
  std::time_t start = std::mktime(&midnight);
  if (start == -1) return std::nullopt;
  // Where the day doesn't begin at midnight, mktime moves forward to the first valid time of it.
  return std::chrono::system_clock::from_time_t(start);
}

}  // namespace

MCPSchema MCPSchema::string(const std::string& description, std::optional<std::vector<std::string>> enumValues,
                            std::optional<std::string> defaultValue) {
  Json json{{"type", "string"}, {"description", description}};
  if (enumValues) json["enum"] = *enumValues;
  if (defaultValue) json["default"] = *defaultValue;
  return {json};
}

MCPSchema MCPSchema::integer(const std::string& description, std::optional<std::int64_t> minimum,
                             std::optional<std::int64_t> maximum, std::optional<std::int64_t> defaultValue) {
  Json json{{"type", "integer"}, {"description", description}};
  if (minimum) json["minimum"] = *minimum;
  if (maximum) json["maximum"] = *maximum;
  if (defaultValue) json["default"] = *defaultValue;
  return {json};
}

MCPSchema MCPSchema::number(const std::string& description, std::optional<double> minimum) {
  Json json{{"type", "number"}, {"description", description}};
  if (minimum) json["minimum"] = *minimum;
  return {json};
}

MCPSchema MCPSchema::boolean(const std::string& description, std::optional<bool> defaultValue) {
  Json json{{"type", "boolean"}, {"description", description}};
  if (defaultValue) json["default"] = *defaultValue;
  return {json};
}

MCPSchema MCPSchema::cursor(const std::string& description) {
  return {Json{{"type", Json::array({"integer", "string"})}, {"description", description}}};
}

const Json* MCPArguments::find(const std::string& name) const {
  if (!values_.is_object()) return nullptr;
  auto it = values_.find(name);
  if (it == values_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> MCPArguments::string(const std::string& name) const {
  const Json* value = find(name);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw MCPArgumentError(name + " must be a string");
  return value->get<std::string>();
}

std::optional<bool> MCPArguments::boolean(const std::string& name) const {
  const Json* value = find(name);
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) {
    std::string text = platform::unicode::lowercased(trimSpacesAndTabs(value->get<std::string>()));
    if (text == "true") return true;
    if (text == "false") return false;
  }
  throw MCPArgumentError(name + " must be true or false");
}

std::optional<std::int64_t> MCPArguments::integer(const std::string& name) const {
  const Json* value = find(name);
  if (!value) return std::nullopt;
  if (value->is_number_integer()) {
    // Unsigned values beyond the signed range, and every value of 10^15 or more, are refused alike.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() >= 1'000'000'000'000'000ull) {
      throw MCPArgumentError(name + " must be an integer");
    }
    auto v = value->get<std::int64_t>();
    if (v <= -1'000'000'000'000'000 || v >= 1'000'000'000'000'000) throw MCPArgumentError(name + " must be an integer");
    return v;
  }
  if (value->is_number_float()) {
    double v = value->get<double>();
    if (!std::isfinite(v) || std::fabs(v) >= 1e15 || std::trunc(v) != v) throw MCPArgumentError(name + " must be an integer");
    return static_cast<std::int64_t>(v);
  }
  if (value->is_string()) {
    std::string text = trimSpacesAndTabs(value->get<std::string>());
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
      negative = rest.front() == '-';
      rest.remove_prefix(1);
    }
    bool digitsOnly = !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digitsOnly) {
      std::string signedText = (negative ? "-" : "") + std::string(rest);
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), v);
      if (ec == std::errc() && end == signedText.data() + signedText.size()) return v;
    }
  }
  throw MCPArgumentError(name + " must be an integer");
}

std::optional<double> MCPArguments::number(const std::string& name) const {
  const Json* value = find(name);
  if (!value) return std::nullopt;
  if (value->is_number()) {
    double v = value->get<double>();
    if (std::isfinite(v)) return v;
  } else if (value->is_string()) {
    std::string text = trimSpacesAndTabs(value->get<std::string>());
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (first != last && *first == '+') ++first;
    double v = 0;
    auto [end, ec] = std::from_chars(first, last, v);
    if (first != last && ec == std::errc() && end == last && std::isfinite(v)) return v;
  }
  throw MCPArgumentError(name + " must be a number");
}

std::int64_t MCPArguments::offset(const std::string& name) const {
  auto v = integer(name);
  if (!v) return 0;
  if (*v < 0) throw MCPArgumentError(name + " must be 0 or more");
  return *v;
}

std::optional<std::chrono::system_clock::time_point> MCPArguments::date(const std::string& name, bool endOfDay) const {
  auto text = string(name);
  if (!text) return std::nullopt;
  std::string trimmed = trimSpacesAndTabs(*text);
  if (trimmed.empty()) return std::nullopt;
  auto date = parseDate(trimmed, endOfDay);
  if (!date) throw MCPArgumentError(name + " must be an ISO 8601 date such as 2026-10-28 or 2026-10-28T09:30:00Z");
  return date;
}

std::optional<std::chrono::system_clock::time_point> MCPArguments::parseDate(const std::string& text, bool endOfDay) {
  if (text.find('T') != std::string::npos) {
    if (auto instant = platform::parseISO8601(text)) return instant;
    return std::nullopt;
  }
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto year = number(0, 4);
  auto month = number(5, 2);
  auto day = number(8, 2);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  auto start = localStartOfDay(*year, *month, *day);
  if (!start || !endOfDay) return start;
  std::time_t t = std::chrono::system_clock::to_time_t(*start);
  std::tm local{};
  localtime_r(&t, &local);
  std::tm next{};
  next.tm_year = local.tm_year;
  next.tm_mon = local.tm_mon;
  next.tm_mday = local.tm_mday + 1;
  next.tm_hour = 12;
  next.tm_isdst = -1;
  if (std::mktime(&next) == -1) return std::nullopt;
  auto nextStart = localStartOfDay(next.tm_year + 1900, next.tm_mon + 1, next.tm_mday);
  if (!nextStart) return std::nullopt;
  return *nextStart - std::chrono::milliseconds(1);
}

std::string MCPToolOutput::snakeCase(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool upper = c >= 'A' && c <= 'Z';
    if (upper && i > 0 && name[i - 1] >= 'a' && name[i - 1] <= 'z') out.push_back('_');
    out.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

Json MCPToolOutput::snakeCased(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) out[snakeCase(key)] = snakeCased(member);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(snakeCased(element));
    return out;
  }
  return value;
}

std::optional<std::string> MCPToolOutput::encode(const Json& value) {
  if (hasNonFinite(value)) return std::nullopt;
  try {
    return snakeCased(value).dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json MCPToolOutput::mcpResult() const {
  if (const auto* image = std::get_if<Image>(&value)) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", image->caption(image->image)}},
                                         Json{{"type", "image"},
                                              {"data", base64(image->image.pngData)},
                                              {"mimeType", image->image.mimeType}}})}};
  }
  const Json& json = std::get<Json>(value);
  auto text = encode(json);
  if (!text) return toolError("Murmory couldn't encode that answer.");
  Json result{{"content", Json::array({Json{{"type", "text"}, {"text", *text}}})}};
  Json structured = Json::parse(*text, nullptr, false);
  if (!structured.is_discarded() && structured.is_object()) result["structuredContent"] = std::move(structured);
  return result;
}

std::size_t MCPToolOutput::byteCount() const {
  if (const auto* image = std::get_if<Image>(&value)) return image->image.pngData.size();
  auto text = encode(std::get<Json>(value));
  return text ? text->size() : 0;
}

Json toolError(const std::string& message) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

Json MCPTool::listEntry() const {
  Json props = Json::object();
  for (const auto& [key, schema] : properties) props[key] = schema.json;
  Json input{{"type", "object"}, {"properties", props}, {"additionalProperties", false}};
  if (!required.empty()) input["required"] = required;
  return Json{{"name", name},
              {"title", title},
              {"description", description},
              {"inputSchema", input},
              {"annotations",
               {{"title", title},
                {"readOnlyHint", true},
                {"destructiveHint", false},
                {"idempotentHint", true},
                {"openWorldHint", false}}}};
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t n = bytes[i] << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

}  // namespace murmory::app
