#include "UI/MeetingAppSettings.h"

#include <algorithm>

namespace murmory::ui {

std::vector<CustomMeetingAppsManager::App> CustomMeetingAppsManager::apps() const {
  std::vector<App> out;
  auto stored = defaults_.value(key);
  if (!stored || !stored->is_array()) return out;
  for (const auto& entry : *stored) {
    if (!entry.is_object()) continue;
    auto id = entry.find("bundleId");
    auto name = entry.find("name");
    if (id == entry.end() || !id->is_string() || id->get<std::string>().empty()) continue;
    out.push_back({id->get<std::string>(), name != entry.end() && name->is_string() ? name->get<std::string>() : ""});
  }
  return out;
}

bool CustomMeetingAppsManager::isCustomMeetingApp(const std::string& bundleId) const {
  auto all = apps();
  return std::any_of(all.begin(), all.end(), [&](const App& app) { return app.bundleId == bundleId; });
}

bool CustomMeetingAppsManager::isEnabled(const std::string& bundleId) const {
  if (!isCustomMeetingApp(bundleId)) return false;
  auto enabled = parseEnabledMeetingApps(defaults_.text(enabledAppsKey, enabledAppsDefault));
  return std::find(enabled.begin(), enabled.end(), bundleId) != enabled.end();
}

std::vector<std::string> parseEnabledMeetingApps(const std::string& raw) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t comma = raw.find(',', start);
    if (comma == std::string::npos) comma = raw.size();
    std::string piece = raw.substr(start, comma - start);
    if (!piece.empty()) {
      size_t first = piece.find_first_not_of(" \t");
      size_t last = piece.find_last_not_of(" \t");
      piece = first == std::string::npos ? std::string() : piece.substr(first, last - first + 1);
      if (std::find(out.begin(), out.end(), piece) == out.end()) out.push_back(piece);
    }
    start = comma + 1;
  }
  return out;
}

}  // namespace murmory::ui
