#pragma once
// Lines read from shared screens, as they appear in a prompt's transcript text.
#include <optional>
#include <string>
#include <string_view>

namespace murmory::ai {

class ScreenContextLines {
 public:
  static constexpr std::string_view formattedMarker = "] Screen: Screen ";
  static constexpr std::string_view promptGuidance =
      "Screen lines are text that was visible on a shared screen; use them for exact names, IDs, commands and "
      "spellings, and don't summarize them on their own.";

  // The system prompt with the guidance appended when the context holds screen lines; otherwise as given.
  static std::optional<std::string> guided(const std::optional<std::string>& prompt, std::string_view context) {
    if (context.find(formattedMarker) == std::string_view::npos) return prompt;
    if (!prompt) return std::string(promptGuidance);
    return *prompt + "\n" + std::string(promptGuidance);
  }
};

}  // namespace murmory::ai
