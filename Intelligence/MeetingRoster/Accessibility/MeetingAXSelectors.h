#pragma once
// What the meeting-app adapters look for in each app's element tree: identifiers, window titles,
// roles, descriptions, DOM identifiers and classes, marker words, chips and tags, name patterns and
// a few limits. It is data, read once from MeetingAXSelectors.json, so that a changed meeting-app
// interface is answered by a new table rather than new code. Decoding is strict: every key is
// required, no null, each value of its JSON type (integers where integers are due); a table with
// any fault is no table at all. Plain values, safe between threads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace murmory::ai {

struct MeetingAXSelectors {
  // The text before and after a name in a button's description or title.
  struct NamePattern {
    std::string prefix;  // matched at the start, blind to case and diacritics
    std::string suffix;  // matched at the end, blind to case only; empty: none
    // The name between prefix and suffix, trimmed (possibly empty); none when the text does not
    // fit the pattern or nothing lies between the two.
    std::optional<std::string> name(std::string_view text) const;
    bool operator==(const NamePattern&) const = default;
  };

  struct Zoom {
    std::vector<std::string> bundleIDPrefixes;
    std::vector<std::string> preferredWindowTitles;
    std::vector<std::string> preferredWindowIdentifiers;
    std::string panelRole;
    std::vector<std::string> panelDescriptions;
    std::vector<std::string> panelIdentifiers;
    std::vector<std::string> rowRoles;
    std::string rowTextRole;
    std::vector<std::string> skipRowIdentifierPrefixes;
    std::vector<std::string> skipRowIdentifierSuffixes;
    std::vector<std::string> waitingSectionMarkers;
    std::string muteImageRole;
    std::vector<std::string> mutedMarkers;
    std::vector<std::string> unmutedMarkers;
    std::string tileRole;
    std::string prefixedTileRole;
    std::vector<std::string> tileNamePrefixes;
    std::vector<std::string> tileStatePrefixes;
    std::string activeSpeakerMarker;
    std::vector<std::string> selfTags;
    std::vector<std::string> speakingTags;
    bool operator==(const Zoom&) const = default;
  };

  struct Teams {
    std::vector<std::string> bundleIDs;
    std::vector<std::string> meetingWindowTitleMarkers;
    std::string panelRole;
    std::vector<std::string> panelDescriptions;
    std::string rowDOMIdentifierPrefix;
    std::string rowTextRole;
    std::vector<std::string> tileRoles;
    std::vector<std::string> tileMarkerChips;
    std::vector<std::string> speakingClasses;
    std::vector<std::string> selfTilePrefixes;
    std::string rowNameDOMIdentifierPrefix;
    std::string headCountDOMIdentifierPrefix;
    std::string callClockDOMIdentifier;
    std::vector<std::string> waitingSectionMarkers;
    std::int64_t speakingClassDepth = 0;
    std::vector<std::string> mutedChips;
    std::vector<std::string> unmutedChips;
    std::vector<std::string> speakingChips;
    std::vector<std::string> organizerChips;
    std::vector<std::string> guestChips;
    std::vector<std::string> tileHintChips;
    std::vector<std::string> selfMarkers;
    bool operator==(const Teams&) const = default;
  };

  struct Meet {
    std::vector<std::string> chromiumBundleIDs;
    std::vector<std::string> safariBundleIDs;
    std::vector<std::string> windowTitlePrefixes;  // take effect only when written in lower case
    std::vector<std::string> windowTitleMarkers;   // likewise
    std::string webAreaRole;
    std::string webAreaURLHost;
    std::string panelRole;
    std::vector<std::string> panelDescriptions;
    std::vector<std::string> ignoredListDescriptions;
    std::string rowTextRole;
    std::vector<std::string> tileClasses;
    std::vector<std::string> selfTileClasses;
    std::vector<std::string> speakingClasses;
    std::vector<NamePattern> nameButtonPatterns;
    double maxSpeakerLabelDistance = 0;
    std::vector<std::string> waitingRowMarkers;
    std::vector<std::string> headCountPrefixes;
    std::vector<std::string> selfLabels;
    std::vector<std::string> selfMarkers;
    std::int64_t maxNameLength = 0;
    bool operator==(const Meet&) const = default;
  };

  std::int64_t version = 0;  // the table author's edition; kept, never checked
  Zoom zoom;
  Teams teams;
  Meet meet;
  bool operator==(const MeetingAXSelectors&) const = default;

  // The table shipped with the library (share/murmory/MeetingAXSelectors.json beside the library's
  // folder), read on first use by whichever thread comes first; none when it is missing or faulty,
  // which is logged once. Never reloaded.
  static const std::optional<MeetingAXSelectors>& bundled();
  // Where the shipped table is looked for.
  static std::filesystem::path bundledPath();
  // Reads the table at `path` as the first use of bundled() does: a fault is logged and gives none.
  static std::optional<MeetingAXSelectors> readResource(const std::filesystem::path& path);

  // The table in a file; throws the reading error (platform::FileError) or the decoding error
  // (std::invalid_argument) unchanged, and logs nothing.
  static MeetingAXSelectors load(const std::filesystem::path& path);
  // Throws std::invalid_argument naming the first faulty key.
  static MeetingAXSelectors fromJson(std::string_view json);
  nlohmann::json toJson() const;
};

}  // namespace murmory::ai
