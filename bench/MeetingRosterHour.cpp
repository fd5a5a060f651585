// One hour of a meeting read from a recorded tree at the monitor's pace (9,000 looks, 0.4 s apart,
// the roster every fifth): 50 people whose speaking and mute change, through the Zoom, Meet and
// Teams adapters, kept in the compact look store and replayed through the differ as the stop does.
// Target: under 1% of a core, that is 36 s of CPU for the 3,600 s. Counters: the replay's seconds
// and the looks' bytes (also for a 300-row panel).
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "Intelligence/MeetingRoster/Accessibility/AXFixture.h"
#include "Intelligence/MeetingRoster/Accessibility/MeetChromeAXAdapter.h"
#include "Intelligence/MeetingRoster/Accessibility/RosterLookStore.h"
#include "Intelligence/MeetingRoster/Accessibility/TeamsAXAdapter.h"
#include "Intelligence/MeetingRoster/Accessibility/ZoomAXAdapter.h"
#include "Intelligence/MeetingRoster/RosterDiffer.h"

namespace {

using namespace murmory::ai;
using Children = std::vector<std::shared_ptr<AXFixtureNode>>;

constexpr int kLooks = 9000;
constexpr double kLookInterval = 0.4;

std::shared_ptr<AXFixtureNode> node(std::string role, Children children = {}) {
  AXElementAttributes a;
  a.role = std::move(role);
  return std::make_shared<AXFixtureNode>(std::move(a), std::nullopt, std::move(children));
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string person(int i) { return "Person " + std::to_string(i); }

// A meeting app and the way one look changes it.
struct Meeting {
  AXFixtureTree tree;
  std::shared_ptr<MeetingAXAdapter> adapter;
  std::function<void(int look)> change;
};

Meeting zoomMeeting(int people) {
  Meeting m;
  auto window = node("AXWindow");
  window->attributes.title = "Zoom Meeting";
  auto panel = node("AXOutline");
  panel->attributes.description = "Participant list";
  std::vector<std::shared_ptr<AXFixtureNode>> images, tiles;
  for (int i = 0; i < people; ++i) {
    auto text = node("AXStaticText");
    text->attributes.value = person(i);
    auto image = node("AXImage");
    image->attributes.description = "Audio unmuted";
    images.push_back(image);
    panel->children.push_back(node("AXRow", {text, image}));
  }
  window->children.push_back(panel);
  for (int i = 0; i < people && i < 50; ++i) {
    auto tile = node("AXGroup");
    tile->attributes.description = person(i) + ", audio unmuted";
    tiles.push_back(tile);
    window->children.push_back(tile);
  }
  m.tree.windows.push_back(window);
  MeetingAXSelectors::Zoom s;
  s.bundleIDPrefixes = {"us.zoom"};
  s.preferredWindowTitles = {"Zoom Meeting"};
  s.panelRole = "AXOutline";
  s.panelDescriptions = {"Participant list"};
  s.rowRoles = {"AXRow"};
  s.rowTextRole = "AXStaticText";
  s.muteImageRole = "AXImage";
  s.mutedMarkers = {"muted"};
  s.unmutedMarkers = {"unmuted"};
  s.tileRole = "AXGroup";
  s.prefixedTileRole = "AXButton";
  s.tileStatePrefixes = {"audio", "active speaker"};
  s.activeSpeakerMarker = "active speaker";
  m.adapter = std::make_shared<ZoomAXAdapter>(s, MeetingRosterConfiguration::standard);
  const int shown = static_cast<int>(tiles.size());
  m.change = [images, tiles, shown](int look) {
    // A new speaker every 4 s; one person toggles mute every 40 s.
    const int speaker = (look / 10) % shown;
    for (int i = 0; i < shown; ++i) {
      const bool muted = (look / 100) % shown == i;
      tiles[i]->attributes.description =
          person(i) + (muted ? ", audio muted" : ", audio unmuted") + (i == speaker ? ", active speaker" : "");
      images[i]->attributes.description = muted ? "Audio muted" : "Audio unmuted";
    }
  };
  return m;
}

Meeting meetMeeting(int people) {
  Meeting m;
  auto window = node("AXWindow");
  window->attributes.title = "Meet - call";
  auto page = node("AXWebArea");
  page->attributes.url = "https://meet.google.com/abc";
  auto panel = node("AXList");
  panel->attributes.description = "Participants";
  for (int i = 0; i < people; ++i) {
    auto row = node("AXGroup");
    row->attributes.description = person(i);
    panel->children.push_back(row);
  }
  page->children.push_back(panel);
  std::vector<std::shared_ptr<AXFixtureNode>> outlines;
  for (int i = 0; i < people && i < 50; ++i) {
    auto text = node("AXStaticText");
    text->attributes.value = person(i);
    auto outline = node("AXGroup");
    outlines.push_back(outline);
    auto tile = node("AXGroup", {text, outline});
    tile->attributes.domClassList = {"tile"};
    page->children.push_back(tile);
  }
  window->children.push_back(page);
  m.tree.windows.push_back(window);
  MeetingAXSelectors::Meet s;
  s.windowTitlePrefixes = {"meet - "};
  s.webAreaRole = "AXWebArea";
  s.webAreaURLHost = "meet.google.com";
  s.panelRole = "AXList";
  s.panelDescriptions = {"Participants"};
  s.rowTextRole = "AXStaticText";
  s.tileClasses = {"tile"};
  s.speakingClasses = {"talking"};
  s.maxNameLength = 80;
  m.adapter = std::make_shared<MeetChromeAXAdapter>(s, MeetingRosterConfiguration::standard,
                                                    MeetChromeAXAdapter::Browser::chromium);
  m.change = [outlines](int look) {
    const int speaker = (look / 10) % static_cast<int>(outlines.size());
    for (std::size_t i = 0; i < outlines.size(); ++i)
      outlines[i]->attributes.domClassList = static_cast<int>(i) == speaker ? std::vector<std::string>{"talking"}
                                                                            : std::vector<std::string>{};
  };
  return m;
}

Meeting teamsMeeting(int people) {
  Meeting m;
  auto window = node("AXWindow");
  window->attributes.title = "Weekly meeting | Microsoft Teams";
  auto clockText = node("AXStaticText");
  auto clock = node("AXGroup", {clockText});
  clock->attributes.domIdentifier = "call-clock";
  window->children.push_back(clock);
  auto panel = node("AXList");
  panel->attributes.description = "Participants";
  auto header = node("AXGroup");
  header->attributes.domIdentifier = "section-in-call";
  header->attributes.description = "In this meeting (" + std::to_string(people) + ")";
  panel->children.push_back(header);
  std::vector<std::shared_ptr<AXFixtureNode>> rows, tiles;
  for (int i = 0; i < people; ++i) {
    auto row = node("AXGroup");
    row->attributes.domIdentifier = "participant-" + std::to_string(i);
    rows.push_back(row);
    panel->children.push_back(row);
  }
  window->children.push_back(panel);
  for (int i = 0; i < people && i < 50; ++i) {
    auto tile = node("AXGroup");
    tiles.push_back(tile);
    window->children.push_back(tile);
  }
  m.tree.windows.push_back(window);
  MeetingAXSelectors::Teams s;
  s.meetingWindowTitleMarkers = {"Meeting"};
  s.panelRole = "AXList";
  s.panelDescriptions = {"Participants"};
  s.rowDOMIdentifierPrefix = "participant-";
  s.rowTextRole = "AXStaticText";
  s.tileRoles = {"AXGroup"};
  s.tileMarkerChips = {"Video on"};
  s.headCountDOMIdentifierPrefix = "section-";
  s.callClockDOMIdentifier = "call-clock";
  s.speakingClassDepth = 3;
  s.mutedChips = {"Muted"};
  s.unmutedChips = {"Unmuted"};
  s.speakingChips = {"Speaking"};
  s.tileHintChips = {"Video on", "Muted", "Unmuted", "Speaking"};
  m.adapter = std::make_shared<TeamsAXAdapter>(s, MeetingRosterConfiguration::standard);
  m.change = [clockText, rows, tiles](int look) {
    clockText->attributes.value = std::to_string(look);
    const int speaker = (look / 10) % static_cast<int>(tiles.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const bool muted = (look / 100) % static_cast<int>(rows.size()) == static_cast<int>(i);
      const std::string states = std::string(muted ? ", Muted" : ", Unmuted") +
                                 (static_cast<int>(i) == speaker ? ", Speaking" : "");
      rows[i]->attributes.description = person(static_cast<int>(i)) + states;
      if (i < tiles.size()) tiles[i]->attributes.title = person(static_cast<int>(i)) + ", Video on" + states;
    }
  };
  return m;
}

void runHour(benchmark::State& state, Meeting (*make)(int)) {
  for (auto _ : state) {
    Meeting meeting = make(50);
    FixtureAXElementReader reader(meeting.tree);
    RosterLookStore store;
    const double start = cpuSeconds();
    for (int i = 0; i < kLooks; ++i) {
      meeting.change(i);
      store.append(meeting.adapter->snapshot(reader, i * kLookInterval, i % 5 == 0));
    }
    const double looked = cpuSeconds();
    RosterDiffer differ(meeting.adapter->platform(), MeetingRosterTimeline::Source::accessibility,
                        MeetingRosterConfiguration::standard);
    store.forEach([&](const RosterSnapshot& look) { differ.add(look); });
    auto timeline = differ.finish(kLooks * kLookInterval);
    const double replayed = cpuSeconds();
    benchmark::DoNotOptimize(timeline);
    if (timeline.participants.size() != 50) state.SkipWithError("the roster lost people");
    state.counters["cpu_share_of_hour_pct"] = (replayed - start) / (kLooks * kLookInterval) * 100;
    state.counters["replay_s"] = replayed - looked;
    state.counters["looks_bytes"] = static_cast<double>(store.approximateBytes());
  }
}

void BM_ZoomHour(benchmark::State& state) { runHour(state, zoomMeeting); }
BENCHMARK(BM_ZoomHour)->Iterations(1)->Unit(benchmark::kSecond);

void BM_MeetHour(benchmark::State& state) { runHour(state, meetMeeting); }
BENCHMARK(BM_MeetHour)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TeamsHour(benchmark::State& state) { runHour(state, teamsMeeting); }
BENCHMARK(BM_TeamsHour)->Iterations(1)->Unit(benchmark::kSecond);

// The looks' memory for a 300-row webinar panel read every fifth look for an hour.
void BM_ThreeHundredRowLooksMemory(benchmark::State& state) {
  for (auto _ : state) {
    Meeting meeting = zoomMeeting(300);
    FixtureAXElementReader reader(meeting.tree);
    RosterLookStore store;
    std::size_t plain = 0;
    for (int i = 0; i < kLooks; ++i) {
      meeting.change(i);
      auto look = meeting.adapter->snapshot(reader, i * kLookInterval, i % 5 == 0);
      plain += sizeof(RosterSnapshot);
      for (const auto& e : look.entries) plain += sizeof(RosterSnapshot::Entry) + e.rawName.capacity();
      store.append(look);
    }
    state.counters["compact_bytes"] = static_cast<double>(store.approximateBytes());
    state.counters["plain_bytes"] = static_cast<double>(plain);
  }
}
BENCHMARK(BM_ThreeHundredRowLooksMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
