#pragma once
// The structured answers of the on-device model's guided generation (a meeting title, action
// items), their schemas as the model sees them, and the line format the action items become.
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/SystemLanguageModel.h"

namespace murmory::ai {

struct AppleGeneratedMeetingTitle {
  std::string title;

  static const platform::GenerationSchema& generationSchema();
  nlohmann::json generatedContent() const;
  // A missing or mistyped required property is the platform's decoding failure.
  static AppleGeneratedMeetingTitle fromGeneratedContent(const nlohmann::json& content);
};

struct AppleGeneratedActionItem {
  std::string task;
  std::optional<std::string> owner;
  std::optional<std::string> deadline;

  static const platform::GenerationSchema& generationSchema();
  static std::shared_ptr<const platform::GenerationSchema> sharedSchema();
  nlohmann::json generatedContent() const;
  static AppleGeneratedActionItem fromGeneratedContent(const nlohmann::json& content);
};

struct AppleGeneratedActionItems {
  std::vector<AppleGeneratedActionItem> items;

  static const platform::GenerationSchema& generationSchema();
  nlohmann::json generatedContent() const;
  static AppleGeneratedActionItems fromGeneratedContent(const nlohmann::json& content);
};

struct AppleActionItemFormatter {
  // One canonical line per item whose task is not blank, in the model's order, joined by "\n".
  static std::string lines(const std::vector<AppleGeneratedActionItem>& items);
};

}  // namespace murmory::ai
