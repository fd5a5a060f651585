#pragma once
// What kind of meeting a summary is for and how it is laid out: a name, instructions for the
// model, up to six headings, and optional rules by which the template is picked automatically.
// Every way of making a template runs the same cleaning, so every value keeps the limits.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::ai {

struct SummaryTemplate {
  struct MatchRules {
    std::vector<std::string> keywords;
    std::vector<std::string> platforms;
    bool isEmpty() const { return keywords.empty() && platforms.empty(); }
    bool operator==(const MatchRules&) const = default;
  };

  static constexpr std::size_t maxNameLength = 40;
  static constexpr std::size_t maxInstructionsLength = 500;
  static constexpr std::size_t maxSections = 6;
  static constexpr std::size_t maxHeadingLength = 40;
  static constexpr std::size_t maxKeywords = 12;
  static constexpr std::size_t maxKeywordLength = 40;
  static constexpr std::size_t minKeywordLength = 2;
  static constexpr std::string_view untitledName = "Untitled";
  static constexpr std::string_view defaultID = "builtin.default";

  SummaryTemplate(std::string id, std::string_view name, std::string_view instructions,
                  const std::vector<std::string>& sections, const std::optional<MatchRules>& match);

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& instructions() const { return instructions_; }
  const std::vector<std::string>& sections() const { return sections_; }
  const std::optional<MatchRules>& match() const { return match_; }
  bool isBuiltIn() const { return isBuiltIn_; }
  bool isDefault() const { return id_ == defaultID; }

  static const SummaryTemplate& defaultTemplate();
  static const std::vector<SummaryTemplate>& builtIns();
  static std::optional<SummaryTemplate> builtIn(std::string_view id);
  static std::vector<std::string> keywordsFromList(std::string_view text);
  static std::vector<std::string> cleanHeadings(const std::vector<std::string>& headings);
  static std::optional<MatchRules> cleanMatch(const std::optional<MatchRules>& rules);
  static bool isReservedHeading(std::string_view heading);

  SummaryTemplate duplicated(std::string id, std::string_view name) const;

  // The stored form; decoding throws nlohmann::json::exception for a value it cannot read.
  nlohmann::json toJson() const;
  static SummaryTemplate fromJson(const nlohmann::json& json);

  // Equal over all six fields.
  bool operator==(const SummaryTemplate&) const = default;

 private:
  std::string id_;
  std::string name_;
  std::string instructions_;
  std::vector<std::string> sections_;
  bool isBuiltIn_ = false;
  std::optional<MatchRules> match_;
};

}  // namespace murmory::ai
