#include "Intelligence/MeetingRoster/Accessibility/MeetingAXSelectors.h"

#include <dlfcn.h>

#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Intelligence/MeetingRoster/MeetingRosterLog.h"
#include "Platform/FileUtil.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

using nlohmann::json;
using platform::pub;
namespace unicode = platform::unicode;

namespace {

// Each record's keys, in the file's order, once for reading and writing alike.
template <class Visit>
void fields(Visit& v, MeetingAXSelectors::NamePattern& p) {
  v("prefix", p.prefix);
  v("suffix", p.suffix);
}

template <class Visit>
void fields(Visit& v, MeetingAXSelectors::Zoom& z) {
  v("bundleIDPrefixes", z.bundleIDPrefixes);
  v("preferredWindowTitles", z.preferredWindowTitles);
  v("preferredWindowIdentifiers", z.preferredWindowIdentifiers);
  v("panelRole", z.panelRole);
  v("panelDescriptions", z.panelDescriptions);
  v("panelIdentifiers", z.panelIdentifiers);
  v("rowRoles", z.rowRoles);
  v("rowTextRole", z.rowTextRole);
  v("skipRowIdentifierPrefixes", z.skipRowIdentifierPrefixes);
  v("skipRowIdentifierSuffixes", z.skipRowIdentifierSuffixes);
  v("waitingSectionMarkers", z.waitingSectionMarkers);
  v("muteImageRole", z.muteImageRole);
  v("mutedMarkers", z.mutedMarkers);
  v("unmutedMarkers", z.unmutedMarkers);
  v("tileRole", z.tileRole);
  v("prefixedTileRole", z.prefixedTileRole);
  v("tileNamePrefixes", z.tileNamePrefixes);
  v("tileStatePrefixes", z.tileStatePrefixes);
  v("activeSpeakerMarker", z.activeSpeakerMarker);
  v("selfTags", z.selfTags);
  v("speakingTags", z.speakingTags);
}

template <class Visit>
void fields(Visit& v, MeetingAXSelectors::Teams& t) {
  v("bundleIDs", t.bundleIDs);
  v("meetingWindowTitleMarkers", t.meetingWindowTitleMarkers);
  v("panelRole", t.panelRole);
  v("panelDescriptions", t.panelDescriptions);
  v("rowDOMIdentifierPrefix", t.rowDOMIdentifierPrefix);
  v("rowTextRole", t.rowTextRole);
  v("tileRoles", t.tileRoles);
  v("tileMarkerChips", t.tileMarkerChips);
  v("speakingClasses", t.speakingClasses);
  v("selfTilePrefixes", t.selfTilePrefixes);
  v("rowNameDOMIdentifierPrefix", t.rowNameDOMIdentifierPrefix);
  v("headCountDOMIdentifierPrefix", t.headCountDOMIdentifierPrefix);
  v("callClockDOMIdentifier", t.callClockDOMIdentifier);
  v("waitingSectionMarkers", t.waitingSectionMarkers);
  v("speakingClassDepth", t.speakingClassDepth);
  v("mutedChips", t.mutedChips);
  v("unmutedChips", t.unmutedChips);
  v("speakingChips", t.speakingChips);
  v("organizerChips", t.organizerChips);
  v("guestChips", t.guestChips);
  v("tileHintChips", t.tileHintChips);
  v("selfMarkers", t.selfMarkers);
}

template <class Visit>
void fields(Visit& v, MeetingAXSelectors::Meet& m) {
  v("chromiumBundleIDs", m.chromiumBundleIDs);
  v("safariBundleIDs", m.safariBundleIDs);
  v("windowTitlePrefixes", m.windowTitlePrefixes);
  v("windowTitleMarkers", m.windowTitleMarkers);
  v("webAreaRole", m.webAreaRole);
  v("webAreaURLHost", m.webAreaURLHost);
  v("panelRole", m.panelRole);
  v("panelDescriptions", m.panelDescriptions);
  v("ignoredListDescriptions", m.ignoredListDescriptions);
  v("rowTextRole", m.rowTextRole);
  v("tileClasses", m.tileClasses);
  v("selfTileClasses", m.selfTileClasses);
  v("speakingClasses", m.speakingClasses);
  v("nameButtonPatterns", m.nameButtonPatterns);
  v("maxSpeakerLabelDistance", m.maxSpeakerLabelDistance);
  v("waitingRowMarkers", m.waitingRowMarkers);
  v("headCountPrefixes", m.headCountPrefixes);
  v("selfLabels", m.selfLabels);
  v("selfMarkers", m.selfMarkers);
  v("maxNameLength", m.maxNameLength);
}

template <class Visit>
void fields(Visit& v, MeetingAXSelectors& s) {
  v("version", s.version);
  v("zoom", s.zoom);
  v("teams", s.teams);
  v("meet", s.meet);
}

// Reads one object strictly: every key present, none null, each of its own type.
struct Reader {
  const json& object;
  std::string path;

  [[noreturn]] void fail(std::string_view key, std::string_view why) const {
    throw std::invalid_argument("selector table: \"" + path + std::string(key) + "\" " + std::string(why));
  }
  const json& at(std::string_view key) const {
    auto it = object.find(key);
    if (it == object.end()) fail(key, "is missing");
    if (it->is_null()) fail(key, "is null");
    return *it;
  }
  void operator()(std::string_view key, std::string& out) const {
    const json& value = at(key);
    if (!value.is_string()) fail(key, "is not a string");
    out = value.get<std::string>();
  }
  void operator()(std::string_view key, std::vector<std::string>& out) const {
    const json& value = at(key);
    if (!value.is_array()) fail(key, "is not an array");
    for (const auto& item : value) {
      if (!item.is_string()) fail(key, "holds a value that is not a string");
      out.push_back(item.get<std::string>());
    }
  }
  // nlohmann would read 2.5 as 2: only a JSON integer within 64 signed bits is an integer.
  void operator()(std::string_view key, std::int64_t& out) const {
    const json& value = at(key);
    if (value.is_number_unsigned()) {
      if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        fail(key, "is out of range");
      out = static_cast<std::int64_t>(value.get<std::uint64_t>());
      return;
    }
    if (!value.is_number_integer()) fail(key, "is not an integer");
    out = value.get<std::int64_t>();
  }
  void operator()(std::string_view key, double& out) const {
    const json& value = at(key);
    if (!value.is_number()) fail(key, "is not a number");
    out = value.get<double>();
  }
  template <class Record>
  void operator()(std::string_view key, Record& out) const {
    const json& value = at(key);
    if (!value.is_object()) fail(key, "is not an object");
    Reader inner{value, path + std::string(key) + "."};
    fields(inner, out);
  }
  void operator()(std::string_view key, std::vector<MeetingAXSelectors::NamePattern>& out) const {
    const json& value = at(key);
    if (!value.is_array()) fail(key, "is not an array");
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_object()) fail(key, "holds a value that is not an object");
      Reader inner{value[i], path + std::string(key) + "[" + std::to_string(i) + "]."};
      MeetingAXSelectors::NamePattern pattern;
      fields(inner, pattern);
      out.push_back(std::move(pattern));
    }
  }
};

struct Writer {
  json& object;
  template <class Value>
  void operator()(std::string_view key, Value& value) {
    object[std::string(key)] = value;
  }
  template <class Record>
    requires requires(Writer& w, Record& r) { fields(w, r); }
  void operator()(std::string_view key, Record& record) {
    json inner = json::object();
    Writer writer{inner};
    fields(writer, record);
    object[std::string(key)] = std::move(inner);
  }
  void operator()(std::string_view key, std::vector<MeetingAXSelectors::NamePattern>& patterns) {
    json list = json::array();
    for (auto& pattern : patterns) {
      json inner = json::object();
      Writer writer{inner};
      fields(writer, pattern);
      list.push_back(std::move(inner));
    }
    object[std::string(key)] = std::move(list);
  }
};

// The folder of the shared library that holds this code.
std::filesystem::path libraryFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&libraryFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code error;
  auto path = std::filesystem::weakly_canonical(info.dli_fname, error);
  if (error) path = info.dli_fname;
  return path.parent_path();
}

}  // namespace

std::optional<std::string> MeetingAXSelectors::NamePattern::name(std::string_view text) const {
  // Cut where the blind match ends, not the prefix's own length: folding may change lengths.
  const auto end = unicode::foldedPrefixEnd(text, prefix);
  if (!end) return std::nullopt;
  const std::string valid = unicode::sanitizeUtf8(text);
  std::string remainder = valid.substr(*end);
  const std::size_t suffixCount = unicode::characterCount(suffix);
  const auto characters = unicode::characters(remainder);
  // At least one character must lie between the two.
  if (characters.size() <= suffixCount) return std::nullopt;
  if (!suffix.empty()) {
    std::string tail;
    for (std::size_t i = characters.size() - suffixCount; i < characters.size(); ++i) tail += characters[i];
    if (unicode::lowercased(tail) != unicode::lowercased(suffix)) return std::nullopt;
    remainder.resize(remainder.size() - tail.size());
  }
  return unicode::trim(remainder);
}

MeetingAXSelectors MeetingAXSelectors::fromJson(std::string_view text) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& e) {
    throw std::invalid_argument(std::string("selector table: not JSON: ") + e.what());
  }
  if (!document.is_object()) throw std::invalid_argument("selector table: the top level is not an object");
  MeetingAXSelectors table;
  Reader reader{document, ""};
  fields(reader, table);
  return table;
}

json MeetingAXSelectors::toJson() const {
  MeetingAXSelectors copy = *this;
  json out = json::object();
  Writer writer{out};
  fields(writer, copy);
  return out;
}

MeetingAXSelectors MeetingAXSelectors::load(const std::filesystem::path& path) {
  return fromJson(platform::readFile(path, 16u << 20));
}

std::filesystem::path MeetingAXSelectors::bundledPath() {
  return libraryFolder().parent_path() / "share" / "murmory" / "MeetingAXSelectors.json";
}

std::optional<MeetingAXSelectors> MeetingAXSelectors::readResource(const std::filesystem::path& path) {
  const auto& log = MeetingRosterLog::logger();
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    log.error("[AX] MeetingAXSelectors.json missing from the Intelligence bundle");
    return std::nullopt;
  }
  try {
    return load(path);
  } catch (const std::exception& e) {
    log.error("[AX] MeetingAXSelectors.json unreadable: {}", platform::failure(e));
    return std::nullopt;
  }
}

const std::optional<MeetingAXSelectors>& MeetingAXSelectors::bundled() {
  static const std::optional<MeetingAXSelectors> table = readResource(bundledPath());
  return table;
}

}  // namespace murmory::ai
