#include "Intelligence/MeetingRoster/Video/MeetingVideoRosterAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Intelligence/FrameSearch/FrameGeometry.h"
#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/MeetingRoster/MeetingRosterLog.h"
#include "Intelligence/MeetingRoster/Video/MeetingVideoProfiles.h"
#include "Platform/Concurrency.h"
#include "Platform/Unicode.h"

namespace murmory::ai {
namespace {

using namespace unitrect;
namespace kt = keytext;

bool isCancellation(const platform::ConcurrencyError& e) { return e.code() == platform::ConcurrencyErrorCode::cancelled; }

bool sourceIsEmpty(const std::optional<std::string>& source) { return !source || source->empty(); }

double keyframeTolerance(const MeetingRosterConfiguration& configuration, const VideoRosterTuning& tuning) {
  return std::min(configuration.videoSampleInterval * tuning.keyframeToleranceShare, tuning.maxKeyframeTolerance);
}

}  // namespace

MeetingVideoRosterAnalyzer::MeetingVideoRosterAnalyzer(MeetingRosterConfiguration configuration)
    : MeetingVideoRosterAnalyzer(configuration, [&] {
        FrameTextRecognizerSettings settings;
        settings.languages = {"en-US"};
        settings.usesLanguageCorrection = false;
        settings.timeout = 30;
        settings.readsAgainstSurroundings = false;
        return Services{std::make_shared<KeyframeSampler>(keyframeTolerance(configuration, Tuning::standard), 1920),
                        std::make_shared<TesseractFrameTextRecognizer>(settings),
                        std::make_shared<LiveVideoFileInspector>()};
      }()) {}

MeetingVideoRosterAnalyzer::MeetingVideoRosterAnalyzer(MeetingRosterConfiguration configuration, Services services)
    : configuration_(configuration),
      tuning_(Tuning::standard),
      services_(std::move(services)),
      borderDetector_(ActiveSpeakerBorderDetector::Tuning::standard) {}

std::optional<MeetingRosterTimeline> MeetingVideoRosterAnalyzer::analyze(
    const std::filesystem::path& video, MeetingPlatform platform, double audioLeadTime,
    const std::optional<std::string>& selfName, std::stop_token stop,
    const std::function<void(const RosterSnapshot&)>& onSnapshot,
    const std::function<void(const FrameDiagnostics&)>& onDiagnostics) const {
  auto timelines = analyzeRuns(video, {platform}, audioLeadTime, selfName, std::move(stop), onSnapshot, onDiagnostics);
  return timelines.empty() ? std::nullopt : std::move(timelines.front());
}

std::vector<std::optional<MeetingRosterTimeline>> MeetingVideoRosterAnalyzer::analyzeEach(
    const std::filesystem::path& video, const std::vector<MeetingPlatform>& platforms, double audioLeadTime,
    const std::optional<std::string>& selfName, std::stop_token stop) const {
  if (platforms.empty()) return {};
  return analyzeRuns(video, platforms, audioLeadTime, selfName, std::move(stop), {}, {});
}

std::vector<std::optional<MeetingRosterTimeline>> MeetingVideoRosterAnalyzer::analyzeRuns(
    const std::filesystem::path& video, const std::vector<MeetingPlatform>& platforms, double audioLeadTime,
    const std::optional<std::string>& selfName, std::stop_token stop,
    const std::function<void(const RosterSnapshot&)>& onSnapshot,
    const std::function<void(const FrameDiagnostics&)>& onDiagnostics) const {
  std::vector<std::optional<MeetingRosterTimeline>> timelines(platforms.size());
  if (services_.inspector->state(video).kind != VideoFileState::Kind::local) {
    MeetingRosterLog::logger().info("Video roster: skipped, the video is not a finished local file");
    return timelines;
  }
  const auto session = services_.sampler->open(video);
  const std::int64_t durationMs = session->durationMs();
  if (durationMs < 1) return timelines;
  const auto times = KeyframeSampler::sampleTimes(durationMs, KeyframeSampler::intervalMs(configuration_.videoSampleInterval), -1);
  // A lead time that is not a number would poison every time of the timeline.
  const double lead = std::isfinite(audioLeadTime) ? audioLeadTime : 0;
  std::vector<VideoRosterRun> runs;
  runs.reserve(platforms.size());
  for (const auto platform : platforms)
    runs.emplace_back(MeetingVideoProfiles::profile(platform), configuration_, tuning_, lead, selfName);
  NearDuplicateFilter dedupe;

  for (const std::int64_t atMs : times) {
    if (stop.stop_requested()) platform::throwCancelled();
    SampledFrame frame;
    try {
      frame = session->frame(atMs, stop);
    } catch (const platform::ConcurrencyError& e) {
      if (isCancellation(e)) platform::throwCancelled();
      for (auto& run : runs) VideoRosterCounts::bump(run.counts.decodeFailures);
      continue;
    } catch (...) {
      if (stop.stop_requested()) platform::throwCancelled();
      for (auto& run : runs) VideoRosterCounts::bump(run.counts.decodeFailures);
      continue;
    }
    const bool keep = dedupe.evaluate(frame.image).keep;
    FrameRead fullRead;
    for (auto& run : runs) {
      const RosterSnapshot snapshot = process(frame, run, keep, fullRead, stop);
      if (onSnapshot) onSnapshot(snapshot);
      if (onDiagnostics && run.view) {
        const MeetingVideoFrameView& view = *run.view;
        FrameDiagnostics d;
        d.videoTime = static_cast<double>(frame.timeMs) / 1000.0;
        d.didFullRead = run.lastFullReadVideoTime == d.videoTime;
        for (const auto& label : view.labels) d.tileLabels.push_back(label.rawName);
        if (view.foundPanel)
          for (const auto& entry : view.entries) d.panelNames.push_back(entry.rawName);
        d.outline = run.lastOutline;
        if (!snapshot.speakingRawNames.empty()) {
          d.speaker = snapshot.speakingRawNames.front();
          d.speakerSource = run.lastSpeakerSource;
        }
        d.outOfCall = view.outOfCall;
        if (view.stage) d.stage = view.stage->rawName;
        if (d.didFullRead) d.rawLines = run.lastRawLines;
        onDiagnostics(d);
      }
    }
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto& run = runs[i];
    const double end = std::max(run.lastTime, lead + static_cast<double>(durationMs) / 1000.0);
    timelines[i] = run.finish(end);
    run.counts.log(timelines[i]);
  }
  return timelines;
}

RosterSnapshot MeetingVideoRosterAnalyzer::process(const SampledFrame& frame, VideoRosterRun& run, bool keep,
                                                   FrameRead& fullRead, std::stop_token stop) const {
  const VideoLayoutProfile& profile = *run.profile;
  const cv::Mat& picture = frame.image;
  const double t = static_cast<double>(frame.timeMs) / 1000.0;
  const double T = std::max(run.lastTime, run.audioLeadTime + t);
  run.lastTime = T;
  VideoRosterCounts::bump(run.counts.samples);

  const double gap = t - run.lastFullReadVideoTime;
  std::vector<RosterSnapshot::Entry> joined;
  if (!run.view || gap >= configuration_.videoRosterOCRInterval || (keep && gap >= tuning_.minRereadGap)) {
    if (auto lines = readLines(picture, run, fullRead, stop)) {
      run.lastFullReadVideoTime = t;
      run.lastRawLines = *lines;
      if (!run.sawCallEvidence && profile.hasCallEvidence(*lines) && !profile.isOutOfCall(*lines))
        run.sawCallEvidence = true;
      run.view = MeetingVideoFrameView(*lines, picture, profile, tuning_);
      run.recordSightings(*run.view, t);
      joined = run.recordToasts(run.view->toasts, T);
    }
  }
  if (!run.view) run.view = MeetingVideoFrameView::unseen();
  const MeetingVideoFrameView view = *run.view;
  if (keep) {
    run.lastSpeaker.reset();
    run.lastUnnamedTile.reset();
  }

  std::optional<cv::Rect2d> outline;
  if (!view.outOfCall) {
    const auto found = borderDetector_.detect(picture, profile);
    if (!found.empty()) outline = found.front();
  }
  run.lastOutline = outline;

  std::vector<std::string> speaking;
  const auto& icons = profile.panelSpeakingIcons;
  const auto& rows = view.panelRows;
  const bool iconsAndRows = !icons.empty() && !rows.empty();
  const auto namesOfRows = [&](const std::vector<int>& indexes) {
    std::vector<std::string> names;
    for (int i : indexes)
      if (static_cast<std::size_t>(i) < view.entries.size()) names.push_back(view.entries[i].rawName);
    return names;
  };
  bool hasOutline = outline.has_value();
  bool iconsDecided = false;
  if (!view.outOfCall && profile.panelIconsOverruleOutline && iconsAndRows) {
    const auto states = panelIconDetector_.badgeStates(picture, rows, 1.0, icons);
    if (std::any_of(states.begin(), states.end(), [](const auto& s) { return s.has_value(); })) {
      std::vector<int> speakingIndexes;
      for (std::size_t i = 0; i < states.size(); ++i)
        if (states[i] == true) speakingIndexes.push_back(static_cast<int>(i));
      speaking = namesOfRows(speakingIndexes);
      run.lastSpeakerSource.reset();
      run.lastSpeaker.reset();
      run.lastUnnamedTile.reset();
      if (!speaking.empty()) run.lastSpeakerSource = "panelIcon";
      hasOutline = false;
      iconsDecided = true;
    }
  }
  if (!iconsDecided) {
    run.lastSpeakerSource.reset();
    if (outline) {
      VideoRosterCounts::bump(run.counts.outlinedFrames);
      if (const auto name = speakerName(*outline, picture, view, t, run, stop)) {
        if (auto checked = view.outlinedName(*name, profile, configuration_)) {
          if (profile.consolidatesNames) {
            if (maxY(*outline) < tuning_.stripMaxBottom && outline->height < 0.12)
              run.strip = VideoRosterRun::Strip{maxY(*outline), t};
            run.sightings.push_back({*checked, t, *outline, VideoNameSighting::Source::outlined});
          }
          speaking = {std::move(*checked)};
          if (sourceIsEmpty(run.lastSpeakerSource)) run.lastSpeakerSource = "stripRead";
        }
      }
    } else {
      run.lastSpeaker.reset();
      run.lastUnnamedTile.reset();
    }
    if (speaking.empty() && iconsAndRows) {
      speaking = namesOfRows(panelIconDetector_.speakingRows(picture, rows, 1.0, icons));
      if (!speaking.empty()) run.lastSpeakerSource = "panelIcon";
    }
  }
  if (view.meterBox) run.lastMeterBox = view.meterBox;
  if (profile.consolidatesNames) {
    const auto box = view.meterBox ? view.meterBox : run.lastMeterBox;
    if (box && meterIsGreen(picture, *box, tuning_.meterGreenShare)) {
      speaking.emplace_back(videoRosterSelfMarker);
      if (sourceIsEmpty(run.lastSpeakerSource)) run.lastSpeakerSource = "selfMeter";
    }
  }

  RosterSnapshot snapshot;
  snapshot.time = T;
  snapshot.entries = view.entries;
  for (auto& entry : joined) {
    const bool listed = std::any_of(snapshot.entries.begin(), snapshot.entries.end(),
                                    [&](const auto& e) { return e.rawName == entry.rawName; });
    if (!listed) snapshot.entries.push_back(std::move(entry));
  }
  snapshot.speakingVisible = true;
  if (!hasOutline && view.labels.empty() && !iconsAndRows)
    snapshot.speakingVisible = profile.consolidatesNames && (view.stage || run.lastMeterBox);
  snapshot.rosterVisible = view.rosterVisible;
  snapshot.speakingRawNames = std::move(speaking);
  run.add(snapshot);
  return snapshot;
}

std::optional<std::vector<RecognizedTextLine>> MeetingVideoRosterAnalyzer::read(const cv::Mat& picture,
                                                                                VideoRosterRun& run,
                                                                                std::int64_t VideoRosterCounts::*reads,
                                                                                std::stop_token stop) const {
  std::vector<RecognizedTextLine> lines;
  try {
    lines = services_.recognizer->recognizeLines(picture, stop);
  } catch (const platform::ConcurrencyError& e) {
    if (isCancellation(e)) platform::throwCancelled();
    VideoRosterCounts::bump(run.counts.readFailures);
    return std::nullopt;
  } catch (...) {
    if (stop.stop_requested()) platform::throwCancelled();
    VideoRosterCounts::bump(run.counts.readFailures);
    return std::nullopt;
  }
  VideoRosterCounts::bump(run.counts.*reads);
  return sanitizedLines(std::move(lines));
}

std::optional<std::vector<RecognizedTextLine>> MeetingVideoRosterAnalyzer::readLines(const cv::Mat& picture,
                                                                                     VideoRosterRun& run,
                                                                                     FrameRead& fullRead,
                                                                                     std::stop_token stop) const {
  if (!fullRead.made) {
    fullRead.lines = read(picture, run, &VideoRosterCounts::fullReads, std::move(stop));
    fullRead.made = true;
    return fullRead.lines;
  }
  VideoRosterCounts::bump(fullRead.lines ? run.counts.fullReads : run.counts.readFailures);
  return fullRead.lines;
}

std::optional<std::vector<RecognizedTextLine>> MeetingVideoRosterAnalyzer::readStrip(const cv::Mat& strip,
                                                                                     VideoRosterRun& run,
                                                                                     std::stop_token stop) const {
  return read(strip, run, &VideoRosterCounts::stripReads, std::move(stop));
}

std::optional<std::string> MeetingVideoRosterAnalyzer::speakerName(const cv::Rect2d& tile, const cv::Mat& picture,
                                                                   const MeetingVideoFrameView& view,
                                                                   double videoTime, VideoRosterRun& run,
                                                                   std::stop_token stop) const {
  const VideoLayoutProfile& profile = *run.profile;
  const cv::Rect2d strip = profile.nameStrip(tile);
  for (const auto& label : view.labels) {
    const auto& box = label.boundingBox;
    const cv::Point2d centre(midX(box), midY(box));
    if ((box & strip).area() > 0 && tile.contains(centre) && box.width <= tile.width * tuning_.labelMaxTileShare) {
      run.lastSpeaker = VideoRosterRun::NamedTile{tile, label.rawName, videoTime};
      run.lastSpeakerSource = "tileLabel";
      return label.rawName;
    }
  }
  const double interval = configuration_.videoRosterOCRInterval;
  if (run.lastSpeaker && FrameGeometry::intersectionOverUnion(run.lastSpeaker->tile, tile) >= tuning_.sameTileIoU &&
      videoTime - run.lastSpeaker->readAt < interval) {
    run.lastSpeakerSource = "sameTileReuse";
    return run.lastSpeaker->name;
  }
  if (run.lastUnnamedTile && FrameGeometry::intersectionOverUnion(run.lastUnnamedTile->tile, tile) >= tuning_.sameTileIoU &&
      videoTime - run.lastUnnamedTile->readAt < interval)
    return std::nullopt;
  const auto cut = FrameGeometry::crop(picture, strip);
  if (!cut) return std::nullopt;
  const auto lines = readStrip(*cut, run, stop);
  if (!lines) return std::nullopt;
  std::optional<std::string> name = profile.speakerName(*lines);
  if (!name) {
    name = rosterName(*lines, view.entries, profile);
    if (!name) {
      run.lastSpeaker.reset();
      run.lastUnnamedTile = VideoRosterRun::UnnamedTile{tile, videoTime};
      return std::nullopt;
    }
    run.lastSpeakerSource = "rosterFallback";
  } else if (strip.width < tile.width && !lines->empty()) {
    double reach = -std::numeric_limits<double>::infinity();
    for (const auto& line : *lines) reach = std::max(reach, maxX(line.boundingBox));
    if (reach >= tuning_.stripCutOffExtent) {
      // The name may run past the strip: read the strip's height across the whole tile.
      if (const auto wide = FrameGeometry::crop(picture, cv::Rect2d(tile.x, strip.y, tile.width, strip.height))) {
        const auto wideLines = readStrip(*wide, run, stop);
        if (!wideLines) return std::nullopt;
        const auto wideName = profile.speakerName(*wideLines);
        if (wideName && kt::length(*wideName) > kt::length(*name)) {
          name = wideName;
          run.lastSpeakerSource = "stripReadWide";
        }
      }
    }
  }
  run.lastSpeaker = VideoRosterRun::NamedTile{tile, *name, videoTime};
  run.lastUnnamedTile.reset();
  return name;
}

std::optional<std::string> MeetingVideoRosterAnalyzer::rosterName(const std::vector<RecognizedTextLine>& stripLines,
                                                                  const std::vector<RosterSnapshot::Entry>& entries,
                                                                  const VideoLayoutProfile& profile) {
  std::vector<std::string> candidates;
  for (const auto& e : entries) {
    if (e.isSelf || profile.isSelfName(e.rawName)) continue;
    if (std::find(candidates.begin(), candidates.end(), e.rawName) == candidates.end()) candidates.push_back(e.rawName);
  }
  if (candidates.size() == 1) return candidates.front();
  std::vector<std::string> initials;
  for (const auto& line : stripLines) {
    std::string letters;
    bool onlyLettersAndBlanks = true;
    for (auto c : kt::characters(line.text)) {
      const char32_t p = kt::firstCodePoint(c);
      if (kt::isLetter(p)) {
        letters += c;
      } else if (!platform::unicode::isWhitespace(p)) {
        onlyLettersAndBlanks = false;
      }
    }
    const auto n = kt::length(letters);
    if (onlyLettersAndBlanks && n >= 2 && n <= 3 && letters == platform::unicode::uppercased(letters))
      initials.push_back(letters);
  }
  if (initials.empty()) return std::nullopt;
  std::optional<std::string> match;
  int matches = 0;
  for (const auto& candidate : candidates) {
    const auto open = candidate.find('(');
    std::string base = candidate;
    if (open != std::string::npos) base = open > 0 ? candidate.substr(0, open) : candidate.substr(open + 1);
    std::string own;
    for (auto word : kt::splitSpaces(base)) {
      for (auto c : kt::characters(word)) {
        if (kt::isLetter(kt::firstCodePoint(c))) {
          own += c;
          break;
        }
      }
    }
    own = platform::unicode::uppercased(own);
    const bool matchesOne = std::any_of(initials.begin(), initials.end(), [&](const std::string& i) {
      return own == i || (kt::length(i) == 2 && own.starts_with(i));
    });
    if (matchesOne) {
      ++matches;
      match = candidate;
    }
  }
  return matches == 1 ? match : std::nullopt;
}

bool MeetingVideoRosterAnalyzer::meterIsGreen(const cv::Mat& picture, const cv::Rect2d& box, double minimumShare) {
  const auto cut = FrameGeometry::crop(picture, box);
  if (!cut || cut->depth() != CV_8U || cut->channels() < 3) return false;
  const int w = cut->cols, h = cut->rows, channels = cut->channels();
  long green = 0;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = cut->ptr<std::uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      const int b = row[x * channels], g = row[x * channels + 1], r = row[x * channels + 2];
      if (g > 150 && r < 120 && b < 150 && g - r > 70) ++green;
    }
  }
  const double pixels = static_cast<double>(w) * h;
  const double wanted = std::ceil(minimumShare * pixels);
  // A share that is not a number, or needs more than every pixel, is held within 1 … all pixels + 1.
  const double needed = std::isnan(wanted) ? 1 : std::clamp(wanted, 1.0, pixels + 1);
  return static_cast<double>(green) >= needed;
}

}  // namespace murmory::ai
