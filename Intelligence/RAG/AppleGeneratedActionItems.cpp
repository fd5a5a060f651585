#include "Intelligence/RAG/AppleGeneratedActionItems.h"

#include "Intelligence/ActionItems/ActionItemParser.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

using platform::GenerationSchema;
using Kind = GenerationSchema::Property::Kind;

[[noreturn]] void decodingFailure(const std::string& what) {
  throw platform::SystemLanguageModelError(platform::SystemLanguageModelErrorCode::decodingFailure,
                                           "The generated content could not be decoded: " + what);
}

const nlohmann::json& required(const nlohmann::json& content, const char* name, bool isArray = false) {
  if (!content.is_object()) decodingFailure("not an object");
  const auto it = content.find(name);
  if (it == content.end() || (isArray ? !it->is_array() : !it->is_string())) decodingFailure(name);
  return *it;
}

std::optional<std::string> optionalText(const nlohmann::json& content, const char* name) {
  const auto it = content.find(name);
  if (it == content.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) decodingFailure(name);
  return it->get<std::string>();
}

}  // namespace

const GenerationSchema& AppleGeneratedMeetingTitle::generationSchema() {
  static const GenerationSchema schema{
      "AppleGeneratedMeetingTitle",
      std::nullopt,
      {{"title", "A specific meeting title containing three to eight words", Kind::string, false, std::nullopt, nullptr}}};
  return schema;
}

nlohmann::json AppleGeneratedMeetingTitle::generatedContent() const { return {{"title", title}}; }

AppleGeneratedMeetingTitle AppleGeneratedMeetingTitle::fromGeneratedContent(const nlohmann::json& content) {
  return {required(content, "title").get<std::string>()};
}

std::shared_ptr<const GenerationSchema> AppleGeneratedActionItem::sharedSchema() {
  static const auto schema = std::make_shared<const GenerationSchema>(GenerationSchema{
      "AppleGeneratedActionItem",
      std::nullopt,
      {{"task", "A specific future task that a person explicitly promised, was asked or agreed to do", Kind::string,
        false, std::nullopt, nullptr},
       {"owner",
        "Who will do it: You for the user's own commitments, else the person's name, or nil when nobody was named",
        Kind::string, true, std::nullopt, nullptr},
       {"deadline", "A date or time that was said, such as Friday or next week, or nil", Kind::string, true,
        std::nullopt, nullptr}}});
  return schema;
}

const GenerationSchema& AppleGeneratedActionItem::generationSchema() { return *sharedSchema(); }

nlohmann::json AppleGeneratedActionItem::generatedContent() const {
  nlohmann::json content = {{"task", task}};
  if (owner) content["owner"] = *owner;
  if (deadline) content["deadline"] = *deadline;
  return content;
}

AppleGeneratedActionItem AppleGeneratedActionItem::fromGeneratedContent(const nlohmann::json& content) {
  return {required(content, "task").get<std::string>(), optionalText(content, "owner"),
          optionalText(content, "deadline")};
}

const GenerationSchema& AppleGeneratedActionItems::generationSchema() {
  static const GenerationSchema schema{
      "AppleGeneratedActionItems",
      std::nullopt,
      {{"items",
        "Tasks someone explicitly promised, asked for or agreed to do after the meeting. Leave the list empty when "
        "there are none; most parts of a meeting have none. Never list past work, hypothetical answers, general "
        "practices or things that were only discussed",
        Kind::array, false, 5, AppleGeneratedActionItem::sharedSchema()}}};
  return schema;
}

nlohmann::json AppleGeneratedActionItems::generatedContent() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : items) list.push_back(item.generatedContent());
  return {{"items", list}};
}

AppleGeneratedActionItems AppleGeneratedActionItems::fromGeneratedContent(const nlohmann::json& content) {
  AppleGeneratedActionItems result;
  for (const auto& item : required(content, "items", true)) {
    result.items.push_back(AppleGeneratedActionItem::fromGeneratedContent(item));
  }
  return result;
}

std::string AppleActionItemFormatter::lines(const std::vector<AppleGeneratedActionItem>& items) {
  std::string out;
  for (const auto& item : items) {
    const std::string task = platform::unicode::trim(item.task);
    if (task.empty()) continue;
    if (!out.empty()) out += "\n";
    out += ActionItemParser::canonicalLine(task, item.owner, item.deadline);
  }
  return out;
}

}  // namespace murmory::ai
