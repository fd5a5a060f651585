// Key screens from the states that did not become slides: built and ranked by the key-screen
// builder and ranker, one picture each in the screen staging folder.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <fmt/format.h>

#include <algorithm>

#include "Database/MeetingRosterStore.h"
#include "Intelligence/FrameSearch/Screens/ScreenCaptureBuilder.h"
#include "Intelligence/FrameSearch/Screens/ScreenCaptureRanker.h"
#include "Intelligence/FrameSearch/Slides/SlideExtraction.h"
#include "Intelligence/FrameSearch/Slides/SlideExtractionSteps.h"
#include "Platform/Concurrency.h"

namespace murmory::ai {
namespace {

// Why a capture is not featured, with the ordinals of the captures it gave way to.
std::string notFeaturedText(const std::optional<ScreenCaptureRanker::NotFeatured>& reason,
                            const std::vector<db::ScreenCaptureRecord>& records) {
  if (!reason) return "";
  auto ordinal = [&](std::size_t i) { return i < records.size() ? records[i].ordinal : 0; };
  return std::visit(
      [&](const auto& r) -> std::string {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ScreenCaptureRanker::SamePage>)
          return fmt::format(" same page as {} ({:.2f})", ordinal(r.of), r.similarity);
        else if constexpr (std::is_same_v<R, ScreenCaptureRanker::TooClose>)
          return fmt::format(" too close to {} ({:.2f})", ordinal(r.to), r.similarity);
        else if constexpr (std::is_same_v<R, ScreenCaptureRanker::SameWindow>)
          return fmt::format(" same window as {} ({:.2f})", ordinal(r.as), r.containment);
        else
          return r.as ? " same keys as " + std::to_string(ordinal(*r.as)) : std::string(" keys, extra picks used up");
      },
      *reason);
}

}  // namespace

asio::awaitable<std::vector<db::ScreenCaptureRecord>> SlideExtractionJob::Extraction::screenCaptures(
    const std::vector<ReadState>& screenReads) {
  std::vector<ScreenCaptureCandidate> candidates;
  for (const auto& r : screenReads) {
    ScreenCaptureCandidate c;
    c.run = r.run;
    c.area = r.stage ? *r.stage : r.area;
    c.startMs = r.state.startMs;
    c.endMs = r.state.endMs;
    c.sampleMs = r.sampleMs;
    c.hash = r.mapHash;
    c.scrolling = r.scrolling;
    if (c.area == r.area) {
      c.lines = r.areaLines;
    } else {
      // The area's lines in frame units, then those inside the stage in its units.
      std::vector<RecognizedTextLine> framed;
      for (auto line : r.areaLines) {
        const auto& b = line.boundingBox;
        line.boundingBox = {r.area.x + b.x * r.area.width, r.area.y + b.y * r.area.height, b.width * r.area.width,
                            b.height * r.area.height};
        framed.push_back(std::move(line));
      }
      c.lines = lines(framed, c.area);
    }
    candidates.push_back(std::move(c));
  }
  const ScreenCaptureBuilder builder(job.screenConfiguration);
  const auto drafts = builder.captures(candidates);
  std::vector<db::ScreenCaptureRecord> records;
  if (drafts.empty()) co_return records;

  for (std::size_t p = 0; p < drafts.size(); ++p) {
    co_await slides::throwIfCancelled();
    const auto& draft = drafts[p];
    const auto& c = candidates[draft.candidate];
    auto taking = picture(c.sampleMs, c.area);
    auto taken = co_await std::move(taking);
    auto writing = writePicture(job.screenImageStore, taken, "screen-" + std::to_string(p + 1), screenStaging);
    db::ScreenCaptureRecord record;
    record.imageFile = co_await std::move(writing);
    record.ordinal = static_cast<int>(p + 1);
    record.firstTimeMs = draft.appearances.empty() ? 0 : draft.appearances.front().startMs;
    record.width = taken.cols;
    record.height = taken.rows;
    record.crop = db::CropRect{c.area.x, c.area.y, c.area.width, c.area.height};
    record.dHash = SlideHash::dHash(taken);
    record.title = draft.title;
    record.ocrText = draft.ocrText();
    record.newText = draft.newText();
    record.kind = std::string(rawValue(draft.kind));
    for (const auto& a : draft.appearances) record.appearances.push_back({a.startMs, a.endMs});
    records.push_back(std::move(record));
  }

  auto database = job.database;
  const auto id = recordingId;
  auto meeting = [database, id]() -> std::optional<double> {
    try {
      return database->recordingMeetingInfo(id).audioLeadTime;
    } catch (...) {
      SlidesLog::logger().error("Key screens: the meeting of recording {} is unreadable; ranking without its lead: {}",
                                platform::pub(id), platform::failure(std::current_exception()));
      return std::nullopt;
    }
  };
  const auto audioLeadTime = co_await platform::offload(std::move(meeting));
  std::vector<ScreenCaptureRanker::Item> items;
  for (const auto& r : records) {
    ScreenCaptureRanker::Item item;
    item.firstTimeMs = r.firstTimeMs;
    for (const auto& a : r.appearances) item.appearances.emplace_back(a.startMs, a.endMs);
    item.ocrText = r.ocrText;
    item.newText = r.newText;
    items.push_back(std::move(item));
  }
  auto reading = [database, id] { return ScreenCaptures::transcript(id, *database); };
  const auto transcript = co_await platform::offload(std::move(reading));
  const ScreenCaptureRanker ranker(job.screenConfiguration);
  const auto rankings = ranker.rank(items, transcript, audioLeadTime, durationMs);
  for (std::size_t i = 0; i < records.size() && i < rankings.size(); ++i) {
    records[i].score = rankings[i].score;
    records[i].featured = rankings[i].featured;
  }
  if (job.trace) {
    for (std::size_t i = 0; i < records.size() && i < rankings.size(); ++i) {
      const auto& r = records[i];
      const auto& k = rankings[i];
      std::string said;
      for (std::size_t w = 0; w < k.talkedAboutWords.size() && w < 12; ++w)
        said += (w ? " " : "") + k.talkedAboutWords[w];
      say(fmt::format("screen {} {} {} score {:.2f} (novelty {:.2f} dwell {:.2f} talked {} value {:.2f} keys {}){} kind {} "
                      "appearances {} title {} said: {}",
                      r.ordinal, clock(r.firstTimeMs), r.featured ? "FEATURED" : "-", k.score, k.novelty, k.dwell,
                      k.talkedAbout ? fmt::format("{:.2f}", *k.talkedAbout) : std::string("-"), k.highValue,
                      k.keyReveals, notFeaturedText(k.notFeaturedBecause, records), r.kind, r.appearances.size(),
                      r.title ? *r.title : std::string("-"), said));
    }
  }
  co_return records;
}

}  // namespace murmory::ai
