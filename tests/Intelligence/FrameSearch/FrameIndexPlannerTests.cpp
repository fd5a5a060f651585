// The indexing planner: for each kind of sweep, the jobs queued, their order and what is left out.
#include <gtest/gtest.h>

#include "Intelligence/FrameSearch/FrameIndexPlanner.h"

namespace murmory::ai {
namespace {

using Planner = FrameIndexPlanner;
using Phase = db::FrameIndexPhase;
using Sweep = FrameIndexSweep;
using Job = Planner::Job;
using Skip = Planner::Skip;
using Kind = FrameIndexJobKind;
using Origin = FrameIndexOrigin;

const platform::Date kNow = platform::Date(std::chrono::seconds(1'800'000'000));
constexpr double kWindow = 2592000.0;

VideoFileState local(std::int64_t size = 100, double time = 50.0) { return {VideoFileState::Kind::local, {size, time}, 0}; }

db::FrameIndexState row(std::int64_t id, Phase phase, int version = 1, std::int64_t size = 100, double time = 50.0) {
  db::FrameIndexState s;
  s.recordingId = id;
  s.phase = phase;
  s.pipelineVersion = version;
  s.videoSize = size;
  s.videoModificationTime = time;
  return s;
}

Planner::Recording recording(std::int64_t id, double ageSeconds = 3600) {
  return {id, kNow - std::chrono::duration_cast<platform::Date::duration>(std::chrono::duration<double>(ageSeconds))};
}

Job rebuild(std::int64_t id) { return {id, Kind::full, Origin::backfill, true, 0, 3}; }
Job resume(std::int64_t id, int failed = 0) { return {id, Kind::full, Origin::newRecording, false, failed, 3}; }
Job visual(std::int64_t id) { return {id, Kind::visualOnly, Origin::backfill, false, 0, 3}; }
Job first(std::int64_t id, int limit = 3) { return {id, Kind::full, Origin::backfill, false, 0, limit}; }

struct Library {
  std::vector<db::FrameIndexState> states;
  std::vector<Planner::Recording> recordings;
  std::unordered_map<std::int64_t, VideoFileState> videos;
  std::set<std::int64_t> failed;
  std::optional<std::string> model;
  Planner::Plan plan(Sweep sweep) const {
    return Planner::plan(sweep, states, recordings, videos, failed, model, FrameIndexingConfiguration::standard, kNow);
  }
};

TEST(FrameIndexPlanner, StoredRowsAreJudgedByTheirSweep) {
  struct Case {
    const char* what;
    db::FrameIndexState row;
    std::optional<VideoFileState> video;
    std::optional<std::string> model;
    std::vector<Job> launch, allLocal, visualCatchUp;
    std::map<Skip, int> launchSkipped;
  };
  const Case cases[] = {
      {"an older pipeline, even failed", row(1, Phase::failed, 0), local(), {}, {rebuild(1)}, {rebuild(1)}, {}, {}},
      {"a newer pipeline counts as current", row(1, Phase::ready, 7), local(), {}, {}, {}, {}, {}},
      {"interrupted, same video", [] { auto r = row(1, Phase::indexing); r.failureCount = 2; return r; }(), local(), {},
       {resume(1, 2)}, {resume(1, 2)}, {}, {}},
      {"a negative failure count", [] { auto r = row(1, Phase::pending); r.failureCount = -4; return r; }(), local(), {},
       {resume(1)}, {resume(1)}, {}, {}},
      {"ready, no model", row(1, Phase::ready), local(), {}, {}, {}, {}, {}},
      {"ready, another model", [] { auto r = row(1, Phase::ready); r.visualModelID = "old"; return r; }(), local(), "m",
       {visual(1)}, {visual(1)}, {visual(1)}, {}},
      {"ready, its model", [] { auto r = row(1, Phase::ready); r.visualModelID = "m"; return r; }(), local(), "m", {}, {}, {}, {}},
      {"ready, video resized", row(1, Phase::ready), local(101), "m", {rebuild(1)}, {rebuild(1)}, {}, {}},
      {"ready, modification time 0.001 s off: the same video", row(1, Phase::ready), local(100, 50.001), "m", {visual(1)},
       {visual(1)}, {visual(1)}, {}},
      {"ready, modification time moved further", row(1, Phase::ready), local(100, 50.0011), "m", {rebuild(1)}, {rebuild(1)}, {}, {}},
      {"failed", row(1, Phase::failed), local(), {}, {}, {{1, Kind::full, Origin::backfill, false, 0, 1}}, {}, {{Skip::failed, 1}}},
      {"cancelled", row(1, Phase::cancelled), local(), {}, {}, {}, {}, {{Skip::cancelled, 1}}},
      {"failed with its video gone still counts as failed", row(1, Phase::failed), std::nullopt, {}, {}, {}, {}, {{Skip::failed, 1}}},
      {"interrupted, video gone", row(1, Phase::pending), std::nullopt, {}, {}, {}, {}, {{Skip::videoNotLocal, 1}}},
  };
  for (const auto& c : cases) {
    Library library{{c.row}, {recording(1, 1e9)}, {}, {}, c.model};
    if (c.video) library.videos[1] = *c.video;
    EXPECT_EQ(library.plan(Sweep::launch).jobs, c.launch) << c.what;
    EXPECT_EQ(library.plan(Sweep::launch).skipped, c.launchSkipped) << c.what;
    EXPECT_EQ(library.plan(Sweep::allLocal).jobs, c.allLocal) << c.what;
    EXPECT_EQ(library.plan(Sweep::visualCatchUp).jobs, c.visualCatchUp) << c.what;
  }
}

TEST(FrameIndexPlanner, RecordingsWithoutARow) {
  Library library;
  library.recordings = {recording(1, kWindow), recording(2, kWindow + 1), recording(3), recording(4)};
  for (auto id : {1, 2, 3, 4}) library.videos[id] = local();
  library.failed = {3};
  library.videos.erase(4);
  const auto launch = library.plan(Sweep::launch);
  EXPECT_EQ(launch.jobs, std::vector<Job>{first(1)});
  EXPECT_EQ(launch.skipped, (std::map<Skip, int>{{Skip::videoNotLocal, 1}, {Skip::failed, 1}, {Skip::outsideWindow, 1}}));
  EXPECT_EQ(launch.skippedCount(), 3);
  const auto all = library.plan(Sweep::allLocal);
  EXPECT_EQ(all.jobs, (std::vector<Job>{first(3, 1), first(1), first(2)}));
  EXPECT_TRUE(library.plan(Sweep::visualCatchUp).jobs.empty());
  EXPECT_TRUE(library.plan(Sweep::visualCatchUp).skipped.empty());
  EXPECT_EQ(library.plan(Sweep::rebuildAll).jobs, (std::vector<Job>{rebuild(3), rebuild(1), rebuild(2)}));
}

TEST(FrameIndexPlanner, OrderIsResumeRebuildVisualIndexThenNewestFirst) {
  Library library;
  library.model = "m";
  library.recordings = {recording(1, 100), recording(2, 50), recording(3, 50), recording(4, 10), recording(5, 5), recording(1, 1)};
  for (auto id : {1, 2, 3, 4, 5}) library.videos[id] = local();
  library.states = {row(5, Phase::ready, 0), row(4, Phase::ready), row(1, Phase::indexing), row(1, Phase::ready)};
  // 5 rebuild, 4 visual, 1 resume (its first row counts; the repeated recording counts once), 2 and 3 index.
  EXPECT_EQ(library.plan(Sweep::launch).jobs, (std::vector<Job>{resume(1), rebuild(5), visual(4), first(3), first(2)}));
  // Rows and videos of recordings not in the library are ignored.
  library.states.push_back(row(99, Phase::indexing));
  library.videos[99] = local();
  EXPECT_EQ(library.plan(Sweep::launch).jobs.size(), 5u);
}

TEST(FrameIndexPlanner, AnEmptyLibraryPlansNothing) {
  const auto plan = Library{}.plan(Sweep::launch);
  EXPECT_TRUE(plan.jobs.empty());
  EXPECT_TRUE(plan.skipped.empty());
  EXPECT_EQ(plan.skippedCount(), 0);
}

TEST(FrameIndexPlanner, NamesAndGroups) {
  EXPECT_EQ(logName(Sweep::allLocal), "index-all");
  EXPECT_EQ(logName(Sweep::visualCatchUp), "visual catch-up");
  EXPECT_EQ(Planner::skip("outsideWindow"), Skip::outsideWindow);
  EXPECT_EQ(Planner::skip("nope"), std::nullopt);
  EXPECT_EQ(Planner::group(2), Planner::Group::visual);
  EXPECT_EQ(Planner::group(4), std::nullopt);
  EXPECT_EQ(Planner::groupOf(Origin::newRecording, Kind::visualOnly, true), Planner::Group::resume);
  EXPECT_EQ(Planner::groupOf(Origin::userRequested, Kind::visualOnly, true), Planner::Group::visual);
  EXPECT_EQ(Planner::groupOf(Origin::backfill, Kind::full, true), Planner::Group::rebuild);
  EXPECT_EQ(Planner::groupOf(Origin::backfill, Kind::full, false), Planner::Group::index);
}

}  // namespace
}  // namespace murmory::ai
