#include "Platform/AccessibilityElement.h"

namespace murmory::platform {

namespace {
const std::optional<std::string>& firstPresent(const std::optional<std::string>& a, const std::optional<std::string>& b,
                                               const std::optional<std::string>& c) {
  static const std::optional<std::string> none;
  for (const auto* field : {&a, &b, &c})
    if (*field && !(*field)->empty()) return *field;
  return none;
}
}  // namespace

std::optional<std::string> AXElementAttributes::label() const { return firstPresent(description, title, value); }
std::optional<std::string> AXElementAttributes::text() const { return firstPresent(value, title, description); }

}  // namespace murmory::platform
