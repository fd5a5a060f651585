#include "Intelligence/MeetingRoster/Video/MeetingVideoProfiles.h"

#include <algorithm>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {
namespace {

using namespace unitrect;
using Role = MeetingRosterTimeline::Role;
using Lines = VideoLayoutProfile::Lines;
namespace kt = keytext;

// ---- word tables (lower-case chrome keys, as the apps print them and text recognition reads them) ----

const std::vector<std::string> zoomChrome{
    "invite", "mute all", "unmute all", "in the meeting", "waiting room", "not joined", "admit", "admit all",
    "remove", "ask to unmute", "rename", "find a participant", "stop video", "start video", "speaker view",
    "gallery view", "security", "record", "whiteboards", "summary", "ai companion", "host tools", "zoom",
    "zoom workplace", "zoom meeting", "talking", "original sound", "multi-speaker view", "immersive view",
    "breakout rooms", "more options", "lock meeting", "claim host", "you are viewing", "viewing", "audio",
    "gallery", "immersive", "fullscreen", "fuliscreen", "advanced", "screen", "speaker", "multi-speaker",
    "dynamic gallery", "select a view", "sort gallery by", "change theme", "self view options", "my notes",
    "my notes o", "zoom ai", "zoom al", "eg captions", "ai productivity suite", "al productivity suite",
    "share whiteboard", "meeting controls", "participant permissions", "turn all off", "switch", "meeting",
    "my screen", "al companion", "start al companion", "start ai companion", "window help", "mute me",
    "unmute me", "activity", "dms", "files", "closed caption is turned on", "search", "q search"};

const std::vector<std::string> teamsChrome{
    "share invite", "invite people", "mute all", "manage permissions", "others invited", "suggestions",
    "presenters", "attendees", "in this meeting", "in the lobby", "waiting in lobby", "admit all", "view all",
    "see more", "show more", "meeting chat", "rooms", "copilot", "request to join", "search for participants",
    "type a name", "manage attendees", "take control", "stop sharing", "camera off", "mic off",
    "spotlight for everyone", "lobby", "microsoft teams", "teams", "raise", "controls", "cancel", "deny",
    "admit", "admitting", "more info", "unverified", "copy meeting link", "add participants",
    "share via default email", "invite people to join you", "waiting in the lobby", "view lobby",
    "noise suppression on", "noise suppression off", "noise suppressed"};

const std::vector<std::string> meetChrome{
    "add people", "search for people", "in the meeting", "contributors", "guests", "waiting to join",
    "admit all", "view all", "meeting details", "host controls", "chat with everyone", "in-call messages",
    "activities", "meeting tools", "google meet", "meet", "present now", "leave call", "you're presenting",
    "turn off captions", "turn on captions", "send a reaction", "more options",
    "others might see your video differently", "you are presenting", "stop presenting",
    "keep the meeting going", "allow notifications", "just you", "view everyone in this call", "admit",
    "admit 1 guest", "waiting to be admitted", "you", "call ends soon", "the call will end soon",
    "your meeting's ready", "add others", "more phone numbers", "share full details", "the meeting",
    "or share this joining info with others you want in the meeting", "pop out this video",
    "copied meeting link", "leave now", "stay in the call", "are you still there?", "external participants",
    "external participants joined", "companion users", "companion user joined", "merged audio", "also invited",
    "optional", "turn off camera", "turn on camera", "turn off microphone", "turn on microphone",
    "backgrounds and effects", "blur background", "pinned", "presentation", "dial-in", "pin", "mute", "unmute",
    "hide everyone", "show everyone", "people", "chat", "raise hand", "emoji reactions", "reactions",
    "more actions", "meeting host", "pop out", "stop sharing", "hide", "chat conversation managed by the host",
    "history is on", "messages persist after the call ends", "show my screen anyway",
    "messages sent with history on are saved", "meeting messages are synced with a google chat"};

const std::vector<std::string> zoomOutOfCall{
    "new meeting", "special offer", "zoommate", "open recordings", "return to note", "schedule",
    "terms apply. redeem offer", "what's on my to-do list today?", "build slides", "drive meeting"};

const std::vector<std::string> teamsOutOfCall{
    "type a message", "teams and channels", "favourites", "favorites", "v favourites", "v favorites",
    "quick views", "v quick views", "v chats", "drafts", "mentions", "meeting chats", "unread", "my calendars",
    "add calendar", "join now", "computer audio", "phone audio", "room audio", "don't use audio",
    "test mic and speaker", "effects and avatars", "connecting", "how was the call quality", "had issues",
    "what could've been better", "send feedback", "image quality was poor", "video kept freezing",
    "privacy statement"};

const std::vector<std::string> meetOutOfCall{
    "join now", "ask to join", "ready to join", "other ways to join", "switch here", "getting ready",
    "check your audio and video", "you're the first one here", "return to home screen", "rejoin",
    "you left the meeting", "you've left the meeting", "you have left the meeting", "submit feedback",
    "asking to be let in", "you'll join the call when someone lets you in",
    "you've been removed from the meeting", "please wait until a meeting host brings you into the call",
    "the call ended because everyone left", "your host ended the meeting for everyone",
    "you can't join this call", "you can't join this video call"};

const std::vector<std::string> zoomSuffixes{
    "zoom meeting", "zoom workplace"};

const std::vector<std::string> meetSuffixes{
    "(presentation", "presenting", "annotating", "guests waiting", "guest waiting", " others"};

const std::vector<std::string> meetPrefixes{
    "pop out", "turn off", "turn on", "your meeting", "or share this", "more phone", "share full",
    "copied meeting", "external participants", "companion user", "chat conversation", "hat conversation",
    "history is", "messages persist", "stop sharing", "stop presenting", "show my screen"};

std::set<std::string> asSet(const std::vector<std::string>& words) { return {words.begin(), words.end()}; }

// ---- Zoom's own readers ----

// The name shown large on the stage, confirmed by the same person's small label below and left of it.
std::optional<VideoTileLabel> zoomStageName(const VideoLayoutProfile& profile, const Lines& lines) {
  for (const auto& candidate : lines) {
    const auto& box = candidate.boundingBox;
    if (box.height < 0.03 || box.height > 0.12) continue;
    const std::string s = profile.tileLabelText(candidate.text);
    if (profile.isChrome(s) || !profile.looksLikeName(s) || !VideoLayoutProfile::passesStrictLabelRules(s)) continue;
    if (VideoLayoutProfile::nameWordCount(s) > 4) continue;
    for (const auto& m : lines) {
      const auto& mb = m.boundingBox;
      if (!(mb.height <= 0.025 && minX(mb) < minX(box) - 0.02 && minY(mb) > maxY(box))) continue;
      if (RosterNameNormalizer::isSamePerson(profile.tileLabelText(m.text), s, MeetingRosterConfiguration::standard))
        return VideoTileLabel{s, box};
    }
  }
  return std::nullopt;
}

// The microphone icon just above the toolbar's "Audio" label, where its level meter fills.
std::optional<cv::Rect2d> zoomMeterBox(const VideoLayoutProfile&, const Lines& lines) {
  for (const auto& line : lines) {
    const auto& box = line.boundingBox;
    if (VideoLayoutProfile::chromeKey(line.text) == "audio" && minY(box) >= 0.9)
      return cv::Rect2d{midX(box) - 0.009, minY(box) - 0.034, 0.018, 0.028};
  }
  return std::nullopt;
}

// ---- Meet's own readers ----

bool meetCallEvidence(const VideoLayoutProfile& profile, const Lines& lines) {
  static const platform::IcuRegex clock{"^\\d{1,2}:\\d{2}\\s?[ap]\\.?m\\b.*", {.caseInsensitive = true}};
  static const platform::IcuRegex code{"^[a-z]{3}-[a-z]{4}-[a-z]{3}$", {.caseInsensitive = true}};
  for (const auto& line : lines) {
    const std::string s(kt::trimSpaces(platform::unicode::lowercased(line.text)));
    if (!profile.meetingLinkHost.empty() && s.find(profile.meetingLinkHost) != std::string::npos) return true;
    if (clock.search(s)) return true;
    std::string spaced = kt::replacedAll(kt::replacedAll(s, "|", " "), "\u2022", " ");
    for (auto piece : kt::splitSpaces(spaced))
      if (code.search(piece)) return true;
    const std::string key = VideoLayoutProfile::chromeKey(s);
    if (key == "contributors" || key == "in the meeting") return true;
  }
  return false;
}

std::optional<VideoRosterToast> meetToast(const VideoLayoutProfile& profile, std::string_view text) {
  static const platform::IcuRegex join{"\\s+(has\\s+|have\\s+)?joined(\\s+the\\s+(call|meeting))?\\.?$",
                                       {.caseInsensitive = true}};
  static const platform::IcuRegex leave{"\\s+(has\\s+|have\\s+)?left(\\s+the\\s+(call|meeting))?\\.?$",
                                        {.caseInsensitive = true}};
  static const platform::IcuRegex severalPeople{"\\sand\\s", {.caseInsensitive = true}};
  const std::string t(kt::trimWhitespaceAndNewlines(text));
  std::optional<VideoRosterToast::Kind> kind;
  std::size_t at = 0;
  if (const auto m = join.firstMatch(t)) {
    kind = VideoRosterToast::Kind::join;
    at = m->whole.begin;
  } else if (const auto m2 = leave.firstMatch(t)) {
    kind = VideoRosterToast::Kind::leave;
    at = m2->whole.begin;
  }
  if (!kind) return std::nullopt;
  const std::string name(kt::trimSpaces(std::string_view(t).substr(0, at)));
  if (!profile.looksLikeName(name) || profile.isChrome(name) || severalPeople.search(name)) return std::nullopt;
  return VideoRosterToast{*kind, name};
}

// ---- the three layouts ----

VideoLayoutProfile makeZoom() {
  VideoLayoutProfile p;
  p.platform = MeetingPlatform::zoom;
  p.panelHeaders = {"participants"};
  p.panelMinX = 0.55;
  p.speakerHighlightColors = {HighlightColorRange::band(95, 165, 0.45, 0.45, {0.3, 0.21}),
                              HighlightColorRange::band(40, 65, 0.55, 0.6, {0.37, 0.26})};
  p.chromeStrings = asSet(zoomChrome);
  p.tileNameStrip = {0, 0.78, 0.75, 0.22};
  p.outOfCallStrings = asSet(zoomOutOfCall);
  p.outOfCallMinHits = 2;
  p.outOfCallLinePrefixes = {"search (", "q search ("};
  p.panelAlwaysCounts = true;
  p.speakerOutlineAnalysisWidth = 1920;
  p.speakerOutlineMinTileFraction = 0.05;
  p.chromeLineSuffixes = zoomSuffixes;
  p.tileLabelsAreCapitalized = true;
  p.tileLabelHasIconGlyph = true;
  p.strictTileLabels = true;
  p.consolidatesNames = true;
  p.stageNameReader = zoomStageName;
  p.meterBoxReader = zoomMeterBox;
  return p;
}

VideoLayoutProfile makeTeams() {
  VideoLayoutProfile p;
  p.platform = MeetingPlatform::teams;
  p.panelHeaders = {"participants", "people", "in this meeting", "attendees"};
  p.panelMinX = 0.55;
  p.speakerHighlightColors = {HighlightColorRange::band(225, 265, 0.3, 0.45, {0.2, 0.14})};
  p.chromeStrings = asSet(teamsChrome);
  p.roleLines = {{"organizer", Role::organizer},     {"organiser", Role::organizer}, {"co-organizer", Role::cohost},
                 {"co-organiser", Role::cohost},     {"presenter", Role::participant}, {"attendee", Role::participant},
                 {"guest", Role::guest},             {"external", Role::guest},      {"unverified", Role::guest}};
  p.tileNameStrip = {0, 0.78, 0.75, 0.22};
  p.outOfCallStrings = asSet(teamsOutOfCall);
  p.outOfCallMinHits = 2;
  p.outOfCallLinePrefixes = {"search (", "q search ("};
  p.namesAreCapitalized = true;
  p.tileLabelMinWords = 2;
  p.panelRowsNeedInCallHeader = true;
  p.speakerOutlineMaxAreaFraction = 0.9;
  return p;
}

VideoLayoutProfile makeMeet(std::string linkHost) {
  VideoLayoutProfile p;
  p.platform = MeetingPlatform::meet;
  p.panelHeaders = {"people", "participants", "contributors", "in the meeting"};
  p.panelMinX = 0.55;
  p.speakerHighlightColors = {HighlightColorRange::band(200, 230, 0.35, 0.55, {0.23, 0.16}),
                              HighlightColorRange::band(30, 60, 0.12, 0.4, {0.08})};
  p.chromeStrings = asSet(meetChrome);
  p.roleLines = {{"meeting host", Role::host}, {"host", Role::host},         {"co-host", Role::cohost},
                 {"cohost", Role::cohost},     {"guest", Role::guest},       {"optional", Role::participant},
                 {"presentation", Role::participant}};
  p.tileNameStrip = {0, 0.8, 0.75, 0.2};
  p.toastReader = meetToast;
  p.outOfCallStrings = asSet(meetOutOfCall);
  p.namesAreCapitalized = true;
  PanelSpeakingIcon blue;
  blue.disc = HighlightColorRange::band(200, 235, 0.18, 0.75);
  blue.glyphMaxValue = 0.6;
  blue.speakingGlyphHeight = 0.2;
  blue.discWidth = {0.01, 0.03};
  blue.rowBand = 0.03;
  PanelSpeakingIcon grey;
  grey.disc = HighlightColorRange::band(0, 360, 0, 0.15);
  grey.glyphMaxValue = 1.0;
  grey.speakingGlyphHeight = 0.2;
  grey.discWidth = {0.012, 0.035};
  grey.rowBand = 0.03;
  grey.neutralDiscValue = std::pair{0.16, 0.3};
  grey.lightGlyphMinValue = 0.7;
  p.panelSpeakingIcons = {blue, grey};
  p.panelIconsOverruleOutline = true;
  p.panelAlwaysCounts = true;
  p.panelRowsNeedInCallHeader = true;
  p.speakerOutlineAnalysisWidth = 1920;
  p.speakerOutlineMinTileFraction = 0.05;
  p.speakerOutlineAspectRatio = std::pair{0.55, 2.8};
  p.speakerOutlineClosingRadius = 4;
  p.chromeLineSuffixes = meetSuffixes;
  p.chromeLinePrefixes = meetPrefixes;
  p.strictTileLabels = true;
  p.consolidatesNames = true;
  p.tileLabelsNeedIsolation = true;
  p.chromeMatchesFuzzily = true;
  p.namesRejectNumberWords = true;
  p.callEvidenceReader = meetCallEvidence;
  p.meetingLinkHost = std::move(linkHost);
  return p;
}

}  // namespace

const VideoLayoutProfile& MeetingVideoProfiles::zoom() {
  static const VideoLayoutProfile profile = makeZoom();
  return profile;
}

const VideoLayoutProfile& MeetingVideoProfiles::teams() {
  static const VideoLayoutProfile profile = makeTeams();
  return profile;
}

const VideoLayoutProfile& MeetingVideoProfiles::meet() {
  static const VideoLayoutProfile profile = makeMeet(standardMeetLinkHost);
  return profile;
}

VideoLayoutProfile MeetingVideoProfiles::meet(std::string linkHost) { return makeMeet(std::move(linkHost)); }

const VideoLayoutProfile& MeetingVideoProfiles::profile(MeetingPlatform platform) {
  switch (platform) {
    case MeetingPlatform::zoom:
      return zoom();
    case MeetingPlatform::teams:
      return teams();
    case MeetingPlatform::meet:
      break;
  }
  return meet();
}

}  // namespace murmory::ai
