#pragma once
// The tool model of the MCP server: a tool's descriptor and run, the schema fragments of its input,
// typed reading of a call's arguments and the turning of an answer into a tools/call result.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Intelligence/Connect/ConnectQueryService.h"
#include "Intelligence/Connect/ConnectRecords.h"

namespace murmory::app {

using Json = nlohmann::json;

// A fault in a call's arguments; the server answers -32602 "Invalid params: " + detail.
class MCPArgumentError : public std::runtime_error {
 public:
  explicit MCPArgumentError(const std::string& detail) : std::runtime_error(detail) {}
  std::string detail() const { return what(); }
};

struct MCPSchema {
  Json json;
  static MCPSchema string(const std::string& description, std::optional<std::vector<std::string>> enumValues = {},
                          std::optional<std::string> defaultValue = {});
  static MCPSchema integer(const std::string& description, std::optional<std::int64_t> minimum = {},
                           std::optional<std::int64_t> maximum = {}, std::optional<std::int64_t> defaultValue = {});
  static MCPSchema number(const std::string& description, std::optional<double> minimum = {});
  static MCPSchema boolean(const std::string& description, std::optional<bool> defaultValue = {});
  static MCPSchema cursor(const std::string& description);
  static MCPSchema raw(Json json) { return MCPSchema{std::move(json)}; }
};

// The "arguments" object of one call. Missing members and JSON null read as absent.
class MCPArguments {
 public:
  explicit MCPArguments(Json values = Json::object()) : values_(std::move(values)) {}

  std::optional<std::string> string(const std::string& name) const;
  std::optional<bool> boolean(const std::string& name) const;
  std::optional<std::int64_t> integer(const std::string& name) const;
  std::optional<double> number(const std::string& name) const;
  std::int64_t offset(const std::string& name) const;
  std::optional<std::chrono::system_clock::time_point> date(const std::string& name, bool endOfDay) const;

  // RFC 3339 date-time (with or without fraction), else yyyy-MM-dd as the start (or, with endOfDay,
  // the last millisecond) of that day in the local time zone.
  static std::optional<std::chrono::system_clock::time_point> parseDate(const std::string& text, bool endOfDay);

 private:
  const Json* find(const std::string& name) const;
  Json values_;
};

// How a list answer is sent: {"count": n, "results": [...]}.
template <class Record>
Json mcpList(const std::vector<Record>& results) {
  Json array = Json::array();
  for (const auto& r : results) array.push_back(ai::connectjson::write(r));
  return Json{{"count", results.size()}, {"results", std::move(array)}};
}

// The answer of one tool run: a JSON value (records' camel-case keys), or a picture with a caption.
struct MCPToolOutput {
  struct Image {
    ai::ConnectImage image;
    // Made from the picture as sent, so a picture scaled down to fit the reply is described truly.
    std::function<std::string(const ai::ConnectImage&)> caption;
  };
  std::variant<Json, Image> value;

  // The "result" of a successful tools/call: the JSON pretty-printed with snake-case keys in one
  // text item plus "structuredContent", or the caption and the picture in Base64. An answer holding
  // a non-finite number becomes a tool failure.
  Json mcpResult() const;
  std::size_t byteCount() const;
  // Pretty, keys sorted and in snake case, "/" unescaped, invalid UTF-8 replaced; none when the value
  // holds a number that is not finite (JSON can't express it).
  static std::optional<std::string> encode(const Json& value);
  static Json snakeCased(const Json& value);
  static std::string snakeCase(const std::string& name);
};

// The tool failure result: one text item and "isError": true.
Json toolError(const std::string& message);

struct MCPTool {
  std::string name;
  std::string title;
  std::string description;
  std::vector<std::pair<std::string, MCPSchema>> properties;
  std::vector<std::string> required;
  std::function<MCPToolOutput(ai::ConnectQueryService&, const MCPArguments&)> run;

  Json listEntry() const;
};

// Base64 (RFC 4648, with "=" fill, no line breaks).
std::string base64(const std::vector<std::uint8_t>& bytes);

}  // namespace murmory::app
