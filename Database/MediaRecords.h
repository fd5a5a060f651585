#pragma once
// What the slide extraction finds in a recording's video: slides, key screens and the key details
// read from them, with the times each was on screen. Defined apart from DatabaseManager (which
// names them under the same names) so that code using only the records need not include the
// manager.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TimeUtil.h"

namespace murmory::db {

using Date = platform::Date;

// One interval in which a slide or key screen was on screen, video clock. Key details use it too.
struct SlideAppearance {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  bool operator==(const SlideAppearance&) const = default;
};

// A captured area within the window, unit coordinates, origin at the top left.
struct CropRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const CropRect&) const = default;
};

// A value shown on a shared screen or slide that someone will want to copy later. Values can be
// credentials: they are never logged.
struct KeyDetailRecord {
  int ordinal = 0;
  std::string category;
  std::string name;
  std::string why;
  std::string value;
  std::string kind;
  std::string source;  // "screen" or "slide"
  std::int64_t sourceId = 0;
  int sourceOrdinal = 0;
  std::int64_t firstTimeMs = 0;
  std::vector<SlideAppearance> appearances;
  bool aiNamed = false;
  bool needsCheck = false;
  bool operator==(const KeyDetailRecord&) const = default;
};

struct StoredKeyDetail {
  std::int64_t id = 0;
  std::int64_t recordingId = 0;
  KeyDetailRecord record;
  bool operator==(const StoredKeyDetail&) const = default;
};

struct KeyDetailState {
  int version = 0;
  bool aiNamed = false;
  int itemCount = 0;
  std::string sourceSignature;
  Date updatedAt;
  bool operator==(const KeyDetailState&) const = default;
};

enum class SlideExtractionPhase { ready, failed };

struct SlideExtractionState {
  std::int64_t recordingId = 0;
  SlideExtractionPhase phase = SlideExtractionPhase::ready;
  int pipelineVersion = 0;
  std::int64_t videoSize = 0;
  double videoModificationTime = 0;  // seconds since 1970
  int slideCount = 0;
  std::string kind = "none";
  double confidence = 0;
  std::optional<std::string> lastError;  // a short code, never slide text
  Date updatedAt;
  int screenCount = 0;
  // Ready, same pipeline and video size, modification time within 1 ms.
  bool isUpToDate(int pipelineVersion, std::int64_t videoSize, double videoModificationTime) const;
  bool operator==(const SlideExtractionState&) const = default;
};

struct SlideRecord {
  int ordinal = 0;
  std::int64_t firstTimeMs = 0;
  std::string imageFile;  // a plain file name inside the recording's "Slides/<id>/" folder
  int width = 0;
  int height = 0;
  CropRect crop;
  std::uint64_t dHash = 0;
  double confidence = 0;
  std::string kind;
  std::optional<std::string> title;
  std::string ocrText;
  std::vector<SlideAppearance> appearances;
  bool operator==(const SlideRecord&) const = default;
};

struct StoredSlide {
  std::int64_t id = 0;
  std::int64_t recordingId = 0;
  SlideRecord record;
  int ordinal() const { return record.ordinal; }
  std::int64_t firstTimeMs() const { return record.firstTimeMs; }
  const std::string& imageFile() const { return record.imageFile; }
  const std::optional<std::string>& title() const { return record.title; }
  const std::string& ocrText() const { return record.ocrText; }
  const std::vector<SlideAppearance>& appearances() const { return record.appearances; }
  bool operator==(const StoredSlide&) const = default;
};

struct ScreenCaptureRecord {
  int ordinal = 0;
  std::int64_t firstTimeMs = 0;
  std::string imageFile;  // a plain file name inside the recording's "Screens/<id>/" folder
  int width = 0;
  int height = 0;
  CropRect crop;
  std::uint64_t dHash = 0;
  std::optional<std::string> title;
  std::string ocrText;
  std::string newText;
  double score = 0;
  bool featured = false;
  std::string kind = "window";
  std::vector<SlideAppearance> appearances;
  std::optional<std::string> label;
  // The label when present and not empty, else the title.
  std::optional<std::string> displayTitle() const;
  bool operator==(const ScreenCaptureRecord&) const = default;
};

struct StoredScreenCapture {
  std::int64_t id = 0;
  std::int64_t recordingId = 0;
  ScreenCaptureRecord record;
  int ordinal() const { return record.ordinal; }
  std::int64_t firstTimeMs() const { return record.firstTimeMs; }
  const std::string& imageFile() const { return record.imageFile; }
  const std::optional<std::string>& title() const { return record.title; }
  const std::string& ocrText() const { return record.ocrText; }
  const std::string& newText() const { return record.newText; }
  double score() const { return record.score; }
  bool featured() const { return record.featured; }
  const std::string& kind() const { return record.kind; }
  const std::vector<SlideAppearance>& appearances() const { return record.appearances; }
  const std::optional<std::string>& label() const { return record.label; }
  std::optional<std::string> displayTitle() const { return record.displayTitle(); }
  bool operator==(const StoredScreenCapture&) const = default;
};

struct ScreenCaptureRanking {
  std::int64_t captureId = 0;
  double score = 0;
  bool featured = false;
  bool operator==(const ScreenCaptureRanking&) const = default;
};

}  // namespace murmory::db
