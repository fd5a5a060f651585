#pragma once
// What desktop intents and the desktop-search indexer read: short recording lists, summary text, a
// transcript as timed lines and action items as one line each, over the shared query service. Holds
// no state of its own; safe from any thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/Connect/ConnectQueryService.h"

namespace murmory::ai {

enum class ConnectShortcutsErrorCode { recordingNotFound, noRecordings };

class ConnectShortcutsError : public platform::TypedError<ConnectShortcutsErrorCode> {
 public:
  static ConnectShortcutsError recordingNotFound() {
    return ConnectShortcutsError(ConnectShortcutsErrorCode::recordingNotFound, "That recording isn't in Murmory anymore.");
  }
  static ConnectShortcutsError noRecordings() {
    return ConnectShortcutsError(ConnectShortcutsErrorCode::noRecordings, "There are no recordings in Murmory yet.");
  }

 private:
  using TypedError::TypedError;
};

enum class ConnectActionItemFilter { open, done, all };
std::string_view rawValue(ConnectActionItemFilter filter);
std::optional<ConnectActionItemFilter> connectActionItemFilter(std::string_view text);  // exact

struct ConnectTranscriptText {
  // "mm:ss", or "h:mm:ss" from an hour on; "00:00" for a position that is not finite.
  static std::string clock(double seconds);
  // "[clock] Speaker: text", or "[clock] text" when the speaker is blank.
  static std::string line(const ConnectTranscriptSegment& segment);
  static std::string text(const std::vector<ConnectTranscriptSegment>& segments);
};

class ConnectShortcutsReader {
 public:
  static constexpr int maxFindResults = 50;
  static constexpr int suggestedCount = 10;

  explicit ConnectShortcutsReader(std::shared_ptr<ConnectQueryService> service) : service_(std::move(service)) {}

  std::vector<ConnectRecordingSummary> findRecordings(const std::optional<std::string>& query, int limit) const;
  std::vector<ConnectRecordingSummary> suggestedRecordings() const;
  ConnectRecordingSummary latestRecording() const;  // noRecordings
  // In the order of `ids`; ids whose recording can't be read are left out.
  std::vector<ConnectSpotlightItem> recordingListings(const std::vector<std::int64_t>& ids) const;
  std::vector<ConnectRecordingSummary> allRecordings() const;
  std::string summaryText(std::int64_t recordingId) const;     // recordingNotFound
  std::string transcriptText(std::int64_t recordingId) const;  // recordingNotFound
  std::vector<std::string> actionItems(std::optional<std::int64_t> recordingId, ConnectActionItemFilter filter) const;
  static std::optional<std::chrono::system_clock::time_point> date(const ConnectRecordingSummary& summary);

 private:
  static std::string line(const ConnectActionItem& item, ConnectActionItemFilter filter, bool withMeeting);
  std::shared_ptr<ConnectQueryService> service_;
};

}  // namespace murmory::ai
