#pragma once
// What the video roster knows about one meeting app's window: which recognized texts are its own
// buttons and captions, which mark a screen outside the call, where a tile's name sits, the
// colours of its speaking highlight and panel badges, and a few readers of its own (notices, the
// stage name, the microphone meter). A profile is constant data: the three apps' tables are built
// once (MeetingVideoProfiles) and shared read-only by any number of threads. The line rules every
// profile applies to a frame's recognized lines, and the participant-panel reader, are member
// functions reading those tables.
//
// Rectangles are normalized to the frame (0 to 1), origin top-left, y down, except
// `tileNameStrip`, which is in the unit space of one tile. Lengths of text count user-perceived
// characters.
#include <opencv2/core/types.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Intelligence/FrameSearch/RecognizedTextLine.h"
#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"
#include "Intelligence/MeetingRoster/Video/HighlightColorRange.h"
#include "Intelligence/MeetingRoster/Video/PanelSpeakingIconDetector.h"

namespace murmory::ai {

namespace unitrect {
inline double minX(const cv::Rect2d& r) { return r.x; }
inline double maxX(const cv::Rect2d& r) { return r.x + r.width; }
inline double minY(const cv::Rect2d& r) { return r.y; }
inline double maxY(const cv::Rect2d& r) { return r.y + r.height; }
inline double midX(const cv::Rect2d& r) { return r.x + r.width / 2; }
inline double midY(const cv::Rect2d& r) { return r.y + r.height / 2; }
}  // namespace unitrect

// The participant panel as read from one frame.
struct VideoPanelRoster {
  cv::Rect2d region;  // panel's left edge to the frame's right edge, header top to last row bottom
  std::vector<RosterSnapshot::Entry> entries;
  std::vector<cv::Rect2d> rowBoxes;  // parallel to entries
  bool isComplete = true;  // the rows cover the count the panel states
  bool operator==(const VideoPanelRoster&) const = default;
};

// A name read from a video tile (or the stage), cleaned but not yet normalized.
struct VideoTileLabel {
  std::string rawName;
  cv::Rect2d boundingBox;
  bool operator==(const VideoTileLabel&) const = default;
};

// A join or leave notice.
struct VideoRosterToast {
  enum class Kind { join, leave };
  Kind kind = Kind::join;
  std::string rawName;
  bool operator==(const VideoRosterToast&) const = default;
};
std::string_view rawValue(VideoRosterToast::Kind kind);
// Only "join" and "leave", exactly.
std::optional<VideoRosterToast::Kind> videoRosterToastKindFromRawValue(std::string_view raw);

struct VideoLayoutProfile {
  using Lines = std::vector<RecognizedTextLine>;
  using Role = MeetingRosterTimeline::Role;

  // ---- the app's values ----
  MeetingPlatform platform = MeetingPlatform::zoom;
  std::vector<std::string> panelHeaders;  // chrome keys of the panel's title line
  double panelMinX = 0.55;  // least left edge of a panel header
  std::vector<HighlightColorRange> speakerHighlightColors;
  std::set<std::string> chromeStrings;
  std::map<std::string, Role> roleLines;
  cv::Rect2d tileNameStrip;
  std::set<std::string> outOfCallStrings;
  int outOfCallMinHits = 1;  // below 1 counts as 1
  std::vector<std::string> outOfCallLinePrefixes;
  bool namesAreCapitalized = false;
  int tileLabelMinWords = 1;
  std::vector<PanelSpeakingIcon> panelSpeakingIcons;
  bool panelIconsOverruleOutline = false;
  bool panelAlwaysCounts = false;
  bool panelRowsNeedInCallHeader = false;
  std::optional<double> speakerOutlineMaxAreaFraction;
  std::optional<int> speakerOutlineAnalysisWidth;
  std::optional<double> speakerOutlineMinTileFraction;
  std::optional<std::pair<double, double>> speakerOutlineAspectRatio;
  int speakerOutlineClosingRadius = 0;
  std::vector<std::string> chromeLineSuffixes;
  std::vector<std::string> chromeLinePrefixes;
  bool tileLabelsAreCapitalized = false;
  bool tileLabelHasIconGlyph = false;
  bool strictTileLabels = false;
  bool consolidatesNames = false;
  bool tileLabelsNeedIsolation = false;
  bool chromeMatchesFuzzily = false;
  bool namesRejectNumberWords = false;
  // The app's own readers; absent ones answer none (call evidence: yes).
  std::function<std::optional<VideoRosterToast>(const VideoLayoutProfile&, std::string_view)> toastReader;
  std::function<std::optional<VideoTileLabel>(const VideoLayoutProfile&, const Lines&)> stageNameReader;
  std::function<std::optional<cv::Rect2d>(const VideoLayoutProfile&, const Lines&)> meterBoxReader;
  std::function<bool(const VideoLayoutProfile&, const Lines&)> callEvidenceReader;
  // The host of the app's meeting links, lower case, where call evidence looks for it.
  std::string meetingLinkHost;

  // ---- the app's readers ----
  std::optional<VideoRosterToast> parseToast(std::string_view text) const;
  std::optional<VideoTileLabel> stageName(const Lines& lines) const;
  std::optional<cv::Rect2d> microphoneMeterBox(const Lines& lines) const;
  bool hasCallEvidence(const Lines& lines) const;
  const PanelSpeakingIcon* panelSpeakingIcon() const {
    return panelSpeakingIcons.empty() ? nullptr : &panelSpeakingIcons.front();
  }

  // ---- line rules, read with this app's values ----
  bool isChrome(std::string_view text) const;
  bool looksLikeName(std::string_view text) const;
  bool isOutOfCall(const Lines& lines) const;
  std::string tileLabelText(std::string_view raw) const;
  bool isTileLabelName(std::string_view text) const;
  // Lines over `excluding` never count; `backdropLuma` is the frame's mean brightness (0 to 1)
  // inside a box, when known.
  std::vector<VideoTileLabel> tileLabels(const Lines& lines, const std::optional<cv::Rect2d>& excluding,
                                         const std::function<double(const cv::Rect2d&)>& backdropLuma) const;
  cv::Rect2d nameStrip(const cv::Rect2d& tile) const;
  std::optional<std::string> speakerName(const Lines& stripLines) const;
  bool isSelfName(std::string_view text) const;
  // The lines below a browser's own tab strip, address bar and bookmarks bar.
  Lines callAreaLines(const Lines& lines) const;
  bool isPanelHeader(std::string_view text) const;

  // ---- the participant panel ----
  std::optional<VideoPanelRoster> extractPanel(const Lines& lines) const;
  // The panel's full-height column, for apps whose rows count only under an in-call title.
  std::optional<cv::Rect2d> panelColumnRegion(const Lines& lines) const;
  std::string panelRowText(std::string_view text) const;

  // ---- rules that read no app value ----
  static std::string chromeKey(std::string_view text);
  static bool isCapitalizedName(std::string_view text);
  static bool isInitialsOnly(std::string_view text);
  static bool passesStrictLabelRules(std::string_view text);
  static int nameWordCount(std::string_view text);
  static std::string strippingSpeakingBars(std::string_view text);
  static std::string strippingAttachedBars(std::string_view text);
  static std::string strippingInitialsBadge(std::string_view text);
  // A label's short leading mark ("SP Sample") cut: exactly two pieces at the first space, the
  // first under 3 characters. (The folded-key form used in name comparison is a different rule.)
  static std::string withoutLeadingMarkPiece(std::string_view text);
  static bool looksLikeAddress(std::string_view text);
  static bool containsAddress(std::string_view text);
  static bool isWindowToolbar(const RecognizedTextLine& line, const Lines& lines);
  static bool isIsolated(const cv::Rect2d& box, const Lines& lines);
  static Lines panelList(const RecognizedTextLine& header, const Lines& sortedLines);
  static std::optional<double> dominantColumn(const std::vector<double>& leftEdges);
  // The number ending the text, by digit value in any script; none when it does not fit an int.
  static std::optional<int> trailingCount(std::string_view text);
  static std::string sectionKey(std::string_view text);

  // Word lists shared by every app.
  static const std::set<std::string>& commonChrome();
  static const std::vector<std::string>& commonChromePrefixes();
  static const std::set<std::string>& waitingSections();
  static const std::set<std::string>& inCallSections();
  static const std::set<std::string>& inCallSectionTitles();
  static const std::set<std::string>& nameParticles();
};

// The lines of a read as the rules may take them: text made valid UTF-8 and stripped of control
// characters, boxes with non-finite coordinates dropped, negative sizes turned around.
std::vector<RecognizedTextLine> sanitizedLines(std::vector<RecognizedTextLine> lines);

}  // namespace murmory::ai
