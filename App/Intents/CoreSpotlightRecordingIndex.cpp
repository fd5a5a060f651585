#include "App/Intents/CoreSpotlightRecordingIndex.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/Paths.h"
#include "Platform/TimeUtil.h"
#include "Platform/Unicode.h"

namespace murmory::app {

namespace fs = std::filesystem;

namespace {
const platform::Logger& logger() {
  static const platform::Logger log("Connect");
  return log;
}
constexpr std::uint64_t kMaxFileBytes = 64ull << 20;

// Titles come from files and from the user; one with broken UTF-8 could not be written at all.
ai::ConnectSpotlightItem repaired(ai::ConnectSpotlightItem item) {
  item.title = platform::unicode::sanitizeUtf8(item.title);
  if (item.platform) item.platform = platform::unicode::sanitizeUtf8(*item.platform);
  return item;
}

void sortNewestFirst(std::vector<ai::ConnectSpotlightItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.date > b.date; });
}
}  // namespace

fs::path CoreSpotlightRecordingIndex::defaultFile() { return platform::paths::applicationSupport() / "SpotlightItems.json"; }

CoreSpotlightRecordingIndex::CoreSpotlightRecordingIndex(fs::path file) : file_(std::move(file)) { load(); }

void CoreSpotlightRecordingIndex::load() {
  std::error_code ec;
  if (!fs::exists(file_, ec)) return;
  try {
    auto json = nlohmann::json::parse(platform::readFile(file_, kMaxFileBytes));
    for (const auto& j : json.at("items")) {
      ai::ConnectSpotlightItem item;
      item.id = j.at("id").get<std::int64_t>();
      item.title = j.at("title").get<std::string>();
      item.date = platform::parseISO8601(j.at("date").get<std::string>()).value_or(platform::Date{});
      item.durationSeconds = j.at("durationSeconds").get<double>();
      if (j.contains("platform")) item.platform = j.at("platform").get<std::string>();
      items_.push_back(std::move(item));
    }
  } catch (const std::exception& e) {
    // The items are rebuilt from the library at the next rebuild; a damaged file only loses that.
    items_.clear();
    logger().error("Search items could not be read: {}", platform::failure(e));
  }
}

void CoreSpotlightRecordingIndex::save(const std::vector<ai::ConnectSpotlightItem>& items) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : items) {
    nlohmann::json j{{"id", item.id},
                     {"title", item.title},
                     {"date", platform::formatISO8601(item.date)},
                     {"durationSeconds", std::isfinite(item.durationSeconds) ? item.durationSeconds : 0.0}};
    if (item.platform) j["platform"] = *item.platform;
    list.push_back(std::move(j));
  }
  platform::makePrivateFolder(file_.parent_path(), platform::LooseFolder::tighten);
  platform::writeFileAtomically(file_, nlohmann::json{{"version", 1}, {"items", list}}.dump());
}

void CoreSpotlightRecordingIndex::removeAllRecordings() {
  std::lock_guard lock(mutex_);
  save({});
  items_.clear();
}

void CoreSpotlightRecordingIndex::index(const std::vector<ai::ConnectSpotlightItem>& items) {
  std::lock_guard lock(mutex_);
  auto next = items_;
  for (const auto& item : items) {
    std::erase_if(next, [&](const ai::ConnectSpotlightItem& i) { return i.id == item.id; });
    next.push_back(repaired(item));
  }
  sortNewestFirst(next);
  save(next);
  items_ = std::move(next);
}

void CoreSpotlightRecordingIndex::replaceAllRecordings(const std::vector<ai::ConnectSpotlightItem>& items) {
  std::vector<ai::ConnectSpotlightItem> next;
  next.reserve(items.size());
  for (const auto& item : items) next.push_back(repaired(item));
  sortNewestFirst(next);
  std::lock_guard lock(mutex_);
  save(next);
  items_ = std::move(next);
}

std::vector<ai::ConnectSpotlightItem> CoreSpotlightRecordingIndex::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::vector<std::string> CoreSpotlightRecordingIndex::search(const std::vector<std::string>& terms) const {
  std::vector<std::string> folded;
  for (const auto& term : terms) {
    auto f = platform::unicode::foldCaseAndDiacritics(platform::unicode::trim(term));
    if (!f.empty()) folded.push_back(std::move(f));
  }
  std::vector<std::string> ids;
  if (folded.empty()) return ids;
  std::lock_guard lock(mutex_);
  for (const auto& item : items_) {
    // The keywords an item is found by besides its title and platform.
    auto haystack = platform::unicode::foldCaseAndDiacritics(item.title + " " + item.platform.value_or("") +
                                                             " recording meeting murmory");
    bool all = std::all_of(folded.begin(), folded.end(),
                           [&](const std::string& t) { return haystack.find(t) != std::string::npos; });
    if (all) ids.push_back(std::to_string(item.id));
  }
  return ids;
}

std::vector<CoreSpotlightRecordingIndex::Meta> CoreSpotlightRecordingIndex::metas(const std::vector<std::string>& ids) const {
  std::vector<Meta> result;
  std::lock_guard lock(mutex_);
  for (const auto& text : ids) {
    std::int64_t id = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size()) continue;
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& i) { return i.id == id; });
    if (it == items_.end()) continue;
    auto minutes = static_cast<long long>(std::clamp(std::round(it->durationSeconds / 60.0), 0.0, 1e6));
    auto description = platform::formatISO8601(it->date).substr(0, 10) + " · " + std::to_string(minutes) + " min";
    if (it->platform) description += " · " + *it->platform;
    result.push_back({text, it->title, std::move(description)});
  }
  return result;
}

std::string CoreSpotlightRecordingIndex::activationLink(std::int64_t recordingId) {
  return fmt::format("murmory://recording/{}?t=0", recordingId);
}

}  // namespace murmory::app
