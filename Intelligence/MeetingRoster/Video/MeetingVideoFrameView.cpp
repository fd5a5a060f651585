#include "Intelligence/MeetingRoster/Video/MeetingVideoFrameView.h"

#include <algorithm>
#include <cmath>

#include "Intelligence/FrameSearch/FrameGeometry.h"
#include "Intelligence/MeetingRoster/Video/VideoRosterConsolidator.h"

namespace murmory::ai {
namespace {

// The integer part of `share` x `size`, limited to 0 … size − 1; not a number counts as 0.
int pixelIndex(double share, int size) {
  const double v = share * size;
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::clamp(std::trunc(v), 0.0, static_cast<double>(size - 1)));
}

RosterSnapshot::Entry entryNamed(const std::string& name, bool isSelf) {
  RosterSnapshot::Entry entry;
  entry.rawName = name;
  entry.isSelf = isSelf;
  return entry;
}

}  // namespace

const MeetingVideoFrameView& MeetingVideoFrameView::unseen() {
  static const MeetingVideoFrameView view;
  return view;
}

double MeetingVideoFrameView::meanLuma(const std::vector<std::uint8_t>& pixels, int width, int height,
                                       const cv::Rect2d& box) {
  if (width < 1 || height < 1 || pixels.size() < static_cast<std::size_t>(width) * height) return 0;
  const int x0 = pixelIndex(box.x, width), x1 = std::max(x0, pixelIndex(box.x + box.width, width));
  const int y0 = pixelIndex(box.y, height), y1 = std::max(y0, pixelIndex(box.y + box.height, height));
  std::uint64_t sum = 0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) sum += pixels[static_cast<std::size_t>(y) * width + x];
  return static_cast<double>(sum) / (static_cast<double>(x1 - x0 + 1) * (y1 - y0 + 1)) / 255.0;
}

MeetingVideoFrameView::MeetingVideoFrameView(const std::vector<RecognizedTextLine>& lines, const cv::Mat& picture,
                                             const VideoLayoutProfile& profile, const VideoRosterTuning& tuning) {
  if (profile.isOutOfCall(lines) || !profile.hasCallEvidence(lines)) {
    outOfCall = true;
    return;
  }
  const auto call = profile.callAreaLines(lines);
  const auto panel = profile.extractPanel(call);
  const int tw = std::max(1, tuning.backdropThumbnailWidth), th = std::max(1, tuning.backdropThumbnailHeight);
  const auto thumbnail = FrameGeometry::greyThumbnail(picture, tw, th);
  const std::optional<cv::Rect2d> excluded = panel ? std::optional(panel->region) : profile.panelColumnRegion(call);
  labels = profile.tileLabels(call, excluded,
                              [&](const cv::Rect2d& box) { return meanLuma(thumbnail, tw, th, box); });
  for (const auto& line : call)
    if (auto toast = profile.parseToast(line.text)) toasts.push_back(std::move(*toast));
  stage = profile.stageName(call);
  meterBox = profile.microphoneMeterBox(lines);
  if (panel) {
    entries = panel->entries;
    rosterVisible = panel->isComplete;
    foundPanel = true;
    panelRows = panel->rowBoxes;
    if (panel->isComplete) {
      wholeList.emplace();
      for (const auto& e : entries) wholeList->push_back(e.rawName);
    }
  } else {
    for (const auto& label : labels) entries.push_back(entryNamed(label.rawName, profile.isSelfName(label.rawName)));
  }
  if (stage && (!panel || !panel->isComplete)) {
    const bool listed = std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
      return RosterNameNormalizer::isSamePerson(e.rawName, stage->rawName, MeetingRosterConfiguration::standard);
    });
    if (!listed) entries.push_back(entryNamed(stage->rawName, false));
  }
}

std::optional<std::string> MeetingVideoFrameView::outlinedName(const std::string& name,
                                                               const VideoLayoutProfile& profile,
                                                               const MeetingRosterConfiguration& configuration) const {
  if (wholeList) {
    return VideoRosterConsolidator(VideoRosterConsolidator::Tuning::standard, configuration).listedName(name, *wholeList);
  }
  if (std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.rawName == name; })) return name;
  if (profile.isTileLabelName(name)) return name;
  return std::nullopt;
}

}  // namespace murmory::ai
