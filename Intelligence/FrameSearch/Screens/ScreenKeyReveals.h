#pragma once
// Values a presenter revealed on a shared screen: values behind known labels (client ID, API key,
// password...) and free-standing tokens that look like generated secrets, and whether two values
// read by text recognition on different frames are one value. Values can be secrets: nothing
// here logs.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Intelligence/FrameSearch/Screens/ScreenCaptureConfiguration.h"

namespace murmory::ai {

struct ScreenKeyReveals {
  struct Value {
    bool labelled = false;
    std::string key;  // folded, never the text as read
    bool operator==(const Value&) const = default;
  };

  // Lower-cased, with the usual recognition confusions mapped onto one character each:
  // "o", "@", "ó", "ò" read as "0" and "l", "i", "|" as "1". Never changes the length.
  static std::string fold(std::string_view text);
  static std::vector<std::pair<std::string, std::string>> labelledPairs(std::string_view text,
                                                                        const ScreenCaptureConfiguration& configuration);
  static std::vector<std::string> secretTokens(std::string_view text, const ScreenCaptureConfiguration& configuration);
  // Two folded values: one value read twice?
  static bool same(std::string_view a, std::string_view b, const ScreenCaptureConfiguration& configuration);
  static std::vector<Value> values(std::string_view text, const ScreenCaptureConfiguration& configuration);
  // The text with every value `values` would find, as it was read, replaced by `mask`, for
  // requests that leave the machine.
  static std::string masked(std::string_view text, const ScreenCaptureConfiguration& configuration,
                            std::string_view mask);

  // Steps, public for the key-detail rules and tests.
  static std::string stripped(std::string_view line);
  static bool isLabel(std::string_view text, const ScreenCaptureConfiguration& configuration);
  static std::string trimmedValue(std::string_view text);
  static bool isAddress(std::string_view value);
  static int classes(std::string_view value);
  static bool isLabelledValue(std::string_view value, const ScreenCaptureConfiguration& configuration);
  static std::size_t longestHexRun(std::string_view text);
  static bool isSecretLooking(std::string_view token, const ScreenCaptureConfiguration& configuration);
  static std::optional<std::pair<std::string, std::string>> labelledValue(std::string_view line,
                                                                          const ScreenCaptureConfiguration& configuration);
};

}  // namespace murmory::ai
