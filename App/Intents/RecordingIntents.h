#pragma once
// The recordings as the desktop's intents see them: the recording entity and its query, the six
// intents (find, latest, summary, transcript, action items, open) with the values and sentences they
// answer, and the ready-made shortcuts the desktop file offers as actions. The reading intents go
// through the intents' environment, so their failures are its sentences. Blocking.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/Intents/ConnectIntentsEnvironment.h"
#include "Intelligence/Connect/ConnectRecords.h"
#include "Intelligence/Connect/ConnectSpotlight.h"
#include "Intelligence/Connect/RecordingDeepLink.h"
#include "Platform/TimeUtil.h"

namespace murmory::app {

struct RecordingEntity {
  static constexpr std::string_view typeName = "Recording";

  std::int64_t id = 0;
  std::string title;
  platform::Date date;
  double duration = 0;  // seconds
  std::optional<std::string> platform;

  RecordingEntity() = default;
  // The date the reader gives, or 1970-01-01 when it can't read one; the platform, or else the app.
  explicit RecordingEntity(const ai::ConnectRecordingSummary& summary);
  explicit RecordingEntity(const ai::ConnectSpotlightItem& item);

  // The date in the medium style and the time in the short style of the user's locale.
  std::string subtitle(const std::string& locale = {}, const std::string& timeZone = {}) const;

  struct AttributeSet {
    std::string title;
    std::string displayName;
    std::string contentDescription;
    platform::Date contentCreationDate;
    double duration = 0;
    std::vector<std::string> keywords;  // "meeting", "recording", and the platform when not empty
  };
  AttributeSet attributeSet(const std::string& locale = {}, const std::string& timeZone = {}) const;

  ai::Json json() const;
  bool operator==(const RecordingEntity&) const = default;
};

struct RecordingEntityQuery {
  static constexpr int matchLimit = 20;
  static constexpr int suggestionLimit = 10;

  ConnectIntentsEnvironment& environment;

  std::vector<RecordingEntity> entities(const std::vector<std::int64_t>& ids) const;
  std::vector<RecordingEntity> entities(const std::string& matching) const;
  std::vector<RecordingEntity> suggestedEntities() const;
};

enum class ActionItemStatusOption { open, done, all };
std::string_view rawValue(ActionItemStatusOption option);
std::optional<ActionItemStatusOption> actionItemStatusOption(std::string_view raw);  // exact

template <class Value>
struct IntentResult {
  Value value;
  std::optional<std::string> dialog;
};

struct FindRecordingsIntent {
  static constexpr std::string_view title = "Find Recordings";
  // The parameter's allowed range, which whoever asks (the desktop's shortcut, `murmory intent`) keeps to.
  static constexpr int minimumLimit = 1;
  static constexpr int maximumLimit = 50;
  std::string query;
  int limit = 10;
  IntentResult<std::vector<RecordingEntity>> perform(ConnectIntentsEnvironment& environment) const;
};

struct GetLatestRecordingIntent {
  static constexpr std::string_view title = "Get Latest Recording";
  IntentResult<RecordingEntity> perform(ConnectIntentsEnvironment& environment) const;
};

struct GetSummaryIntent {
  static constexpr std::string_view title = "Get Meeting Summary";
  std::optional<std::int64_t> recording;  // none: the latest recording
  IntentResult<std::string> perform(ConnectIntentsEnvironment& environment) const;
};

struct GetTranscriptIntent {
  static constexpr std::string_view title = "Get Transcript";
  std::int64_t recording = 0;
  IntentResult<std::string> perform(ConnectIntentsEnvironment& environment) const;
};

struct GetActionItemsIntent {
  static constexpr std::string_view title = "Get Action Items";
  static constexpr std::size_t dialogLines = 10;
  std::optional<std::int64_t> recording;  // none: every recording
  ActionItemStatusOption status = ActionItemStatusOption::open;
  IntentResult<std::vector<std::string>> perform(ConnectIntentsEnvironment& environment) const;
};

struct OpenRecordingIntent {
  static constexpr std::string_view title = "Open Recording";
  std::int64_t target = 0;
  // Hands the recording's link at its start to `open`, which shows it on the main loop; never reads
  // the library.
  void perform(const std::function<void(const ai::RecordingDeepLink&)>& open) const;
};

// The shortcuts offered without setting anything up; each runs `murmory intent <verb>`.
struct MurmoryShortcuts {
  struct Phrase {
    std::string_view beforeAppName;
    std::string_view afterAppName;
  };
  struct Shortcut {
    std::string_view shortTitle;
    std::string_view systemImage;
    std::vector<Phrase> phrases;
    std::string_view verb;  // of `murmory intent`
  };
  static const std::vector<Shortcut>& appShortcuts();
};

}  // namespace murmory::app
