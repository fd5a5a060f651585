#pragma once
// Reading and writing the JSON-RPC lines the relay looks into.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace murmory::relay {

using json = nlohmann::json;

// The line as a JSON object; absent when it is not JSON, not an object, or nested deeper than
// `maxDepth` arrays and objects (too deep to be handled safely, so treated as unreadable).
std::optional<json> parseMessage(std::string_view line, int maxDepth);

// The line's top-level members only, for lines whose content is not the relay's business: structured
// values below the first level are dropped while parsing, so no depth of nesting costs more than the
// line's own size. Absent when the line is not a JSON object.
std::optional<json> parseEnvelope(std::string_view line);

// The key under which a request id is remembered: "s:" and a text id, "n:" and a number id by its value
// (1, 1.0 and 1e0 share one key); absent for any other value or no value, so a text "7" and a number 7
// never match.
std::optional<std::string> idKey(const json* id);

// Compact JSON, members sorted by name, "/" unescaped, no raw line feed; "{}" when it cannot be written.
std::string encode(const json& object);

// Whether no array or object in `text` lies deeper than `maxDepth`, scanned without parsing.
bool nestingWithin(std::string_view text, int maxDepth);

}  // namespace murmory::relay

namespace murmory::relay {

// The top-level members the relay acts on, found without building the rest of the document: a
// relayed line of several MiB costs one pass over its bytes. Absent when the line is not one JSON
// object (or nests deeper than `maxDepth`); the scan checks structure, not every detail of JSON, so
// what it accepts the application may still refuse (and then answers -32700 with id null).
struct Envelope {
  std::optional<json> id;  // present when the member is; json null included
  std::optional<json> method;
  bool hasResult = false;
  bool hasError = false;
  std::string_view error;  // the raw "error" value, for reading its code
  bool hasParams = false;
};
std::optional<Envelope> scanEnvelope(std::string_view line, int maxDepth);

}  // namespace murmory::relay
