#include "Intelligence/FrameSearch/Screens/ScreenCapture.h"

namespace murmory::ai {

std::string_view rawValue(ScreenCaptureKind kind) {
  switch (kind) {
    case ScreenCaptureKind::window: return "window";
    case ScreenCaptureKind::document: return "document";
    case ScreenCaptureKind::code: return "code";
    case ScreenCaptureKind::web: return "web";
  }
  return "window";
}

ScreenCapture ScreenCapture::fromStored(const db::DatabaseManager::StoredScreenCapture& stored,
                                        const SlideImageStore& imageStore) {
  const auto& r = stored.record;
  ScreenCapture capture;
  capture.id = stored.id;
  capture.recordingId = stored.recordingId;
  capture.ordinal = r.ordinal;
  capture.firstTimeMs = r.firstTimeMs;
  capture.appearances = r.appearances;
  capture.imageURL = imageStore.imageURL(stored.recordingId, r.imageFile);
  capture.width = r.width;
  capture.height = r.height;
  capture.crop = r.crop;
  capture.dHash = r.dHash;
  capture.title = r.title;
  capture.ocrText = r.ocrText;
  capture.newText = r.newText;
  capture.score = r.score;
  capture.featured = r.featured;
  capture.kind = ScreenCaptureKind::window;
  for (auto k : {ScreenCaptureKind::window, ScreenCaptureKind::document, ScreenCaptureKind::code,
                 ScreenCaptureKind::web}) {
    if (rawValue(k) == r.kind) capture.kind = k;
  }
  capture.label = r.label;
  return capture;
}

std::optional<std::string> ScreenCapture::displayTitle() const {
  if (label && !label->empty()) return label;
  return title;
}

std::vector<ScreenCapture> ScreenCaptures::load(std::int64_t recordingId, db::DatabaseManager& database,
                                                const SlideImageStore& imageStore) {
  std::vector<ScreenCapture> captures;
  for (const auto& stored : database.screenCaptures(recordingId)) {
    captures.push_back(ScreenCapture::fromStored(stored, imageStore));
  }
  return captures;
}

std::vector<ScreenCaptureRanker::TranscriptLine> ScreenCaptures::transcript(std::int64_t recordingId,
                                                                           db::DatabaseManager& database) {
  std::vector<ScreenCaptureRanker::TranscriptLine> lines;
  try {
    const auto transcript = database.getTranscript(recordingId);
    if (!transcript) return lines;
    for (auto& segment : database.getSegments(transcript->id)) {
      lines.push_back({segment.startTime, segment.endTime, std::move(segment.text)});
    }
  } catch (const std::exception&) {
    lines.clear();
  }
  return lines;
}

}  // namespace murmory::ai
