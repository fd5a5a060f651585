#pragma once
// What JSON-RPC 2.0 makes of one message line before any method runs, the one rule for the
// application's MCP server and for the relay's own answers:
//   - text that is not JSON: -32700 with id null;
//   - JSON that is not one object: -32600 with id null;
//   - an object without a method string: a response (or noise) when it has no id or carries a
//     result or an error, never answered; else -32600 with its id;
//   - no id, or id null: a notification, never answered;
//   - an id that is neither a string nor a number: -32600 with id null (never echoed);
//   - anything else is a request for its method.
// A line too deep or too large to be read whole is judged by its top level alone, read without
// building its values, so that a valid request gets its own id back rather than no answer.
//
// Header-only and free of the platform library: the relay, which links none of ours, answers by
// the same rule as the application.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/JsonSurrogates.h"

namespace murmory::platform::jsonrpc {

// The top-level members of one message that decide how it is answered.
struct Outline {
  bool isObject = false;
  std::optional<nlohmann::json> id;  // when the member is there; a structured one as an empty one of its kind
  bool hasMethod = false;            // a method member that is a string
  bool hasResultOrError = false;
};

inline Outline outlineOf(const nlohmann::json& message) {
  Outline outline;
  outline.isObject = message.is_object();
  if (!outline.isObject) return outline;
  if (auto id = message.find("id"); id != message.end()) outline.id = *id;
  auto method = message.find("method");
  outline.hasMethod = method != message.end() && method->is_string();
  outline.hasResultOrError = message.contains("result") || message.contains("error");
  return outline;
}

namespace envelope_detail {

// Reads the top level of a JSON text and keeps nothing below it. The reader is iterative and
// checks the whole text, so any depth costs a bit per level and no stack.
class TopLevelReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  Outline outline;

  bool null() override { return scalar(nlohmann::json(nullptr)); }
  bool boolean(bool value) override { return scalar(nlohmann::json(value)); }
  bool number_integer(number_integer_t value) override { return scalar(nlohmann::json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(nlohmann::json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(nlohmann::json(value)); }
  bool string(string_t& value) override {
    if (depth_ == 1 && member_ == "method") outline.hasMethod = true;
    return scalar(nlohmann::json(std::move(value)));
  }
  bool binary(binary_t&) override { return scalar(nlohmann::json()); }
  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) member_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A member's value at the top level.
  bool member(nlohmann::json value) {
    if (member_ == "id") outline.id = std::move(value);
    if (member_ == "result" || member_ == "error") outline.hasResultOrError = true;
    return true;
  }
  bool scalar(nlohmann::json value) { return depth_ == 1 ? member(std::move(value)) : true; }
  bool open(nlohmann::json empty) {
    if (depth_ == 0) outline.isObject = empty.is_object();
    if (depth_ == 1) member(std::move(empty));
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::string member_;
};

}  // namespace envelope_detail

// The outline of `text` read as the application reads its lines (a lone surrogate escape stands
// for U+FFFD); none when it is not JSON. Whatever its depth and size: nothing below its top level
// is kept.
inline std::optional<Outline> readOutline(std::string_view text) {
  const auto replaced = replacingLoneSurrogates(text);
  if (replaced) text = *replaced;
  envelope_detail::TopLevelReader reader;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return reader.outline;
}

struct Verdict {
  enum class Kind { request, unanswered, error };
  Kind kind = Kind::unanswered;
  nlohmann::json id;  // request and error: the id to answer with
  int code = 0;       // error
  std::string message;

  nlohmann::json errorResponse() const {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
  }
};

inline Verdict errorVerdict(nlohmann::json id, int code, std::string message) {
  return Verdict{Verdict::Kind::error, std::move(id), code, std::move(message)};
}

// The rule above; `outline` none for text that is not JSON.
inline Verdict judge(const std::optional<Outline>& outline) {
  if (!outline) return errorVerdict(nullptr, -32700, "Parse error");
  if (!outline->isObject) return errorVerdict(nullptr, -32600, "Invalid Request: expected one JSON object per line");
  const bool hasId = outline->id && !outline->id->is_null();
  const bool validId = hasId && (outline->id->is_string() || outline->id->is_number());
  if (!outline->hasMethod) {
    if (!hasId || outline->hasResultOrError) return {};
    return errorVerdict(validId ? *outline->id : nullptr, -32600, "Invalid Request: no method");
  }
  if (!hasId) return {};
  if (!validId) return errorVerdict(nullptr, -32600, "Invalid Request: id must be a string or a number");
  return Verdict{Verdict::Kind::request, *outline->id, 0, {}};
}

// The verdict on a line refused unread (`why`: too deep, too large): its request is answered
// -32600 with its own id; anything else as judge says.
inline Verdict judgeRefused(std::string_view text, std::string why) {
  Verdict verdict = judge(readOutline(text));
  if (verdict.kind == Verdict::Kind::request) return errorVerdict(std::move(verdict.id), -32600, "Invalid Request: " + why);
  return verdict;
}

// The application's answer to an AI app's session past the number it serves: sent at once, with id
// null, before the connection closes, so that the relay tells a busy application from one that is
// not running. The relay passes its message on to the AI app.
inline constexpr int busyCode = -32001;

inline Verdict busyVerdict(std::size_t sessions) {
  return errorVerdict(nullptr, busyCode,
                      "Murmory is busy with " + std::to_string(sessions) +
                          " AI-app sessions; close one of them and try again.");
}

// The message of such an answer; none for any other line.
inline std::optional<std::string> busyMessage(std::string_view line) {
  const auto message = nlohmann::json::parse(line, nullptr, false);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_null() || message.contains("method")) return std::nullopt;
  const auto error = message.find("error");
  if (error == message.end() || !error->is_object()) return std::nullopt;
  const auto code = error->find("code");
  const auto text = error->find("message");
  if (code == error->end() || !code->is_number_integer() || code->get<long long>() != busyCode || text == error->end() ||
      !text->is_string())
    return std::nullopt;
  return text->get<std::string>();
}

}  // namespace murmory::platform::jsonrpc
