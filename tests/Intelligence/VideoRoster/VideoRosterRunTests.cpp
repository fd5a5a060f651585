// The frame view of a fully read frame, the sighting run with its replay, and the summary line.
#include <gtest/gtest.h>

#include "Intelligence/MeetingRoster/Video/MeetingVideoFrameView.h"
#include "Intelligence/MeetingRoster/Video/MeetingVideoProfiles.h"
#include "Intelligence/MeetingRoster/Video/VideoRosterRun.h"

namespace murmory::ai {
namespace {

RecognizedTextLine line(std::string text, double x, double y, double w = 0.1, double h = 0.02) {
  return {std::move(text), cv::Rect2d(x, y, w, h), 1.0f};
}

const cv::Mat& dark() {
  static const cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar(20, 20, 20));
  return picture;
}

MeetingVideoFrameView viewOf(const std::vector<RecognizedTextLine>& lines,
                             const VideoLayoutProfile& profile = MeetingVideoProfiles::zoom()) {
  return MeetingVideoFrameView(lines, dark(), profile, VideoRosterTuning::standard);
}

std::vector<std::string> names(const std::vector<RosterSnapshot::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.rawName);
  return out;
}

TEST(MeetingVideoFrameViewTest, OutOfCallAndPanels) {
  auto view = viewOf({line("New meeting", 0.1, 0.1), line("Schedule", 0.1, 0.2), line("Participants (1)", 0.7, 0.1),
                      line("Ann Lee", 0.7, 0.14)});
  EXPECT_TRUE(view.outOfCall);
  EXPECT_TRUE(view.entries.empty());
  EXPECT_FALSE(view.foundPanel);
  EXPECT_TRUE(viewOf({line("Ann Lee", 0.1, 0.5)}, MeetingVideoProfiles::meet()).outOfCall);  // no call evidence

  const auto stage = line("Cid Moe", 0.2, 0.4, 0.3, 0.08);
  const auto stageLabel = line("Cid Moe", 0.05, 0.9, 0.1, 0.02);
  view = viewOf({line("Participants (2)", 0.7, 0.1), line("Ann Lee", 0.7, 0.14), line("Bob Ray", 0.7, 0.18), stage,
                 stageLabel});
  EXPECT_TRUE(view.rosterVisible);
  EXPECT_TRUE(view.foundPanel);
  EXPECT_EQ(view.wholeList, (std::vector<std::string>{"Ann Lee", "Bob Ray"}));
  EXPECT_EQ(names(view.entries), (std::vector<std::string>{"Ann Lee", "Bob Ray"}));
  ASSERT_TRUE(view.stage);
  EXPECT_EQ(view.panelRows.size(), 2u);

  view = viewOf({line("Participants (3)", 0.7, 0.1), line("Ann Lee", 0.7, 0.14), stage, stageLabel});
  EXPECT_FALSE(view.rosterVisible);
  EXPECT_EQ(view.wholeList, std::nullopt);
  EXPECT_EQ(names(view.entries), (std::vector<std::string>{"Ann Lee", "Cid Moe"}));
}

TEST(MeetingVideoFrameViewTest, TileLabelsStageAndMeter) {
  const auto view = viewOf({line("You", 0.1, 0.45), line("Cid Moe", 0.4, 0.45), line("Cid Moe", 0.3, 0.1, 0.3, 0.08),
                            line("Audio", 0.45, 0.95)});
  EXPECT_EQ(names(view.entries), (std::vector<std::string>{"You", "Cid Moe"}));
  EXPECT_TRUE(view.entries[0].isSelf);
  EXPECT_FALSE(view.entries[1].isSelf);
  EXPECT_TRUE(view.meterBox);
  EXPECT_FALSE(view.rosterVisible);
}

TEST(MeetingVideoFrameViewTest, MeanLuma) {
  const std::vector<std::uint8_t> pixels{0, 255, 0, 255, 0, 255};  // 3 x 2
  EXPECT_NEAR(MeetingVideoFrameView::meanLuma(pixels, 3, 2, {0, 0, 1, 1}), 0.5, 1e-12);
  EXPECT_NEAR(MeetingVideoFrameView::meanLuma(pixels, 3, 2, {2, 0, 1, 0.1}), 0, 1e-12);  // last column, first row
  EXPECT_NEAR(MeetingVideoFrameView::meanLuma(std::vector<std::uint8_t>(6, 255), 3, 2, {0.2, 0.2, 0.1, 0.1}), 1.0, 1e-12);
  EXPECT_NEAR(MeetingVideoFrameView::meanLuma(pixels, 3, 2, {std::nan(""), 0, 1, 1}), 0.5, 1e-12);
}

TEST(VideoRosterCountsTest, SummaryLine) {
  VideoRosterCounts counts;
  counts.samples = 3;
  counts.decodeFailures = 1;
  EXPECT_EQ(counts.summaryLine(std::nullopt),
            "Video roster: samples=3 decodeFailures=1 fullReads=0 stripReads=0 readFailures=0 rosterFrames=0 "
            "panelFrames=0 outlinedFrames=0 speakingVisibleFrames=0 toasts=0 participants=0 events=0 intervals=0 "
            "coverage=0.000000");
  MeetingRosterTimeline timeline;
  timeline.participants.resize(2);
  timeline.coverage = 0.25;
  EXPECT_TRUE(counts.summaryLine(timeline).ends_with("participants=2 events=0 intervals=0 coverage=0.250000"));
  std::int64_t full = std::numeric_limits<std::int64_t>::max();
  VideoRosterCounts::bump(full);
  EXPECT_EQ(full, std::numeric_limits<std::int64_t>::max());
}

VideoRosterRun runFor(const VideoLayoutProfile& profile, std::optional<std::string> selfHint = std::nullopt,
                      MeetingRosterConfiguration configuration = MeetingRosterConfiguration::standard) {
  VideoRosterRun run(profile, configuration, VideoRosterTuning::standard, 0, std::move(selfHint));
  run.sawCallEvidence = true;
  return run;
}

RosterSnapshot snapshot(double time, std::vector<std::string> entries, std::vector<std::string> speaking = {},
                        bool rosterVisible = true) {
  RosterSnapshot s;
  s.time = time;
  for (auto& n : entries) {
    RosterSnapshot::Entry e;
    e.rawName = std::move(n);
    s.entries.push_back(std::move(e));
  }
  s.rosterVisible = rosterVisible;
  s.speakingRawNames = std::move(speaking);
  s.speakingVisible = true;
  return s;
}

// Panel sightings every second for `seconds`, as a full read would record them.
void panelSightings(VideoRosterRun& run, const std::vector<std::string>& rows, int seconds) {
  for (int t = 0; t <= seconds; ++t) {
    MeetingVideoFrameView view;
    view.foundPanel = true;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      RosterSnapshot::Entry e;
      e.rawName = rows[i];
      view.entries.push_back(e);
      view.panelRows.emplace_back(0.7, 0.1 + 0.04 * i, 0.1, 0.02);
    }
    run.recordSightings(view, t);
  }
}

std::vector<std::string> participantNames(const MeetingRosterTimeline& t) {
  std::vector<std::string> out;
  for (const auto& p : t.participants) out.push_back(p.name);
  return out;
}

TEST(VideoRosterRunTest, NoCallEvidenceOrNothingUsableGivesNone) {
  auto run = runFor(MeetingVideoProfiles::teams());
  run.sawCallEvidence = false;
  run.add(snapshot(0, {"Ann Lee"}));
  EXPECT_EQ(run.finish(10), std::nullopt);
  run = runFor(MeetingVideoProfiles::teams());
  run.add(snapshot(0, {}, {}, false));
  EXPECT_EQ(run.finish(10), std::nullopt);
  // Notices alone give a timeline of the notices.
  run.recordToasts({{VideoRosterToast::Kind::join, "Dana Cole"}}, 4);
  const auto timeline = run.finish(10);
  ASSERT_TRUE(timeline);
  EXPECT_EQ(participantNames(*timeline), (std::vector<std::string>{"Dana Cole"}));
  EXPECT_EQ(timeline->participants[0].firstSeen, 4);
  EXPECT_EQ(timeline->participants[0].lastSeen, 4);
  ASSERT_EQ(timeline->events.size(), 1u);
  EXPECT_EQ(timeline->events[0].kind, MeetingRosterTimeline::Event::Kind::join);
}

TEST(VideoRosterRunTest, DirectModeRecordsNoSightings) {
  auto run = runFor(MeetingVideoProfiles::teams());
  panelSightings(run, {"Ann Lee"}, 3);
  EXPECT_TRUE(run.sightings.empty());
  for (int t = 0; t < 30; t += 1) run.add(snapshot(t, {"Ann Lee", "Bob Ray"}));
  EXPECT_TRUE(run.buffered.empty());
  const auto timeline = run.finish(30);
  ASSERT_TRUE(timeline);
  EXPECT_EQ(participantNames(*timeline), (std::vector<std::string>{"Ann Lee", "Bob Ray"}));
  EXPECT_EQ(run.counts.rosterFrames, 30);
}

TEST(VideoRosterRunTest, ReplayUnderConsolidatedSpellings) {
  auto run = runFor(MeetingVideoProfiles::zoom(), std::string("Ed Park"));
  panelSightings(run, {"Jon Smith", "Ann Lee (Host)", "Ed Park"}, 20);
  for (int t = 0; t < 20; ++t)
    run.add(snapshot(t, {"Jon Smith", "Jon Smlth", "Ann Lee (Host)", "Ann Lee", "Ed Park", "Nobody Known"},
                     {"Jon Smith", "Jon Smlth", std::string(videoRosterSelfMarker)}));
  const auto timeline = run.finish(20);
  ASSERT_TRUE(timeline);
  auto people = participantNames(*timeline);
  std::sort(people.begin(), people.end());
  EXPECT_EQ(people, (std::vector<std::string>{"Ann Lee", "Ed Park", "Jon Smith"}));
  for (const auto& p : timeline->participants) EXPECT_EQ(p.isSelf, p.name == "Ed Park") << p.name;
  std::set<std::string> speakers;
  for (const auto& i : timeline->speakingIntervals) speakers.insert(i.name);
  EXPECT_EQ(speakers, (std::set<std::string>{"Jon Smith", "Ed Park"}));
  // Without a user among the people, the self marker is dropped.
  auto noUser = runFor(MeetingVideoProfiles::zoom());
  panelSightings(noUser, {"Jon Smith"}, 20);
  for (int t = 0; t < 20; ++t) noUser.add(snapshot(t, {"Jon Smith"}, {std::string(videoRosterSelfMarker)}));
  EXPECT_TRUE(noUser.finish(20)->speakingIntervals.empty());
  EXPECT_EQ(noUser.finish(20), noUser.finish(20));
}

TEST(VideoRosterRunTest, NoticeRepeatsAndMerge) {
  auto run = runFor(MeetingVideoProfiles::meet());
  const VideoRosterToast join{VideoRosterToast::Kind::join, "Dana Cole"};
  EXPECT_EQ(run.recordToasts({join}, 0).size(), 1u);
  EXPECT_TRUE(run.recordToasts({join}, 10).empty());
  EXPECT_EQ(run.recordToasts({join}, 26).size(), 1u);
  EXPECT_EQ(run.counts.toasts, 2);
}

TEST(VideoRosterRunTest, MergedNoticesFollowTheDifferAtEqualTimesAndKnownJoinsMerge) {
  auto run = runFor(MeetingVideoProfiles::teams());
  run.recordToasts({{VideoRosterToast::Kind::join, "Dana Cole"}, {VideoRosterToast::Kind::join, "Ann Lee"}}, 0);
  for (int t = 0; t < 10; ++t) run.add(snapshot(t, {"Ann Lee"}));
  const auto timeline = run.finish(10);
  ASSERT_TRUE(timeline);
  ASSERT_EQ(timeline->events.size(), 2u);  // Ann's notice merges with the differ's join
  EXPECT_EQ(timeline->events[0].name, "Ann Lee");
  EXPECT_EQ(timeline->events[1].name, "Dana Cole");
  EXPECT_EQ(timeline->events[0].time, timeline->events[1].time);
}

TEST(VideoRosterRunTest, SpeakingIntervalsMoveByTheCueLag) {
  auto withLag = [](double lag) {
    MeetingRosterConfiguration configuration = MeetingRosterConfiguration::standard;
    configuration.videoSpeakingCueLag = lag;
    auto run = runFor(MeetingVideoProfiles::teams(), std::nullopt, configuration);
    for (int i = 0; i < 20; ++i) run.add(snapshot(0.5 * i, {"Ann Lee"}, i >= 4 && i < 12 ? std::vector<std::string>{"Ann Lee"} : std::vector<std::string>{}));
    return run.finish(10)->speakingIntervals;
  };
  const auto plain = withLag(0), lagged = withLag(0.5);
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(lagged.size(), 1u);
  EXPECT_DOUBLE_EQ(lagged[0].start, plain[0].start - 0.5);
  EXPECT_DOUBLE_EQ(lagged[0].end, plain[0].end - 0.5);
  EXPECT_TRUE(withLag(100).empty());  // moved below 0 on both ends: removed
}

TEST(VideoRosterRunTest, LabelSightingsByRowMatesTitlesAndStrip) {
  auto run = runFor(MeetingVideoProfiles::zoom());
  MeetingVideoFrameView view;
  view.labels = {{"Ann Lee", {0.1, 0.10, 0.1, 0.02}},  // strip row with Bob Ray
                 {"Bob Ray", {0.3, 0.10, 0.1, 0.02}},
                 {"Cid Moe", {0.1, 0.5, 0.1, 0.02}},    // lone, below the strip
                 {"Dee", {0.6, 0.3, 0.1, 0.02}}};       // one word, lone
  run.recordSightings(view, 1);
  ASSERT_TRUE(run.strip);
  EXPECT_NEAR(run.strip->bottom, 0.12, 1e-12);
  std::vector<std::string> seen;
  for (const auto& s : run.sightings) seen.push_back(s.raw + ":" + std::string(rawValue(s.source)));
  EXPECT_EQ(seen, (std::vector<std::string>{"Ann Lee:label", "Bob Ray:label"}));
  // The strip is forgotten after two minutes: the lone label is recorded then.
  run.sightings.clear();
  view.labels = {view.labels[2]};
  run.recordSightings(view, 122);
  ASSERT_EQ(run.sightings.size(), 1u);
  EXPECT_EQ(run.sightings[0].source, VideoNameSighting::Source::lone);
}

}  // namespace
}  // namespace murmory::ai
